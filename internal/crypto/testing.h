// Test helpers of the crypto package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnvex::crypto::testing {

// The flags ("VmFlags:" of /proc/self/smaps) of the mapping that holds all
// `n` bytes at `p`; empty when no single mapping holds them.
inline std::string MappingFlags(const void* p, std::size_t n) {
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(':') > line.find(' ')) {
      inside = lo <= begin && begin + n <= hi;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line.substr(8) + " ";
    }
  }
  return {};
}

// True when all `n` bytes at `p` sit in memory kept out of core dumps.
inline bool KeptOutOfCoreDumps(const void* p, std::size_t n) {
  return MappingFlags(p, n).find(" dd ") != std::string::npos;
}

}  // namespace tarnvex::crypto::testing
