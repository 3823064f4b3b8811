// Fuzz target for check mode's command files: the input is the whole content of a plugin's
// "cmd" file. It is written to a file and handed to StartCheckProcesses with a recording
// start function, as the check-mode run does for each plugin. Checked for every input:
//   - the arguments started with are SplitCheckCommand's for the same content;
//   - nothing is started when the content is empty or only one line end, or when its
//     arguments select the check mode itself; otherwise exactly one start, with the file's
//     program, the given directory and the null device as its output;
//   - no argument holds a space, and joined with single spaces the arguments give back the
//     content without its one trailing line end (so no byte is lost or invented: NUL bytes,
//     quotes and other line ends stay inside the arguments);
//   - the command pause follows the file whatever it held.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "check_mode.h"
#include "command_line.h"
#include "zvt/process_host.h"

using namespace orvane;  // the program under test

namespace {

namespace fs = std::filesystem;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Start {
  std::string file;
  std::string workdir;
  std::vector<std::string> args;
  std::string output_file;
};

// A directory of this process's own, removed at exit.
struct TempDir {
  fs::path path;
  TempDir() {
    path =
        fs::temp_directory_path() / ("orvane_check_fuzz_" + std::to_string(std::random_device{}()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TempDir dir;
  const std::string content(reinterpret_cast<const char*>(data), size);
  const std::string command_file = (dir.path / "cmd").string();
  {
    std::ofstream out(command_file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    Check(static_cast<bool>(out));
  }

  std::vector<Start> starts;
  std::vector<uint32_t> pauses;
  CheckModeOptions options;
  options.start_process = [&starts](const std::string& file, const std::string& workdir,
                                    const std::vector<std::string>& args, uint64_t& id_out,
                                    const std::string& output_file) {
    starts.push_back(Start{file, workdir, args, output_file});
    id_out = 1;
    return true;
  };
  options.sleep = [&pauses](uint32_t milliseconds) { pauses.push_back(milliseconds); };
  options.command_pause_ms = 7;
  StartCheckProcesses({command_file}, "/opt/orvane/Orvane", "/opt/orvane/", options);

  const std::vector<std::string> split = SplitCheckCommand(content);
  std::string text = content;
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  Check(pauses == std::vector<uint32_t>{7});
  if (text.empty()) {
    Check(split.empty() && starts.empty());
    return 0;
  }
  std::vector<std::string> argv = {"/opt/orvane/Orvane"};
  argv.insert(argv.end(), split.begin(), split.end());
  std::string mode;
  if (RunModeOfArguments(argv, mode) && mode == orvane::kCheckModeName) {
    Check(starts.empty());
  } else {
    Check(starts.size() == 1);
    const Start& start = starts[0];
    Check(start.file == "/opt/orvane/Orvane" && start.workdir == "/opt/orvane/" &&
          start.output_file == zvt::NullDevicePath());
    Check(start.args == split);
  }
  std::string joined;
  for (size_t i = 0; i < split.size(); ++i) {
    Check(split[i].find(' ') == std::string::npos);
    if (i > 0) joined += ' ';
    joined += split[i];
  }
  Check(joined == text);
  return 0;
}
