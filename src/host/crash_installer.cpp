// Installs the crash handler during static initialisation, before main runs, so that a fault
// anywhere in the start is caught too.
#include "crash_handler.h"

namespace orvane {

namespace {

struct CrashHandlerInstaller {
  CrashHandlerInstaller() { orvane::InstallCrashHandler(); }
};

const CrashHandlerInstaller g_crash_handler_installer;

}  // namespace

}  // namespace orvane
