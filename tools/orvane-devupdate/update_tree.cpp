/*
 * Holds the served root as one resolved path and checks each client-named path against it. Resolve
 * refuses bad components by their text before asking realpath, then requires the resolved file to
 * lie below the root. ListFiles walks the tree with lstat, so links are never followed. StoreDump
 * creates each dump exclusively under <root>/dumps. The static helpers give MD5 text, modification
 * times and HTTP dates for serving.
 */
#include "update_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "zvt/algorithm_util.h"

namespace orvane {
namespace devupdate {

namespace {

constexpr size_t kMaxDumpNameLength = 128;
// Suffixes run from .1 to .999 after the bare name, so one sanitized name can be stored 1000
// times.
constexpr int kMaxDumpNameSuffix = 999;
constexpr char kHttpDateFormat[] = "%a, %d %b %Y %H:%M:%S GMT";

// realpath(3) into a std::string; empty when the path does not resolve.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return std::string();
  return resolved;
}

bool IsDirectory(const std::string& path, bool follow_links) {
  struct stat info {};
  const int rc = follow_links ? stat(path.c_str(), &info) : lstat(path.c_str(), &info);
  return rc == 0 && S_ISDIR(info.st_mode);
}

bool WriteAll(int fd, const std::string& content) {
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool UpdateTree::Open(const std::string& root, std::string* error) {
  // EEXIST is accepted when the directory appeared between the check and mkdir; the resolve below
  // still confirms it is a directory.
  if (!IsDirectory(root, true) && mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    // Called once, before the server's threads start.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    *error = "cannot create " + root + ": " + std::strerror(errno);
    return false;
  }
  // Resolving once here makes root_ absolute and free of links, so the prefix test in Resolve
  // compares two resolved paths.
  root_ = RealPath(root);
  if (root_.empty() || !IsDirectory(root_, true)) {
    *error = root + " is not a directory";
    return false;
  }
  return true;
}

UpdateTree::Lookup UpdateTree::Resolve(const std::string& relative, std::string& real_path) const {
  if (relative.empty() || relative.find('\0') != std::string::npos ||
      relative.find('\\') != std::string::npos) {
    return Lookup::kRefused;
  }
  size_t start = 0;
  // "<=" lets a trailing '/' yield a final empty component, so "a/" is refused like "/a" and
  // "a//b".
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string component = relative.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return Lookup::kRefused;
    start = end + 1;
  }
  const std::string resolved = RealPath(root_ + "/" + relative);
  if (resolved.empty()) return Lookup::kMissing;
  // A symbolic link somewhere on the way may point anywhere; only its end point counts.
  if (resolved.compare(0, root_.size() + 1, root_ + "/") != 0) return Lookup::kRefused;
  struct stat info {};
  if (stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return Lookup::kMissing;
  real_path = resolved;
  return Lookup::kFound;
}

std::vector<std::string> UpdateTree::ListFiles(size_t max_files, bool* truncated) const {
  std::vector<std::string> files;
  *truncated = false;
  // Depth first; lstat, so a link (to a file or a directory) is never followed.
  std::function<void(const std::string&)> walk = [&](const std::string& relative) {
    // A directory that cannot be opened is skipped silently.
    DIR* dir = opendir((root_ + (relative.empty() ? "" : "/" + relative)).c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): own stream
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    // Each directory's names are sorted bytewise and visited in that order, so a subdirectory's
    // files come before later names in its parent.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // Set by a deeper call; every level stops here once the limit was hit.
      if (*truncated) return;
      const std::string path = relative.empty() ? name : relative + "/" + name;
      struct stat info {};
      if (lstat((root_ + "/" + path).c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        walk(path);
      } else if (S_ISREG(info.st_mode)) {
        // truncated means a file was found beyond max_files; with max_files 0 the first file sets
        // it.
        if (files.size() == max_files) {
          *truncated = true;
          return;
        }
        files.push_back(path);
      }
    }
  };
  walk(std::string());
  return files;
}

std::string UpdateTree::SanitizeDumpName(const std::string& name) {
  std::string safe;
  for (char c : name) {
    if (safe.size() == kMaxDumpNameLength) break;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    safe += plain ? c : '_';
  }
  // Also covers an empty name, ".", ".." and "...", so the result never names the dumps directory
  // or its parent. '/' became '_' above, so the result is always one component.
  if (safe.find_first_not_of('.') == std::string::npos) return "dump";
  return safe;
}

bool UpdateTree::StoreDump(const std::string& name, const std::string& content,
                           std::string& stored_path) const {
  const std::string directory = root_ + "/dumps";
  if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return false;
  // lstat: a symbolic link planted as "dumps" must not carry our writes elsewhere.
  if (!IsDirectory(directory, false)) return false;
  const std::string base = directory + "/" + SanitizeDumpName(name);
  for (int suffix = 0; suffix <= kMaxDumpNameSuffix; ++suffix) {
    const std::string path = suffix == 0 ? base : base + "." + std::to_string(suffix);
    // O_EXCL makes each creation atomic, so concurrent calls with the same name take different
    // suffixes; any existing entry at the name, a link included, gives EEXIST and the next suffix
    // is tried.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return false;
    const bool ok = WriteAll(fd, content);
    if (close(fd) != 0 || !ok) {
      // A failed write or close removes the partial file instead of leaving a dump under that
      // name.
      unlink(path.c_str());
      return false;
    }
    stored_path = path;
    return true;
  }
  return false;
}

std::string UpdateTree::FileMd5Hex(const std::string& path) {
  const std::string digest = zvt::CAlgorithmUtil::GetFileMD5BySlice_s(path, 0, 0);
  // An empty digest means the file could not be read; it is returned empty rather than
  // hex-encoded.
  return digest.empty() ? std::string() : zvt::CAlgorithmUtil::toHex(digest);
}

bool UpdateTree::ModificationTime(const std::string& path, std::time_t& when) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  when = info.st_mtime;
  return true;
}

std::string UpdateTree::HttpDate(std::time_t when) {
  struct tm parts {};
  gmtime_r(&when, &parts);
  char text[64];
  // strftime returns 0 when the text does not fit, which gives an empty string; 64 bytes hold this
  // fixed-width form.
  const size_t length = strftime(text, sizeof(text), kHttpDateFormat, &parts);
  return std::string(text, length);
}

bool UpdateTree::ParseHttpDate(const std::string& text, std::time_t& when) {
  struct tm parts {};
  const char* end = strptime(text.c_str(), kHttpDateFormat, &parts);
  // Text left after the date is refused, so "... GMT x" fails.
  if (end == nullptr || *end != '\0') return false;
  // timegm reads the fields as UTC, matching the literal GMT in the format; a result of -1 is
  // taken as failure.
  when = timegm(&parts);
  return when != static_cast<std::time_t>(-1);
}

}  // namespace devupdate
}  // namespace orvane
