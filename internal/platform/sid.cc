/*
 * Turns SID strings into a Sid and back, and computes the SID of a service's virtual account.
 * ParseSid swaps an abbreviation for its full form, splits the text at the dashes and gives each
 * piece to ParseNumber with its own limit. CanonicalSid passes the result to Sid::String, so
 * different spellings of one SID give the same text. VirtualServiceSid fills a Sid from a hash
 * without going through the parser.
 */
#include "internal/platform/sid.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>

namespace tarnvex::platform {

namespace {

struct Abbrev {
  std::string_view code;
  std::string_view sid;
};

constexpr std::array<Abbrev, 10> kAbbreviations{{
    {"SY", "S-1-5-18"},
    {"BA", "S-1-5-32-544"},
    {"BU", "S-1-5-32-545"},
    {"AU", "S-1-5-11"},
    {"WD", "S-1-1-0"},
    {"LS", "S-1-5-19"},
    {"NS", "S-1-5-20"},
    {"CO", "S-1-3-0"},
    {"CG", "S-1-3-1"},
    {"OW", "S-1-3-4"},
}};

Error Malformed() { return ErrMalformedSid(); }

// Reads an unsigned decimal (or, when allow_hex, "0x" hexadecimal) number
// that must fit in `max`.
bool ParseNumber(std::string_view text, bool allow_hex, std::uint64_t max, std::uint64_t& out) {
  int base = 10;
  // Needs something after the prefix: a bare "0x" stays decimal, stops at the "x" and is refused.
  if (allow_hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  std::uint64_t value = 0;
  // For an unsigned type from_chars takes no sign and no leading space, and the end check refuses
  // trailing text: "18\n" stops after "18".
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  if (value > max) return false;
  out = value;
  return true;
}

}  // namespace

const errors::Error& ErrMalformedSid() {
  static const Error err = errors::New("malformed SID");
  return err;
}

std::string Sid::String() const {
  std::string out = "S-1-";
  // An authority of 2^32 or more is printed in hexadecimal, padded to 12 digits for its 48 bits:
  // 0x100000000 gives 0x000100000000.
  if (authority >= (std::uint64_t{1} << 32)) {
    out += fmt::format("0x{:012X}", authority);
  } else {
    out += std::to_string(authority);
  }
  for (std::uint32_t s : sub) {
    out += '-';
    out += std::to_string(s);
  }
  return out;
}

Result<Sid> ParseSid(std::string_view text) {
  for (const Abbrev& a : kAbbreviations) {
    // The match is exact in case, so "sy" is left alone and fails the length check below.
    if (text == a.code) text = a.sid;
  }
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') {
    return errors::Fail(Malformed());
  }
  text.remove_prefix(2);
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t dash = text.find('-');
    // With no dash left, find gives npos and substr takes the rest. Empty pieces are kept, so
    // "S-1-5-18-" ends in one that ParseNumber refuses.
    parts.push_back(text.substr(0, dash));
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  // Revision, authority, then 1 to 15 sub-authorities.
  if (parts.size() < 3 || parts.size() > 2 + kMaxSubAuthorities) return errors::Fail(Malformed());
  std::uint64_t revision = 0;
  if (!ParseNumber(parts[0], false, 0xFF, revision) || revision != 1) return errors::Fail(Malformed());
  Sid sid;
  if (!ParseNumber(parts[1], true, 0xFFFFFFFFFFFFull, sid.authority)) return errors::Fail(Malformed());
  for (std::size_t i = 2; i < parts.size(); ++i) {
    std::uint64_t v = 0;
    if (!ParseNumber(parts[i], false, 0xFFFFFFFFull, v)) return errors::Fail(Malformed());
    sid.sub.push_back(static_cast<std::uint32_t>(v));
  }
  return sid;
}

Result<std::string> CanonicalSid(std::string_view text) {
  Sid sid = TV_TRY(ParseSid(text));
  return sid.String();
}

Result<Sid> VirtualServiceSid(std::string_view service) {
  if (service.empty()) return errors::Fail(errors::New("empty service name"));
  // Service names are ASCII; the upper-casing below is the ASCII one.
  std::string utf16;
  utf16.reserve(service.size() * 2);
  for (char c : service) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || u == 0) return errors::Fail(errors::New("service name must be ASCII"));
    if (u >= 'a' && u <= 'z') u = static_cast<unsigned char>(u - 'a' + 'A');
    utf16.push_back(static_cast<char>(u));
    utf16.push_back('\0');
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(utf16.data(), utf16.size(), digest, &len, EVP_sha1(), nullptr) != 1 || len != 20) {
    return errors::Fail(errors::New("SHA-1 failed"));
  }
  Sid sid;
  sid.authority = 5;
  sid.sub.push_back(80);
  for (int i = 0; i < 5; ++i) {
    const unsigned char* p = digest + 4 * i;
    // Each byte is widened before its shift, since a byte of 0x80 or more moved up 24 bits would
    // not fit in an int. Bytes 01 02 03 04 give 0x04030201.
    sid.sub.push_back(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                      std::uint32_t{p[3]} << 24);
  }
  return sid;
}

}  // namespace tarnvex::platform
