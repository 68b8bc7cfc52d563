/*
 * Translates between SDDL text, Windows-style descriptors and what Linux keeps for a file: uid,
 * gid, mode and POSIX ACL. ParseSddl cuts the text into sections and passes the text inside
 * parentheses to ParseAce. When applying, TargetFor turns a SID into an ACL entry key and
 * PermsFromMask turns its mask into rwx bits; these collect in maps that BuildAcl makes into a
 * libacl list. Reading runs the other way through AclToAces and MaskFromPerms, and loses detail
 * because three bits per entry cannot hold a full mask.
 */
#include "internal/platform/security.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "internal/platform/accounts.h"
#include "internal/platform/fileops.h"

namespace tarnvex::platform {

namespace {

Error InvalidSddl() { return errors::New("invalid security descriptor string").WithWinCode(1338); }

bool ParseAceType(std::string_view t, AceType& out) {
  if (t == "A") {
    out = AceType::kAllow;
  } else if (t == "D") {
    out = AceType::kDeny;
  } else if (t == "OA" || t == "OD" || t == "AU" || t == "AL" || t == "OU" || t == "OL" || t == "ML" ||
             t == "XA" || t == "XD" || t == "ZA" || t == "XU" || t == "RA" || t == "SP" || t == "SI") {
    out = AceType::kOther;
  } else {
    return false;
  }
  return true;
}

bool ParseAceFlags(std::string_view f, std::uint8_t& out) {
  if (f.size() % 2 != 0) return false;
  out = 0;
  for (std::size_t i = 0; i < f.size(); i += 2) {
    std::string_view p = f.substr(i, 2);
    if (p == "OI") out |= kObjectInherit;
    else if (p == "CI") out |= kContainerInherit;
    else if (p == "NP") out |= kNoPropagateInherit;
    else if (p == "IO") out |= kInheritOnly;
    else if (p == "ID") out |= kInherited;
    else return false;
  }
  return true;
}

bool ParseRights(std::string_view r, std::uint32_t& out) {
  out = 0;
  if (r.size() > 2 && r[0] == '0' && (r[1] == 'x' || r[1] == 'X')) {
    std::uint64_t v = 0;
    for (char c : r.substr(2)) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      v = v * 16 + static_cast<std::uint64_t>(d);
      // Checking after each digit keeps v below 2^32 before the next multiplication, so the 64-bit
      // value cannot wrap however long the text is.
      if (v > 0xFFFFFFFFull) return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  if (r.size() % 2 != 0) return false;
  static const std::map<std::string_view, std::uint32_t> codes = {
      {"GA", kGenericAll},  {"GR", kGenericRead}, {"GW", kGenericWrite}, {"GX", kGenericExecute},
      {"RC", kReadControl}, {"SD", kDelete},      {"WD", kWriteDac},     {"WO", kWriteOwner},
      {"FA", kFileAllAccess}, {"FR", kFileGenericRead}, {"FW", kFileGenericWrite},
      {"FX", kFileGenericExecute},
  };
  // "GRGWRC" becomes 0x80000000 | 0x40000000 | 0x00020000 = 0xC0020000. An empty field passes with
  // mask 0.
  for (std::size_t i = 0; i < r.size(); i += 2) {
    auto it = codes.find(r.substr(i, 2));
    if (it == codes.end()) return false;
    out |= it->second;
  }
  return true;
}

// The end of a section value: the next "<letter>:" that starts a section.
std::size_t SectionEnd(std::string_view s, std::size_t from) {
  // In "O:SYD:P" with from = 2 the scan stops at index 4, where D is followed by a colon. The S of
  // "S-1-5-18" is followed by a dash, so a SID does not end its own section. "S:" does end one,
  // but ParseSddl then rejects that letter.
  for (std::size_t i = from; i + 1 < s.size(); ++i) {
    if (s[i + 1] == ':' && (s[i] == 'O' || s[i] == 'G' || s[i] == 'D' || s[i] == 'S')) return i;
  }
  return s.size();
}

Result<Ace> ParseAce(std::string_view body) {
  std::vector<std::string_view> f;
  while (true) {
    std::size_t semi = body.find(';');
    // Empty fields are kept, so "A;;GA;;;SY" yields the required six: A, empty, GA, empty, empty,
    // SY. On the last round semi is npos and substr takes the rest.
    f.push_back(body.substr(0, semi));
    if (semi == std::string_view::npos) break;
    body.remove_prefix(semi + 1);
  }
  if (f.size() != 6) return errors::Fail(InvalidSddl());
  Ace ace;
  if (!ParseAceType(f[0], ace.type) || !ParseAceFlags(f[1], ace.flags) || !ParseRights(f[2], ace.mask)) {
    return errors::Fail(InvalidSddl());
  }
  if (!f[3].empty() || !f[4].empty()) {
    if (ace.type != AceType::kOther) return errors::Fail(InvalidSddl());
  }
  auto sid = ParseSid(f[5]);
  if (!sid) return errors::Fail(InvalidSddl());
  ace.sid = *sid;
  return ace;
}

// The libacl calls here take a path, while the caller holds a descriptor that may be O_PATH. This
// name leads to the object already opened, even if its original path is renamed meanwhile. The
// descriptor must stay open while the name is in use.
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// POSIX permission bits (4 read, 2 write, 1 execute) an allow entry grants.
// Full access gives a file the execute right only when it is already
// executable, so that data files stay rw- and programs keep their x.
unsigned PermsFromMask(std::uint32_t mask, bool dir, bool executable) {
  unsigned p = 0;
  const bool all = (mask & kGenericAll) || (mask & kFileAllAccess) == kFileAllAccess;
  if (all || (mask & (kGenericRead | kFileReadData))) p |= 4;
  if (all || (mask & (kGenericWrite | kFileWriteData | kFileAppendData))) p |= 2;
  // Under full access the execute bit of the mask is not consulted: 0x001F01FF contains
  // kFileExecute, yet a file without x gets 6. Without full access, kGenericExecute or
  // kFileExecute grants x whatever the file's mode.
  if (all ? (dir || executable) : (mask & (kGenericExecute | kFileExecute)) != 0) p |= 1;
  if (dir && (p & 4)) p |= 1;  // listing a folder includes passing through it
  return p;
}

std::uint32_t MaskFromPerms(unsigned p, bool dir, bool sticky) {
  std::uint32_t m = 0;
  if (p & 4) m |= kFileGenericRead;
  if (p & 2) {
    if (!dir) {
      // This is kFileGenericWrite without kReadControl, so w alone does not claim the right to
      // read the descriptor. On a file, rw- gives 0x00120089 | 0x00100116 = 0x0012019F.
      m |= kSynchronize | kFileWriteData | kFileAppendData | kFileWriteEa | kFileWriteAttributes;
    } else if (sticky) {
      m |= kSynchronize | kFileWriteData | kFileAppendData;
    } else {
      m |= kSynchronize | kFileWriteData | kFileAppendData | kFileDeleteChild | kFileWriteEa | kFileWriteAttributes;
    }
  }
  if (p & 1) m |= kFileGenericExecute;
  return m;
}

// Which ACL entry a SID becomes on a given file.
struct Target {
  acl_tag_t tag;
  unsigned id = 0;
  bool implicit = false;  // root: never denied, no entry needed
  // Tags without a qualifier keep id 0, so different SIDs that lead to the same ACL entry share
  // one map key and their permissions can be merged.
  bool operator<(const Target& o) const { return tag != o.tag ? tag < o.tag : id < o.id; }
};

Result<Target> TargetFor(const Sid& sid, uid_t file_uid, gid_t file_gid) {
  auto is = [&](std::string_view text) {
    auto p = ParseSid(text);
    return p && *p == sid;
  };
  // The owner test comes first because the kernel checks a file's owner against ACL_USER_OBJ and
  // does not go on to named entries. A named entry for the owner's uid would give that user
  // nothing.
  if (auto owner = SidForUid(file_uid); owner && *owner == sid) return Target{ACL_USER_OBJ};
  if (is("S-1-3-0")) return Target{ACL_USER_OBJ};
  if (is(kLocalSystemSid)) return Target{ACL_USER, 0, true};
  if (is("S-1-3-1")) return Target{ACL_GROUP_OBJ};
  if (auto group = SidForGid(file_gid); group && *group == sid) return Target{ACL_GROUP_OBJ};
  if (is(kAuthenticatedUsersSid) || is(kEveryoneSid) || is("S-1-5-32-545")) return Target{ACL_OTHER};
  if (is(kAdministratorsSid)) return Target{ACL_GROUP, 0};
  if (auto uid = UidForSid(sid)) return Target{ACL_USER, *uid};
  if (auto gid = GidForSid(sid)) return Target{ACL_GROUP, *gid};
  return errors::Fail(errors::Errorf("security descriptor names an unknown account {}", sid.String())
                          .WithWinCode(1332));
}

struct AclFree {
  void operator()(void* p) const { acl_free(p); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

Result<AclPtr> BuildAcl(const std::map<Target, unsigned>& entries) {
  std::map<Target, unsigned> all = entries;
  // A valid POSIX ACL needs these three entries. try_emplace leaves permissions already collected
  // alone, and a class the descriptor does not mention gets 0, so silence means no access.
  all.try_emplace(Target{ACL_USER_OBJ}, 0);
  all.try_emplace(Target{ACL_GROUP_OBJ}, 0);
  all.try_emplace(Target{ACL_OTHER}, 0);
  acl_t raw = acl_init(static_cast<int>(all.size() + 1));
  if (raw == nullptr) return errors::Fail(errors::FromErrno(errno));
  // acl_create_entry may move the list, so the owner takes it at the end.
  auto fail = [&raw](Error err) {
    acl_free(raw);
    return errors::Fail(std::move(err));
  };
  bool extended = false;
  for (const auto& [t, perms] : all) {
    acl_entry_t e;
    if (acl_create_entry(&raw, &e) != 0) return fail(errors::FromErrno(errno));
    acl_set_tag_type(e, t.tag);
    if (t.tag == ACL_USER) {
      extended = true;
      uid_t q = t.id;
      acl_set_qualifier(e, &q);
    } else if (t.tag == ACL_GROUP) {
      extended = true;
      gid_t q = t.id;
      acl_set_qualifier(e, &q);
    }
    acl_permset_t ps;
    acl_get_permset(e, &ps);
    acl_clear_perms(ps);
    if (perms & 4) acl_add_perm(ps, ACL_READ);
    if (perms & 2) acl_add_perm(ps, ACL_WRITE);
    if (perms & 1) acl_add_perm(ps, ACL_EXECUTE);
  }
  // Named entries require an ACL_MASK entry. acl_calc_mask sets it to the union of named users,
  // owning group and named groups: a named user with 4 and a group with 0 give mask 4, which then
  // shows as the group bits of the mode.
  if (extended && acl_calc_mask(&raw) != 0) return fail(errors::FromErrno(errno));
  if (acl_valid(raw) != 0) return fail(errors::New("access list cannot be represented").WithErrno(EINVAL));
  return AclPtr(raw);
}

unsigned EntryPerms(acl_entry_t e) {
  acl_permset_t ps;
  if (acl_get_permset(e, &ps) != 0) return 0;
  unsigned p = 0;
  if (acl_get_perm(ps, ACL_READ) == 1) p |= 4;
  if (acl_get_perm(ps, ACL_WRITE) == 1) p |= 2;
  if (acl_get_perm(ps, ACL_EXECUTE) == 1) p |= 1;
  return p;
}

// Turns one ACL (access or default) into entries.
Result<void> AclToAces(acl_t acl, const struct stat& st, bool is_default, std::vector<Ace>& out) {
  const bool dir = S_ISDIR(st.st_mode);
  const bool sticky = dir && (st.st_mode & S_ISVTX);
  struct Item {
    acl_tag_t tag;
    unsigned id;
    unsigned perms;
  };
  // Entries are collected first because the mask may come after the entries it limits. Its
  // starting value of 7 filters nothing, as suits an ACL without an ACL_MASK entry.
  std::vector<Item> items;
  unsigned mask = 7;
  bool has_mask = false;
  acl_entry_t e;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &e) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_get_tag_type(e, &tag);
    unsigned id = 0;
    if (tag == ACL_USER || tag == ACL_GROUP) {
      void* q = acl_get_qualifier(e);
      if (q == nullptr) return errors::Fail(errors::FromErrno(errno));
      id = *static_cast<unsigned*>(q);
      acl_free(q);
    }
    if (tag == ACL_MASK) {
      mask = EntryPerms(e);
      has_mask = true;
      continue;
    }
    items.push_back({tag, id, EntryPerms(e)});
  }
  (void)has_mask;
  const std::uint8_t flags = is_default ? (kObjectInherit | kContainerInherit | kInheritOnly) : 0;
  for (const Item& it : items) {
    unsigned perms = it.perms;
    // The mask caps named entries and the owning group, but not the owner or other. A named user
    // holding 6 under mask 4 keeps 6 & 4 = 4 and is reported with read access.
    if (it.tag == ACL_USER || it.tag == ACL_GROUP || it.tag == ACL_GROUP_OBJ) perms &= mask;
    Ace ace{.type = AceType::kAllow, .flags = flags, .mask = MaskFromPerms(perms, dir, sticky)};
    switch (it.tag) {
      case ACL_USER_OBJ:
        if (is_default) {
          // In a default ACL the owner entry applies to whoever creates a file in the folder, so
          // it is reported as creator owner and not as the folder's present owner.
          ace.sid = *ParseSid("S-1-3-0");
        } else {
          ace.sid = TV_TRY(SidForUid(st.st_uid));
          ace.mask |= kReadControl | kWriteDac;  // an owner can always change the mode
        }
        break;
      case ACL_GROUP_OBJ:
        ace.sid = is_default ? *ParseSid("S-1-3-1") : TV_TRY(SidForGid(st.st_gid));
        break;
      case ACL_USER:
        ace.sid = TV_TRY(SidForUid(it.id));
        break;
      case ACL_GROUP:
        ace.sid = TV_TRY(SidForGid(it.id));
        break;
      case ACL_OTHER:
        ace.sid = *ParseSid(kAuthenticatedUsersSid);
        break;
      default:
        continue;
    }
    // On a plain file, mode 0600 therefore yields just the owner's entry; group and other have
    // nothing to report.
    if (ace.mask == 0) continue;
    out.push_back(std::move(ace));
  }
  return {};
}

}  // namespace

// An empty string gives a descriptor with nothing set. Sections may come in any order, but each at
// most once. "D:" without entries sets has_dacl with an empty list, which differs from leaving D
// out: when applied, it takes the permissions of owner, group and other away.
Result<SecurityDescriptor> ParseSddl(std::string_view s) {
  SecurityDescriptor sd;
  std::size_t pos = 0;
  bool seen_o = false, seen_g = false;
  while (pos < s.size()) {
    if (pos + 1 >= s.size() || s[pos + 1] != ':') return errors::Fail(InvalidSddl());
    const char section = s[pos];
    pos += 2;
    if (section == 'O' || section == 'G') {
      std::size_t end = SectionEnd(s, pos);
      auto sid = ParseSid(s.substr(pos, end - pos));
      if (!sid) return errors::Fail(InvalidSddl());
      if (section == 'O') {
        if (seen_o) return errors::Fail(InvalidSddl());
        seen_o = true;
        sd.owner = *sid;
      } else {
        if (seen_g) return errors::Fail(InvalidSddl());
        seen_g = true;
        sd.group = *sid;
      }
      pos = end;
    } else if (section == 'D') {
      if (sd.has_dacl) return errors::Fail(InvalidSddl());
      sd.has_dacl = true;
      while (pos < s.size() && s[pos] != '(') {
        if (s.substr(pos, 2) == "AI" || s.substr(pos, 2) == "AR") {
          pos += 2;
        } else if (s[pos] == 'P') {
          sd.protected_dacl = true;
          pos += 1;
        } else {
          // The character stays unread. With no entries after it, the outer loop must find a
          // section there, so "D:PG:SY" parses and "D:PX" fails.
          break;
        }
      }
      while (pos < s.size() && s[pos] == '(') {
        std::size_t close = s.find(')', pos);
        if (close == std::string_view::npos) return errors::Fail(InvalidSddl());
        Ace ace = TV_TRY(ParseAce(s.substr(pos + 1, close - pos - 1)));
        sd.dacl.push_back(std::move(ace));
        pos = close + 1;
      }
    } else {
      return errors::Fail(InvalidSddl());
    }
  }
  return sd;
}

Result<void> ApplySecurityFd(int fd, const SecurityDescriptor& sd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errors::Fail(errors::PathError("stat", name, errno));
  // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so links have to be detected
  // here.
  if (S_ISLNK(st.st_mode)) return errors::Fail(errors::PathError("open", name, ELOOP));
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (sd.owner) {
    auto is_ba = ParseSid(kAdministratorsSid);
    uid = (is_ba && *is_ba == *sd.owner) ? 0 : TV_TRY(UidForSid(*sd.owner));
  }
  if (sd.group) gid = TV_TRY(GidForSid(*sd.group));
  if ((sd.owner && uid != st.st_uid) || (sd.group && gid != st.st_gid)) {
    // The empty path with AT_EMPTY_PATH acts on the descriptor itself and works for O_PATH, where
    // fchown fails with EBADF. An id left at -1 stays unchanged.
    if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) {
      return errors::Fail(errors::PathError("chown", name, errno));
    }
    // TargetFor below must see the new owner and group, or an entry for the new owner would become
    // a named user instead of ACL_USER_OBJ.
    if (::fstat(fd, &st) != 0) return errors::Fail(errors::PathError("stat", name, errno));
  }
  if (!sd.has_dacl) return {};
  const bool dir = S_ISDIR(st.st_mode);
  std::map<Target, unsigned> access;
  std::map<Target, unsigned> inherit;
  for (const Ace& ace : sd.dacl) {
    if (ace.type != AceType::kAllow) {
      return errors::Fail(errors::Errorf("{}: only allow entries can be applied", name).WithErrno(ENOTSUP));
    }
    Target t = TV_TRY(TargetFor(ace.sid, st.st_uid, st.st_gid));
    if (t.implicit) continue;
    const unsigned perms = PermsFromMask(ace.mask, dir, (st.st_mode & 0111) != 0);
    if (!(ace.flags & kInheritOnly)) access[t] |= perms;
    if (dir && (ace.flags & (kObjectInherit | kContainerInherit | kInheritOnly))) {
      // perms was worked out for a folder, so FA counts as 7 here. A new file still gets x from it
      // only if its creator asks for x, because the create mode limits what is inherited.
      inherit[t] |= perms;
      // An inherited entry for the folder's owner names that account, not
      // whoever will own the new file: keep it as a named entry as well.
      if (t.tag == ACL_USER_OBJ && st.st_uid != 0 && ace.sid != *ParseSid("S-1-3-0")) {
        inherit[Target{ACL_USER, st.st_uid}] |= perms;
      }
    }
  }
  const std::string proc = ProcPath(fd);
  AclPtr acl = TV_TRY(BuildAcl(access));
  if (acl_set_file(proc.c_str(), ACL_TYPE_ACCESS, acl.get()) != 0) {
    return errors::Fail(errors::PathError("set access list of", name, errno));
  }
  if (dir) {
    // Without inheritable entries an earlier default ACL must go, or new files would still receive
    // it. ENODATA means there was none.
    if (inherit.empty()) {
      if (acl_delete_def_file(proc.c_str()) != 0 && errno != ENODATA) {
        return errors::Fail(errors::PathError("set access list of", name, errno));
      }
    } else {
      AclPtr def = TV_TRY(BuildAcl(inherit));
      if (acl_set_file(proc.c_str(), ACL_TYPE_DEFAULT, def.get()) != 0) {
        return errors::Fail(errors::PathError("set access list of", name, errno));
      }
    }
  }
  return {};
}

Result<void> ApplySecurity(const std::string& path, const SecurityDescriptor& sd) {
  int raw = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return errors::Fail(errors::PathError("open", path, errno));
  UniqueFd fd(raw);
  return ApplySecurityFd(fd.Get(), sd, path);
}

Result<SecurityDescriptor> ReadSecurityFd(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errors::Fail(errors::PathError("stat", name, errno));
  if (S_ISLNK(st.st_mode)) return errors::Fail(errors::PathError("open", name, ELOOP));
  SecurityDescriptor sd;
  sd.owner = TV_TRY(SidForUid(st.st_uid));
  sd.group = TV_TRY(SidForGid(st.st_gid));
  sd.has_dacl = true;
  // A default ACL is copied when a file is created and later changes to the folder do not reach
  // that file, so the list is reported as protected.
  sd.protected_dacl = true;
  const std::string proc = ProcPath(fd);
  AclPtr access(acl_get_file(proc.c_str(), ACL_TYPE_ACCESS));
  if (!access) {
    // A filesystem without ACL support still has mode bits. acl_from_mode turns them into the
    // three basic entries, so AclToAces handles both cases alike.
    if (errno != ENOTSUP) return errors::Fail(errors::PathError("read access list of", name, errno));
    access.reset(acl_from_mode(st.st_mode));
    if (!access) return errors::Fail(errors::FromErrno(errno));
  }
  TV_CHECK(AclToAces(access.get(), st, false, sd.dacl));
  if (S_ISDIR(st.st_mode)) {
    AclPtr def(acl_get_file(proc.c_str(), ACL_TYPE_DEFAULT));
    if (def) {
      TV_CHECK(AclToAces(def.get(), st, true, sd.dacl));
    } else if (errno != ENOTSUP && errno != ENODATA) {
      return errors::Fail(errors::PathError("read access list of", name, errno));
    }
  }
  return sd;
}

Result<SecurityDescriptor> ReadSecurity(const std::string& path) {
  int raw = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return errors::Fail(errors::PathError("open", path, errno));
  UniqueFd fd(raw);
  return ReadSecurityFd(fd.Get(), path);
}

}  // namespace tarnvex::platform
