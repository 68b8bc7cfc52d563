// Byte and text encodings shared by the whole system.
//
//   HexEncode / HexDecode        lowercase hexadecimal (decoding accepts either case)
//   Base64Encode / Base64Decode  standard alphabet with '=' padding; decoding is
//                                strict (padding required, no line breaks, unused
//                                bits zero)
//   ValidUTF8, DecodeRune        strict UTF-8 (no surrogates, no overlong forms)
//   FoldRune, EqualFold          Unicode simple case folding ("K" = "k" = U+212A)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace tarnvex::codec {

std::string HexEncode(std::span<const std::uint8_t> data);
// Fails with "encoding/hex: odd length hex string" or
// "encoding/hex: invalid byte: U+0067 'g'".
Result<std::vector<std::uint8_t>> HexDecode(std::string_view text);
// The value of one hexadecimal digit of either case, or -1.
int HexDigitValue(char c);

std::string Base64Encode(std::span<const std::uint8_t> data);
// Fails with "illegal base64 data at input byte N".
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

// The bytes of a string as a span, and back.
inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool ValidUTF8(std::string_view s);

constexpr char32_t kRuneError = 0xFFFD;
// Decodes the rune at the start of `s` (which must not be empty). An invalid
// or truncated sequence gives {kRuneError, 1}.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t rune);

// The representative of the rune's simple case-folding class.
char32_t FoldRune(char32_t r);
// Whether two strings are equal under simple case folding (invalid bytes
// compare as U+FFFD).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace tarnvex::codec
