// apply_update's download over a real loopback server: progress, the digest, and every way a
// package is refused before anything runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "fixture.h"
#include "support/page_server.h"

namespace tavro_agent::updater {
namespace {

namespace fs = std::filesystem;
using testing::RawRoutes;
using testing::read_bytes;
using testing::UpdaterSetup;

// Builds n bytes from a fixed formula, so every run serves the same package and gets the same
// digest.
std::string package_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  return s;
}

// Upper-cases a hex digest, to show the digest comparison ignores letter case.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every folder the updater made under the temporary folder.
std::vector<fs::path> work_folders(const UpdaterSetup& s) {
  std::vector<fs::path> out;
  // Lists every entry under tmp. The tests expect exactly one folder after a download and none
  // when the URL is refused.
  for (const auto& e : fs::directory_iterator(s.dir.path() / "tmp")) out.push_back(e.path());
  return out;
}

// On linux a verified package is kept but not installed. The result is not ok, its reason names
// the package path, progress ends at body size of body size, and no launch is requested.
TEST(ApplyUpdate, DownloadsWithLengthReportsProgressAndAcceptsCapitalDigest) {
  const std::string body = package_bytes(300000);
  RawRoutes server;
  server.set("/pkg", RawRoutes::with_length(body));
  UpdaterSetup s;
  Updater u(s.deps());
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  // Version, url, upper-case digest, a size equal to the body length, and no notes.
  UpdateInfo info{"2.0", server.url("/pkg"), upper(testing::sha256_hex(body)),
                  static_cast<std::int64_t>(body.size()), std::nullopt};
  auto r =
      u.apply_update(info, [&](uint64_t done, uint64_t total) { calls.emplace_back(done, total); });

  auto folders = work_folders(s);
  ASSERT_EQ(folders.size(), 1u);
  const fs::path package = folders[0] / "VuruzAZ_Idove.AppImage";
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "Actualización descargada y verificada en " + package.string() +
                          ". En Linux, reemplaza el AppImage manualmente por ahora.");
  EXPECT_EQ(read_bytes(package), body);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(uint64_t{body.size()}, uint64_t{body.size()}));
  // Pairs compare by done first. With total fixed, this shows done never went down.
  EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
  EXPECT_TRUE(s.launcher->requests().empty());

  // The log records the start, with both versions and the URL, and the successful download, with
  // the package path.
  const std::string log = read_bytes(u.updater_log_path());
  EXPECT_NE(log.find(" INFO apply_update: from v1.4.6 to v2.0 url=" + server.url("/pkg")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" INFO download OK, spawning updater for " + package.string()),
            std::string::npos);
}

// A chunked response carries no Content-Length, so no total is known and the progress callback is
// never called. The package still downloads and verifies.
TEST(ApplyUpdate, ChunkedDownloadCompletesWithoutProgress) {
  const std::string body = package_bytes(50000);
  RawRoutes server;
  server.set("/pkg", RawRoutes::chunked(body));
  UpdaterSetup s;
  int calls = 0;
  auto r = Updater(s.deps()).apply_update(
      {"2.0", server.url("/pkg"), testing::sha256_hex(body), std::nullopt, std::nullopt},
      [&](uint64_t, uint64_t) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_NE(r.reason.find("descargada y verificada"), std::string::npos) << r.reason;
  EXPECT_EQ(read_bytes(work_folders(s).at(0) / "VuruzAZ_Idove.AppImage"), body);
}

// Every case must end in refusal, with no launch, the installed file unchanged, and no package or
// script left in any work folder. reaches_server is false for digests that are empty, too short or
// not hex, because those are refused before any connection is made.
TEST(ApplyUpdate, RefusedPackagesNeverRunAndLeaveTheInstallAlone) {
  const std::string body = package_bytes(20000);
  const std::string digest = testing::sha256_hex(body);
  testing::PageServer plain;  // the target of a redirect to plain http: must see nothing
  plain.page("/pkg", body, "application/octet-stream");
  struct Case {
    const char* name;
    std::string raw;  // what the server sends for /pkg
    std::string sha256;
    std::optional<std::int64_t> size;
    std::string reason_prefix;
    bool reaches_server;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: ";
  // The cases are: a body shorter than its declared length; a body longer than the manifest size,
  // with and without chunking; a redirect to plain http; a final status other than 200, even with
  // a full body; a 404; and each kind of digest failure.
  const std::vector<Case> cases = {
      {"truncated", head + std::to_string(body.size() + 1000) + "\r\n\r\n" + body, digest,
       std::nullopt, "descarga: ", true},
      {"longer than size", RawRoutes::with_length(body), digest,
       static_cast<std::int64_t>(body.size() - 1), "descarga: ", true},
      {"chunked longer than size", RawRoutes::chunked(body), digest,
       static_cast<std::int64_t>(body.size() / 2), "descarga: ", true},
      {"redirect to plain http",
       "HTTP/1.1 302 Found\r\nLocation: " + plain.url("/pkg") +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       digest, std::nullopt, "url no segura: " + plain.url("/pkg"), true},
      {"final status not 200",
       "HTTP/1.1 203 Non-Authoritative\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body,
       digest, std::nullopt, "descarga: ", true},
      {"error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", digest, std::nullopt,
       "descarga: ", true},
      {"digest mismatch", RawRoutes::with_length(body), testing::sha256_hex(body + "x"),
       std::nullopt, "checksum invalido", true},
      {"no digest", RawRoutes::with_length(body), "", std::nullopt, "checksum invalido", false},
      {"digest too short", RawRoutes::with_length(body), digest.substr(1), std::nullopt,
       "checksum invalido", false},
      {"digest not hex", RawRoutes::with_length(body), "g" + digest.substr(1), std::nullopt,
       "checksum invalido", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawRoutes server;
    server.set("/pkg", c.raw);
    UpdaterSetup s;
    // The running AppImage, in a folder the user can write: it must stay as it was.
    const fs::path install = s.dir.path() / "install" / "RadadUV.AppImage";
    fs::create_directories(install.parent_path());
    testing::write_bytes(install, "old build");
    // Points APPIMAGE at the installed file, so the check below would catch any change to it.
    s.env["APPIMAGE"] = install.string();
    Updater u(s.deps());
    auto r = u.apply_update({"2.0", server.url("/pkg"), c.sha256, c.size, std::nullopt});
    EXPECT_FALSE(r.ok);
    // rfind starting at position 0 succeeds only at the start, so this is a prefix test.
    EXPECT_EQ(r.reason.rfind(c.reason_prefix, 0), 0u) << r.reason;
    EXPECT_EQ(server.hits(), c.reaches_server ? 1 : 0);
    EXPECT_TRUE(s.launcher->requests().empty());
    EXPECT_EQ(read_bytes(install), "old build");
    for (const auto& folder : work_folders(s)) {
      EXPECT_FALSE(fs::exists(folder / "VuruzAZ_Idove.AppImage"));
      EXPECT_FALSE(fs::exists(folder / "derazod_erediv.sh"));
    }
  }
  // The plain http server never got a connection, so the redirect was refused before being
  // followed.
  EXPECT_EQ(plain.connections(), 0);
}

// The reason holds only the short text. The expected digest appears only in the log.
TEST(ApplyUpdate, MismatchIsLoggedWithTheExpectedDigest) {
  RawRoutes server;
  server.set("/pkg", RawRoutes::with_length("abc"));
  UpdaterSetup s;
  Updater u(s.deps());
  const std::string wrong(64, 'a');
  EXPECT_EQ(u.apply_update({"2.0", server.url("/pkg"), wrong, std::nullopt, std::nullopt}).reason,
            "checksum invalido");
  EXPECT_NE(
      read_bytes(u.updater_log_path()).find(" ERROR sha256 mismatch (expected " + wrong + ")"),
      std::string::npos);
}

// Plain http away from loopback, other schemes, and a URL whose user part looks like loopback
// while its host is not are all refused, with the URL quoted. An empty URL has its own reason.
// Download is never called, and no work folder is made.
TEST(ApplyUpdate, UnsafeOrMissingUrlsFetchNothing) {
  UpdaterSetup s;
  auto deps = s.deps();
  int downloads = 0;
  deps.download = [&](const net::Request&, const net::SinkFn&, const net::ProgressFn&) {
    ++downloads;
    return net::Response{200, {}, {}};
  };
  Updater u(deps);
  const std::string digest(64, 'f');
  for (const char* url : {"http://updates.example.com/pkg", "http://10.1.2.3:8765/pkg",
                          "ftp://127.0.0.1/pkg", "http://127.0.0.1@evil.example/pkg"}) {
    auto r = u.apply_update({"2.0", url, digest, std::nullopt, std::nullopt});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, std::string("url no segura: ") + url);
  }
  EXPECT_EQ(u.apply_update({"2.0", "", digest, std::nullopt, std::nullopt}).reason,
            "manifest sin url");
  EXPECT_EQ(downloads, 0);
  EXPECT_TRUE(work_folders(s).empty());

  // A platform key the updater does not support is refused, with the key named in the reason.
  auto other = s.deps("beos");
  EXPECT_EQ(Updater(other)
                .apply_update({"2.0", "https://h/p", digest, std::nullopt, std::nullopt})
                .reason,
            "plataforma no soportada: beos");
}

// Checks the download request: the agent header, redirects followed but only to https, 30 s
// connect and read timeouts, and a proxy used except for loopback.
TEST(ApplyUpdate, DownloadRequestIsHttpsOnlyOnRedirectWithTheAgentsUserAgent) {
  UpdaterSetup s;
  auto deps = s.deps();
  std::optional<net::Request> seen;
  deps.download = [&](const net::Request& req, const net::SinkFn& sink, const net::ProgressFn&) {
    seen = req;
    sink("abc");
    return net::Response{200, {}, {}};
  };
  Updater(deps).apply_update(
      {"2.0", "https://h.example/p", testing::sha256_hex("abc"), std::nullopt, std::nullopt});
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->headers, (net::Headers{{"User-Agent", "RadadUV/1.4.6"}}));
  EXPECT_TRUE(seen->follow_redirects);
  EXPECT_EQ(seen->redirect_protocols, "https");
  EXPECT_EQ(seen->connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(seen->read_timeout, std::chrono::seconds(30));
  EXPECT_FALSE(seen->no_proxy);
  // Loopback is reached directly: a proxy of the environment would carry it off the machine.
  Updater(deps).apply_update(
      {"2.0", "http://127.0.0.1:1/p", testing::sha256_hex("abc"), std::nullopt, std::nullopt});
  EXPECT_TRUE(seen->no_proxy);
}

}  // namespace
}  // namespace tavro_agent::updater
