// Where an IPC server listens: the socket directory and the file name for a server name on
// POSIX, the pipe name on Windows. Shared by the client library, the server API and the
// tools, so both ends always agree.
// All functions are thread-safe (they only read the environment).
#ifndef ZVT_IPC_ENDPOINT_H_
#define ZVT_IPC_ENDPOINT_H_

#include <cstddef>
#include <string>

namespace zvt {

// Longest server name accepted, in bytes.
constexpr size_t kIpcMaxServerNameSize = 256;
// Escaped names longer than this are shortened to a prefix plus a hash (see below).
constexpr size_t kIpcMaxEscapedNameSize = 64;

// The directory that holds the servers' sockets: $ORVANE_IPC_DIR when set and not empty,
// otherwise DefaultIpcDirectory().
std::string ResolveIpcDirectory();

// The platform default when ORVANE_IPC_DIR is not set. POSIX: "/run/orvane" for root,
// "$XDG_RUNTIME_DIR/orvane" when that variable holds an absolute path, else
// "/tmp/orvane-<uid>". Windows: kIpcPipeNamespace (see IpcPipeName).
std::string DefaultIpcDirectory();

// The socket file name for a server name, or "" for an empty or too long name. Bytes
// [A-Za-z0-9._-] are kept, every other byte becomes '%' and two upper-case hex digits.
// When the escaped form is longer than kIpcMaxEscapedNameSize, the name becomes its first
// 40 escaped characters, '~' and the 16 lower-case hex digits of the 64-bit FNV-1a hash of
// the raw name. ".sock" is appended in every case.
//   "Corvex-<Guid(X)>" -> "Corvex-%3CGuid%28X%29%3E.sock"
std::string IpcSocketFileName(const std::string& server_name);

// directory + "/" + IpcSocketFileName(server_name), or "" when the name is refused.
std::string IpcSocketPath(const std::string& directory, const std::string& server_name);

// The namespace of named pipes, the Windows default "directory".
constexpr char kIpcPipeNamespace[] = "\\\\.\\pipe";

// The named pipe for a server name on Windows, or "" for an empty or too long name. The
// directory only selects a family of pipes, so that servers given different directories
// (tests, ORVANE_IPC_DIR) never meet:
//   kIpcPipeNamespace:  \\.\pipe\orvane-<escaped name>
//   any other string:   \\.\pipe\orvane-<16 lower-case hex digits>-<escaped name>
// where the hex digits are the 64-bit FNV-1a hash of the directory string and the escaped
// name is IpcSocketFileName without ".sock". Pure string work, the same on every system.
std::string IpcPipeName(const std::string& directory, const std::string& server_name);

}  // namespace zvt

#endif  // ZVT_IPC_ENDPOINT_H_
