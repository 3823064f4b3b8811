// Minidumps of this process for a fatal signal, written by Breakpad's Linux client in the
// minidump format that Linux crash tooling reads (see docs/crash-dumps.md).
//
// The writer installs no signal handler of its own: the process's crash path owns SIGSEGV
// and its kin and calls WriteMinidumpFromSignal from its handler.
//
//   zvt::InstallMinidumpWriter("/var/lib/orvane/dumps");   // early, before threads start
//   ...
//   void OnFatalSignal(int sig, siginfo_t* info, void* uc) {   // SA_SIGINFO|SA_ONSTACK
//     char path[256];
//     if (zvt::WriteMinidumpFromSignal(sig, info, uc, path, sizeof(path))) { ... }
//   }
//
// Hazards: the dump is written by a child cloned from the crashing thread that ptrace-attaches
// to this process, so a seccomp policy or a ptrace restriction that Breakpad cannot lift
// (it grants the child with PR_SET_PTRACER) makes WriteMinidumpFromSignal return false. The
// dump file name is chosen when the writer is installed, so one process writes at most one
// dump.
#ifndef ZVT_MINIDUMP_WRITER_H_
#define ZVT_MINIDUMP_WRITER_H_

#include <cstddef>
#include <string>

namespace zvt {

// Prepares the writer; all allocation happens here. Dumps go into `dir`, created (with mode
// 0700, parents included) at dump time when missing. False when it could not be prepared: an
// empty or too long `dir`, or a writer already installed. Call once, early (it may be called
// before main), before the first call of WriteMinidumpFromSignal.
bool InstallMinidumpWriter(const std::string& dir);

// Async-signal-safe: writes a minidump of the whole process (every thread with registers and
// stack, modules with build ids, the exception, the Linux maps) for the fatal signal described
// by sig/siginfo/ucontext (a siginfo_t* and a ucontext_t* from an SA_SIGINFO handler), from a
// cloned child. Allocates nothing on the heap. Copies the NUL-terminated path of the file
// written into path_out (an empty string when path_len is too small for it; path_out may be
// null). False when nothing was written: no writer installed, null siginfo or ucontext, a dump
// already written or being written by another thread, or Breakpad failed.
bool WriteMinidumpFromSignal(int sig, void* siginfo, void* ucontext, char* path_out,
                             size_t path_len);

}  // namespace zvt

#endif  // ZVT_MINIDUMP_WRITER_H_
