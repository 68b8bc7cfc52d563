// Byte and text encodings shared by the whole system.
//
//   HexEncode / HexDecode        lowercase hexadecimal (decoding accepts either case)
//   Base64Encode / Base64Decode  standard alphabet with '=' padding; decoding is
//                                strict (padding required, no line breaks, unused
//                                bits zero); the ...To forms, padded or not, in
//                                the caller's memory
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

// Base64 in memory the caller provides, for text and bytes that must stay in
// memory of the caller's choosing (secrets). Padded text is what
// Base64Encode and Base64Decode use; unpadded text leaves out the '=' and is
// as strict otherwise: a '=', a final quantum of one character or unused
// bits set are illegal.
enum class Base64Padding { kPadded, kUnpadded };
// The length of the text of `n` bytes.
std::size_t Base64EncodedLen(std::size_t n, Base64Padding padding);
// Room enough for the bytes of a text of `n` characters (exact for valid
// unpadded text).
inline std::size_t Base64DecodedMaxLen(std::size_t n) { return n / 4 * 3 + n % 4 * 3 / 4; }
// Writes the text of `data` into `out`, which holds exactly
// Base64EncodedLen(data.size(), padding) characters.
void Base64EncodeTo(std::span<const std::uint8_t> data, Base64Padding padding, std::span<char> out);
// Decodes `text` into `out` (at least Base64DecodedMaxLen(text.size())
// long): the number of bytes written. Fails as Base64Decode does; what was
// written before a failure stays in `out`, for its owner to wipe.
Result<std::size_t> Base64DecodeTo(std::string_view text, Base64Padding padding, std::span<std::uint8_t> out);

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
