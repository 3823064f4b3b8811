// POSIX: interface addresses from getifaddrs. A host-name lookup would often answer only a
// loopback alias on Linux, so the interface list is the reliable source here.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "zvt/net_util.h"

namespace zvt {

bool CNetUtil::ListLocalIPv4(std::vector<std::string>& list, size_t limit) {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return !list.empty();
  size_t added = 0;
  for (ifaddrs* entry = interfaces; entry != nullptr && added < limit; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) == nullptr) continue;
    list.emplace_back(text);
    ++added;
  }
  freeifaddrs(interfaces);
  return !list.empty();
}

}  // namespace zvt
