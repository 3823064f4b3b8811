/*
 * Helpers for Unix-socket IPC on POSIX: errno text, uid and directory trust checks, private
 * directory creation, peer credentials, socket addresses and complete writes. Trust rests on
 * IsTrustedUid, which IsDirectoryTrusted applies to a directory's owner and which callers apply to
 * the uid that PeerUid reads. WriteFrame and WriteAll both hand their bytes to WriteVector, which
 * repeats sendmsg over an iovec array. After each partial write it advances the array until every
 * byte is out or an error stops it. No state is kept between calls.
 */
#include "ipc_socket_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zvt {
namespace ipc_posix {

// glibc's GNU strerror_r returns a char pointer, while the XSI variant returns an int and fills
// the buffer. For the XSI variant, a failure falls back to the text "errno N".
std::string ErrnoText(int error) {
  char buffer[128];
  // GNU strerror_r may return a static string instead of filling the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return strerror_r(error, buffer, sizeof(buffer));
#else
  if (strerror_r(error, buffer, sizeof(buffer)) != 0) return "errno " + std::to_string(error);
  return buffer;
#endif
}

// uid 0 is root; apart from root, only the effective uid counts, not the real one.
bool IsTrustedUid(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Rules are checked in a fixed order: stat, type, owner, then the group and other write bits. The
// first rule that fails fills why and returns false.
bool IsDirectoryTrusted(const std::string& directory, std::string* why) {
  struct stat info;
  if (stat(directory.c_str(), &info) != 0) {
    *why = "cannot stat socket directory " + directory + ": " + ErrnoText(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *why = "socket directory " + directory + " is not a directory";
    return false;
  }
  if (!IsTrustedUid(info.st_uid)) {
    *why = "socket directory " + directory + " belongs to uid " + std::to_string(info.st_uid);
    return false;
  }
  // For example, mode 0755 passes, while 0775 or 0777 is refused.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    // The mask keeps the permission bits plus the setuid, setgid and sticky bits, printed as four
    // octal digits such as "0777". Four digits and the NUL fit in 8 bytes.
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
    *why = "socket directory " + directory + " is writable by group or others (mode " + mode + ")";
    return false;
  }
  return true;
}

// Only creates the directory; owner and mode of an existing one are checked by IsDirectoryTrusted,
// not here.
bool EnsureDirectory(const std::string& directory, std::string* why) {
  if (directory.empty()) {
    *why = "empty socket directory";
    return false;
  }
  // Create each missing component in turn, like mkdir -p, with the final mode from the
  // start so there is no window in which the directory is open to others.
  for (size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
    // The search starts at index 1, so a leading '/' is never cut as its own prefix. Trace for
    // "/a/b": slash=2 gives "/a"; the next search finds npos, giving "/a/b", and the loop breaks.
    const std::string part = directory.substr(0, slash);
    // EEXIST is accepted, so existing components stay untouched whatever their mode. It also hides
    // a non-directory of that name.
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *why = "cannot create " + part + ": " + ErrnoText(errno);
      return false;
    }
    if (slash == std::string::npos) break;
  }
  struct stat info;
  // EEXIST cannot tell a directory from a file, so the final path is confirmed to be a directory
  // here.
  if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *why = directory + " is not a directory";
    return false;
  }
  return true;
}

// SO_PEERCRED, where defined, reads the credentials the kernel recorded at connect time. Otherwise
// getpeereid is used and its gid is discarded.
bool PeerUid(int fd, uid_t* uid, std::string* why) {
#if defined(SO_PEERCRED)
  struct ucred credentials;
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    *why = "cannot read peer credentials: " + ErrnoText(errno);
    return false;
  }
  *uid = credentials.uid;
  return true;
#else
  gid_t gid;
  if (getpeereid(fd, uid, &gid) != 0) {
    *why = "cannot read peer credentials: " + ErrnoText(errno);
    return false;
  }
  return true;
#endif
}

bool MakeSocketAddress(const std::string& path, sockaddr_un* address, socklen_t* length) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL, which the memset above has already written.
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

namespace {

// Modifies the caller's iovec array in place while it advances past sent bytes.
WriteResult WriteVector(int fd, iovec* parts, int count, int* error) {
  while (count > 0) {
    msghdr message;
    std::memset(&message, 0, sizeof(message));
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal.
    const ssize_t written = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      // EAGAIN comes from a non-blocking socket or an expired SO_SNDTIMEO. Bytes already sent stay
      // in the stream.
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? WriteResult::kWouldBlock
                                                       : WriteResult::kFailed;
    }
    auto remaining = static_cast<size_t>(written);
    // Trace: parts of 8 and 100 bytes with 50 written skips the header, leaving remaining=42. The
    // second part then starts 42 bytes in, with 58 bytes left.
    while (count > 0 && remaining >= parts->iov_len) {
      remaining -= parts->iov_len;
      ++parts;
      --count;
    }
    // When every part has been consumed, parts points past the array and must not be touched.
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + remaining;
      parts->iov_len -= remaining;
    }
  }
  return WriteResult::kOk;
}

}  // namespace

WriteResult WriteFrame(int fd, IpcFrameKind kind, const char* payload, size_t size, int* error) {
  uint8_t header[kIpcFrameHeaderSize];
  EncodeIpcFrameHeader(kind, static_cast<uint32_t>(size), header);
  iovec parts[2];
  parts[0].iov_base = header;
  parts[0].iov_len = sizeof(header);
  parts[1].iov_base = const_cast<char*>(payload);
  parts[1].iov_len = size;
  // An empty payload sends the header alone.
  return WriteVector(fd, parts, size > 0 ? 2 : 1, error);
}

WriteResult WriteAll(int fd, const char* data, size_t size, int* error) {
  iovec part;
  part.iov_base = const_cast<char*>(data);
  part.iov_len = size;
  // With size 0 the count is 0, so WriteVector makes no system call and returns kOk.
  return WriteVector(fd, &part, size > 0 ? 1 : 0, error);
}

// F_SETFD replaces all descriptor flags with FD_CLOEXEC. O_NONBLOCK is added to the existing
// status flags by a read, modify and write.
bool SetDescriptorFlags(int fd, bool non_blocking) {
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  if (!non_blocking) return true;
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace ipc_posix

}  // namespace zvt
