// Helpers for the package's tests: hex, JSON vector files, gzip files.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvex::pqc::testing {

using Bytes = std::vector<std::uint8_t>;

// Bad input marks the test failed but does not stop it: a wrong digit counts as 0, and the last
// digit of an odd-length string is dropped after the length check fails. An empty string gives no
// bytes.
inline Bytes Hex(std::string_view s) {
  Bytes out;
  out.reserve(s.size() / 2);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  EXPECT_EQ(s.size() % 2, 0u);
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
    out.push_back(static_cast<std::uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  }
  return out;
}

// A JSON value that is not a string makes get throw.
inline Bytes HexJ(const nlohmann::json& j) {
  return Hex(j.get<std::string>());
}

inline std::string ToHex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto v : b) {
    s.push_back(d[v >> 4]);
    s.push_back(d[v & 15]);
  }
  return s;
}

inline Bytes B(std::span<const std::uint8_t> s) {
  return Bytes(s.begin(), s.end());
}

inline std::string VectorPath(std::string_view name) {
  return std::string(TV_TESTDATA_DIR "/pq/") + std::string(name);
}

// A missing file fails the test and gives an empty object, while malformed JSON makes parse throw.
inline nlohmann::json LoadJson(std::string_view name) {
  std::ifstream in(VectorPath(name));
  if (!in) {
    ADD_FAILURE() << "missing test vectors " << name;
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(in);
}

// The lines of a gzip-compressed text file.
inline std::vector<std::string> GunzipLines(std::string_view name) {
  std::vector<std::string> lines;
  gzFile f = gzopen(VectorPath(name).c_str(), "rb");
  if (f == nullptr) {
    ADD_FAILURE() << "missing test vectors " << name;
    return lines;
  }
  std::string all;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof(buf))) > 0) all.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  // Splits at newlines and drops empty lines, so "a\n\nb" gives "a" and "b".
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    // A last line without a newline still counts; end + 1 then passes the size and ends the loop.
    if (end == std::string::npos) end = all.size();
    if (end > start) lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace tarnvex::pqc::testing
