#include <gtest/gtest.h>

#include "tavro_agent/net/sse.h"

namespace tavro_agent::net {
namespace {

struct Ev {
  std::string type, data, id;
};

// Decodes `stream` fed in pieces of `piece` bytes (0: all at once).
std::vector<Ev> decode(const std::string& stream, size_t piece = 0) {
  SseParser p;
  std::vector<Ev> out;
  if (piece == 0) piece = stream.size() ? stream.size() : 1;
  for (size_t i = 0; i < stream.size(); i += piece) {
    p.feed(std::string_view(stream).substr(i, piece));
    while (auto e = p.pop()) out.push_back({e->type, e->data, e->last_event_id});
  }
  return out;
}

struct Case {
  const char* name;
  std::string stream;
  std::vector<std::string> datas;  // expected data of each dispatched event
};

TEST(SseParser, FollowsTheEventStreamParsingRules) {
  const std::vector<Case> cases = {
      {"lf", "data: a\n\n", {"a"}},
      {"crlf", "data: a\r\n\r\n", {"a"}},
      {"cr", "data: a\r\rdata: b\r\r", {"a", "b"}},
      {"mixed line ends", "data: a\r\ndata: b\rdata: c\n\n", {"a\nb\nc"}},
      {"leading bom dropped", "\xEF\xBB\xBF" "data: a\n\n", {"a"}},
      {"second bom is data", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: a\n\n", {}},
      {"comment ignored", ": keep-alive\ndata: a\n\n", {"a"}},
      {"comment alone dispatches nothing", ": hi\n\n", {}},
      {"one space removed", "data:  two\n\n", {" two"}},
      {"no space needed", "data:x\n\n", {"x"}},
      {"field without colon", "data\n\n", {""}},
      {"field without colon appends empty line", "data: a\ndata\n\n", {"a\n"}},
      {"empty data dispatched as empty", "data:\n\n", {""}},
      {"no data no event", "event: x\nid: 1\n\n", {}},
      {"multi line joined with lf", "data: a\ndata: b\n\n", {"a\nb"}},
      {"partial event at end dropped", "data: a\n\ndata: b\n", {"a"}},
      {"unterminated line dropped", "data: a\n\ndata: b", {"a"}},
      {"unknown field ignored", "foo: bar\ndata: a\n\n", {"a"}},
      {"colon in value kept", "data: {\"a\": 1}\n\n", {"{\"a\": 1}"}},
      {"several blank lines", "data: a\n\n\n\ndata: b\n\n", {"a", "b"}},
      {"field name case-sensitive", "Data: a\n\n", {}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{3}}) {
      auto got = decode(c.stream, piece);
      std::vector<std::string> datas;
      for (auto& e : got) datas.push_back(e.data);
      EXPECT_EQ(datas, c.datas) << c.name << " (pieces of " << piece << ")";
    }
  }
}

TEST(SseParser, EventTypeIdAndRetry) {
  SseParser p;
  p.feed("event: greeting\nid: 7\nretry: 1500\ndata: a\n\ndata: b\n\n");
  auto a = p.pop(), b = p.pop();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->type, "greeting");
  EXPECT_EQ(a->last_event_id, "7");
  EXPECT_EQ(a->retry, 1500u);
  EXPECT_EQ(b->type, "message");  // the type does not carry over
  EXPECT_EQ(b->last_event_id, "7");  // the id does

  SseParser q;
  using namespace std::string_literals;
  q.feed("id: 1\ndata: a\n\nid: x\0y\ndata: b\n\nretry: 12a\ndata: c\n\n"s);
  auto e1 = q.pop(), e2 = q.pop(), e3 = q.pop();
  ASSERT_TRUE(e1 && e2 && e3);
  EXPECT_EQ(e2->last_event_id, "1");  // an id holding NUL is ignored
  EXPECT_FALSE(e3->retry.has_value());  // retry must be digits only
}

TEST(SseParser, CrLfSplitAcrossPiecesIsOneLineEnd) {
  SseParser p;
  p.feed("data: a\r");
  p.feed("\n");
  p.feed("data: b\r");
  p.feed("\n\r\n");
  auto e = p.pop();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, "a\nb");
  EXPECT_FALSE(p.pop());
}

TEST(SseParser, CapsLineAndEventSize) {
  SseParser lines(SseLimits{16, 1024});
  EXPECT_THROW(lines.feed("data: " + std::string(20, 'x')), SseLimitError);

  SseParser split(SseLimits{16, 1024});
  split.feed("data: 0123456");
  EXPECT_THROW(split.feed("789abcdef"), SseLimitError);  // the cap spans pieces

  SseParser events(SseLimits{64, 32});
  events.feed("data: 0123456789\ndata: 0123456789\n");
  EXPECT_THROW(events.feed("data: 0123456789\n"), SseLimitError);

  SseParser fine(SseLimits{16, 1024});
  fine.feed("data: 0123456789\n\n");  // exactly at the cap
  EXPECT_TRUE(fine.pop());
}

TEST(SseParser, InvalidUtf8BecomesReplacementCharacter) {
  auto got = decode("data: a\xff" "b\n\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "a\xEF\xBF\xBD" "b");
}

TEST(SseReader, ReadsTheSourceOnlyUntilAnEventIsReady) {
  std::vector<std::string> chunks = {"data: 1\n\nda", "ta: 2\n", "\n", "data: 3\n"};
  size_t pulls = 0;
  SseReader r([&](std::string& out) {
    if (pulls >= chunks.size()) return false;
    out = chunks[pulls++];
    return true;
  });
  auto a = r.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data, "1");
  EXPECT_EQ(pulls, 1u);
  auto b = r.next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data, "2");
  EXPECT_EQ(pulls, 3u);
  EXPECT_FALSE(r.next());  // "data: 3" never ended with a blank line
  EXPECT_FALSE(r.next());
}

}  // namespace
}  // namespace tavro_agent::net
