// CFileUtil: whole-file reads and writes; CFileInfo: the parts of a file path.
//
//   std::string text;
//   if (zvt::CFileUtil::ReadFullFile(path, text, 104857600)) { ... }
//   zvt::CFileUtil::WriteNewFile(path, "1", false);   // replaces the file as a whole
//
// Paths are byte strings in the local code page, '/' as separator. Every function is
// thread-safe; two writers of the same file race like any two processes would (the last rename
// wins), but a reader never sees a half-written replacement.
#ifndef ZVT_FILE_UTIL_H_
#define ZVT_FILE_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zvt {

class CFileUtil {
 public:
  // True when `path` names a regular file (symbolic links followed).
  static bool IsFile(const std::string& path);
  // True when something (file, directory, ...) exists at `path` (symbolic links followed).
  static bool IsExists(const std::string& path);
  // Reads the whole file into `out`. False (and `out` cleared) when the file cannot be read,
  // is not a regular file's content (a directory), or holds more than `max_bytes` bytes.
  static bool ReadFullFile(const std::string& path, std::string& out, uint64_t max_bytes);
  static bool ReadFullFile(const std::string& path, std::vector<char>& out, uint64_t max_bytes);
  // append false: replaces `path` by a new file holding `text` (written beside it under a
  // temporary name, then renamed over it, so the old content stays whole until the new one is
  // complete). append true: appends `text` to `path`, creating it when missing. Both refuse
  // to write when `path` is a symbolic link, and neither creates missing directories.
  // True when all of `text` was written.
  static bool WriteNewFile(const std::string& path, const std::string& text, bool append);
  // Deletes the file (a symbolic link itself, not its target). False when nothing was
  // deleted: missing, a directory, or not allowed.
  static bool RemoveFile(const std::string& path);
  // Moves the file `from` to `to` on the same file system. Never replaces: false when `to`
  // exists (also when another process takes the name at the same moment), when `from` is not
  // a regular file, or when the move failed.
  static bool RenameFile(const std::string& from, const std::string& to);

  // How ReadRegularFile ended.
  enum class ReadStatus {
    kOk,
    kMissing,     // nothing at `path`
    kNotRegular,  // a symbolic link (Windows: any reparse point), directory, FIFO, device, ...
    kTooLarge,    // more than `max_bytes` bytes
    kFailed,      // could not be opened or read for another reason
  };
  // Reads the whole of `path` into `out`, but only when `path` itself is a regular file: a
  // symbolic link is never followed, and the type is checked on the opened file, so a name
  // swapped for a link, FIFO or device between a look and the open is refused too (without
  // blocking). `out` is cleared on every answer but kOk.
  static ReadStatus ReadRegularFile(const std::string& path, std::string& out, uint64_t max_bytes);
  // Creates the file `path` holding `text`, readable and writable by its owner only (POSIX
  // mode 0600): written in full under a temporary name beside it, then given the name only
  // when no file, link or directory holds it. Never replaces anything; false (nothing left
  // behind) when the name is taken or a step failed.
  static bool CreateNewFile(const std::string& path, const std::string& text);
};

// The parts of one file path, taken from the text alone.
class CFileInfo {
 public:
  explicit CFileInfo(const std::string& path) : path_(path) {}
  // The last component ("/a/b/c.dmp" -> "c.dmp").
  std::string fileName() const;
  // The directory part ("/a/b/c.dmp" -> "/a/b"; "c.dmp" -> "").
  std::string dirPath() const;
  const std::string& filePath() const { return path_; }

 private:
  const std::string path_;
};

}  // namespace zvt

#endif  // ZVT_FILE_UTIL_H_
