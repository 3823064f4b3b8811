/*
 * Directory helpers over std::filesystem, using the error-code overloads so that failures come
 * back as false or empty results instead of exceptions. CDirCom keeps a working path of its own;
 * relative arguments are resolved against it, and it in turn against the process's current
 * directory, so SetCurrentDir changes what a relative CDirCom path means.
 */
#include "zvt/dir_util.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "util_os.h"
#include "zvt/fs_path.h"
#include "zvt/tool_util.h"

namespace zvt {
namespace {

namespace fs = std::filesystem;

// Needs a root directory, not just a root name: "/a" counts as absolute, while a drive-relative
// "C:a" does not.
bool IsAbsolute(const std::string& path) { return ToFsPath(path).has_root_directory(); }

}  // namespace

bool CDirUtil::IsDir(const std::string& path) {
  std::error_code error;
  return fs::is_directory(ToFsPath(path), error);
}

bool CDirUtil::MakeDirPath(const std::string& path) {
  if (path.empty()) return false;
  if (IsDir(path)) return true;
  // Create each prefix in turn ("/a", "/a/b", ...), so every new level gets our mode.
  size_t pos = path.find_first_not_of('/');
  while (pos != std::string::npos) {
    const size_t slash = path.find('/', pos);
    const std::string prefix = path.substr(0, slash);
    const std::string last = CToolUtil::GetPathName(prefix);
    // "." and ".." name a level that already exists, so they are passed over rather than created.
    if (last != "." && last != ".." && !os::MakeOneDir(prefix)) return false;
    // Runs of slashes such as "a//b" are skipped here, so no empty component is ever made.
    pos = slash == std::string::npos ? slash : path.find_first_not_of('/', slash);
  }
  // Checked again, because the walk may create nothing when every component is "." or "..".
  return IsDir(path);
}

bool CDirUtil::CheckPrivateDir(const std::string& path, std::string* why) {
  std::string reason;
  const bool ok = os::CheckPrivateDir(path, &reason);
  // On success `why` is emptied rather than left as it was.
  if (why != nullptr) *why = ok ? std::string() : reason;
  return ok;
}

bool CDirUtil::RemoveAllDirFile(const std::string& path) {
  std::error_code error;
  const fs::path root = ToFsPath(path);
  if (!fs::is_directory(root, error)) return false;
  // Collect first: removing entries while iterating leaves the iterator's position unspecified.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) return false;
  // The root itself stays; a failing entry does not stop the rest, but the result is then false.
  bool ok = true;
  for (const fs::path& entry : entries) {
    fs::remove_all(entry, error);  // removes a link itself, never what it points to
    if (error) ok = false;
  }
  return ok;
}

std::vector<std::string> CDirUtil::GetChildDirPath(const std::string& path) {
  std::vector<std::string> children;
  std::error_code error;
  const std::string prefix = (!path.empty() && path.back() == '/') ? path : path + "/";
  for (fs::directory_iterator it(ToFsPath(path), error), end; !error && it != end;
       it.increment(error)) {
    std::error_code type_error;
    // Follows links, so a link to a directory is listed too. An entry whose type cannot be read is
    // left out.
    if (it->is_directory(type_error))
      children.push_back(prefix + FromFsPath(it->path().filename()));
  }
  std::sort(children.begin(), children.end());
  return children;
}

bool CDirUtil::SetCurrentDir(const std::string& path) {
  std::error_code error;
  fs::current_path(ToFsPath(path), error);
  return !error;
}

std::string CDirUtil::GetCurrentDir() {
  std::error_code error;
  const fs::path current = fs::current_path(error);
  // With '/' as the separator on every system: the rest of the family splits paths at '/'.
  return error ? std::string() : FromFsPathGeneric(current);
}

bool CDirCom::cd(const std::string& relative) {
  const std::string target = Resolve(relative);
  // path_ only changes when the target exists as a directory.
  if (!CDirUtil::IsDir(target)) return false;
  path_ = target;
  return true;
}

std::string CDirCom::absolutePath() const {
  std::string result = IsAbsolute(path_) ? path_ : CDirUtil::GetCurrentDir() + "/" + path_;
  os::UseForwardSlashes(&result);
  CToolUtil::NormalizePath(result);
  return result;
}

bool CDirCom::mkpath(const std::string& relative) const {
  return CDirUtil::MakeDirPath(Resolve(relative));
}

std::string CDirCom::Resolve(const std::string& relative) const {
  std::string result = IsAbsolute(relative) ? relative : absolutePath() + "/" + relative;
  os::UseForwardSlashes(&result);
  CToolUtil::NormalizePath(result);
  return result;
}

}  // namespace zvt
