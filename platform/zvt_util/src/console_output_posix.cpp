/*
 * Writes a byte buffer to standard output or standard error with write(2), looping until every
 * byte is out; false on any write error except an interrupted call.
 */
#include <errno.h>
#include <unistd.h>

#include "zvt/console_output.h"

namespace zvt {
namespace {

bool WriteAllTo(int fd, const char* data, size_t length) {
  while (length > 0) {
    // A short write advances the pointer and loops for the remainder.
    const ssize_t written = ::write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

bool WriteStandardOutputBytes(const char* data, size_t length) {
  return WriteAllTo(STDOUT_FILENO, data, length);
}

bool WriteStandardErrorBytes(const char* data, size_t length) {
  return WriteAllTo(STDERR_FILENO, data, length);
}

}  // namespace zvt
