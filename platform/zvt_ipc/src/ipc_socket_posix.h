// POSIX helpers shared by the IPC client, the server API and the test connection: trust
// checks on the socket directory and the peer, socket addresses, and whole-frame writes.
// Stateless; every function is thread-safe.
#ifndef ZVT_IPC_SOCKET_POSIX_H_
#define ZVT_IPC_SOCKET_POSIX_H_

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <string>

#include "zvt/ipc_frame.h"

namespace zvt {
namespace ipc_posix {

// strerror text for an errno value.
std::string ErrnoText(int error);

// Our effective uid or root.
bool IsTrustedUid(uid_t uid);

// The directory exists, is a directory, belongs to us or root and cannot be written by group
// or others. On refusal `why` says which rule failed.
bool IsDirectoryTrusted(const std::string& directory, std::string* why);

// Creates the directory and missing parents with mode 0700. An existing directory is left
// as it is. False with `why` on failure.
bool EnsureDirectory(const std::string& directory, std::string* why);

// The uid of the process at the other end of a connected Unix socket.
bool PeerUid(int fd, uid_t* uid, std::string* why);

// Fills a Unix socket address; false when the path does not fit sun_path.
bool MakeSocketAddress(const std::string& path, sockaddr_un* address, socklen_t* length);

enum class WriteResult { kOk, kWouldBlock, kFailed };

// Writes header and payload as one frame with sendmsg (no copy of the payload), restarting
// after EINTR and partial writes, never raising SIGPIPE. On a blocking socket with a send
// timeout kWouldBlock means the timeout passed inside the frame; either way the stream may
// now hold a partial frame and the connection has to be closed. `error` receives errno.
WriteResult WriteFrame(int fd, IpcFrameKind kind, const char* payload, size_t size, int* error);

// Writes bytes completely on a blocking socket (EINTR and partial writes handled).
WriteResult WriteAll(int fd, const char* data, size_t size, int* error);

// Sets close-on-exec and, when asked, non-blocking mode.
bool SetDescriptorFlags(int fd, bool non_blocking);

}  // namespace ipc_posix
}  // namespace zvt

#endif  // ZVT_IPC_SOCKET_POSIX_H_
