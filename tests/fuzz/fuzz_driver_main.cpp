// Runs a fuzz target without libFuzzer: every file given on the command line, variants of
// each (bytes changed, inserted, dropped, the file cut short), then a fixed number of
// pseudo-random inputs. Lets the GCC sanitizer presets exercise the target in CTest.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::mt19937 rng(12345);
  int random_inputs = 20000;
  for (int i = 1; i < argc; ++i) {
    // --random-inputs=N: fewer random inputs for a target whose every input is costly.
    const std::string arg = argv[i];
    if (arg.rfind("--random-inputs=", 0) == 0) {
      random_inputs = std::stoi(arg.substr(16));
      continue;
    }
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    for (int variant = 0; variant < 200; ++variant) {
      std::vector<uint8_t> input = bytes;
      for (uint32_t edits = 1 + rng() % 3; edits > 0; --edits) {
        const size_t at = input.empty() ? 0 : rng() % input.size();
        switch (rng() % 4) {
          case 0:
            if (!input.empty()) input[at] = static_cast<uint8_t>(rng());
            break;
          case 1:
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                         static_cast<uint8_t>(rng()));
            break;
          case 2:
            if (!input.empty()) input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
            break;
          default:
            input.resize(at);
            break;
        }
      }
      LLVMFuzzerTestOneInput(input.data(), input.size());
    }
  }
  // Inputs biased towards the parser's interesting bytes.
  static const uint8_t kAlphabet[] = {'-', '-', '-', 0, 0, 'c', 't', 'i', 'x', ':', 'o', 'a', 0xff};
  for (int round = 0; round < random_inputs; ++round) {
    std::vector<uint8_t> input(rng() % 48);
    for (auto& b : input) b = kAlphabet[rng() % sizeof(kAlphabet)];
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  return 0;
}
