/*
 * Reads, checks and atomically replaces the JSON state file, and holds the rules its records must
 * meet. Load goes from the folder and file privacy checks through a bounded read and JSON decoding
 * to Validate. Save runs the same Validate first, then writes a temporary file and renames it over
 * the old one. Validate walks both tables and hands each record to ValidatePairing or
 * ValidateDelegation; a pairing's permissions go on to ValidatePermissions. The first broken rule
 * ends the check and comes back as an error. Store holds just the path, so nothing is cached
 * between calls.
 */
#include "internal/state/state.h"
#include "internal/platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "internal/codec/encoding.h"
#include "internal/codec/ip.h"
#include "internal/platform/fileops.h"
#include "internal/windowssecurity/private.h"

namespace tarnvex::state {

namespace {

using errors::Fail;
using errors::New;

// Cleans up Save's temporary file on an early return: the destructor closes the descriptor and
// unlinks the path unless keep is set. An empty path means that no file was made yet.
struct TempFile {
  std::string path;
  platform::UniqueFd fd;
  bool keep = false;
  ~TempFile() {
    fd.Reset();
    if (!path.empty() && !keep) ::unlink(path.c_str());
  }
};

// An IP address and port written exactly as their canonical form prints.
bool CanonicalTarget(std::string_view s) {
  std::string_view host, port;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find("]:");
    if (close == std::string_view::npos) return false;
    // For "[::1]:80" close is 4, so the host is the 3 characters from index 1, "::1", and the port
    // starts at index 6.
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  auto addr = codec::IPAddr::Parse(host);
  if (!addr) return false;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars must consume the whole port. An empty port, a sign or a number too big for 32 bits
  // sets ec, and trailing text leaves end short of the port's end.
  if (ec != std::errc{} || end != port.data() + port.size() || n == 0 || n > 65535) return false;
  std::string printed = addr->Is6() ? "[" + addr->String() + "]" : addr->String();
  printed += ":" + std::to_string(n);
  return printed == s;
}

bool ValidOwnerAccount(std::string_view a) {
  // The LocalSystem name is matched here because its space and backslash would fail the character
  // rule below.
  if (a.empty() || a == "NT AUTHORITY\\SYSTEM") return true;
  if (a.size() > 32) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(a[0]) && a[0] != '_') return false;
  return std::all_of(a.begin() + 1, a.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
  });
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// The map key of a pairing, built from the peer's own fields. ValidatePairing compares it with the
// stored key, so a record cannot sit under another peer's name.
std::string PeerKey(const identity::Bundle& b) {
  return b.role + ":" + b.subject_id + ":" + b.device_instance_id;
}

Result<void> ValidatePairing(const std::string& key, const PairingRecord& p,
                             const identity::Bundle& local) {
  if (auto r = p.peer.Validate(); !r) return Fail(errors::Wrap("invalid peer identity", r.error()));
  if (key != PeerKey(p.peer)) return Fail(New("map key does not match peer identity"));
  if (p.peer.role == local.role || p.peer.namespace_ != local.namespace_) {
    return Fail(New("peer role or namespace is incompatible with local identity"));
  }
  if (p.pairing_id.empty() || p.minimum_profile.empty() || p.updated_at_unix <= 0) {
    return Fail(New("incomplete pairing metadata"));
  }
  // A delegated pairing names its grant twice: for authorization_id "g1" the pairing_id must be
  // "delegation:g1". Its window must satisfy 0 < not_before < not_after; the clock is not
  // consulted here.
  if (p.authorization_kind == "delegation") {
    if (p.authorization_id.empty() || p.issuer_subject.empty() || p.issuer_instance.empty() ||
        p.not_before_unix <= 0 || p.not_before_unix >= p.not_after_unix ||
        p.pairing_id != "delegation:" + p.authorization_id) {
      return Fail(New("incomplete delegated pairing metadata"));
    }
  } else if (!p.authorization_kind.empty()) {
    return Fail(New("unknown pairing authorization kind"));
  }
  if (p.status != kPairingPaired && p.status != kPairingPending && p.status != kPairingRevoked) {
    return Fail(New("unknown pairing status"));
  }
  auto digest = p.peer.Digest();
  if (!digest) return Fail(errors::Wrap("digest peer identity", digest.error()));
  // The four-iterator form of equal also compares lengths, so a digest one byte short fails
  // instead of matching as a prefix.
  if (!std::equal(digest->begin(), digest->end(), p.peer_bundle_digest.begin(),
                  p.peer_bundle_digest.end())) {
    return Fail(New("peer identity digest mismatch"));
  }
  return ValidatePermissions(p.permissions);
}

// The record must sit under its own grant id, and its times must not run backwards: accepted 10
// with updated 9 fails. Status and revocation must agree, so an active record carries none and a
// revoked one names the same grant in its revocation.
Result<void> ValidateDelegation(const std::string& key, const DelegationRecord& d) {
  if (key.empty() || key.size() > 128 || key != d.delegation.grant.grant_id ||
      d.accepted_at_unix <= 0 || d.updated_at_unix < d.accepted_at_unix) {
    return Fail(New("incomplete delegation metadata"));
  }
  if (d.status == kDelegationActive) {
    if (d.revocation) return Fail(New("active delegation contains a revocation"));
    return {};
  }
  if (d.status == kDelegationRevoked) {
    if (!d.revocation || d.revocation->revocation.grant_id != key) {
      return Fail(New("revoked delegation is missing its signed revocation"));
    }
    return {};
  }
  return Fail(New("unknown delegation status"));
}

// "state.json" gives ".", "/state.json" gives "/", and "/a/b/state.json" gives "/a/b".
std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The state is trusted as far as its folder and file are: both must be the
// current account's (or LocalSystem's) and closed to every other account.
// The file is opened without following a link and checked on the open
// descriptor it is read from.
Result<std::string> ReadStateFile(const std::string& path) {
  if (auto r = windowssecurity::CheckPrivateFolder(DirOf(path)); !r) {
    // A missing folder is reported like a missing file, as a bare ENOENT without wrapping.
    if (r.error().Errno() == ENOENT) return Fail(errors::FromErrno(ENOENT));
    return Fail(errors::Wrap("read state", r.error()));
  }
  auto fd = platform::OpenNoFollow(path);
  if (!fd) {
    if (fd.error().Errno() == ENOENT) return Fail(errors::FromErrno(ENOENT));
    return Fail(errors::Wrap("read state", fd.error()));
  }
  if (auto r = windowssecurity::CheckPrivateFd(fd->Get(), path); !r) {
    return Fail(errors::Wrap("read state", r.error()));
  }
  auto data = platform::ReadFdBounded(fd->Get(), kMaxStateFile, path);
  if (!data) {
    if (data.error().Errno() == EFBIG) return Fail(New("state file exceeds 1 MiB"));
    return Fail(errors::Wrap("read state", data.error()));
  }
  return data;
}

}  // namespace

Result<void> ValidatePermissions(const Permission& p) {
  if (!ValidOwnerAccount(p.owner_account)) return Fail(New("invalid native Owner account"));
  if (p.file_roots.size() > 16 || p.tcp_targets.size() > 64 || p.privileged_actions.size() > 16) {
    return Fail(New("permission list exceeds limit"));
  }
  // Sorted order lets the loops below find duplicates by looking at the previous entry alone.
  // is_sorted accepts equal neighbours, so repeats are left for those loops to refuse.
  for (const auto* list : {&p.file_roots, &p.tcp_targets, &p.privileged_actions}) {
    if (!std::is_sorted(list->begin(), list->end()))
      return Fail(New("permission lists must be sorted"));
  }
  for (std::size_t i = 0; i < p.file_roots.size(); ++i) {
    const std::string& r = p.file_roots[i];
    if (r.size() > 4096 || !platform::IsCleanAbsolute(r) || r == "/" ||
        (i > 0 && r == p.file_roots[i - 1])) {
      return Fail(New("invalid file transfer root"));
    }
  }
  for (std::size_t i = 0; i < p.tcp_targets.size(); ++i) {
    const std::string& t = p.tcp_targets[i];
    if (!CanonicalTarget(t) || HasLineBreak(t) || (i > 0 && t == p.tcp_targets[i - 1])) {
      return Fail(New("invalid exact TCP target"));
    }
  }
  for (std::size_t i = 0; i < p.privileged_actions.size(); ++i) {
    const std::string& a = p.privileged_actions[i];
    if (a.empty() || a.size() > 64 || HasLineBreak(a) ||
        (i > 0 && a == p.privileged_actions[i - 1])) {
      return Fail(New("invalid privileged action permission"));
    }
  }
  return {};
}

Result<void> Validate(Data& data) {
  if (data.schema_version != kSchemaVersion || data.secret_ref.empty()) {
    return Fail(New("unsupported or incomplete state"));
  }
  if (auto r = data.local.Validate(); !r)
    return Fail(errors::Wrap("invalid local identity", r.error()));
  // Filled in before the walk below dereferences it. This is why Validate takes its argument by
  // non-const reference.
  if (!data.pairings) data.pairings.emplace();
  if (data.pairings->size() > kMaxPairings) return Fail(New("pairing count exceeds limit"));
  if (data.delegations.size() > kMaxDelegations) return Fail(New("delegation count exceeds limit"));
  for (const auto& [key, p] : *data.pairings) {
    if (auto r = ValidatePairing(key, p, data.local); !r) {
      return Fail(errors::Wrapf(r.error(), "invalid pairing {}", errors::Quote(key)));
    }
  }
  for (const auto& [key, d] : data.delegations) {
    if (auto r = ValidateDelegation(key, d); !r) {
      return Fail(errors::Wrapf(r.error(), "invalid delegation {}", errors::Quote(key)));
    }
  }
  return {};
}

Result<Data> Store::Load() const {
  std::string text = TV_TRY(ReadStateFile(Path));
  Data data;
  codec::JSONReader reader(text);
  if (auto r = codec::ReadJSON(reader, data); !r)
    return Fail(errors::Wrap("decode state", r.error()));
  if (!reader.AtEnd()) return Fail(New("state contains trailing data"));
  // Version 1 is raised in memory only; the file keeps its old number until the next Save. This
  // must come before Validate, which accepts just the current version.
  if (data.schema_version == 1) data.schema_version = kSchemaVersion;
  TV_CHECK(Validate(data));
  return data;
}

Result<void> Store::CheckFolder() const {
  const std::string dir = DirOf(Path);
  // lstat does not follow a link, so a symlink in the folder's place fails the S_ISDIR test. A
  // missing folder is fine, since Save creates it.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(errors::PathError("lstat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(errors::Errorf("state folder {} is not a folder", dir));
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return Fail(errors::Errorf("private folder {} is owned by another account", dir));
  return {};
}

// Takes data by value because Validate may fill in the pairings table; the caller's object stays
// as it was. Validation and encoding come before any file system change, so bad data leaves the
// old file untouched.
Result<void> Store::Save(Data data) const {
  if (Path.empty()) return Fail(New("invalid state path or data"));
  TV_CHECK(Validate(data));
  auto encoded = codec::EncodeJSON(data, {.indent = "  "});
  if (!encoded) return Fail(errors::Wrap("encode state", encoded.error()));

  std::string dir = DirOf(Path);
  if (auto r = platform::MkdirAll(dir, 0700); !r)
    return Fail(errors::Wrap("create state directory", r.error()));
  {
    // Only a folder of this account (or LocalSystem's) is made private and
    // used; one another account made first is refused, never adopted.
    int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
      return Fail(errors::Wrap("protect state directory", errors::PathError("open", dir, errno)));
    }
    // The owner check, the chmod and the privacy check all use this one descriptor, so they
    // concern the same folder even if the path is swapped in between.
    platform::UniqueFd dfd(raw);
    struct stat st {};
    if (::fstat(raw, &st) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
      return Fail(errors::Wrap("protect state directory",
                               errors::Errorf("private folder {} is owned by another account", dir)));
    }
    if (::fchmod(raw, 0700) != 0) {
      return Fail(errors::Wrap("protect state directory", errors::PathError("chmod", dir, errno)));
    }
    if (auto r = windowssecurity::CheckPrivateFolderFd(raw, dir); !r)
      return Fail(errors::Wrap("protect state directory", r.error()));
  }

  TempFile tmp;
  // The temporary file lies beside the target because a rename is atomic only within one file
  // system. mkostemp rewrites the X's in place, so tmpl holds the real name afterwards.
  std::string tmpl = (dir == "/" ? "" : dir) + "/.state-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0)
    return Fail(errors::Wrap("create state transaction", errors::PathError("open", tmpl, errno)));
  tmp.path = tmpl;
  tmp.fd.Reset(fd);
  if (::fchmod(fd, 0600) != 0) return Fail(errors::PathError("chmod", tmp.path, errno));
  TV_CHECK(platform::WriteAll(fd, *encoded, tmp.path));
  // The data must reach the disk before the rename publishes it; otherwise a crash could leave the
  // final name on a partial file.
  if (::fsync(fd) != 0) return Fail(errors::PathError("sync", tmp.path, errno));
  // Release gives up ownership first, so the destructor does not close the same descriptor number
  // again, even when close fails.
  if (::close(tmp.fd.Release()) != 0) return Fail(errors::PathError("close", tmp.path, errno));
  if (auto r = platform::MoveReplace(tmp.path, Path); !r) {
    return Fail(errors::Wrap("publish state with write-through rename", r.error()));
  }
  tmp.keep = true;
  return {};
}

}  // namespace tarnvex::state
