/*
 * Verifies a signed release held in four files and hashes files for other uses. Verify takes the
 * manifest through decoding, field checks and the caller's expectations, then loads the public
 * key, checks the signature over the trimmed text, and opens the artifact last; the first failure
 * ends the run. Until the signature holds, the decoded fields are only compared or quoted in an
 * error. Small inputs pass through ReadBounded, while artifacts are streamed by HashFd, which
 * Digest also uses. Calls share no mutable state.
 */
#include "internal/release/release.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "internal/codec/encoding.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hash.h"
#include "internal/platform/fileops.h"

namespace tarnvex::release {
namespace {

// Part of the signed bytes, so a signature made over the bare manifest text does not verify, and
// changing this string invalidates signatures already issued.
constexpr std::string_view kSignaturePrefix = "TrevLon release manifest v1";

// Names are 1 to 64 bytes of lowercase ASCII letters, digits and hyphens. A hyphen is refused only
// in first place: "-a" fails at i == 0, while "a-" passes.
bool MatchName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The whole text matches
//   [0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z]+([.-][0-9A-Za-z]+)*)?
// Matched by hand in one pass: the manifest is untrusted until its signature
// holds, and a backtracking matcher recurses once per character of a long
// version, which can exhaust a small task stack.
bool MatchVersion(std::string_view s) {
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      // The second and third numbers need a dot in front, so "1.2" fails here once the text runs
      // out.
      if (i == s.size() || s[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // An empty digit run is refused: in "1.2." the cursor is already at the end when the third run
    // starts. Leading zeros are accepted.
    if (i == start) return false;
  }
  if (i == s.size()) return true;
  if (s[i] != '-') return false;
  // Alphanumeric runs, separated by single dots or hyphens.
  bool need_alnum = true;
  // A separator is legal only after an alphanumeric. In "a..b" the first dot sets need_alnum, so
  // the second falls through to the refusal.
  for (++i; i < s.size(); ++i) {
    if (IsAlnum(s[i])) {
      need_alnum = false;
    } else if ((s[i] == '.' || s[i] == '-') && !need_alnum) {
      need_alnum = true;
    } else {
      return false;
    }
  }
  // Still needing an alphanumeric here means the suffix was empty or ended in a separator, as in
  // "1.2.3-" or "1.2.3-a.".
  return !need_alnum;
}

// Open, read at most `bound` + 1 bytes, close.
Result<std::string> ReadBounded(const std::string& path, std::size_t bound) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return errors::Fail(errors::PathError("open", path, errno));
  std::string out;
  std::array<char, 8192> buf;
  while (out.size() <= bound) {
    // Asking for one byte past the bound tells a file of exactly `bound` bytes from a longer one.
    // For 16384 the requests are at most 8192, 8192 and 1, and only a longer file fills the last.
    const std::size_t want = std::min(buf.size(), bound + 1 - out.size());
    const ssize_t n = ::read(fd.Get(), buf.data(), want);
    if (n < 0) {
      // A signal can interrupt a read before any data arrives; nothing is lost, so the read is
      // repeated.
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (out.size() > bound) return errors::Fail(errors::New("file exceeds size limit"));
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

bool OnlySpace(std::string_view s) { return TrimSpace(s).empty(); }

// Accepts exactly one PEM block with the release label, no PEM headers and nothing but white space
// after it, holding an Ed25519 key. Text before the block is skipped by the PEM reader.
Result<std::array<std::uint8_t, 32>> ParsePublicKey(const std::string& text) {
  // The BIO reads straight from `text` without copying it, so `text` must outlive the BIO.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return errors::Fail(errors::New("release public key PEM is invalid"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // On success the name, header and data are allocated by OpenSSL and owned here, hence the copies
  // and the three frees before any later return.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return errors::Fail(errors::New("release public key PEM is invalid"));
  }
  const std::string label = name;
  const bool headers = header != nullptr && header[0] != '\0';
  std::vector<std::uint8_t> der(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  char* rest = nullptr;
  // What remains in the memory BIO is the text after the END line, which must be blank.
  const long rest_len = BIO_get_mem_data(bio.get(), &rest);
  if (label != kPublicKeyLabel || headers ||
      !OnlySpace(std::string_view(rest, static_cast<std::size_t>(std::max(rest_len, 0L))))) {
    return errors::Fail(errors::New("release public key PEM is invalid"));
  }
  const unsigned char* p = der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // d2i_PUBKEY moves p past the bytes it consumed, so stopping short of the end reveals extra data
  // behind the key.
  if (!key || p != der.data() + der.size()) {
    return errors::Fail(errors::New("x509: failed to parse public key"));
  }
  std::array<std::uint8_t, 32> raw{};
  std::size_t raw_len = raw.size();
  // Another key type can parse correctly above, so the type is checked before the 32 raw bytes are
  // taken. raw_len goes in as the buffer size and comes back as the key length.
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519 ||
      EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &raw_len) != 1 || raw_len != raw.size()) {
    return errors::Fail(errors::New("release public key is not Ed25519"));
  }
  return raw;
}

// size counts the bytes actually hashed, not the size the file system reports, so Verify can
// compare the two.
struct HashedFile {
  std::int64_t size = 0;
  std::string hex;
};

// Streams at most `limit` + 1 bytes of the open file through SHA-256.
Result<HashedFile> HashFd(int fd, const std::string& path, std::int64_t limit) {
  crypto::Sha256Hasher h;
  std::vector<std::uint8_t> buf(1 << 16);
  std::int64_t total = 0;
  while (total <= limit) {
    // Reading may go one byte past the limit. No error is raised for that; the total of limit + 1
    // tells the caller the file was longer.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), limit + 1 - total));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathError("read", path, errno));
    }
    if (n == 0) break;
    h.Update(std::span(buf.data(), static_cast<std::size_t>(n)));
    total += n;
  }
  const auto digest = h.Final();
  return HashedFile{total, codec::HexEncode(digest)};
}

// Empty text passes, so a caller must check the length separately.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string_view BuiltInPublicKey() {
  // The included file supplies the initializer expression. Static storage keeps the returned view
  // valid for the whole run.
  static constexpr std::string_view key =
#include "internal/release/builtin_key.inc"
      ;
  return key;
}

// Returns a view into the argument without copying, so the result lives only as long as the
// caller's text.
std::string_view TrimSpace(std::string_view s) {
  // The Unicode white space set: ASCII spaces, U+0085, U+00A0, U+1680,
  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
  auto space_at_start = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    const unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // Other ASCII bytes are settled here, leaving only multibyte sequences to decode.
    if (c < 0x80) return 0;
    const auto r = codec::DecodeRune(t);
    const char32_t u = r.rune;
    if (u == 0x85 || u == 0xA0 || u == 0x1680 || (u >= 0x2000 && u <= 0x200A) || u == 0x2028 ||
        u == 0x2029 || u == 0x202F || u == 0x205F || u == 0x3000) {
      return r.size;
    }
    return 0;
  };
  while (std::size_t n = space_at_start(s)) s.remove_prefix(n);
  while (!s.empty()) {
    // Find the start of the last rune.
    std::size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    // The step back crosses at most three continuation bytes, the longest tail of a UTF-8 rune.
    // For "{}" followed by C2 85 it moves from 85 to C2, leaving a two-byte candidate.
    const std::string_view last = s.substr(i);
    const std::size_t n = space_at_start(last);
    // The space must fill the whole tail; C2 85 followed by a stray 80 decodes as two bytes out of
    // three and is kept.
    if (n == 0 || n != last.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string SignedMessage(std::string_view manifest_text) {
  std::string msg(kSignaturePrefix);
  // The string view excludes the literal's terminator, so the separating zero byte is added
  // explicitly.
  msg.push_back('\0');
  // Trimming twice changes nothing, so text may arrive raw or already trimmed, as it does from
  // Verify.
  msg.append(TrimSpace(manifest_text));
  return msg;
}

Result<Manifest> Verify(const std::string& artifact_path, const std::string& manifest_path,
                        const std::string& signature_path, const std::string& public_key_path,
                        std::string_view component, std::string_view goos, std::string_view goarch,
                        std::uint64_t minimum_sequence) {
  auto raw = ReadBounded(manifest_path, kMaxManifest);
  if (!raw) return errors::Fail(errors::Wrap("read release manifest", raw.error()));
  // A view into raw, which must stay alive until the signed message has been built.
  const std::string_view text = TrimSpace(*raw);

  Manifest m;
  codec::JSONReader reader(text);
  if (auto r = codec::ReadJSON(reader, m); !r) {
    return errors::Fail(errors::Wrap("decode release manifest", r.error()));
  }
  if (!reader.AtEnd()) return errors::Fail(errors::New("release manifest contains trailing data"));

  if (m.format != kManifestFormat) return errors::Fail(errors::New("unsupported release manifest format"));
  if (!MatchName(m.component) || !MatchVersion(m.version) || !MatchName(m.goos) || !MatchName(m.goarch)) {
    return errors::Fail(errors::New("release component, version, or platform is invalid"));
  }
  // Zero is also what a fresh Manifest holds. The creation time is only required to be positive;
  // it is not compared with a clock.
  if (m.sequence == 0 || m.created_unix <= 0) {
    return errors::Fail(errors::New("release sequence and creation time must be positive"));
  }
  if (m.size < 1 || m.size > kMaxArtifact) return errors::Fail(errors::New("release artifact size is invalid"));
  // The length test also covers the empty string that IsLowerHex accepts. Uppercase is refused
  // because the digest is later compared as lowercase text.
  if (m.sha256.size() != 64 || !IsLowerHex(m.sha256)) return errors::Fail(errors::New("release SHA-256 is invalid"));

  if (component.empty() || goos.empty() || goarch.empty() || minimum_sequence == 0) {
    return errors::Fail(
        errors::New("expected component, platform, architecture, and minimum sequence are required"));
  }
  if (m.component != component || m.goos != goos || m.goarch != goarch) {
    return errors::Fail(errors::New("release target does not match the expected component and platform"));
  }
  // Equality passes: with a minimum of 7, sequence 7 is accepted and 6 is refused, even if
  // correctly signed.
  if (m.sequence < minimum_sequence) {
    return errors::Fail(
        errors::Errorf("release sequence {} is below required minimum {}", m.sequence, minimum_sequence));
  }

  const std::string key_text = TV_TRY(ReadBounded(public_key_path, kMaxPublicKey));
  const auto public_key = TV_TRY(ParsePublicKey(key_text));

  auto sig_text = ReadBounded(signature_path, kMaxSignature);
  if (!sig_text) return errors::Fail(errors::Wrap("read release signature", sig_text.error()));
  // Unpadded standard base64: pad it for the strict decoder, refusing any
  // padding that was already there.
  std::string sig_b64(TrimSpace(*sig_text));
  // A signature of 64 bytes is 512 bits, which takes 86 base64 characters of 6 bits each; two
  // padding characters then complete the last group of four.
  if (sig_b64.size() != 86 || sig_b64.find('=') != std::string::npos) {
    return errors::Fail(errors::New("release signature encoding is invalid"));
  }
  sig_b64 += "==";
  auto sig = codec::Base64Decode(sig_b64);
  if (!sig || sig->size() != 64) return errors::Fail(errors::New("release signature encoding is invalid"));

  // The signature covers the text as read, not a re-encoding of the decoded fields, so even a
  // changed space inside the object breaks it.
  const std::string msg = SignedMessage(text);
  if (!crypto::Ed25519Verify(public_key, codec::AsBytes(msg), *sig)) {
    return errors::Fail(errors::New("release manifest signature is invalid"));
  }

  // The artifact is opened once and both the size check and the hash use this descriptor, so
  // replacing the path in between cannot switch files. O_NONBLOCK lets a FIFO reach the file type
  // check instead of stalling the open.
  platform::UniqueFd fd(::open(artifact_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) {
    return errors::Fail(errors::Wrap("open release artifact", errors::PathError("open", artifact_path, errno)));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return errors::Fail(errors::PathError("stat", artifact_path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || st.st_size > kMaxArtifact) {
    return errors::Fail(errors::New("release artifact must be a bounded regular file"));
  }
  const HashedFile hashed = TV_TRY(HashFd(fd.Get(), artifact_path, kMaxArtifact));
  // A file that grew or shrank between fstat and the end of hashing is caught here, before the
  // comparison with the manifest.
  if (hashed.size != st.st_size) return errors::Fail(errors::New("release artifact changed while hashing"));
  if (hashed.size != m.size || hashed.hex != m.sha256) {
    return errors::Fail(errors::New("release artifact size or SHA-256 does not match the signed manifest"));
  }
  return m;
}

Result<std::string> Digest(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return errors::Fail(errors::PathError("open", path, errno));
  // HashFd computes limit + 1, so the largest usable limit is one below the type's maximum.
  const HashedFile h = TV_TRY(HashFd(fd.Get(), path, std::numeric_limits<std::int64_t>::max() - 1));
  return h.hex;
}

}  // namespace tarnvex::release
