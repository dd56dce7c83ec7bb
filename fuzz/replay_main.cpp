// Runs a fuzz target without libFuzzer: once for every file in the
// directories (or the files) named on the command line, the way libFuzzer
// would. A broken property aborts the program.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_check.h"

namespace {

namespace fs = std::filesystem;

// Runs the target on the file's bytes, in a heap block of exactly their size
// so that AddressSanitizer sees a read past the end. False when the file
// cannot be read.
bool replay(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return false;
  std::ifstream in(path, std::ios::binary);
  const auto length = static_cast<std::size_t>(size);
  std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[length]);
  if (!in.read(reinterpret_cast<char*>(data.get()),
               static_cast<std::streamsize>(length))) {
    return false;
  }
  LLVMFuzzerTestOneInput(data.get(), length);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path argument(argv[i]);
    if (!fs::is_directory(argument)) {
      inputs.push_back(argument);
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(argument)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
  }

  int passed = 0;
  int failed = 0;
  for (const auto& input : inputs) {
    // Named first, so that the last name printed is the input that aborted.
    std::printf("%s\n", input.string().c_str());
    std::fflush(stdout);
    if (replay(input)) {
      ++passed;
    } else {
      std::printf("  cannot read it\n");
      ++failed;
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 && passed > 0 ? 0 : 1;
}
