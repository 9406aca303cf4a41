// The operator console.
#include "impl.h"

namespace radaduv::devserver {

std::optional<bool> DevServer::Impl::route_console(Call& c) {
  if (c.method == "GET" && c.q.path == "/remote") return remote_page(c.sock, c.req, c.q);
  return std::nullopt;
}

bool DevServer::Impl::remote_page(tcp::socket& sock, const Req& req, const Query& q) {
  std::string page =
      "<!doctype html><html lang=\"es\"><head><meta charset=\"utf-8\">"
      "<title>Consola remota</title></head><body><h1>Consola remota de RadadUV</h1>"
      "<p>Equipo: <code>" +
      html_escape(q.get("self")) +
      "</code></p>"
      "<p>Operador: <code>" +
      html_escape(q.get("viewer")) +
      "</code></p>"
      "<p>La consola de operador llegara con el acceso remoto.</p></body></html>";
  return send(sock, req, http::status::ok, page, "text/html; charset=utf-8");
}

}  // namespace radaduv::devserver
