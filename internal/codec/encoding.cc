/*
 * Converts bytes to and from hex and Base64, and decodes, validates, writes and case-folds UTF-8.
 * The two Base64 functions ending in To work in the caller's room, and the forms without it
 * allocate that room and call them. ValidUTF8 and EqualFold both advance by the size DecodeRune
 * returns, which is at least 1 even for malformed input, so their loops end.
 */
#include "internal/codec/encoding.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "internal/errors/errors.h"

namespace tarnvex::codec {

// Returns -1 for anything but a hex digit, which callers test as a negative value.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Printable ASCII is shown as a character too; other bytes appear only as a number. The unsigned
// cast keeps bytes from 0x80 up from turning negative.
Error InvalidHexByte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F)
    return errors::Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", u, c);
  return errors::Errorf("encoding/hex: invalid byte: U+{:04X}", u);
}

struct FoldEntry {
  char32_t from;
  char32_t to;
};

// The entries must be in ascending order of `from`, because FoldRune searches them by bisection.
constexpr FoldEntry kFoldTable[] = {
#include "internal/codec/casefold_table.inc"
};

}  // namespace

std::string HexEncode(std::span<const std::uint8_t> data) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 15];
  }
  return out;
}

Result<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  // Stops before an unpaired last character, which is dealt with after the loop.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexDigitValue(text[i]);
    int lo = HexDigitValue(text[i + 1]);
    if (hi < 0) return errors::Fail(InvalidHexByte(text[i]));
    if (lo < 0) return errors::Fail(InvalidHexByte(text[i + 1]));
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  // A bad last character is reported ahead of the odd length: "abx" names the 'x', while "abc"
  // gives the length error.
  if (text.size() % 2 != 0) {
    if (HexDigitValue(text.back()) < 0) return errors::Fail(InvalidHexByte(text.back()));
    return errors::Fail(errors::New("encoding/hex: odd length hex string"));
  }
  return out;
}

// Padded text takes four characters for each started group of three bytes. Unpadded, a rest of one
// byte takes two characters and a rest of two takes three: 4 bytes give 8 padded or 6 unpadded.
std::size_t Base64EncodedLen(std::size_t n, Base64Padding padding) {
  if (padding == Base64Padding::kPadded) return (n + 2) / 3 * 4;
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

void Base64EncodeTo(std::span<const std::uint8_t> data, Base64Padding padding, std::span<char> out) {
  if (out.size() != Base64EncodedLen(data.size(), padding)) std::abort();  // the caller's room is wrong
  std::size_t i = 0, o = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes. The topmost needs no mask, as nothing
    // lies above it.
    std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out[o++] = kBase64Alphabet[v >> 18];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = kBase64Alphabet[(v >> 6) & 63];
    out[o++] = kBase64Alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return;
  // The one or two bytes left go to the top of the 24 bits, with zeros below. For the single byte
  // 4d the indexes are 19 and 16, giving "TQ" and, when padded, "TQ==".
  std::uint32_t v = data[i] << 16;
  if (rest == 2) v |= data[i + 1] << 8;
  out[o++] = kBase64Alphabet[v >> 18];
  out[o++] = kBase64Alphabet[(v >> 12) & 63];
  if (rest == 2) out[o++] = kBase64Alphabet[(v >> 6) & 63];
  if (padding == Base64Padding::kPadded) {
    while (o < out.size()) out[o++] = '=';
  }
}

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out(Base64EncodedLen(data.size(), Base64Padding::kPadded), '\0');
  Base64EncodeTo(data, Base64Padding::kPadded, out);
  return out;
}

// Decodes four characters at a time and returns the number of bytes written. `out` must have room
// for the maximum length, or the process aborts. On an error it may already hold the bytes of
// earlier groups.
Result<std::size_t> Base64DecodeTo(std::string_view text, Base64Padding padding, std::span<std::uint8_t> out) {
  auto illegal = [](std::size_t at) {
    return errors::Fail(errors::Errorf("illegal base64 data at input byte {}", at));
  };
  if (out.size() < Base64DecodedMaxLen(text.size())) std::abort();  // the caller's room is wrong
  const bool padded = padding == Base64Padding::kPadded;
  std::size_t i = 0, o = 0;
  while (i < text.size()) {
    const std::size_t left = text.size() - i;
    int v[4] = {0, 0, 0, 0};
    int pad = 0;
    if (left < 4) {
      if (padded) {
        // A final quantum cut short: padding is required.
        for (std::size_t j = i; j < text.size(); ++j) {
          // A '=' in the third place means the text ended too early, so the error points at the
          // end: "TQ=" reports 3. In the first two places the '=' itself is wrong: "T=" reports 1.
          if (text[j] == '=') return illegal(j - i >= 2 ? text.size() : j);
          if (Base64Value(text[j]) < 0) return illegal(j);
        }
        return illegal(i);
      }
      // Unpadded: the final quantum holds two or three characters.
      if (left == 1) return illegal(i);
      for (std::size_t k = 0; k < left; ++k) {
        v[k] = Base64Value(text[i + k]);
        if (v[k] < 0) return illegal(i + k);
      }
      // Two characters left count as two pads and three as one, so both variants share the code
      // below.
      pad = static_cast<int>(4 - left);
    } else {
      for (int k = 0; k < 4; ++k) {
        char c = text[i + k];
        // A '=' in the first two places, or in unpadded text, is not caught here and fails below
        // as a character outside the alphabet.
        if (padded && c == '=' && k >= 2) {
          // '=' only in the last one or two places of the final quantum.
          if (k == 2 && text[i + 3] != '=') return illegal(i + 3);
          pad = 4 - k;
          for (int m = k; m < 4; ++m) v[m] = 0;
          break;
        }
        v[k] = Base64Value(c);
        if (v[k] < 0) return illegal(i + k);
      }
      // Padding must end the text: "TQ==TQ==" is refused at byte 4.
      if (pad > 0 && i + 4 != text.size()) return illegal(i + 4);
    }
    std::uint32_t n = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    // The bits that padding leaves unused must be zero, so that a byte sequence has only one
    // accepted spelling. "TQ==" passes, but "TR==" leaves 0x1000 in the low bits and is refused at
    // byte 1.
    if (pad == 2 && (n & 0xFFFF) != 0) return illegal(i + 1);
    if (pad == 1 && (n & 0xFF) != 0) return illegal(i + 2);
    out[o++] = static_cast<std::uint8_t>(n >> 16);
    if (pad < 2) out[o++] = static_cast<std::uint8_t>(n >> 8);
    if (pad < 1) out[o++] = static_cast<std::uint8_t>(n);
    i += 4;
  }
  return o;
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out(Base64DecodedMaxLen(text.size()));
  const std::size_t n = TV_TRY(Base64DecodeTo(text, Base64Padding::kPadded, out));
  // The vector was allocated for the longest possible result and is cut to the bytes actually
  // decoded.
  out.resize(n);
  return out;
}

// `s` must not be empty, as its first byte is read unchecked. Malformed input gives kRuneError
// with size 1, so the caller can step over one byte and go on.
DecodedRune DecodeRune(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only begin overlong forms. As an example, C3 A9
  // gives 3 << 6 | 0x29, which is U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    if (c0 == 0xE0 && b(1) < 0xA0) return {kRuneError, 1};   // overlong
    if (c0 == 0xED && b(1) >= 0xA0) return {kRuneError, 1};  // surrogate
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    if (c0 == 0xF0 && b(1) < 0x90) return {kRuneError, 1};   // overlong
    if (c0 == 0xF4 && b(1) >= 0x90) return {kRuneError, 1};  // above U+10FFFF
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                  (b(3) & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    // The size matters: a kRuneError that is properly encoded in the text comes back with its full
    // length and is valid.
    if (r.rune == kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so the replacement is written
  // instead.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const FoldEntry* end = std::end(kFoldTable);
  // Finds the first entry whose `from` is not below r. Unless it matches exactly, r has no folding
  // and is returned unchanged.
  const FoldEntry* it = std::lower_bound(std::begin(kFoldTable), end, r,
                                         [](const FoldEntry& e, char32_t v) { return e.from < v; });
  if (it != end && it->from == r) return it->to;
  return r;
}

// Each side advances by its own rune size, since runes that fold alike may differ in encoded
// length; comparing the byte lengths up front would be wrong.
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune ra = DecodeRune(a.substr(i));
    DecodedRune rb = DecodeRune(b.substr(j));
    if (ra.rune != rb.rune && FoldRune(ra.rune) != FoldRune(rb.rune)) return false;
    i += ra.size;
    j += rb.size;
  }
  // Both sides must be used up, so a string does not equal its own prefix.
  return i == a.size() && j == b.size();
}

}  // namespace tarnvex::codec
