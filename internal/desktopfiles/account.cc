// The local account: Argon2id key of the password with a random salt.
#include <argon2.h>

#include <algorithm>

#include "internal/codec/encoding.h"
#include "internal/crypto/random.h"
#include "internal/crypto/secret.h"
#include "internal/desktopfiles/records.h"

namespace tarnvex::vpndesktop {

namespace {

// The padding carries no information: 16 bytes encode to 24 characters ending in "==" and are kept
// as 22, 32 bytes encode to 44 and are kept as 43.
std::string RawBase64(std::span<const std::uint8_t> bytes) {
  std::string s = codec::Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Standard base64 without padding; padding or any other fault is refused.
std::optional<std::vector<std::uint8_t>> DecodeRawBase64(std::string_view text) {
  // A remainder of 1 can never be valid, since one leftover character carries 6 bits, less than a
  // byte.
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  // The outer % 4 keeps a full last group from gaining four signs: length 22 gets 2, length 43
  // gets 1, length 24 gets 0.
  padded.append((4 - padded.size() % 4) % 4, '=');
  auto bytes = codec::Base64Decode(padded);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// White space at both ends removed: ASCII white space and the Unicode
// spaces U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
std::string_view TrimSpace(std::string_view s) {
  auto space_rune = [](char32_t r) {
    return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
           r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
  };
  while (!s.empty()) {
    if (IsSpace(s.front())) {
      s.remove_prefix(1);
      continue;
    }
    auto d = codec::DecodeRune(s);
    // The size test limits the match to multi-byte encodings, so a lone byte 0x85 or 0xA0 is not
    // taken for a space.
    if (d.size > 1 && space_rune(d.rune)) {
      s.remove_prefix(d.size);
      continue;
    }
    break;
  }
  while (!s.empty()) {
    if (IsSpace(s.back())) {
      s.remove_suffix(1);
      continue;
    }
    // A multi-byte rune ends here: find where it starts.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // start has moved back over at most three continuation bytes. U+3000 is E3 80 80, so it goes
    // from the last 80 to E3. The rune must then end exactly where s ends, or bytes that are not
    // part of it would be cut off.
    auto d = codec::DecodeRune(s.substr(start));
    if (start + d.size == s.size() && d.size > 1 && space_rune(d.rune)) {
      s.remove_suffix(d.size);
      continue;
    }
    break;
  }
  return s;
}

std::size_t CountRunes(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    auto d = codec::DecodeRune(s);
    // Moves on by at least one byte, so the loop ends even if a decode reports size 0.
    s.remove_prefix(d.size == 0 ? 1 : d.size);
    ++n;
  }
  return n;
}

}  // namespace

// Both newAccount and verify derive through here, so equal password and salt give an equal key.
// Changing a cost constant makes hashes stored earlier stop matching.
Result<std::vector<std::uint8_t>> deriveKey(std::string_view password, std::span<const std::uint8_t> salt) {
  std::vector<std::uint8_t> key(kArgonKeyBytes);
  int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKiB, kArgonLanes, password.data(), password.size(),
                             salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return errors::Fail(errors::Errorf("argon2id: {}", argon2_error_message(rc)));
  return key;
}

Result<Account> newAccount(std::string_view username, std::string_view password) {
  std::string_view name = TrimSpace(username);
  // The explicit length 3 is needed to include the NUL, which would otherwise end the literal.
  if (name.empty() || name.size() > 64 || name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return errors::Fail(errors::New("请输入 1–64 字符的本地用户名"));
  }
  // The minimum counts code points and the maximum counts bytes: eleven four-byte characters make
  // 44 bytes and are still too short. UTF-8 validity is tested first, so the count runs on
  // well-formed text.
  if (!codec::ValidUTF8(password) || CountRunes(password) < 12 || password.size() > kMaxPasswordBytes) {
    return errors::Fail(errors::New("密码需至少 12 字符，最多 1024 字节"));
  }
  std::vector<std::uint8_t> salt(kSaltBytes);
  TV_CHECK(crypto::RandomBytes(salt));
  auto key = TV_TRY(deriveKey(password, salt));
  Account a{.version = 1, .username = std::string(name), .salt = RawBase64(salt), .hash = RawBase64(key)};
  crypto::Wipe(key);
  return a;
}

// Requires the decoded lengths that newAccount writes; verify relies on this before it
// dereferences the decoded values.
bool Account::valid() const {
  if (version != 1 || username.empty() || username.size() > 64) return false;
  auto s = DecodeRawBase64(salt);
  auto h = DecodeRawBase64(hash);
  return s && s->size() == kSaltBytes && h && h->size() == kArgonKeyBytes;
}

bool Account::verify(std::string_view user, std::string_view password) const {
  // An overlong password is turned away before the costly derivation.
  if (!valid() || password.size() > kMaxPasswordBytes) return false;
  auto s = DecodeRawBase64(salt);
  auto h = DecodeRawBase64(hash);
  auto key = deriveKey(password, *s);
  if (!key) return false;
  // The name is compared only after the derivation, so an unknown name costs as much time as a
  // wrong password.
  bool key_ok = crypto::ConstantTimeEqual(*key, *h);
  crypto::Wipe(*key);
  if (!key_ok) return false;
  return crypto::ConstantTimeEqual(codec::AsBytes(user), codec::AsBytes(username));
}

}  // namespace tarnvex::vpndesktop
