// Releases of the reference backend: packages published from a file or through the control
// API, the manifest entries they make, each way of delivering a package, and the log of
// manifest and package requests.
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "fixture.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "tavro_agent/base/base64.h"

namespace tavro_agent::testing {
namespace {

using base::Json;

// Hashes the bytes with SHA-256 through EVP and writes each digest byte as two lowercase hex
// digits, high nibble first, so 32 bytes become 64 characters. For example, byte 0xba becomes
// "ba".
std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
  return out;
}

// Bytes that differ at every offset, so a piece sent twice or skipped shows.
std::string pattern(size_t n, unsigned seed) {
  // The zeros are only a size; every byte is overwritten by the loop.
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& ch : s) {
    // A 32-bit linear congruential step that wraps modulo 2^32. Different seeds give different
    // streams, so two packages in one test never share bytes.
    x = x * 1664525u + 1013904223u;
    // Only the top byte is kept, because the low bits of this kind of generator repeat with short
    // periods.
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

// Publishes one linux package from a file on disk beside a fixed macos entry, and wraps the
// control and download endpoints the release tests call.
class ReleaseTest : public BackendTest {
 protected:
  // A file of several of the server's pieces, published as --release does.
  void configure(radaduv::devserver::ServerOptions& o) override {
    // The size is 3 * 1024 * 1024 + 17 = 3145745 bytes, so the package is not an exact multiple of
    // a round size.
    file_bytes = pattern(3 * 1024 * 1024 + 17, 1);
    write_bytes(dir / "RadadUV-2.0.AppImage", file_bytes);
    radaduv::devserver::Release r;
    r.platform = "linux";
    r.version = "2.0";
    r.file = (dir / "RadadUV-2.0.AppImage").string();
    o.releases.push_back(r);
    // The preset macos entry lets tests check that publishing another platform leaves existing
    // entries in place.
    o.manifest = {{"macos", {{"version", "1.0"}}}};
  }

  // Returns the response without checking its status, so refusal tests can assert 400s. The 30 s
  // timeout covers bodies that carry a whole Base64 package.
  net::Response control(const std::string& path, const Json& body) {
    net::Request r;
    r.method = "POST";
    r.url = server->url() + path;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body.dump();
    r.timeout = std::chrono::seconds(30);
    return net::request(r);
  }
  // Expects 200 and returns the manifest entry the server reports for the published package.
  Json release(Json body) {
    auto resp = control("/control/release", body);
    EXPECT_EQ(resp.status, 200) << resp.body;
    return Json::parse(resp.body);
  }
  Json get_json(const std::string& path) {
    net::Request r;
    r.url = server->url() + path;
    r.timeout = std::chrono::seconds(30);
    auto resp = net::request(r);
    EXPECT_EQ(resp.status, 200) << resp.body;
    return Json::parse(resp.body);
  }
  /// The downloads' log once `settled` holds (or after 10 s): the server updates a record
  /// after its last write, which the client may have read before that.
  Json downloads_when(const std::function<bool(const Json&)>& settled) {
    // Polls every 20 ms until the predicate holds or 10 s pass. It returns the last log either
    // way, so the caller's expectations report a mismatch instead of a timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Json log = get_json("/control/downloads");
    while (!settled(log) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      log = get_json("/control/downloads");
    }
    return log;
  }
  // Only builds the request; callers send it with net::request or net::download. Connect and read
  // timeouts are set separately here instead of one overall timeout.
  net::Request get(const std::string& url) {
    net::Request r;
    r.url = url;
    r.connect_timeout = r.read_timeout = std::chrono::seconds(30);
    return r;
  }

  // One request on a connection of our own, read to its end.
  std::string raw_get(const std::string& path) {
    // A raw socket bypasses the net client, so a body the client would reject (such as a truncated
    // one) can still be inspected as sent.
    int fd = connect_loopback(server->port());
    EXPECT_GE(fd, 0);
    // A 10 s receive timeout ends the read loop if the server keeps the connection open after the
    // response.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process.
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }

  TempDir dir;
  std::string file_bytes;
};

TEST_F(ReleaseTest, PublishedPackagesShowInTheManifestAndDownloadWhole) {
  // 70000 bytes from a different seed than the file package.
  std::string small = pattern(70000, 2);
  Json entry = release({{"platform", "windows"},
                        {"version", "2.1.0"},
                        {"name", "RadadUV Setup+2.1.exe"},  // a space and a plus, escaped
                        {"notes", "Arreglos de la bandeja"},
                        {"data", base::base64_encode(small)}});
  Json m = get_json("/download/manifest.json");
  // Publishing windows must not touch the macos entry set in configure.
  EXPECT_EQ(m["macos"], Json({{"version", "1.0"}}));  // other entries stay
  EXPECT_EQ(m["windows"], entry);
  struct Case {
    const char* platform;
    const char* version;
    std::string url;
    // A reference into file_bytes or small, both of which outlive the cases array.
    const std::string& bytes;
  } cases[] = {
      {"linux", "2.0", server->url() + "/download/RadadUV-2.0.AppImage", file_bytes},
      {"windows", "2.1.0", server->url() + "/download/RadadUV%20Setup%2B2.1.exe", small},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    const Json& e = m[c.platform];
    EXPECT_EQ(e["version"], c.version);
    EXPECT_EQ(e["url"], c.url);
    EXPECT_EQ(e["sha256"], sha256_hex(c.bytes));
    // The size is compared as a number against the byte count.
    EXPECT_EQ(e["size"], c.bytes.size());
    std::string got;
    auto resp = net::download(get(e["url"]), [&](std::string_view p) { got.append(p); });
    // Whole-file delivery announces its exact length, which the downloaded bytes must then match.
    EXPECT_EQ(resp.header("content-length"), std::to_string(c.bytes.size()));
    EXPECT_TRUE(got == c.bytes) << got.size() << " bytes of " << c.bytes.size();
  }
  EXPECT_EQ(m["windows"]["notes"], "Arreglos de la bandeja");
  // Only the entry published with notes carries that field; the file release gets none.
  EXPECT_FALSE(m["linux"].contains("notes"));
}

TEST_F(ReleaseTest, EachDeliveryBehavesAsAsked) {
  // 5000 bytes, so truncating at 1234 and pacing 1000 bytes at a time both cut inside the package.
  const std::string bytes = pattern(5000, 3);
  struct Case {
    const char* delivery;
    Json extra;
    int status;     // of the log record
    uint64_t sent;  // body bytes the server wrote
    bool completed;
  } cases[] = {
      {"length", Json::object(), 200, 5000, true},
      {"chunked", Json::object(), 200, 5000, true},
      {"truncated", {{"truncate_at", 1234}}, 200, 1234, false},
      {"paced", {{"pace_bytes", 1000}, {"pace_ms", 50}}, 200, 5000, true},
      {"redirect", {{"redirect_url", "http://127.0.0.1:9/elsewhere.AppImage"}}, 302, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delivery);
    std::string name = std::string("pkg-") + c.delivery + ".AppImage";
    Json body = {{"platform", "linux"},
                 {"version", "3.0"},
                 {"name", name},
                 {"data", base::base64_encode(bytes)},
                 {"delivery", c.delivery}};
    // Merges the delivery-specific fields over the common body.
    body.update(c.extra);
    std::string url = release(body)["url"];
    std::string got;
    std::vector<uint64_t> progress;
    std::optional<net::Response> resp;
    std::string error;
    // A transport error is caught, so the truncated case can be checked below instead of ending
    // the test.
    try {
      resp = net::download(
          get(url), [&](std::string_view p) { got.append(p); },
          [&](uint64_t done, uint64_t) { progress.push_back(done); });
    } catch (const net::TransportError& e) {
      error = e.what();
    }
    std::string d = c.delivery;
    if (d == "truncated") {
      EXPECT_FALSE(error.empty());  // a body shorter than its length is a transport error
      // On the wire: the whole length announced, its first bytes, then the end.
      std::string raw = raw_get("/download/" + name);
      auto end = raw.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos);
      EXPECT_NE(raw.substr(0, end).find("Content-Length: 5000"), std::string::npos) << raw;
      // Exactly the first 1234 bytes follow the header before the connection ends.
      EXPECT_TRUE(raw.substr(end + 4) == bytes.substr(0, 1234)) << raw.size() - end - 4;
    } else if (d == "redirect") {
      net::Request r = get(url);
      auto plain = net::request(r);  // not followed
      EXPECT_EQ(plain.status, 302);
      EXPECT_EQ(plain.header("location"), "http://127.0.0.1:9/elsewhere.AppImage");
    } else {
      ASSERT_TRUE(resp) << error;
      EXPECT_TRUE(got == bytes) << got.size();
      // Every delivery except chunked sends a Content-Length header.
      EXPECT_EQ(resp->header("content-length").has_value(), d != "chunked");
      if (d == "chunked") {
        EXPECT_EQ(resp->header("transfer-encoding"), "chunked");
      }
      // Five pieces apart in time arrive apart; a busy client may merge a few.
      if (d == "paced") {
        EXPECT_GE(progress.size(), 3u);
      }
    }
    // The last record must show this case's byte count and completion flag. The record is written
    // after the server's last write, which can come after the client has finished reading.
    Json log = downloads_when([&](const Json& l) {
      return !l.empty() && l.back()["bytes_sent"] == c.sent && l.back()["completed"] == c.completed;
    });
    const Json& rec = log.back();
    EXPECT_EQ(rec["name"], name);
    EXPECT_EQ(rec["delivery"], c.delivery);
    EXPECT_EQ(rec["status"], c.status);
    EXPECT_EQ(rec["bytes_sent"], c.sent);
    EXPECT_EQ(rec["completed"], c.completed);
  }
}

TEST_F(ReleaseTest, DownloadsLogsManifestAndPackageRequestsInOrder) {
  // One request object with this User-Agent is reused for all four requests, so every log record
  // can be checked for it.
  net::Request r = get(server->url() + "/download/manifest.json");
  r.headers = {{"User-Agent", "RadadUV/1.4.6"}};
  auto m = Json::parse(net::request(r).body);
  r.url = m["linux"]["url"];
  std::string got;
  net::download(r, [&](std::string_view p) { got.append(p); });
  r.url = server->url() + "/download/nada.AppImage";
  EXPECT_EQ(net::request(r).status, 404);
  // Makes only the next manifest GET fail with 503 and this detail body.
  server->fail_next("GET", "/download/manifest.json", 503, {{"detail", "caido"}});
  r.url = server->url() + "/download/manifest.json";
  EXPECT_EQ(net::request(r).status, 503);

  // Settled means four records, each marked completed, including the failed ones.
  Json log = downloads_when([](const Json& l) {
    if (l.size() != 4) return false;
    for (const auto& rec : l)
      if (rec["completed"] != true) return false;
    return true;
  });
  ASSERT_EQ(log.size(), 4u) << log.dump();
  struct Want {
    const char* path;
    Json name;
    int status;
    uint64_t sent;
  } want[] = {
      {"/download/manifest.json", nullptr, 200, m.dump().size()},
      {"/download/RadadUV-2.0.AppImage", "RadadUV-2.0.AppImage", 200, file_bytes.size()},
      {"/download/nada.AppImage", "nada.AppImage", 404, 0},
      {"/download/manifest.json", nullptr, 503, 0},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(log[i]["method"], "GET");
    EXPECT_EQ(log[i]["path"], want[i].path);
    EXPECT_EQ(log[i]["headers"]["user-agent"], "RadadUV/1.4.6");
    EXPECT_EQ(log[i]["name"], want[i].name);
    EXPECT_EQ(log[i]["status"], want[i].status);
    EXPECT_EQ(log[i]["bytes_sent"], want[i].sent);
    EXPECT_EQ(log[i]["completed"], true);
  }
}

TEST_F(ReleaseTest, BadReleasesAreRefusedAndPublishNothing) {
  // This body is valid; each case changes one or two fields of it and must get a 400.
  Json good = {{"platform", "linux"},
               {"version", "9.0"},
               {"name", "ok.AppImage"},
               {"data", base::base64_encode("x")}};
  struct Case {
    const char* why;
    Json change;
  } cases[] = {
      {"parent folder", {{"name", "../ok.AppImage"}}},
      {"folder part", {{"name", "sub/ok.AppImage"}}},
      {"backslash", {{"name", "sub\\ok.exe"}}},
      {"dot dot", {{"name", ".."}}},
      {"empty name", {{"name", ""}}},
      {"the manifest's own name", {{"name", "manifest.json"}}},
      {"line break", {{"name", "ok\r\n.AppImage"}}},
      {"unknown platform", {{"platform", "Linux"}}},
      {"no version", {{"version", ""}}},
      {"unknown delivery", {{"delivery", "rapido"}}},
      {"redirect without url", {{"delivery", "redirect"}}},
      {"header in the redirect", {{"delivery", "redirect"}, {"redirect_url", "http://a/\r\nX: y"}}},
      {"not Base64", {{"data", "no es base64!"}}},
      {"digest of a wrong type", {{"sha256", 5}}},
      {"pace of a wrong type", {{"delivery", "paced"}, {"pace_ms", "rapido"}}},
  };
  Json before = get_json("/download/manifest.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Json body = good;
    // update overwrites the field named in the case and keeps the rest of the valid body.
    body.update(c.change);
    auto resp = control("/control/release", body);
    EXPECT_EQ(resp.status, 400) << resp.body;
    // Every refusal explains itself in a non-empty "detail" string.
    EXPECT_FALSE(Json::parse(resp.body)["detail"].get<std::string>().empty());
  }
  // A new name with no data has no earlier bytes to reuse, so it is refused too.
  auto missing =
      control("/control/release",
              {{"platform", "linux"}, {"version", "9.0"}, {"name", "nuevo.AppImage"}});  // no data
  EXPECT_EQ(missing.status, 400);
  // None of the refused bodies changed the manifest.
  EXPECT_EQ(get_json("/download/manifest.json"), before);
}

TEST_F(ReleaseTest, DigestOverridesAndRepublishingKeepTheBytes) {
  std::string bytes = "paquete";
  // 64 hex characters that are not the digest of the bytes. The server publishes the digest as
  // given.
  std::string wrong(64, 'a');
  Json entry = release({{"platform", "macos"},
                        {"version", "2.0"},
                        {"name", "R.dmg"},
                        {"data", base::base64_encode(bytes)},
                        {"sha256", wrong}});
  EXPECT_EQ(entry["sha256"], wrong);
  // Without data the same bytes are published again, here without any digest.
  entry = release({{"name", "R.dmg"}, {"version", "2.0.1"}, {"sha256", nullptr}});
  Json m = get_json("/download/manifest.json");
  EXPECT_EQ(m["macos"]["version"], "2.0.1");
  EXPECT_FALSE(m["macos"].contains("sha256"));
  // The size is still that of the 7-byte "paquete" from the first publish.
  EXPECT_EQ(m["macos"]["size"], bytes.size());
  EXPECT_EQ(net::request(get(m["macos"]["url"])).body, bytes);
  // A manifest set whole replaces the releases' entries.
  ASSERT_EQ(control("/control/manifest", {{"linux", {{"version", "1.0"}}}}).status, 200);
  // The linux and macos release entries are gone; only the posted object remains.
  EXPECT_EQ(get_json("/download/manifest.json"), Json({{"linux", {{"version", "1.0"}}}}));
}

TEST_F(ReleaseTest, AFileChangedAfterPublishingIsNotServedUnderItsDigest) {
  // Overwrites the package that configure published with 1000 different bytes, so its size and
  // digest no longer match the manifest.
  write_bytes(dir / "RadadUV-2.0.AppImage", pattern(1000, 9));
  std::string url = get_json("/download/manifest.json")["linux"]["url"];
  auto resp = net::request(get(url));
  // The server refuses with 500 and a message, instead of serving bytes that differ from the
  // published digest.
  EXPECT_EQ(resp.status, 500);
  EXPECT_NE(resp.body.find("ha cambiado"), std::string::npos) << resp.body;
}

}  // namespace
}  // namespace tavro_agent::testing
