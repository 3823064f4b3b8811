// UpdateTree: the directory the development update server serves, and where it stores dumps.
//
//   UpdateTree tree;
//   if (!tree.Open("/srv/update", &error)) Fail(error);
//   std::string file;
//   if (tree.Resolve("download/a.bin", file) == UpdateTree::Lookup::kFound) Serve(file);
//
// Nothing a client names can reach outside the root: "." and ".." components, empty
// components (so also absolute paths) and backslashes are refused before the file system is
// asked, and symbolic links are followed only when they end inside the root.
//
// Constant after Open; const members may be called from any thread at once. StoreDump may
// run on several threads at once (each file is created exclusively).
#ifndef ORVANE_TOOLS_DEVUPDATE_UPDATE_TREE_H_
#define ORVANE_TOOLS_DEVUPDATE_UPDATE_TREE_H_

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace orvane {
namespace devupdate {

class UpdateTree {
 public:
  enum class Lookup {
    kFound,    // a regular file inside the root
    kMissing,  // nothing there, or not a regular file
    kRefused,  // the name tries to leave the root
  };

  // Uses `root` (created when missing, one level). False with a text in `error` when it is
  // not a directory or cannot be resolved.
  bool Open(const std::string& root, std::string* error);
  const std::string& root() const { return root_; }

  // Finds `relative` (a '/'-separated path, no leading '/') below the root; `real_path`
  // receives the resolved file on kFound.
  Lookup Resolve(const std::string& relative, std::string& real_path) const;

  // The regular files below the root (relative paths, sorted), at most `max_files`; symbolic
  // links are left out. `truncated` is set when there were more.
  std::vector<std::string> ListFiles(size_t max_files, bool* truncated) const;

  // Writes `content` to a new file <root>/dumps/<SanitizeDumpName(name)>, adding ".1", ".2",
  // ... when that name is taken. False when the dumps directory is not a real directory or
  // the write fails; `stored_path` receives the path written.
  bool StoreDump(const std::string& name, const std::string& content,
                 std::string& stored_path) const;

  // `name` reduced to letters, digits, '.', '-' and '_' (others become '_'), at most 128
  // characters; "dump" when nothing but dots is left.
  static std::string SanitizeDumpName(const std::string& name);

  // Lower-case hexadecimal MD5 of the file at `path`; empty when it cannot be read.
  static std::string FileMd5Hex(const std::string& path);
  // The modification time of `path` (seconds); false when it cannot be read.
  static bool ModificationTime(const std::string& path, std::time_t& when);
  // An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
  static std::string HttpDate(std::time_t when);
  // Parses an HTTP date in that form; false for anything else.
  static bool ParseHttpDate(const std::string& text, std::time_t& when);

 private:
  // Constant after Open: the root's resolved path, without a trailing '/'.
  std::string root_;
};

}  // namespace devupdate
}  // namespace orvane

#endif  // ORVANE_TOOLS_DEVUPDATE_UPDATE_TREE_H_
