// The path helpers of CToolUtil: pure string work on '/'-separated paths, no OS call, so they
// build on every platform apart from the rest of the tool family.
#include <string>
#include <vector>

#include "zvt/tool_util.h"

namespace zvt {

std::string CToolUtil::GetPathName(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  const size_t start = (slash == std::string::npos || end == 0) ? 0 : slash + 1;
  return path.substr(start, end - start);
}

std::string CToolUtil::GetFileDirPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void CToolUtil::NormalizePath(std::string& path) {
  if (path.empty()) return;
#ifdef _WIN32
  // A drive ("C:/") is the root that ".." cannot climb above.
  std::string root;
  if (path.size() >= 3 && path[1] == ':' && path[2] == '/' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    root = path.substr(0, 2);
    path.erase(0, 2);
  }
#else
  const std::string root;
#endif
  const bool absolute = path[0] == '/';
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    const std::string part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);  // a relative path may climb above its start
      }                         // above the root there is nothing: dropped
      continue;
    }
    parts.push_back(part);
  }
  std::string result = root + (absolute ? "/" : "");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += '/';
    result += parts[i];
  }
  if (result.empty()) result = ".";
  path.swap(result);
}

}  // namespace zvt
