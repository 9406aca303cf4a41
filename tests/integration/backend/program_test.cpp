// The radaduv-devserver program as scripts start it: its command line, its "listening on"
// line, the demo account, persistence in the --db file and a clean stop on SIGTERM.
#include <signal.h>

#include <cstdio>
#include <regex>

#include "fixture.h"
#include "support/child_program.h"
#include "support/temp_dir.h"

namespace tavro_agent::testing {
namespace {

// The backend program of this build.
class Program : public ChildProgram {
 public:
  // Runs the radaduv-devserver executable found under app_dir() with the given arguments.
  explicit Program(std::vector<std::string> args)
      : ChildProgram((app_dir() / "radaduv-devserver").string(), std::move(args)) {}
};

std::string listening_url(Program& p) {
  std::smatch m;
  std::string l = p.line();
  static const std::regex re(R"(^listening on (http://127\.0\.0\.1:(\d+))\n$)");
  // The m[2] == "0" check rejects a line that reports port 0 as given to --port, rather than the
  // port actually bound.
  if (!std::regex_match(l, m, re) || m[2] == "0") return {};
  return m[1];
}

TEST(DevserverProgram, HelpNamesTheDemoAccount) {
  Program p({"--help"});
  std::string help = p.rest();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(help.find("demo@radaduv.local"), std::string::npos) << help;
  EXPECT_NE(help.find("demo1234"), std::string::npos);
  EXPECT_NE(help.find("--db FILE | --db :memory:"), std::string::npos);
}

TEST(DevserverProgram, DemoAccountPersistenceAndCleanStop) {
  TempDir dir;
  std::string db = (dir / "backend.sqlite").string();
  {
    // This server lives in its own scope, so it is stopped before the second one reopens the same
    // database file.
    Program p({"--port", "0", "--db", db});
    std::string url = listening_url(p);
    ASSERT_FALSE(url.empty());
    BackendClient c(url);
    c.agent_login("demo@radaduv.local", "demo1234");
    c.register_machine({{"machine_id", "pc-1"}, {"hostname", "pc"}});
    EXPECT_EQ(p.stop(SIGTERM), 0);
  }
  // Login below uses the password "p:w", so only the first colon of --user separates the email
  // from the password.
  Program p({"--host", "127.0.0.1", "--port", "0", "--db", db, "--user", "eva@example.com:p:w"});
  std::string url = listening_url(p);
  ASSERT_FALSE(url.empty());
  BackendClient c(url);
  c.agent_login("eva@example.com", "p:w");  // the password may hold a colon
  BackendClient demo(url);
  demo.agent_login("demo@radaduv.local", "demo1234");  // accounts and machines kept in the file
  EXPECT_TRUE(demo.handshake("pc-1"));
  EXPECT_EQ(p.stop(SIGINT), 0);
}

TEST(DevserverProgram, ControlApiOnlyWhenAsked) {
  Program off({"--port", "0"});
  std::string url = listening_url(off);
  ASSERT_FALSE(url.empty());
  net::Request r;
  r.url = url + "/control/posted";
  EXPECT_EQ(net::request(r).status, 404);

  Program on({"--port", "0", "--control"});
  url = listening_url(on);
  r.url = url + "/control/posted";
  auto resp = net::request(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_TRUE(base::Json::parse(resp.body)["tool_results"].is_array());
}

TEST(DevserverProgram, RefusesADemoPasswordBeyondLoopbackAndBadOptions) {
  // Exit status 2 is expected for each refused start. The cases are: a non-loopback host with the
  // demo account, a --user with no colon, an unknown option, a release without a path, a missing
  // package file, and a platform written with a capital letter.
  EXPECT_EQ(Program({"--host", "0.0.0.0", "--port", "0"}).wait(), 2);
  EXPECT_EQ(Program({"--user", "nocolon"}).wait(), 2);
  EXPECT_EQ(Program({"--bogus"}).wait(), 2);
  EXPECT_EQ(Program({"--release", "linux:2.0"}).wait(), 2);
  EXPECT_EQ(Program({"--release", "linux:2.0:/nonexistent/p.AppImage"}).wait(), 2);
  EXPECT_EQ(Program({"--release", "Linux:2.0:/etc/hostname"}).wait(), 2);
}

TEST(DevserverProgram, ReleaseFromTheCommandLine) {
  TempDir dir;
  write_bytes(dir / "pkg:1.AppImage", "abc");  // the path may hold a colon
  Program p({"--port", "0", "--release", "linux:2.0:" + (dir / "pkg:1.AppImage").string()});
  std::string url = listening_url(p);
  ASSERT_FALSE(url.empty());
  net::Request r;
  r.url = url + "/download/manifest.json";
  auto entry = base::Json::parse(net::request(r).body)["linux"];
  EXPECT_EQ(entry["version"], "2.0");
  // The colon in the file name appears percent-encoded as %3A in the package URL.
  EXPECT_EQ(entry["url"], url + "/download/pkg%3A1.AppImage");
  // The expected digest is the SHA-256 of the three bytes "abc" written above, in lowercase hex.
  EXPECT_EQ(entry["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(entry["size"], 3);
  r.url = entry["url"];
  EXPECT_EQ(net::request(r).body, "abc");
}

}  // namespace
}  // namespace tavro_agent::testing
