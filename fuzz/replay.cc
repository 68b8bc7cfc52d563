// Runs a fuzz target over saved inputs: the files named on the command line
// and every file under the folders named there. This is how the corpus is
// replayed as an ordinary test in the sanitizer build; a broken property or a
// sanitizer report ends the program with a failure, and so does an input
// named "seed-*" that the decoder under test does not accept.
//
// With --refused-variants first, it replays instead two broken variants of
// each seed, which the decoder must refuse: the seed with every byte from
// offset 8 on changed (its start, often a selector and framing, intact; for
// seeds longer than 8 bytes) and its first byte alone (the selector without
// a body). It fails when one of them is accepted or when no seed had one.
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

namespace {

std::vector<std::uint8_t> ReadInput(const std::filesystem::path& f, bool& ok) {
  std::ifstream in(f, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ok = in.good() || in.eof();
  return {bytes.begin(), bytes.end()};
}

// Whether the decoder under test accepts `data`, given as a copy of exactly
// its size, so reads past its end are caught.
bool Accepted(std::vector<std::uint8_t> data) {
  std::uint8_t* p = data.empty() ? nullptr : data.data();
  const std::size_t before = tarnvex::fuzz::AcceptedCount();
  LLVMFuzzerTestOneInput(p, data.size());
  return tarnvex::fuzz::AcceptedCount() != before;
}

int ReplayRefusedVariants(const std::vector<std::filesystem::path>& files) {
  std::size_t variants = 0;
  std::vector<std::string> accepted;
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    if (!name.starts_with("seed-")) continue;
    bool ok = false;
    const std::vector<std::uint8_t> seed = ReadInput(f, ok);
    if (!ok) {
      std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
      return 2;
    }
    if (seed.size() > 8) {
      std::vector<std::uint8_t> garbled = seed;
      for (std::size_t i = 8; i < garbled.size(); ++i) garbled[i] = static_cast<std::uint8_t>(garbled[i] ^ 0xA5);
      std::fprintf(stderr, "replay: %s garbled from byte 8\n", name.c_str());
      ++variants;
      if (Accepted(std::move(garbled))) accepted.push_back(name + " garbled from byte 8");
    }
    if (seed.size() > 1) {
      std::fprintf(stderr, "replay: %s first byte only\n", name.c_str());
      ++variants;
      if (Accepted({seed.front()})) accepted.push_back(name + " first byte only");
    }
  }
  std::printf("replayed %zu refused variants of seeds\n", variants);
  for (const auto& what : accepted) std::fprintf(stderr, "replay: variant accepted: %s\n", what.c_str());
  if (variants == 0) std::fprintf(stderr, "replay: no seed to make variants of\n");
  return accepted.empty() && variants > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  bool variants = false;
  if (argc > 1 && std::string(argv[1]) == "--refused-variants") {
    variants = true;
    --argc;
    ++argv;
  }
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
  if (variants) return ReplayRefusedVariants(files);
  std::vector<std::string> refused;
  for (const auto& f : files) {
    bool ok = false;
    std::vector<std::uint8_t> data = ReadInput(f, ok);
    if (!ok) {
      std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
      return 2;
    }
    std::fprintf(stderr, "replay: %s\n", f.filename().c_str());
    // A seed is a valid input: one the decoder no longer accepts means the
    // target stopped reaching past its refusals.
    if (!Accepted(std::move(data)) && f.filename().string().starts_with("seed-"))
      refused.push_back(f.filename().string());
  }
  std::printf("replayed %zu inputs, %zu accepted by the decoder under test\n", files.size(),
              tarnvex::fuzz::AcceptedCount());
  for (const auto& name : refused) std::fprintf(stderr, "replay: seed not accepted: %s\n", name.c_str());
  return refused.empty() ? 0 : 1;
}
