// Demo pages under /demo/ for trying the browser tools: a booking form and news pages with a
// consent banner. Public, like any web site the agent might open.
#include "demo_assets.h"
#include "impl.h"

namespace radaduv::devserver {
namespace {

// Their own scripts and styles only; nothing leaves the page.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'";

struct Page {
  const char* path;
  const std::string_view* body;
  const char* type;
};

const Page kPages[] = {
    {"/demo/", &demo::index_html, "text/html; charset=utf-8"},
    {"/demo/index.html", &demo::index_html, "text/html; charset=utf-8"},
    {"/demo/reserva.html", &demo::reserva_html, "text/html; charset=utf-8"},
    {"/demo/reserva.js", &demo::reserva_js, "text/javascript; charset=utf-8"},
    {"/demo/cookies.html", &demo::cookies_html, "text/html; charset=utf-8"},
    {"/demo/cookies-cmp.html", &demo::cookies_cmp_html, "text/html; charset=utf-8"},
    {"/demo/cookies.js", &demo::cookies_js, "text/javascript; charset=utf-8"},
    {"/demo/demo.css", &demo::demo_css, "text/css; charset=utf-8"},
};

}  // namespace

std::optional<bool> DevServer::Impl::route_demo(Call& c) {
  const std::string& path = c.q.path;
  if (path != "/demo" && !path.starts_with("/demo/")) return std::nullopt;
  if (c.method != "GET") return detail(c.sock, c.req, 405, "Method Not Allowed");
  if (path == "/demo") {
    // The pages' relative links need the folder's slash.
    http::response<http::string_body> res{http::status::moved_permanently, c.req.version()};
    res.set(http::field::server, "radaduv-devserver");
    res.set(http::field::location, "/demo/");
    res.keep_alive(c.req.keep_alive());
    res.prepare_payload();
    beast::error_code ec;
    http::write(c.sock, res, ec);
    return !ec;
  }
  for (const auto& p : kPages)
    if (path == p.path) return send_asset(c.sock, c.req, *p.body, p.type, kPolicy);
  return detail(c.sock, c.req, 404, "No existe esa pagina de demostracion");
}

}  // namespace radaduv::devserver
