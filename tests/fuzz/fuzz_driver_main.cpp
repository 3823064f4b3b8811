// Runs a fuzz target without libFuzzer: every file given on the command line, then a fixed
// number of pseudo-random inputs. Lets the GCC sanitizer presets exercise the target in CTest.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  // Inputs biased towards the parser's interesting bytes.
  static const uint8_t kAlphabet[] = {'-', '-', '-', 0, 0, 'c', 't', 'i', 'x', ':', 'o', 'a', 0xff};
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> input(rng() % 48);
    for (auto& b : input) b = kAlphabet[rng() % sizeof(kAlphabet)];
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  return 0;
}
