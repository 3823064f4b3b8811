// CDirUtil: directory queries and changes; CDirCom: a directory path to walk and create from.
//
//   zvt::CDirCom dir(zvt::CToolUtil::GetApplicationDirPath());
//   dir.cd("../");                       // false (and unchanged) when there is no such dir
//   std::string root = dir.absolutePath();
//
// Paths are byte strings, '/' as separator. CDirUtil is thread-safe (SetCurrentDir changes
// the whole process's current directory). A CDirCom object belongs to one thread at a time.
#ifndef ZVT_DIR_UTIL_H_
#define ZVT_DIR_UTIL_H_

#include <string>
#include <vector>

namespace zvt {

class CDirUtil {
 public:
  // True when `path` names a directory (symbolic links followed).
  static bool IsDir(const std::string& path);
  // Creates `path` and every missing parent, each with mode 0755 (less the umask, which only
  // ever narrows it). True when
  // `path` is a directory afterwards, also when it was one already.
  static bool MakeDirPath(const std::string& path);
  // True when nobody but this user or the administrator can plant or swap files in the
  // directory `path`: POSIX, it is a directory (not a symbolic link to one) owned by the
  // effective user or root that neither group nor others may write; Windows, a directory that is no
  // reparse point (link or junction), owned by this user, SYSTEM or the Administrators group.
  // Otherwise false, and `why` (when not null) names the path and says what is wrong. Every
  // directory the program writes into is checked with this.
  static bool CheckPrivateDir(const std::string& path, std::string* why);
  // Deletes everything inside the directory `path` (files, links, whole subdirectories; links
  // are removed, never followed) and keeps the directory itself. True when it is empty
  // afterwards; false also when `path` is no directory.
  static bool RemoveAllDirFile(const std::string& path);
  // The paths of the directories directly inside `path` ("<path>/<name>", sorted by name;
  // links to directories included). Empty when there are none or `path` cannot be read.
  static std::vector<std::string> GetChildDirPath(const std::string& path);
  // Makes `path` the process's current directory. False when that failed.
  static bool SetCurrentDir(const std::string& path);
  // The process's current directory; "" when it cannot be told.
  static std::string GetCurrentDir();
};

class CDirCom {
 public:
  CDirCom() = default;
  explicit CDirCom(const std::string& path) : path_(path) {}

  void setPath(const std::string& path) { path_ = path; }
  const std::string& path() const { return path_; }
  // Moves to `relative` (taken from the current path; an absolute path replaces it). True
  // when the target is an existing directory; otherwise false and the path stays as it was.
  // The new path is absolute and normalised.
  bool cd(const std::string& relative);
  // The path made absolute against the process's current directory and normalised ("." and
  // ".." folded; on Windows every '\\' turned into '/'); symbolic links are not resolved.
  std::string absolutePath() const;
  // Creates the directory `relative` below the path (mkpath(".") creates the path itself),
  // with every missing parent. True when it is a directory afterwards.
  bool mkpath(const std::string& relative) const;

 private:
  // `relative` joined to the absolute path, normalised.
  std::string Resolve(const std::string& relative) const;

  std::string path_;
};

}  // namespace zvt

#endif  // ZVT_DIR_UTIL_H_
