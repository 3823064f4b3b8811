// Endpoint naming for the local IPC transport (the portable half; the default directory
// depends on the OS and lives in ipc_endpoint_posix.cpp / ipc_endpoint_win32.cpp).
#include "zvt/ipc_endpoint.h"

#include <cstdint>
#include <cstdlib>

#include "zvt/env_util.h"

namespace zvt {

namespace {

constexpr size_t kHashedPrefixSize = 40;

bool IsSafeFileNameByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

uint64_t Fnv1a64(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string HexDigits(uint64_t value) {
  static const char kLowerHex[] = "0123456789abcdef";
  std::string digits;
  for (int shift = 60; shift >= 0; shift -= 4) digits.push_back(kLowerHex[(value >> shift) & 0xF]);
  return digits;
}

// The server name as it appears in an endpoint, without the suffix; "" when refused.
std::string EscapeServerName(const std::string& server_name) {
  if (server_name.empty() || server_name.size() > kIpcMaxServerNameSize) return "";
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(server_name.size() + 16);
  for (unsigned char c : server_name) {
    if (IsSafeFileNameByte(c)) {
      escaped.push_back(static_cast<char>(c));
    } else {
      escaped.push_back('%');
      escaped.push_back(kHex[c >> 4]);
      escaped.push_back(kHex[c & 0x0F]);
    }
  }
  if (escaped.size() > kIpcMaxEscapedNameSize) {
    // Keeps the whole path within the short socket-address limit while a readable prefix
    // still tells an operator which server the file belongs to.
    escaped.resize(kHashedPrefixSize);
    escaped.push_back('~');
    escaped += HexDigits(Fnv1a64(server_name));
  }
  return escaped;
}

}  // namespace

std::string ResolveIpcDirectory() {
  std::string from_environment = CEnvUtil::GetSetting("ORVANE_IPC_DIR");
  if (!from_environment.empty()) return from_environment;
  return DefaultIpcDirectory();
}

std::string IpcSocketFileName(const std::string& server_name) {
  const std::string escaped = EscapeServerName(server_name);
  return escaped.empty() ? "" : escaped + ".sock";
}

std::string IpcPipeName(const std::string& directory, const std::string& server_name) {
  const std::string escaped = EscapeServerName(server_name);
  if (escaped.empty()) return "";
  std::string name = std::string(kIpcPipeNamespace) + "\\orvane-";
  if (directory != kIpcPipeNamespace) name += HexDigits(Fnv1a64(directory)) + "-";
  return name + escaped;
}

std::string IpcSocketPath(const std::string& directory, const std::string& server_name) {
  std::string file_name = IpcSocketFileName(server_name);
  if (file_name.empty() || directory.empty()) return "";
  if (directory.back() == '/') return directory + file_name;
  return directory + "/" + file_name;
}

}  // namespace zvt
