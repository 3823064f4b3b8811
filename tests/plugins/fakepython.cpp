// Stands in for the Python runtime the host loads when it lies beside the executable: when
// loaded, it writes "loaded" into the file named by ORVANE_FAKE_PYTHON_MARKER.
#include <cstdio>
#include <cstdlib>

namespace {

struct MarkOnLoad {
  MarkOnLoad() {
    const char* path = std::getenv("ORVANE_FAKE_PYTHON_MARKER");
    if (path == nullptr) return;
    if (std::FILE* f = std::fopen(path, "w")) {
      std::fputs("loaded", f);
      std::fclose(f);
    }
  }
};

MarkOnLoad mark_on_load;

}  // namespace
