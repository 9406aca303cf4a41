// The demo pages the backend serves for the browser tools, and the newest posted picture.
#include <map>
#include <regex>
#include <set>

#include "fixture.h"
#include "tavro_agent/net/http.h"

namespace tavro_agent::testing {
namespace {

using base::Json;

// Sets "success" to true on the given object and returns it, so ok() alone gives {"success": true}
// and ok({{"text", "x"}}) gives {"text": "x", "success": true}.
Json ok(Json more = Json::object()) {
  more["success"] = true;
  return more;
}

TEST_F(BackendTest, DemoPagesAreServedWithTheirTypes) {
  // Builds a plain GET with no Authorization header. The test never signs in, so every demo file
  // must be reachable without a session.
  auto get = [&](const std::string& path) {
    net::Request r;
    r.url = server->url() + path;
    return net::request(r);
  };
  auto index = get("/demo/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.media_type(), "text/html");
  // Only the header's presence is checked, not its policy text.
  EXPECT_TRUE(index.header("Content-Security-Policy").has_value());

  // Every page the index links, and every script and style those pages load.
  static const std::regex link(R"re((?:href|src)="([a-z][a-z0-9-]*\.(html|js|css))")re");
  // Keys are the extensions that the link pattern's second group can capture. Because the pattern
  // admits only html, js and css, types.at always finds a key for a captured name.
  const std::map<std::string, std::string> types = {
      {"html", "text/html"}, {"js", "text/javascript"}, {"css", "text/css"}};
  std::set<std::string> pages, seen;
  // Group 1 is the bare file name. Only lowercase names without a slash or query match, so
  // href="reserva.html" is collected and href="/demo/x.html" is not.
  for (std::sregex_iterator it(index.body.begin(), index.body.end(), link), end; it != end; ++it)
    pages.insert((*it)[1]);
  // These three pages must be linked from the index itself, not just reachable.
  for (const char* needed : {"reserva.html", "cookies.html", "cookies-cmp.html"})
    EXPECT_TRUE(pages.count(needed)) << needed;
  // The first pass fetches each linked page to collect its scripts and styles. The sets remove
  // duplicates, so every file is requested once in the next pass.
  for (const auto& page : pages) {
    auto res = get("/demo/" + page);
    ASSERT_EQ(res.status, 200) << page;
    for (std::sregex_iterator it(res.body.begin(), res.body.end(), link), end; it != end; ++it)
      seen.insert((*it)[1]);
    seen.insert(page);
  }
  for (const auto& file : seen) {
    auto res = get("/demo/" + file);
    EXPECT_EQ(res.status, 200) << file;
    // The extension is the text after the last dot: "cookies-cmp.html" gives "html", so the file
    // must be served as "text/html".
    EXPECT_EQ(res.media_type(), types.at(file.substr(file.rfind('.') + 1))) << file;
  }
  // These assets must be referenced from some linked page, not only exist on the server.
  EXPECT_TRUE(seen.count("reserva.js") && seen.count("cookies.js") && seen.count("demo.css"));

  // The folder without its slash is sent to it; unknown files are not there.
  auto bare = get("/demo");
  // The folder path without its trailing slash is expected to redirect permanently rather than
  // serve the index.
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("Location").value_or(""), "/demo/");
  // A well-formed name that the folder lacks must give 404, not the index.
  EXPECT_EQ(get("/demo/nada.html").status, 404);
}

TEST_F(BackendTest, LastImageIsTheNewestPostedPicture) {
  // The control endpoint needs a signed-in agent so that tool results can be posted.
  signed_in();
  auto last = [&] {
    net::Request r;
    r.url = server->url() + "/control/last_image";
    return net::request(r);
  };
  // The counter gives every posted result its own tool_call_id: c1, c2 and so on.
  int n = 0;
  auto post = [&](Json result) {
    client->post_tool_result(
        {{"tool_call_id", "c" + std::to_string(++n)}, {"success", true}, {"result", result}});
  };
  // Nothing has been posted yet, so no picture exists.
  EXPECT_EQ(last().status, 404);
  post(ok({{"_image", "UE5HLTE="}, {"_mime", "image/png"}}));  // "PNG-1"
  // A result without "_image" is posted between the two pictures.
  post(ok({{"text", "sin imagen"}}));
  post(ok({{"_image", "SlBFRw=="}, {"_mime", "image/jpeg"}}));
  auto r = last();
  EXPECT_EQ(r.status, 200);
  // The expected reply is still the first PNG, so the later JPEG result does not take its place
  // here.
  EXPECT_EQ(r.media_type(), "image/png");
  EXPECT_EQ(r.body, "PNG-1");
  post(ok({{"_image", "UE5HLTI"}, {"_mime", "image/png"}}));  // "PNG-2", unpadded
  // An unpadded image string is accepted and becomes the newest picture.
  EXPECT_EQ(last().body, "PNG-2");
  // The first string has a character outside the base64 alphabet, and the second has text after
  // its padding. Each must make the endpoint answer 422.
  for (const char* bad : {"UE5H*TI=", "UE5HLTI=x"}) {
    post(ok({{"_image", bad}, {"_mime", "image/png"}}));
    EXPECT_EQ(last().status, 422) << bad;
  }
}

}  // namespace
}  // namespace tavro_agent::testing
