// CNetUtil: the host's network addresses as the operating system reports them.
//
// Stateless and callable from any thread at once.
#ifndef ZVT_NET_UTIL_H_
#define ZVT_NET_UTIL_H_

#include <cstddef>
#include <string>
#include <vector>

namespace zvt {

class CNetUtil {
 public:
  // Appends the IPv4 addresses of the host's interfaces in dotted-quad text, in the order the
  // system lists its interfaces (loopback included, duplicates kept), at most `limit` of them.
  // Returns whether `list` is non-empty afterwards; a failing lookup adds nothing.
  static bool ListLocalIPv4(std::vector<std::string>& list, size_t limit);
};

}  // namespace zvt

#endif  // ZVT_NET_UTIL_H_
