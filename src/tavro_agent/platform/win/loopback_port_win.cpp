#include <winsock2.h>
#include <ws2tcpip.h>

#include <system_error>

#include "tavro_agent/platform/loopback_port.h"

namespace tavro_agent::platform {

uint16_t free_loopback_port() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::system_error(WSASYSNOTREADY, std::system_category(), "WSAStartup");
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET)
    throw std::system_error(WSAGetLastError(), std::system_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = WSAGetLastError();
    closesocket(s);
    throw std::system_error(e, std::system_category(), "bind 127.0.0.1:0");
  }
  closesocket(s);
  return ntohs(addr.sin_port);
}

}  // namespace tavro_agent::platform
