// The file operations the HTTP client needs to write downloads, kept apart from the client so
// that every operating-system call sits in output_file_posix.cpp (or its Windows twin).
//
// Paths are byte strings in the local code page. Every function is thread-safe.
#ifndef CORVEX_COMMON_SRC_OUTPUT_FILE_H_
#define CORVEX_COMMON_SRC_OUTPUT_FILE_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace corvex_internal {

// CreateFileBeside's names: the destination's name with ".part." and 16 hex digits (8 random,
// 8 from a process-wide counter). Collisions are only possible between two writers of the
// same destination; a few fresh names (kTemporaryNameAttempts) settle them.
constexpr int kTemporaryNameAttempts = 16;

inline std::string TemporaryNameBeside(const std::string& destination) {
  static std::atomic<uint32_t> counter{0};
  thread_local std::mt19937_64 generator{std::random_device{}()};
  char text[48];
  std::snprintf(text, sizeof text, ".part.%08x%08x", static_cast<uint32_t>(generator()),
                counter.fetch_add(1, std::memory_order_relaxed));
  return destination + text;
}

// Creates a new, empty file in the directory of `destination`, named after it with a unique
// suffix, and opens it for writing. The creation is exclusive: an existing file or link of
// that name is never opened. On POSIX systems the file's mode is 0644 whatever the process's
// umask: a file that root may later load must not be writable by others. On success `path`
// receives the new file's name; null when no file could be created.
std::FILE* CreateFileBeside(const std::string& destination, std::string& path);

// Flushes `file`, asks the system to put it on storage and closes it. False when a write
// error happened earlier or flushing or closing failed; the file is closed either way.
bool CloseFile(std::FILE* file);

// Renames `source` over `target`, replacing it in one step. False on failure.
bool ReplaceFile(const std::string& source, const std::string& target);

// Deletes the file at `path`; nothing happens when it is missing.
void RemoveFile(const std::string& path);

// The modification time of the regular file at `path`, in seconds since 1970-01-01 UTC.
// False when `path` is no regular file.
bool GetFileModificationTime(const std::string& path, int64_t& seconds);

}  // namespace corvex_internal

#endif  // CORVEX_COMMON_SRC_OUTPUT_FILE_H_
