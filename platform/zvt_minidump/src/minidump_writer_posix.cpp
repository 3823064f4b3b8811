#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "client/linux/handler/exception_handler.h"
#include "client/linux/handler/minidump_descriptor.h"
#include "zvt/minidump_scrub.h"
#include "zvt/minidump_writer.h"

extern char** environ;

namespace zvt {
namespace {

// Room for the directory; Breakpad appends "/<36-character GUID>.dmp".
constexpr size_t kMaxPathLength = 4096;
constexpr size_t kDumpNameLength = 1 + 36 + 4;

// Where the writer stands. Lock-free, so the crash path may use it from a signal handler.
enum DumpState : int { kIdle, kWriting, kWritten };
std::atomic<int> g_dump_state{kIdle};
static_assert(std::atomic<int>::is_always_lock_free);

// Constant after InstallMinidumpWriter. Constant-initialised globals, so that a call before
// main does not depend on the order of static constructors.
std::atomic<bool> g_install_claimed{false};
std::atomic<google_breakpad::ExceptionHandler*> g_handler{nullptr};
char g_directory[kMaxPathLength];

// Written by OnDumpWritten on the crashing thread while g_dump_state is kWriting.
char g_written_path[kMaxPathLength];

// The environment block the kernel placed at the top of the main thread's stack (what
// /proc/self/environ reads), found at install time; {0, 0} when unknown.
zvt::AddressRange g_environment_block{0, 0};

size_t CopyString(const char* from, char* to, size_t capacity) {
  size_t length = 0;
  while (from[length] != '\0') ++length;
  if (length >= capacity) return 0;
  for (size_t i = 0; i <= length; ++i) to[i] = from[i];
  return length;
}

// mkdir -p on the prepared directory, in place: each '/' is cut to a NUL for the mkdir of the
// prefix and put back. Existing components are fine; other failures are left to Breakpad,
// whose open() then fails.
void MakeDumpDirectory() {
  for (char* p = g_directory + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    mkdir(g_directory, 0700);
    *p = '/';
  }
  mkdir(g_directory, 0700);
}

bool DumpAlways(void* /*context*/) { return true; }

// env_start and env_end, fields 50 and 51 of /proc/self/stat (counted after the command name,
// which may hold spaces and parentheses and ends at the last ')').
AddressRange ReadEnvironmentBlock() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return {0, 0};
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  uint64_t start = 0;
  uint64_t end = 0;
  for (int number = 3; number <= 51 && (fields >> field); ++number) {
    if (number == 50) start = std::strtoull(field.c_str(), nullptr, 10);
    if (number == 51) end = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (start == 0 || end <= start) return {0, 0};
  return {start, end};
}

// The ranges to blank in a dump: the original environment block, then each string of the
// environment as it is now (setenv puts new ones on the heap).
size_t EnvironmentRangeCount() {
  size_t count = 1;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) ++count;
  return count;
}

AddressRange EnvironmentRangeAt(void* /*context*/, size_t index) {
  if (index == 0) return g_environment_block;
  const char* text = environ[index - 1];
  size_t length = 0;
  while (text[length] != '\0') ++length;
  const auto start = reinterpret_cast<uintptr_t>(text);
  return {start, start + length + 1};
}

bool ReadAt(void* context, uint64_t offset, void* data, size_t size) {
  const int fd = *static_cast<int*>(context);
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = pread(fd, bytes, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAt(void* context, uint64_t offset, const void* data, size_t size) {
  const int fd = *static_cast<int*>(context);
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    offset += static_cast<uint64_t>(put);
    size -= static_cast<size_t>(put);
  }
  return true;
}

// Takes the environment out of the written dump (see zvt/minidump_scrub.h).
bool ScrubEnvironment(const char* path) {
  int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const DumpFileAccess file{&fd, ReadAt, WriteAt};
  const AddressRangeSource ranges{nullptr, EnvironmentRangeCount(), EnvironmentRangeAt};
  const bool scrubbed = ScrubMinidump(file, ranges);
  return close(fd) == 0 && scrubbed;
}

// Runs on the crashing thread after the dumping child has ended. Copies only: no allocation.
bool OnDumpWritten(const google_breakpad::MinidumpDescriptor& descriptor, void* /*context*/,
                   bool succeeded) {
  g_written_path[0] = '\0';
  if (descriptor.path() == nullptr) return false;
  // A dump cut short (a full disk) is of no use to anyone and would stay behind: nothing
  // else knows its name. One that still holds the environment is not kept either.
  if (!succeeded || !ScrubEnvironment(descriptor.path())) {
    unlink(descriptor.path());
    return false;
  }
  CopyString(descriptor.path(), g_written_path, sizeof(g_written_path));
  return g_written_path[0] != '\0';
}

}  // namespace

bool InstallMinidumpWriter(const std::string& dir) {
  if (dir.empty() || dir.size() + kDumpNameLength >= kMaxPathLength) return false;
  // The first caller prepares; g_directory is never written again after that.
  if (g_install_claimed.exchange(true, std::memory_order_acq_rel)) return false;
  // Without the trailing slashes, so that the directory walk and Breakpad's "<dir>/<name>"
  // see one spelling.
  std::string directory = dir;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  CopyString(directory.c_str(), g_directory, sizeof(g_directory));
  g_environment_block = ReadEnvironmentBlock();
  try {
    // The descriptor computes the dump's path here, in normal context; HandleSignal only reads
    // it. install_handler=false: the process's crash path owns the signal handlers.
    g_handler.store(new google_breakpad::ExceptionHandler(
                        google_breakpad::MinidumpDescriptor(directory), DumpAlways, OnDumpWritten,
                        /*callback_context=*/nullptr, /*install_handler=*/false,
                        /*server_fd=*/-1),
                    std::memory_order_release);
  } catch (const std::exception&) {
    g_install_claimed.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

bool WriteMinidumpFromSignal(int sig, void* siginfo, void* ucontext, char* path_out,
                             size_t path_len) {
  if (path_out != nullptr && path_len > 0) path_out[0] = '\0';
  google_breakpad::ExceptionHandler* handler = g_handler.load(std::memory_order_acquire);
  if (handler == nullptr || siginfo == nullptr || ucontext == nullptr) return false;
  // Breakpad keeps the crash context in one global and the file name is fixed: one dump at a
  // time, and none after one was written.
  int expected = kIdle;
  if (!g_dump_state.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
    return false;
  }
  const int saved_errno = errno;
  MakeDumpDirectory();
  // HandleSignal raises the process's dumpable flag for a trusted signal, clones the dumping
  // child, lets it ptrace this process (PR_SET_PTRACER) and waits for it; its memory comes
  // from mmap, never from the heap.
  const bool written = handler->HandleSignal(sig, static_cast<siginfo_t*>(siginfo), ucontext) &&
                       g_written_path[0] != '\0';
  errno = saved_errno;
  g_dump_state.store(written ? kWritten : kIdle, std::memory_order_release);
  if (written && path_out != nullptr && path_len > 0) {
    CopyString(g_written_path, path_out, path_len);
  }
  return written;
}

}  // namespace zvt
