// The HTTP layer over real loopback connections: downloads, multipart, streams, presence.
#include "fixture.h"
#include "tavro_agent/net/sse.h"

namespace tavro_agent::testing {
namespace {

using base::Json;

class HttpTest : public BackendTest {
 protected:
  // Signs in again on each call, so token() holds a value to dereference. The 30-second timeout
  // covers the large transfers below.
  net::Request authed(const std::string& path) {
    net::Request r;
    r.url = server->url() + path;
    r.headers = {{"Authorization", "Bearer " + *signed_in().token()}};
    r.timeout = std::chrono::seconds(30);
    return r;
  }
};

TEST_F(HttpTest, DownloadReportsProgressAgainstContentLength) {
  // Byte i holds i*7 truncated to a char: i=37 gives 259, stored as 3. The data therefore includes
  // zero bytes and varies along its length.
  std::string bytes(300000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  signed_in().register_machine({{"machine_id", "m1"}});
  // The server hands out a one-off token for this payload on machine m1; the download URL carries
  // it.
  std::string token = server->offer_transfer("m1", bytes);
  std::string got;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  auto r = authed("/v1/agents/transfer/" + token + "?machine_id=m1");
  r.connect_timeout = r.read_timeout = std::chrono::seconds(30);
  // The first callback receives each chunk. The second receives bytes done so far against the
  // total.
  net::download(r, [&](std::string_view c) { got.append(c); },
                [&](uint64_t done, uint64_t total) { progress.emplace_back(done, total); });
  EXPECT_EQ(got, bytes);
  ASSERT_FALSE(progress.empty());
  // The final progress must reach the full length, with the total taken from Content-Length.
  EXPECT_EQ(progress.back(), std::make_pair(uint64_t{300000}, uint64_t{300000}));
  // Each report must advance, so no chunk is reported twice or with zero bytes.
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
}

TEST_F(HttpTest, DownloadOfAnErrorStatusFailsBeforeAnyByte) {
  bool sunk = false;
  try {
    // An unknown transfer token gives 404. download() must throw before handing any body bytes to
    // the sink.
    net::download(authed("/v1/agents/transfer/none"), [&](std::string_view) { sunk = true; });
    // Reached only if download() returned without throwing.
    FAIL();
  } catch (const net::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 404);
  }
  EXPECT_FALSE(sunk);
}

TEST_F(HttpTest, MultipartUploadCarriesTheFileAndItsName) {
  // The explicit length of 35 keeps the embedded NUL and the "binary" after it; without it the
  // string would stop at the NUL. The CRLF and the "--" line check that the content is not
  // mistaken for multipart framing.
  std::string bytes = std::string("line one\r\n--not a boundary\r\n\0binary", 35);
  signed_in().register_machine({{"machine_id", "m1"}});
  // Registers an expected upload for m1 and returns the token the POST must carry.
  std::string token = server->expect_upload("m1");
  auto r = authed("/v1/agents/transfer/" + token + "?machine_id=m1");
  r.method = "POST";
  auto resp = net::upload_multipart(r, {{"file", bytes, "informe.txt", ""}});
  ASSERT_EQ(resp.status, 200) << resp.body;
  // The server must store the exact bytes, NUL included.
  EXPECT_EQ(server->uploaded(token), bytes);
  auto up = server->posted()["uploads"][0];
  EXPECT_EQ(up["filename"], "informe.txt");
  EXPECT_EQ(up["machine_id"], "m1");
}

TEST_F(HttpTest, RequestSendsMethodHeadersAndBodyAndReadsTheResponse) {
  net::Request r;
  r.method = "POST";
  r.url = server->url() + "/v1/auth/agent_login";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = Json{{"email", kEmail}, {"password", kPassword}}.dump();
  r.timeout = std::chrono::seconds(15);
  auto resp = net::request(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.media_type(), "application/json");
  // Content-Length must match the bytes read, so the body was neither cut short nor padded.
  EXPECT_EQ(resp.header("Content-Length"), std::to_string(resp.body.size()));
  EXPECT_EQ(Json::parse(resp.body)["user"]["email"], kEmail);
}

TEST_F(HttpTest, PresenceStreamDeliversQueuedEventsBetweenKeepAlives) {
  signed_in().register_machine({{"machine_id", "m1"}});
  auto r = authed("/v1/agents/listen?machine_id=m1");
  r.timeout = std::chrono::milliseconds(0);
  r.tcp_keepalive = true;
  auto stream = net::Stream::open(r);
  EXPECT_EQ(stream->media_type(), "text/event-stream");
  // The SSE reader pulls raw chunks through stream->read and splits them into events.
  net::SseReader reader([&](std::string& c) { return stream->read(c); });
  // The first event on a new listener is always "hello".
  EXPECT_EQ(Json::parse(reader.next()->data)["type"], "hello");
  // Waits until the server counts this connection, so the pushed event is delivered to it.
  ASSERT_TRUE(eventually([&] { return server->listeners()["m1"] == 1; }));
  EXPECT_TRUE(server->push_presence("m1", {{"type", "tool_call"}, {"tool_name", "list_processes"}}));
  Json ev;
  // Keep-alive pings, sent every 200 ms per the fixture, may come before the pushed event and are
  // skipped.
  do {
    ev = Json::parse(reader.next()->data);
  } while (ev["type"] == "ping");
  EXPECT_EQ(ev["tool_name"], "list_processes");
  // The pushed event had no command_id, so the server assigns one as a string.
  EXPECT_TRUE(ev["command_id"].is_string());
  EXPECT_EQ(Json::parse(reader.next()->data)["type"], "ping");  // keep-alive
  stream->close();
  // Closing the client side must lower the server's listener count back to zero.
  EXPECT_TRUE(eventually([&] { return server->listeners()["m1"] == 0; }));
}

TEST_F(HttpTest, CancellingAStreamWakesABlockedRead) {
  base::CancellationToken token;
  signed_in().register_machine({{"machine_id", "m2"}});
  auto r = authed("/v1/agents/listen?machine_id=m2");
  // The cancellation token travels with the request, so cancelling it can reach the stream's
  // reads.
  r.cancel = token;
  auto stream = net::Stream::open(r);
  std::string chunk;
  // The first read returns at least the hello event.
  ASSERT_TRUE(stream->read(chunk));  // hello
  // Cancels from another thread 100 ms later, while the main thread is blocked waiting for the
  // next read. The read must then throw net::Cancelled instead of waiting for a ping or the end of
  // the stream.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.cancel();
  });
  EXPECT_THROW(
      {
        while (stream->read(chunk)) {
        }
      },
      net::Cancelled);
  // Joined after the throw so the thread ends before the token and stream go out of scope.
  killer.join();
}

}  // namespace
}  // namespace tavro_agent::testing
