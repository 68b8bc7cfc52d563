// Runs a fuzz target over saved inputs: the files named on the command line
// and every file under the folders named there. This is how the corpus is
// replayed as an ordinary test in the sanitizer build; a broken property or a
// sanitizer report ends the program with a failure, and so does an input
// named "seed-*" that the decoder under test does not accept.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tarnvex::fuzz {
std::size_t AcceptedCount();
}  // namespace tarnvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else if (std::filesystem::is_regular_file(p, ec)) {
      files.push_back(p);
    } else {
      std::fprintf(stderr, "replay: no such file or folder: %s\n", argv[i]);
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  std::vector<std::string> refused;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
      return 2;
    }
    // A copy of exactly the input's size, so reads past its end are caught.
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    std::uint8_t* p = data.empty() ? nullptr : data.data();
    std::fprintf(stderr, "replay: %s\n", f.filename().c_str());
    const std::size_t before = tarnvex::fuzz::AcceptedCount();
    LLVMFuzzerTestOneInput(p, data.size());
    // A seed is a valid input: one the decoder no longer accepts means the
    // target stopped reaching past its refusals.
    if (f.filename().string().starts_with("seed-") && tarnvex::fuzz::AcceptedCount() == before)
      refused.push_back(f.filename().string());
  }
  std::printf("replayed %zu inputs, %zu accepted by the decoder under test\n", files.size(),
              tarnvex::fuzz::AcceptedCount());
  for (const auto& name : refused) std::fprintf(stderr, "replay: seed not accepted: %s\n", name.c_str());
  return refused.empty() ? 0 : 1;
}
