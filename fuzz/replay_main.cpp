// Runs a fuzz target without libFuzzer: every file of the seed corpus, then a fixed number of
// deterministic mutations of each (byte flips, truncations, splices), so the run is the same
// every time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::uint8_t> readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run(const std::vector<std::uint8_t>& input) {
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) seeds.push_back(readAll(entry.path()));
      }
    } else {
      seeds.push_back(readAll(arg));
    }
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "no seed inputs\n");
    return 1;
  }
  std::mt19937 random(12345);
  std::size_t runs = 0;
  for (const auto& seed : seeds) {
    run(seed);
    ++runs;
    for (int m = 0; m < 2000; ++m) {
      auto input = seed;
      switch (random() % 4) {
        case 0:  // flip some bytes
          for (int k = 0; k < 1 + static_cast<int>(random() % 4) && !input.empty(); ++k) {
            input[random() % input.size()] = static_cast<std::uint8_t>(random());
          }
          break;
        case 1:  // cut it short
          input.resize(input.empty() ? 0 : random() % input.size());
          break;
        case 2: {  // splice in a piece of another seed
          const auto& other = seeds[random() % seeds.size()];
          if (!other.empty()) {
            auto from = random() % other.size();
            auto at = input.empty() ? 0 : random() % input.size();
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                         other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
          }
          break;
        }
        default:  // repeat a piece
          if (!input.empty()) {
            auto from = random() % input.size();
            std::vector<std::uint8_t> piece(input.begin() + static_cast<std::ptrdiff_t>(from),
                                            input.end());
            input.insert(input.end(), piece.begin(), piece.end());
          }
      }
      run(input);
      ++runs;
    }
  }
  std::printf("%zu inputs run without a fault\n", runs);
  return 0;
}
