// Shared pieces of the fuzz targets.
//
// A target is one file in fuzz/targets/ that defines
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
// and checks properties of what the decoder under test accepts with
// TV_FUZZ_CHECK. A broken property aborts, so libFuzzer keeps the input and
// the corpus replay test fails on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"

namespace tarnvex::fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line, std::string_view detail = {}) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The text of a failed result, for the message of a broken property.
template <class T>
std::string Why(const Result<T>& r) {
  return r ? std::string("ok") : r.error().Message();
}

// Splits a fuzz input: a leading selector byte (0 when the input is empty)
// and the rest.
struct Input {
  std::uint8_t selector = 0;
  std::span<const std::uint8_t> rest;

  Input(const std::uint8_t* data, std::size_t size) {
    if (size > 0) {
      selector = data[0];
      rest = std::span(data + 1, size - 1);
    }
  }
  std::string_view Text() const {
    return {reinterpret_cast<const char*>(rest.data()), rest.size()};
  }
};

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits `text` at every NUL byte (for inputs that carry several files).
inline std::vector<std::string_view> SplitNul(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t nul = text.find('\0');
    parts.push_back(text.substr(0, nul));
    if (nul == std::string_view::npos) return parts;
    text.remove_prefix(nul + 1);
  }
}

template <class T>
concept EqualityComparable = requires(const T& a, const T& b) {
  { a == b } -> std::convertible_to<bool>;
};

// `v` was accepted by a strict CBOR decoder: its canonical encoding must
// decode again, to an equal value that encodes to the same bytes.
template <class T>
void CheckCBORRoundTrip(const T& v, const char* file, int line) {
  auto encoded = codec::Marshal(v);
  if (!encoded) Fail("an accepted value encodes as CBOR", file, line, Why(encoded));
  T again{};
  if (auto r = codec::Unmarshal(*encoded, again); !r) {
    Fail("the canonical CBOR of an accepted value decodes", file, line, Why(r));
  }
  if constexpr (EqualityComparable<T>) {
    if (!(again == v)) Fail("CBOR round trip gives an equal value", file, line);
  }
  auto twice = codec::Marshal(again);
  if (!twice || *twice != *encoded) Fail("CBOR re-encoding is stable", file, line);
}

// The same for JSON: the compact canonical form of an accepted value passes
// the strict pre-check and decodes strictly to an equal value.
template <class T>
void CheckJSONRoundTrip(const T& v, const char* file, int line) {
  auto encoded = codec::EncodeJSON(v);
  if (!encoded) Fail("an accepted value encodes as JSON", file, line, Why(encoded));
  if (auto r = codec::ValidateJSON(*encoded); !r) {
    Fail("the JSON of an accepted value passes the pre-check", file, line, Why(r) + ": " + *encoded);
  }
  T again{};
  if (auto r = codec::DecodeJSON(*encoded, again); !r) {
    Fail("the JSON of an accepted value decodes", file, line, Why(r) + ": " + *encoded);
  }
  if constexpr (EqualityComparable<T>) {
    if (!(again == v)) Fail("JSON round trip gives an equal value", file, line, *encoded);
  }
  auto twice = codec::EncodeJSON(again);
  if (!twice || *twice != *encoded) Fail("JSON re-encoding is stable", file, line, *encoded);
}

}  // namespace tarnvex::fuzz

#define TV_FUZZ_CHECK(cond, ...)                                                        \
  do {                                                                                  \
    if (!(cond)) ::tarnvex::fuzz::Fail(#cond, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

#define TV_FUZZ_CBOR_ROUND_TRIP(v) ::tarnvex::fuzz::CheckCBORRoundTrip((v), __FILE__, __LINE__)
#define TV_FUZZ_JSON_ROUND_TRIP(v) ::tarnvex::fuzz::CheckJSONRoundTrip((v), __FILE__, __LINE__)

// The entry point every target defines.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarnvex::fuzz {

// A private scratch folder for targets whose decoder reads files, made once
// per process in memory-backed storage when there is some (so that the
// decoder's file syncs cost little), and removed at exit.
const std::string& ScratchDir();
// Counts an input that the decoder under test accepted; the replay test
// reports the count, which shows that the seeds reach past the refusals.
void NoteAccepted();
std::size_t AcceptedCount();

// Replaces the file `name` in ScratchDir() with `content`, readable and
// writable by this account alone (0600); returns its path.
std::string WriteScratch(const std::string& name, std::string_view content);

}  // namespace tarnvex::fuzz
