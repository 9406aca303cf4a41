#pragma once
// The reference backend in-process on a free loopback port, with two accounts.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

}  // namespace tavro_agent::testing
