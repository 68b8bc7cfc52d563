#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz.h"

namespace tarnvex::fuzz {

namespace {
std::size_t accepted = 0;
}  // namespace

void NoteAccepted() { ++accepted; }
std::size_t AcceptedCount() { return accepted; }

const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string base = "/tmp";
    if (::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    std::string tmpl = base + "/tarnvex-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    static const std::string removed = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed, ec);
    });
    return tmpl;
  }();
  return dir;
}

std::string WriteScratch(const std::string& name, std::string_view content) {
  const std::string path = ScratchDir() + "/" + name;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  if (!f) std::abort();
  return path;
}

}  // namespace tarnvex::fuzz
