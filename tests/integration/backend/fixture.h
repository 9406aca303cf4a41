#pragma once
// The reference backend in-process on a free loopback port, with two accounts.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "server.h"
#include "tavro_agent/api_client.h"

namespace tavro_agent::testing {

inline constexpr const char* kEmail = "ana@example.com";
inline constexpr const char* kPassword = "secreto-1";
inline constexpr const char* kOtherEmail = "luis@example.com";
inline constexpr const char* kOtherPassword = "secreto-2";

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    radaduv::devserver::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.db = ":memory:";
    o.users = {{kEmail, kPassword}, {kOtherEmail, kOtherPassword}};
    o.control = true;
    o.ping_interval = std::chrono::milliseconds(200);
    configure(o);
    server = std::make_unique<radaduv::devserver::DevServer>(o);
    server->start();
    client = std::make_unique<BackendClient>(server->url());
  }
  void TearDown() override { server->stop(); }
  /// Changes the options before the server starts.
  virtual void configure(radaduv::devserver::ServerOptions&) {}

  BackendClient& signed_in() {
    client->agent_login(kEmail, kPassword);
    return *client;
  }

  /// Waits (generously) until `pred` holds; false if it never does.
  static bool eventually(const std::function<bool()>& pred,
                         std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }

  std::string turn_status(size_t i) {
    auto t = server->turns();
    return t.size() > i ? t[i]["status"].get<std::string>() : "";
  }

  std::unique_ptr<radaduv::devserver::DevServer> server;
  std::unique_ptr<BackendClient> client;
};

/// A signed-in agent with one conversation, whose turns answer each tool call through a
/// function, as the agent's tools would.
class ChatTurnTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    signed_in();
    conversation = client->start_conversation("m1");
  }

  /// Runs one turn; `answer` gives each call's result (none: the user declined it). Returns
  /// the assistant's message.
  std::string run(const std::string& text,
                  const std::function<std::optional<base::Json>(const base::Json& call)>& answer) {
    auto turn = client->stream_message(conversation, text);
    std::string message;
    while (auto ev = turn.next()) {
      std::string type = (*ev)["type"];
      if (type == "tool_call") {
        calls.push_back(*ev);
        std::optional<base::Json> result = answer(*ev);
        base::Json payload = {{"tool_call_id", (*ev)["tool_call_id"]}};
        if (result) {
          payload["success"] = true;
          payload["result"] = *result;
          payload["approved_by_user"] = true;
        } else {
          payload["success"] = false;
          payload["error"] = "user_declined";
          payload["approved_by_user"] = false;
        }
        client->post_tool_result(payload);
      }
      if (type == "message") message = (*ev)["content"];
      if (type == "done") break;
    }
    return message;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& c : calls) n.push_back(c["tool_name"]);
    return n;
  }

  int64_t conversation = 0;
  std::vector<base::Json> calls;
};

}  // namespace tavro_agent::testing
