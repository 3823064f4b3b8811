#include <windows.h>

#include "zvt/console_output.h"

namespace zvt {
namespace {

// WriteFile on the standard handle: no text-mode translation of the C runtime in between.
bool WriteAllTo(DWORD which, const char* data, size_t length) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  while (length > 0) {
    const DWORD chunk = length > 0x10000000u ? 0x10000000u : static_cast<DWORD>(length);
    DWORD written = 0;
    if (!::WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    length -= written;
  }
  return true;
}

}  // namespace

bool WriteStandardOutputBytes(const char* data, size_t length) {
  return WriteAllTo(STD_OUTPUT_HANDLE, data, length);
}

bool WriteStandardErrorBytes(const char* data, size_t length) {
  return WriteAllTo(STD_ERROR_HANDLE, data, length);
}

}  // namespace zvt
