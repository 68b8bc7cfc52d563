/*
 * Keeps an append-only audit log in which each entry carries the hash of the one before it and an
 * Ed25519 signature. Logger::Record() holds a mutex and a lock file while it verifies the files on
 * disk, builds and signs the next entry, archives the log if it has grown too large, and appends
 * one line. The chain runs on across archives, and a signed rotation head fixes how many there are
 * and where the newest ends. In memory the logger keeps the last verified position and a digest of
 * the bytes already checked per file, so a later pass can skip their signatures and notice a
 * rollback. OpenWriter() loads or creates the signing key and shares one cached Logger among
 * callers with the same path and key.
 */
#include "internal/audit/audit.h"
#include "internal/keystore/keystore.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/codec/encoding.h"
#include "internal/crypto/hash.h"
#include "internal/crypto/random.h"
#include "internal/platform/fileops.h"
#include "internal/platform/security.h"
#include "internal/platform/sid.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::audit {

using Hash32 = std::array<std::uint8_t, 32>;

namespace {

// The two prefixes differ so that a signature made for an entry cannot pass for one on a rotation
// head, or the reverse.
constexpr std::string_view kEntryPrefix = "TrevLon audit v1";
constexpr std::string_view kHeadPrefix = "TrevLon audit rotation v1";
constexpr std::size_t kMaxHeadBytes = 16384;
// The length of a line without its line ending.
constexpr std::size_t kMaxLine = 16383;
// Both caches are emptied when full rather than trimmed. A lost prefix costs a full verification
// of that file; a lost writer lives on in the hands of its holders.
constexpr std::size_t kMaxCachedPrefixes = 256;
constexpr std::size_t kMaxCachedWriters = 64;

// Event types are matched exactly, including case. One that is not listed here makes Record()
// fail.
constexpr std::string_view kTypes[] = {
    "exec",          "shell",          "ai-tool",           "file-list",     "file-stat",        "file-mkdir",
    "file-remove",   "file-rename",    "file-upload",       "file-cancel",   "file-download",    "tcp-forward",
    "path-selection", "device-lifecycle", "privileged-action", "vpn-session", "vpn-invitation", "vpn-policy-release"};
constexpr std::string_view kResults[] = {"denied", "exited", "failed", "started", "canceled", "completed"};

errors::Error Err(std::string_view msg) { return errors::New(std::string(msg)); }

// A 32-byte key encodes to 44 characters with one "=", so 43 remain; a 64-byte signature goes from
// 88 to 86.
std::string Unpadded(std::span<const std::uint8_t> b) {
  std::string s = codec::Base64Encode(b);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Standard base64 without padding; padding present is refused.
std::optional<std::vector<std::uint8_t>> DecodeUnpadded(std::string_view s) {
  // No base64 text has a length of one more than a multiple of four, so that case is refused
  // before padding is added.
  if (s.find('=') != std::string_view::npos || s.size() % 4 == 1) return std::nullopt;
  std::string padded(s);
  while (padded.size() % 4 != 0) padded.push_back('=');
  auto r = codec::Base64Decode(padded);
  if (!r) return std::nullopt;
  return *r;
}

// The zero byte ends the prefix, so prefix and body cannot run into each other. For an entry this
// is 16 + 1 + 32 = 49 bytes.
std::vector<std::uint8_t> SignedBytes(std::string_view prefix, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> msg(prefix.begin(), prefix.end());
  msg.push_back(0);
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

bool IsNotExist(const errors::Error& e) { return e.Errno() == ENOENT; }

// Device and inode identify the file itself, which lets scanOpen() tell whether a path still leads
// to the file it opened.
struct FileInfo {
  std::int64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

// A bare file name has no parent, and "." then stands for the current directory.
std::string DirOf(const std::string& path) {
  const auto p = std::filesystem::path(path).parent_path();
  return p.empty() ? "." : p.string();
}
std::string BaseOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

// The numbers are the CBOR keys that go into the entry's hash. Changing one, or moving a field in
// or out of the CBOR, alters the hash of entries already written and makes them fail verification.
// Hash and Signature stay out because they are derived from that encoding.
codec::FieldList Entry::Fields() {
  using codec::Field;
  return {Field<&Entry::Version>("version", 1),
          Field<&Entry::Sequence>("sequence", 2),
          Field<&Entry::Time>("time", 3),
          Field<&Entry::Type>("type", 4),
          Field<&Entry::SessionID>("session_id", 5).OmitEmpty(),
          Field<&Entry::RequestID>("request_id", 6).OmitEmpty(),
          Field<&Entry::ActorSubject>("actor_subject", 7),
          Field<&Entry::ActorInstance>("actor_instance", 8),
          Field<&Entry::AgentSubject>("agent_subject", 9),
          Field<&Entry::AgentInstance>("agent_instance", 10),
          Field<&Entry::Result>("result", 11),
          Field<&Entry::ReasonCode>("reason_code", 12).OmitEmpty(),
          Field<&Entry::PreviousHash>("previous_hash", 13),
          Field<&Entry::PublicKey>("public_key", 14),
          Field<&Entry::Hash>("hash").NoCBOR(),
          Field<&Entry::Signature>("signature").NoCBOR(),
          Field<&Entry::PolicyVersion>("policy_version", 17).OmitEmpty(),
          Field<&Entry::Bytes>("bytes", 18).OmitEmpty(),
          Field<&Entry::AuthorizationKind>("authorization_kind", 19).OmitEmpty(),
          Field<&Entry::AuthorizationID>("authorization_id", 20).OmitEmpty(),
          Field<&Entry::IssuerSubject>("issuer_subject", 21).OmitEmpty(),
          Field<&Entry::IssuerInstance>("issuer_instance", 22).OmitEmpty(),
          Field<&Entry::Action>("action", 23).OmitEmpty(),
          Field<&Entry::Resource>("resource", 24).OmitEmpty()};
}

// An empty signature is left out of the JSON, and that shorter text is what gets signed.
codec::FieldList RotationHead::Fields() {
  using codec::Field;
  return {Field<&RotationHead::Version>("version"), Field<&RotationHead::Segments>("segments"),
          Field<&RotationHead::Sequence>("sequence"), Field<&RotationHead::Hash>("hash"),
          Field<&RotationHead::Signature>("signature").OmitEmpty()};
}

// Twenty digits hold the largest 64-bit number, so names sort in numeric order: segment 3 ends in
// ".segment-00000000000000000003".
std::string archivePath(const std::string& path, std::uint64_t i) {
  return fmt::format("{}.segment-{:020d}", path, i);
}
std::string headPath(const std::string& path) { return path + ".rotation.json"; }

// Neither Hash nor Signature is part of the CBOR, so the result is the same before they are filled
// in and when the entry is read back.
Result<crypto::Sha256Digest> entryHash(const Entry& e) {
  auto cbor = codec::Marshal(e);
  if (!cbor) return errors::Fail(cbor.error());
  return crypto::Sha256(*cbor);
}

// Checks position and link first, then content, then the signature. The signature is checked with
// the caller's key, and the key named in the entry must equal it, so an entry cannot vouch for
// itself with another key.
Result<void> verifyEntry(std::uint64_t sequence, std::span<const std::uint8_t> public_key,
                         std::span<const std::uint8_t> previous, const Entry& e) {
  if (e.Version != 1 || e.Sequence != sequence || e.PreviousHash != codec::HexEncode(previous) ||
      e.PublicKey != Unpadded(public_key)) {
    return errors::Fail(errors::Errorf("audit chain mismatch at sequence {}", sequence));
  }
  const auto hash = TV_TRY(entryHash(e));
  if (codec::HexEncode(hash) != e.Hash) {
    return errors::Fail(errors::Errorf("audit hash mismatch at sequence {}", sequence));
  }
  const auto sig = DecodeUnpadded(e.Signature);
  if (!sig || !crypto::Ed25519Verify(public_key, SignedBytes(kEntryPrefix, hash), *sig)) {
    return errors::Fail(errors::Errorf("audit signature mismatch at sequence {}", sequence));
  }
  return {};
}

// Sets the access list and then reads it back, because success depends on what the file system
// really stored. It fails if anyone outside the expected identities holds a grant.
Result<void> restrictAuditFilePermissions(const std::string& path, std::string_view label) {
  auto user = windowssecurity::CurrentUserSID();
  if (!user || user->empty()) return errors::Fail(errors::Errorf("read {} service identity", label));
  const bool system = *user == platform::kLocalSystemSid;
  std::vector<std::string> expected = {std::string(platform::kLocalSystemSid),
                                       std::string(platform::kAdministratorsSid)};
  // LocalSystem is already in the list, so only another account is added.
  if (!system) expected.insert(expected.begin(), *user);
  // "P" protects the list from inherited entries, and each entry allows one identity full access
  // ("FA").
  std::string sddl = "D:P";
  for (const auto& sid : expected) sddl += "(A;;FA;;;" + sid + ")";
  auto sd = platform::ParseSddl(sddl);
  if (!sd) return errors::Fail(errors::Wrapf(sd.error(), "build {} ACL", label));
  if (auto r = platform::ApplySecurity(path, *sd); !r) {
    return errors::Fail(errors::Wrapf(r.error(), "restrict {} ACL", label));
  }
  auto back = platform::ReadSecurity(path);
  if (!back) return errors::Fail(errors::Wrapf(back.error(), "read {} ACL", label));
  if (!back->protected_dacl) return errors::Fail(errors::Errorf("{} DACL is not protected", label));
  if (!back->has_dacl) return errors::Fail(errors::Errorf("{} DACL has unexpected entries", label));
  // Entries that grant nothing (the group and "other" classes of a private
  // file) are no grant; LocalSystem is never denied and needs no entry.
  bool user_matched = system;
  for (const platform::Ace& ace : back->dacl) {
    // Flags would mean an inherited or inheritable entry, and this list was written with neither.
    if (ace.type != platform::AceType::kAllow || ace.flags != 0) {
      return errors::Fail(errors::Errorf("{} DACL contains an unexpected ACE", label));
    }
    if (ace.mask == 0) continue;
    const std::string sid = ace.sid.String();
    if (std::find(expected.begin(), expected.end(), sid) == expected.end()) {
      return errors::Fail(errors::Errorf("{} DACL grants an unexpected principal or access mask", label));
    }
    if (sid == *user) user_matched = true;
  }
  if (!user_matched) return errors::Fail(errors::Errorf("{} DACL is missing a required principal", label));
  return {};
}

// ---------------------------------------------------------------------------

class Logger {
 public:
  Logger(std::string path, crypto::Ed25519PrivateKey key)
      : path_(std::move(path)), private_(std::move(key)), public_(private_.PublicKey()) {}

  Result<void> Record(const Event& event);
  const crypto::Ed25519PublicKey& Public() const { return public_; }

  // Held for the whole of Record(), and also guards segment_limit. The public key is fixed at
  // construction and needs no lock.
  std::mutex mu;
  // Size above which the next entry starts a new file; kMaxLogBytes remains the hard cap.
  std::int64_t segment_limit = kMaxLogBytes;

 private:
  // Bytes of one file that have passed verification, with their digest and the chain position
  // before and after them. The record holds only for a scan that starts from the same sequence and
  // hash.
  struct VerifiedPrefix {
    std::int64_t size = 0;
    crypto::Sha256Digest digest{};
    std::uint64_t start_sequence = 0;
    std::uint64_t end_sequence = 0;
    Hash32 start_previous{};
    Hash32 end_previous{};
  };

  Result<FileInfo> auditInfo(const std::string& file);
  Result<RotationHead> readHead();
  Result<void> checkArchiveNames(std::uint64_t n);
  Result<void> scanFile(const std::string& file, bool may_be_missing, std::uint64_t& s, Hash32& h);
  Result<void> scanOpen(const std::string& file, int fd, const FileInfo& info, std::uint64_t& s, Hash32& h);
  Result<void> walkExisting();
  Result<void> rotateIfNeeded(std::int64_t bytes);
  Result<void> writeAuditHead(const std::string& target, std::string_view data);
  Result<void> appendLine(std::string_view line);
  void rememberPrefix(const std::string& file, const VerifiedPrefix& p);
  std::string headPayloadJSON(const RotationHead& h) const;

  std::string path_;
  crypto::Ed25519PrivateKey private_;
  crypto::Ed25519PublicKey public_;
  // Number and hash of the last entry verified or appended, and the count of archives. A new log
  // starts from sequence 0 and a zero hash, so its first entry has number 1.
  std::uint64_t sequence_ = 0;
  Hash32 previous_{};
  std::uint64_t segments_ = 0;
  std::map<std::string, VerifiedPrefix> verified_;
};

// Uses lstat so that a symbolic link is refused rather than followed. It also applies the access
// list anew, so even a look at the file can change its permissions.
Result<FileInfo> Logger::auditInfo(const std::string& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", file, errno));
  if (!S_ISREG(st.st_mode)) return errors::Fail(Err("audit file must be a regular file"));
  TV_CHECK(restrictAuditFilePermissions(file, "audit log"));
  return FileInfo{static_cast<std::int64_t>(st.st_size), st.st_dev, st.st_ino};
}

// Signing and verification both go through this encoding, so the signature covers the head's
// values, not the layout of the text in the file.
std::string Logger::headPayloadJSON(const RotationHead& h) const {
  RotationHead unsigned_head = h;
  unsigned_head.Signature.clear();
  return *codec::EncodeJSON(unsigned_head);
}

Result<RotationHead> Logger::readHead() {
  const std::string hp = headPath(path_);
  auto info = auditInfo(hp);
  if (!info) {
    // A log that has never rotated has no head, and that is not an error.
    if (IsNotExist(info.error())) return RotationHead{};
    return errors::Fail(info.error());
  }
  if (info->size > static_cast<std::int64_t>(kMaxHeadBytes)) {
    return errors::Fail(Err("audit rotation head exceeds size limit"));
  }
  const std::string text = TV_TRY(platform::ReadFileBounded(hp, kMaxHeadBytes));
  RotationHead head;
  codec::JSONReader r(text);
  TV_CHECK(codec::ReadJSON(r, head));
  // Text after the JSON object would escape the signature check, so it is refused.
  if (!r.AtEnd()) return errors::Fail(Err("trailing audit rotation data"));
  auto hash = codec::HexDecode(head.Hash);
  auto sig = DecodeUnpadded(head.Signature);
  const std::string payload = headPayloadJSON(head);
  // An archive holds at least one entry, so the sequence can never be lower than the segment
  // count: 3 segments ending at sequence 2 are refused. The decoded hash and signature are tested
  // for presence before they are used.
  if (head.Version != 1 || head.Segments < 1 || head.Sequence < head.Segments || !hash || hash->size() != 32 ||
      !sig || !crypto::Ed25519Verify(public_, SignedBytes(kHeadPrefix, codec::AsBytes(payload)), *sig)) {
    return errors::Fail(Err("invalid audit rotation signature or boundary"));
  }
  return head;
}

// Requires the archives on disk to be 1 to n, with one exception: the newest may be missing,
// because rotation publishes the head before it moves the log.
Result<void> Logger::checkArchiveNames(std::uint64_t n) {
  const std::string dir = DirOf(path_);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT && n == 0) return {};
    return errors::Fail(errors::PathError("open", dir, errno));
  }
  const std::string prefix = BaseOf(path_) + ".segment-";
  std::uint64_t count = 0;
  // Kept until after the loop so that the directory is closed on failure too.
  Result<void> result;
  while (dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = name.substr(prefix.size());
    std::uint64_t k = 0;
    bool ok = !digits.empty() && digits.size() <= 20;
    for (char c : digits) {
      // Stops before the next step could overflow: at the limit, 1844674407370955160 * 10 + 9
      // still fits in 64 bits.
      if (c < '0' || c > '9' || k > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      k = k * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The name must equal the one archivePath() builds, so "segment-3" without its zeros is
    // refused. Two names can then never stand for one number, and a count of n proves that none is
    // missing.
    if (!ok || k < 1 || k > n || BaseOf(archivePath(path_, k)) != name) {
      result = errors::Fail(Err("unexpected audit archive"));
      break;
    }
    ++count;
  }
  ::closedir(d);
  TV_CHECK(result);
  if (count == n) return {};
  // With n = 3 and only archives 1 and 3 present the count is 2 as well, so the gap must be shown
  // to be number n itself.
  if (n >= 1 && count == n - 1) {
    struct stat st {};
    if (::lstat(archivePath(path_, n).c_str(), &st) != 0 && errno == ENOENT) return {};
  }
  return errors::Fail(Err("missing audit archive"));
}

void Logger::rememberPrefix(const std::string& file, const VerifiedPrefix& p) {
  if (verified_.size() >= kMaxCachedPrefixes) verified_.clear();
  verified_[file] = p;
}

// On entry s and h hold the chain position before the file, and on success the position after it.
Result<void> Logger::scanFile(const std::string& file, bool may_be_missing, std::uint64_t& s, Hash32& h) {
  auto info = auditInfo(file);
  if (!info) {
    if (may_be_missing && IsNotExist(info.error())) {
      // The log may be absent right after a rotation, but not if it held verified entries from
      // this same position. After a rotation by another process the starting position has moved
      // on, so the old record does not match.
      auto it = verified_.find(file);
      if (it != verified_.end() && it->second.size > 0 && it->second.start_sequence == s &&
          it->second.start_previous == h) {
        return errors::Fail(Err("verified audit prefix is missing"));
      }
      return {};
    }
    return errors::Fail(info.error());
  }
  if (info->size > kMaxLogBytes) return errors::Fail(Err("audit segment exceeds size limit"));
  // O_NOFOLLOW refuses a link put in place since the check above, and O_NONBLOCK keeps the open
  // from hanging on a pipe.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return errors::Fail(errors::PathError("open", file, errno));
  auto r = scanOpen(file, fd.Get(), *info, s, h);
  // After a failure the cached prefix is dropped, so the next scan parses the file from its first
  // line.
  if (!r) verified_.erase(file);
  return r;
}

namespace {

// SHA-256 that counts what it was fed and can report the digest so far.
class CountedDigest {
 public:
  CountedDigest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~CountedDigest() { EVP_MD_CTX_free(ctx_); }
  CountedDigest(const CountedDigest&) = delete;
  CountedDigest& operator=(const CountedDigest&) = delete;

  void Update(const char* data, std::size_t n) {
    EVP_DigestUpdate(ctx_, data, n);
    count_ += static_cast<std::int64_t>(n);
  }
  std::int64_t Count() const { return count_; }
  // The digest of everything fed so far; feeding may go on.
  crypto::Sha256Digest Sum() const {
    // Finalizing ends a digest context, so a copy is finalized. If the copy fails the result stays
    // all zeros.
    crypto::Sha256Digest out{};
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned int len = 0;
    if (copy != nullptr && EVP_MD_CTX_copy_ex(copy, ctx_) == 1) {
      EVP_DigestFinal_ex(copy, out.data(), &len);
    }
    EVP_MD_CTX_free(copy);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
  std::int64_t count_ = 0;
};

}  // namespace

// Hashes the file in one pass: first the bytes known from an earlier scan, compared by digest
// alone, then the rest line by line with full verification. Last it confirms that the path still
// leads to the file that was read.
Result<void> Logger::scanOpen(const std::string& file, int fd, const FileInfo& info, std::uint64_t& s,
                              Hash32& h) {
  // Entries end in a newline, so a file with another last byte holds a torn append and is refused
  // before the long read.
  if (info.size > 0) {
    char last = 0;
    ssize_t n;
    do {
      n = ::pread(fd, &last, 1, static_cast<off_t>(info.size - 1));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errors::Fail(errors::PathError("read", file, errno));
    if (n == 0) return errors::Fail(Err("audit file changed during verification"));
    if (last != '\n') return errors::Fail(Err("incomplete audit append"));
  }
  std::vector<char> buf(1 << 16);
  // Reads the next piece (at most `want` bytes) through the digest; 0 at the end.
  CountedDigest digest;
  // The limit lets the cached prefix be read to its exact last byte, so its digest can be compared
  // before later bytes enter the same running hash.
  auto next = [&](std::size_t want) -> Result<std::size_t> {
    while (true) {
      const ssize_t n = ::read(fd, buf.data(), std::min(want, buf.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(errors::PathError("read", file, errno));
      }
      digest.Update(buf.data(), static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
  };

  const std::uint64_t start_s = s;
  const Hash32 start_h = h;
  auto it = verified_.find(file);
  // A prefix counts only from the same chain position. The same bytes reached from another
  // position would not link up.
  if (it != verified_.end() && it->second.start_sequence == s && it->second.start_previous == h) {
    const VerifiedPrefix rec = it->second;
    // The log only grows between scans, so a file shorter than its verified part has lost entries.
    if (info.size < rec.size) return errors::Fail(Err("verified audit prefix was truncated"));
    while (digest.Count() < rec.size) {
      const std::size_t n = TV_TRY(next(static_cast<std::size_t>(rec.size - digest.Count())));
      if (n == 0) break;
    }
    if (digest.Count() != rec.size || digest.Sum() != rec.digest) {
      return errors::Fail(Err("verified audit prefix changed"));
    }
    // The prefix ended on a newline, so reading resumes at the start of a line. If it covered
    // entries 1 to 10, s jumps from 0 to 10 and the next line must be entry 11.
    s = rec.end_sequence;
    h = rec.end_previous;
  }

  auto verify_line = [&](std::string_view line) -> Result<void> {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return errors::Fail(Err("audit log line too long"));
    Entry e;
    codec::JSONReader reader(line);
    if (auto r = codec::ReadJSON(reader, e); !r) {
      return errors::Fail(errors::Wrapf(r.error(), "decode audit sequence {}", s + 1));
    }
    if (!reader.AtEnd()) return errors::Fail(Err("trailing audit entry data"));
    // The position moves only after the entry has passed, so s and h stay at the last good entry.
    TV_CHECK(verifyEntry(s + 1, public_, h, e));
    // verifyEntry() has just matched this text against the hex of a 32-byte digest, so decoding
    // cannot fail and fills h exactly.
    auto hash = codec::HexDecode(e.Hash);
    std::copy(hash->begin(), hash->end(), h.begin());
    ++s;
    return {};
  };
  // Lines may span pieces; a line (with its CR) longer than the limit is
  // refused before more of it is gathered. Reading stops one piece past the
  // size bound: a file that grew is caught below.
  std::string line;
  while (digest.Count() <= kMaxLogBytes) {
    const std::size_t n = TV_TRY(next(buf.size()));
    if (n == 0) break;
    std::string_view piece(buf.data(), n);
    while (!piece.empty()) {
      const std::size_t nl = piece.find('\n');
      const std::string_view part = piece.substr(0, nl);
      // The extra byte leaves room for a carriage return: up to 16384 bytes are gathered, and
      // verify_line() applies the limit of 16383 once it is stripped.
      if (line.size() + part.size() > kMaxLine + 1) return errors::Fail(Err("audit log line too long"));
      if (nl == std::string_view::npos) {
        line.append(part);
        break;
      }
      // A line that lies within one piece is checked in place; only a line split across pieces is
      // copied.
      if (line.empty()) {
        TV_CHECK(verify_line(part));
      } else {
        line.append(part);
        TV_CHECK(verify_line(line));
        line.clear();
      }
      piece.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) TV_CHECK(verify_line(line));

  // The path must still lead to the opened file, its size must be unchanged, and the bytes hashed
  // must add up to that size. Otherwise the result would describe a file that was replaced or
  // written to during the scan.
  FileInfo again = TV_TRY(auditInfo(file));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errors::Fail(errors::PathError("stat", file, errno));
  if (again.dev != st.st_dev || again.ino != st.st_ino || again.size != info.size ||
      digest.Count() != info.size) {
    return errors::Fail(Err("audit file changed during verification"));
  }
  // The digest covers the whole file, old prefix and new lines together, so the next scan can skip
  // all of it.
  rememberPrefix(file, VerifiedPrefix{info.size, digest.Sum(), start_s, s, start_h, h});
  return {};
}

// Verifies the archives in order and then the current log as one chain, and finishes a rotation
// that was cut short. The logger's own position changes only when everything has passed.
Result<void> Logger::walkExisting() {
  const RotationHead head = TV_TRY(readHead());
  const std::uint64_t n = head.Segments;
  TV_CHECK(checkArchiveNames(n));
  std::uint64_t s = 0;
  Hash32 h{};
  for (std::uint64_t i = 1; i <= n; ++i) {
    const std::string seg = archivePath(path_, i);
    bool in_place = false;
    // If the newest archive is absent, its entries are still in the current log: the head was
    // written but the move did not happen.
    if (i == n) {
      struct stat st {};
      in_place = ::lstat(seg.c_str(), &st) != 0 && errno == ENOENT;
    }
    const std::uint64_t before = s;
    TV_CHECK(scanFile(in_place ? path_ : seg, false, s, h));
    // Rotation never archives an empty log, so an archive that adds no entry is not one it made.
    if (s == before) return errors::Fail(Err("empty audit archive"));
    if (i == n) {
      // Only the newest archive is compared with the head. Earlier ones are tied to it by the hash
      // chain.
      if (s != head.Sequence || codec::HexEncode(h) != head.Hash) {
        return errors::Fail(Err("audit archive boundary mismatch"));
      }
      // The move waits until the contents match the signed head, so a log that does not belong
      // there is never archived.
      if (in_place) {
        TV_CHECK(platform::MoveNoReplace(path_, seg));
        TV_CHECK(platform::SyncDir(DirOf(path_)));
        // The bytes are the same under the new name, so the verified prefix moves with them.
        if (auto it = verified_.find(path_); it != verified_.end()) {
          rememberPrefix(seg, it->second);
          verified_.erase(path_);
        }
      }
    }
  }
  TV_CHECK(scanFile(path_, true, s, h));
  // A valid but older copy of the log would pass all checks above. If this logger has seen
  // sequence 12, a chain ending at 9 is refused, as is one ending at 12 with another hash. A
  // longer chain is fine, since another process may have appended.
  if (s < sequence_ || (s == sequence_ && h != previous_)) {
    return errors::Fail(Err("audit chain moved behind its verified boundary"));
  }
  sequence_ = s;
  previous_ = h;
  segments_ = n;
  return {};
}

// Writes a temporary file beside the target and renames it over the old head, so a reader finds
// either the old head or the new one whole. The caller syncs the directory.
Result<void> Logger::writeAuditHead(const std::string& target, std::string_view data) {
  std::string tmp = DirOf(target) + "/.audit-rotation-XXXXXX";
  const int raw = ::mkstemp(tmp.data());
  if (raw < 0) return errors::Fail(errors::PathError("createtemp", tmp, errno));
  platform::UniqueFd fd(raw);
  bool renamed = false;
  // Removes the temporary file on each early return. It refers to the flag itself, so setting it
  // after the rename keeps the new head.
  struct Cleanup {
    const std::string& tmp;
    bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{tmp, renamed};
  TV_CHECK(restrictAuditFilePermissions(tmp, "audit log"));
  TV_CHECK(platform::WriteAll(fd.Get(), data, tmp));
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd.Get()) != 0) return errors::Fail(errors::PathError("sync", tmp, errno));
  // Release() gives up ownership first, so the descriptor is not closed a second time, and an
  // error from close is still reported.
  if (::close(fd.Release()) != 0) return errors::Fail(errors::PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return errors::Fail(errors::Wrap(fmt::format("rename {} {}", tmp, target), errors::FromErrno(errno)));
  }
  renamed = true;
  return {};
}

// Moves the full log into the next archive if the coming line would not fit; the count given
// includes its newline. With a limit of 1000 and 900 bytes in the file, 100 more still fit and 101
// cause a rotation.
Result<void> Logger::rotateIfNeeded(std::int64_t bytes) {
  auto info = auditInfo(path_);
  if (!info) {
    if (IsNotExist(info.error())) return {};
    return errors::Fail(info.error());
  }
  if (info->size + bytes <= segment_limit) return {};
  // Rotating an empty log would not make room, and would leave an empty archive that
  // walkExisting() refuses.
  if (info->size == 0) return errors::Fail(Err("audit event exceeds segment size limit"));
  RotationHead head;
  head.Version = 1;
  head.Segments = segments_ + 1;
  head.Sequence = sequence_;
  head.Hash = codec::HexEncode(previous_);
  const std::string seg = archivePath(path_, head.Segments);
  struct stat st {};
  // Any result other than "no such file" stops here, before the head is written, so that no head
  // is published for a move that cannot succeed.
  if (::lstat(seg.c_str(), &st) == 0 || errno != ENOENT) {
    return errors::Fail(Err("audit archive destination already exists or is inaccessible"));
  }
  const std::string payload = headPayloadJSON(head);
  head.Signature = Unpadded(private_.Sign(SignedBytes(kHeadPrefix, codec::AsBytes(payload))));
  const std::string text = TV_TRY(codec::EncodeJSON(head));
  // The head goes first. After a crash between the two steps, walkExisting() finds the newest
  // archive missing and completes the move. In the other order the archive would exceed the head's
  // count and be refused as unexpected.
  TV_CHECK(writeAuditHead(headPath(path_), text));
  TV_CHECK(platform::MoveNoReplace(path_, seg));
  TV_CHECK(platform::SyncDir(DirOf(path_)));
  if (auto it = verified_.find(path_); it != verified_.end()) {
    rememberPrefix(seg, it->second);
    verified_.erase(path_);
  }
  // Sequence and previous hash stay as they are, so the first entry of the new file links to the
  // last one in the archive.
  segments_ = head.Segments;
  return {};
}

Result<void> Logger::appendLine(std::string_view line) {
  TV_CHECK(platform::MkdirAll(DirOf(path_), 0700));
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    // scanFile() refuses files above this size, so one oversized append would block all later
    // records. The extra byte is the newline.
    if (static_cast<std::int64_t>(st.st_size) + static_cast<std::int64_t>(line.size()) + 1 > kMaxLogBytes) {
      return errors::Fail(Err("audit log exceeds size limit"));
    }
  } else if (errno != ENOENT) {
    return errors::Fail(errors::PathError("lstat", path_, errno));
  }
  platform::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return errors::Fail(errors::Wrap("open audit log", errors::PathError("open", path_, errno)));
  TV_CHECK(restrictAuditFilePermissions(path_, "audit log"));
  if (::fstat(fd.Get(), &st) != 0) return errors::Fail(errors::PathError("stat", path_, errno));
  // The length before the append, to which the file is cut back if writing or syncing fails.
  const off_t before = st.st_size;
  std::string buf(line);
  buf.push_back('\n');
  auto written = platform::WriteAll(fd.Get(), buf, path_);
  Result<void> synced;
  if (written && ::fsync(fd.Get()) != 0) synced = errors::Fail(errors::PathError("sync", path_, errno));
  if (!written || !synced) {
    // Take back whatever part of the line reached the file: a torn line
    // would leave the log unverifiable and so unwritable for good. Earlier
    // entries are untouched; the lock keeps every other writer out.
    if (::ftruncate(fd.Get(), before) == 0) (void)::fsync(fd.Get());
    if (!written) return errors::Fail(errors::Wrap("append audit event", written.error()));
    return synced;
  }
  return {};
}

namespace {

// The size limit is in bytes, and line breaks are refused in all text fields. Who acted and on
// which agent are required, while fields such as the session or reason may be empty.
Result<void> validateEvent(const Event& e) {
  const std::string* strings[] = {&e.Type,          &e.SessionID,        &e.RequestID,       &e.ActorSubject,
                                  &e.ActorInstance, &e.AgentSubject,     &e.AgentInstance,   &e.Result,
                                  &e.ReasonCode,    &e.PolicyVersion,    &e.AuthorizationKind, &e.AuthorizationID,
                                  &e.IssuerSubject, &e.IssuerInstance,   &e.Action,          &e.Resource};
  for (const std::string* s : strings) {
    if (s->size() > kMaxFieldBytes || s->find_first_of("\r\n") != std::string::npos) {
      return errors::Fail(Err("invalid audit metadata"));
    }
  }
  if (e.ActorSubject.empty() || e.ActorInstance.empty() || e.AgentSubject.empty() || e.AgentInstance.empty() ||
      e.Bytes < 0) {
    return errors::Fail(Err("incomplete audit identity metadata"));
  }
  if (std::find(std::begin(kTypes), std::end(kTypes), e.Type) == std::end(kTypes)) {
    return errors::Fail(Err("invalid audit event type"));
  }
  if (std::find(std::begin(kResults), std::end(kResults), e.Result) == std::end(kResults)) {
    return errors::Fail(Err("invalid audit result"));
  }
  return {};
}

}  // namespace

// The files are verified before the event is looked at, so a damaged log is reported even for an
// invalid event. The file lock lasts until the function returns and covers verification, rotation
// and append together.
Result<void> Logger::Record(const Event& event) {
  std::lock_guard<std::mutex> guard(mu);
  // The lock file lives beside the log: its folder must exist first.
  TV_CHECK(platform::MkdirAll(DirOf(path_), 0700));
  // A separate file, because rotation renames the log itself and a lock on it would move away with
  // the archive.
  const std::string lock_path = path_ + ".lock";
  platform::UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock_fd.Valid()) {
    return errors::Fail(errors::Wrap("open audit lock", errors::PathError("open", lock_path, errno)));
  }
  auto lock = platform::FileLock::AcquireFd(std::move(lock_fd), true);
  if (!lock) return errors::Fail(errors::Wrap("lock audit log", lock.error()));

  TV_CHECK(walkExisting());
  TV_CHECK(validateEvent(event));

  Entry e;
  e.Version = 1;
  // walkExisting() has just brought the position up to date with the disk, including entries from
  // other processes.
  e.Sequence = sequence_ + 1;
  e.Time = TV_TRY(codec::FormatRFC3339(codec::Time::Now()));
  e.Type = event.Type;
  e.SessionID = event.SessionID;
  e.RequestID = event.RequestID;
  e.ActorSubject = event.ActorSubject;
  e.ActorInstance = event.ActorInstance;
  e.AgentSubject = event.AgentSubject;
  e.AgentInstance = event.AgentInstance;
  e.Result = event.Result;
  e.ReasonCode = event.ReasonCode;
  e.PolicyVersion = event.PolicyVersion;
  e.AuthorizationKind = event.AuthorizationKind;
  e.AuthorizationID = event.AuthorizationID;
  e.IssuerSubject = event.IssuerSubject;
  e.IssuerInstance = event.IssuerInstance;
  e.Bytes = event.Bytes;
  e.Action = event.Action;
  e.Resource = event.Resource;
  e.PreviousHash = codec::HexEncode(previous_);
  e.PublicKey = Unpadded(public_);
  // Every hashed field must be set by now; a later change would break verification. Only Hash and
  // Signature follow.
  auto hash = entryHash(e);
  if (!hash) return errors::Fail(errors::Wrap("encode audit signature payload", hash.error()));
  e.Hash = codec::HexEncode(*hash);
  e.Signature = Unpadded(private_.Sign(SignedBytes(kEntryPrefix, *hash)));
  auto json = codec::EncodeJSON(e);
  if (!json) return errors::Fail(errors::Wrap("encode audit event", json.error()));
  if (json->size() > kMaxEntryBytes) return errors::Fail(Err("audit event exceeds size limit"));

  // Rotation needs the encoded size, so it comes after signing. That is sound because it leaves
  // the sequence and previous hash used above unchanged.
  TV_CHECK(rotateIfNeeded(static_cast<std::int64_t>(json->size()) + 1));
  TV_CHECK(appendLine(*json));
  // Advances only once the line is on disk, so after a failed append the next event takes the same
  // number.
  sequence_ = e.Sequence;
  previous_ = *hash;
  return {};
}

// ---------------------------------------------------------------------------

Result<void> Writer::Record(const Event& event) const { return logger_->Record(event); }

// Changes the limit for all writers that share this Logger.
void Writer::SetSegmentLimitForTesting(std::int64_t bytes) const {
  std::lock_guard<std::mutex> guard(logger_->mu);
  logger_->segment_limit = bytes;
}

namespace {

std::mutex g_writers_mu;
std::map<std::string, Writer>& Writers() {
  // Allocated once and never destroyed, so writers can still be opened while other static objects
  // are torn down at exit.
  static auto* writers = new std::map<std::string, Writer>();
  return *writers;
}

}  // namespace

namespace {

// The engine's key stores seen through the writer's narrower interface.
class KeyStoreAdapter final : public SecretStore {
 public:
  // Keeps only a reference, so the store must outlive the adapter. OpenWriter() uses it for a
  // single call.
  explicit KeyStoreAdapter(const keystore::Store& store) : store_(store) {}
  Result<std::optional<std::vector<std::uint8_t>>> Get(std::string_view ref) const override {
    auto got = store_.Get(ref);
    if (!got) {
      // A missing key becomes an empty value rather than an error, because the caller answers it
      // by creating one.
      if (errors::Is(got.error(), keystore::ErrSecretNotFound())) return std::nullopt;
      return errors::Fail(got.error());
    }
    return std::vector<std::uint8_t>(got->span().begin(), got->span().end());
  }
  Result<void> Put(std::string_view ref, std::span<const std::uint8_t> value) const override {
    return store_.Put(ref, value);
  }

 private:
  const keystore::Store& store_;
};

}  // namespace

Result<Writer> OpenWriter(const std::string& path, const keystore::Store* store, std::string_view ref) {
  // Null is passed on, so the check and its message stay in one place.
  if (store == nullptr) return OpenWriterWithStore(path, nullptr, ref);
  KeyStoreAdapter adapter(*store);
  return OpenWriterWithStore(path, &adapter, ref);
}

Result<Writer> OpenWriterWithStore(const std::string& path, const SecretStore* store, std::string_view ref) {
  if (path.empty() || ref.empty() || store == nullptr) {
    return errors::Fail(Err("audit path, key store, and reference are required"));
  }
  auto got = store->Get(ref);
  // A store that fails is not a store without a key. Creating a new key here would make the
  // existing log fail verification.
  if (!got) return errors::Fail(got.error());
  std::vector<std::uint8_t> seed;
  if (!got->has_value()) {
    seed.resize(32);
    TV_CHECK(crypto::RandomBytes(seed));
    // Storing may fail because another process has just saved its own key. If one can now be read
    // it is used, so both sign alike; otherwise the first error is returned.
    if (auto put = store->Put(ref, seed); !put) {
      auto again = store->Get(ref);
      if (!again) return errors::Fail(again.error());
      if (!again->has_value()) return errors::Fail(put.error());
      seed = std::move(**again);
    }
  } else {
    seed = std::move(**got);
  }
  if (seed.size() != 32) return errors::Fail(Err("audit key store item is invalid"));
  auto key = crypto::Ed25519PrivateKey::FromSeed(seed);
  // The key object has been made, so the raw seed is wiped before any return.
  std::fill(seed.begin(), seed.end(), 0);
  if (!key) return errors::Fail(key.error());
  const std::string pub_hex = codec::HexEncode(key->PublicKey());

  std::error_code ec;
  const auto abs = std::filesystem::absolute(path, ec);
  // Without an absolute path there is no reliable cache key, so this writer gets a Logger of its
  // own.
  if (ec) return Writer(std::make_shared<Logger>(path, std::move(*key)));
  const std::string abs_path = abs.lexically_normal().string();
  std::string cache_key = abs_path;
  // A path cannot contain a zero byte, so path and key cannot be confused. The same file opened
  // with another key gets a separate Logger.
  cache_key.push_back('\0');
  cache_key += pub_hex;
  // Held through lookup and insertion, so two callers opening the same log at once receive the
  // same Logger.
  std::lock_guard<std::mutex> guard(g_writers_mu);
  auto& writers = Writers();
  if (auto it = writers.find(cache_key); it != writers.end()) return it->second;
  if (writers.size() >= kMaxCachedWriters) writers.clear();
  Writer w(std::make_shared<Logger>(abs_path, std::move(*key)));
  writers.emplace(cache_key, w);
  return w;
}

}  // namespace tarnvex::audit
