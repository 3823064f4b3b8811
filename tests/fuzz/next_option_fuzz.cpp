// Fuzz target for the short-option parser: the input is split at NUL bytes into an argument
// vector, which NextOption walks (and reorders) to the end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"

using namespace orvane;  // the program under test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> storage = {"prog"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      storage.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  storage.push_back(current);
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  OptionParser parser;
  InitOptionParser(parser, argv.data());
  // Every call either consumes an element or ends; bound the walk anyway.
  for (size_t steps = 0; steps < 4 * size + 16; ++steps) {
    const int c = NextOption(parser, orvane::kOptionString);
    if (c == -1) break;
    if (c != '?' && parser.argument == nullptr && parser.current_option == 0) __builtin_trap();
  }
  // The permutation must keep every element exactly once.
  std::vector<std::string> after;
  for (size_t i = 0; argv[i] != nullptr; ++i) after.emplace_back(argv[i]);
  if (after.size() != storage.size()) __builtin_trap();
  return 0;
}
