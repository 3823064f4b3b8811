// Character-set conversion with iconv; the locale's charset from nl_langinfo.
#include <errno.h>
#include <iconv.h>
#include <langinfo.h>

#include "util_os.h"

namespace zvt {
namespace os {
namespace {

// Closes the conversion descriptor on every path.
class IconvHandle {
 public:
  explicit IconvHandle(const std::string& from) : cd_(::iconv_open("UTF-8", from.c_str())) {}
  ~IconvHandle() {
    if (valid()) ::iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

}  // namespace

std::string LocaleCharset() {
  // glibc answers from the current locale's own tables; only a setlocale() running at the same
  // time could change them, and the program sets its locale once, at start.
  const char* codeset = ::nl_langinfo(CODESET);  // NOLINT(concurrency-mt-unsafe)
  return codeset == nullptr ? std::string() : std::string(codeset);
}

bool ConvertToUtf8(const std::string& text, const std::string& charset, std::string* out) {
  IconvHandle handle(charset);
  if (!handle.valid()) return false;

  std::string result;
  char buffer[4096];
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  for (;;) {
    char* dest = buffer;
    size_t dest_left = sizeof(buffer);
    // A null input flushes the shift state of stateful charsets at the end.
    const size_t rc = in_left == 0 ? ::iconv(handle.get(), nullptr, nullptr, &dest, &dest_left)
                                   : ::iconv(handle.get(), &in, &in_left, &dest, &dest_left);
    const int error = errno;
    result.append(buffer, static_cast<size_t>(dest - buffer));
    if (rc != static_cast<size_t>(-1)) {
      if (in_left == 0 && dest == buffer) break;  // flushed and nothing more came out
      continue;
    }
    if (error == E2BIG) continue;  // buffer full: drain it and go on
    if (in_left == 0) break;       // the final flush failed: keep what came out
    // EILSEQ (an invalid byte) or EINVAL (a sequence cut off at the end): replace one byte.
    result += kReplacement;
    ++in;
    --in_left;
  }
  out->swap(result);
  return true;
}

}  // namespace os
}  // namespace zvt
