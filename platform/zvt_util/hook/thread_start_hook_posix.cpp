// Gives every thread of the program an alternate signal stack, also the threads that plugins
// and libraries start: the program defines pthread_create itself (exported, so that loaded
// modules bind to it too) and starts each thread through a trampoline that sets the stack up
// before the thread's own function runs. The real pthread_create is the next definition in
// the lookup order (the C library's, or a sanitizer runtime's in front of it).
//
// Linked into the program only, never into a library: see the CMake target zvt_thread_hook.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <new>

#include "zvt/fatal_signals.h"

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct ThreadStart {
  void* (*function)(void*);
  void* argument;
};

CreateFunction RealCreate() {
  static const CreateFunction real =
      reinterpret_cast<CreateFunction>(::dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

void* Trampoline(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  zvt::EnsureAltSignalStack();
  return start.function(start.argument);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*function)(void*), void* argument) {
  CreateFunction real = RealCreate();
  if (real == nullptr) return EAGAIN;
  auto* start = new (std::nothrow) ThreadStart{function, argument};
  // Without memory for the trampoline the thread still starts, only without its stack.
  if (start == nullptr) return real(thread, attr, function, argument);
  int rc = real(thread, attr, &Trampoline, start);
  if (rc != 0) delete start;
  return rc;
}
