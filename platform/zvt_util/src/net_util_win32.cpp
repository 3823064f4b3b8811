// Windows: the addresses the resolver gives for the host's own name (gethostname, then
// getaddrinfo for IPv4), the way Windows lists the addresses of its interfaces to programs.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "zvt/net_util.h"

namespace zvt {
namespace {

// Winsock is started once for the life of the process and never cleaned up: other threads may
// use sockets at any time, up to the end.
bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

bool CNetUtil::ListLocalIPv4(std::vector<std::string>& list, size_t limit) {
  if (!WinsockReady()) return !list.empty();
  char host[256] = {};
  if (::gethostname(host, 255) != 0) return !list.empty();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &results) != 0) return !list.empty();
  size_t added = 0;
  for (const addrinfo* entry = results; entry != nullptr && added < limit; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) == nullptr) continue;
    list.emplace_back(text);
    ++added;
  }
  ::freeaddrinfo(results);
  return !list.empty();
}

}  // namespace zvt
