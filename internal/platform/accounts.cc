#include "internal/platform/accounts.h"

#include <grp.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include "internal/platform/fileops.h"
#include "internal/platform/folders.h"

namespace tarnvex::platform {

namespace {

constexpr std::size_t kRegistryMaxBytes = 1 << 20;
constexpr std::uint32_t kErrorNoneMapped = 1332;

Error NoneMapped() {
  return errors::New("No mapping between account names and security IDs was done.")
      .WithWinCode(kErrorNoneMapped);
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool ValidServiceName(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '\\' && c != '/';
  });
}

bool ParseU32(std::string_view text, std::uint32_t& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

std::string Registry() { return VirtualAccountRegistryPath(); }

Result<std::vector<VirtualAccount>> ParseRegistry(std::string_view text) {
  std::vector<VirtualAccount> out;
  auto corrupt = [] { return errors::New("virtual account registry is corrupt"); };
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return errors::Fail(corrupt());
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    std::vector<std::string_view> fields;
    for (int i = 0; i < 4; ++i) {
      std::size_t tab = line.find('\t');
      if (tab == std::string_view::npos) return errors::Fail(corrupt());
      fields.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    VirtualAccount a;
    std::uint32_t uid = 0, gid = 0;
    if (!ParseU32(fields[0], uid) || !ParseU32(fields[1], gid) || (fields[2] != "0" && fields[2] != "1") ||
        !ValidServiceName(line)) {
      return errors::Fail(corrupt());
    }
    auto sid = ParseSid(fields[3]);
    auto expected = VirtualServiceSid(line);
    if (!sid || !expected || *sid != *expected) return errors::Fail(corrupt());
    a.uid = uid;
    a.gid = gid;
    a.registered = fields[2] == "1";
    a.sid = *sid;
    a.service = std::string(line);
    out.push_back(std::move(a));
  }
  return out;
}

std::string FormatRegistry(const std::vector<VirtualAccount>& accounts) {
  std::string out;
  for (const auto& a : accounts) {
    out += fmt::format("{}\t{}\t{}\t{}\t{}\n", a.uid, a.gid, a.registered ? 1 : 0, a.sid.String(), a.service);
  }
  return out;
}

// Reads the registry; a missing file is an empty registry. The file must be
// root's and writable by nobody else, or nothing in it is believed.
Result<std::vector<VirtualAccount>> ReadRegistry() {
  auto fd = OpenNoFollow(Registry());
  if (!fd) {
    if (fd.error().Errno() == ENOENT) return std::vector<VirtualAccount>{};
    return errors::Fail(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return errors::Fail(errors::PathError("stat", Registry(), errno));
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
    return errors::Fail(errors::New("virtual account registry is not protected"));
  }
  std::string text = TV_TRY(ReadFdBounded(fd->Get(), kRegistryMaxBytes, Registry()));
  return ParseRegistry(text);
}

// Runs `change` on the registry under its lock and writes it back.
template <class F>
Result<VirtualAccount> UpdateRegistry(F&& change) {
  if (::geteuid() != 0) return errors::Fail(errors::FromErrno(EPERM));
  const std::string dir = WindowsDir();
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return errors::Fail(errors::PathError("mkdir", dir, errno));
  }
  FileLock lock = TV_TRY(FileLock::Acquire(Registry() + ".lock", true, 0600));
  std::vector<VirtualAccount> accounts = TV_TRY(ReadRegistry());
  VirtualAccount result = TV_TRY(change(accounts));
  TV_CHECK(WriteFileAtomic(Registry(), FormatRegistry(accounts), CreateOptions{.mode = 0644}));
  return result;
}

bool IdInUseBySystem(std::uint32_t id) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* pwp = nullptr;
  if (getpwuid_r(id, &pw, buf.data(), buf.size(), &pwp) == 0 && pwp != nullptr) return true;
  struct group gr {};
  struct group* grp = nullptr;
  if (getgrgid_r(id, &gr, buf.data(), buf.size(), &grp) == 0 && grp != nullptr) return true;
  return false;
}

bool IsSid(const Sid& sid, std::string_view text) {
  auto parsed = ParseSid(text);
  return parsed && *parsed == sid;
}

std::optional<std::uint32_t> UserRid(const Sid& sid) {
  Sid domain = MachineDomainSid();
  if (sid.authority != domain.authority || sid.sub.size() != domain.sub.size() + 1) return std::nullopt;
  if (!std::equal(domain.sub.begin(), domain.sub.end(), sid.sub.begin())) return std::nullopt;
  return sid.sub.back();
}

Result<std::string> UserName(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* pwp = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &pwp) != 0 || pwp == nullptr) {
    return errors::Fail(NoneMapped());
  }
  return std::string(pw.pw_name);
}

std::string HostName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

}  // namespace

std::string VirtualAccountRegistryPath() { return WindowsDir() + "/virtual-accounts"; }

Sid MachineDomainSid() {
  const std::string root = Root();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string seed = std::string("machine domain") + '\0' + root;
  EVP_Digest(seed.data(), seed.size(), digest, &len, EVP_sha1(), nullptr);
  Sid sid;
  sid.authority = 5;
  sid.sub.push_back(21);
  for (int i = 0; i < 3; ++i) {
    const unsigned char* p = digest + 4 * i;
    sid.sub.push_back(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                      std::uint32_t{p[3]} << 24);
  }
  return sid;
}

Result<Sid> SidForUid(uid_t uid) {
  if (uid == 0) return ParseSid(kLocalSystemSid);
  if (uid >= kVirtualAccountFirstId && uid <= kVirtualAccountLastId) {
    auto accounts = TV_TRY(ReadRegistry());
    for (const auto& a : accounts) {
      if (a.uid == uid) return a.sid;
    }
  }
  Sid sid = MachineDomainSid();
  sid.sub.push_back(uid);
  return sid;
}

Result<Sid> SidForGid(gid_t gid) {
  if (gid == 0) return ParseSid(kAdministratorsSid);
  if (gid >= kVirtualAccountFirstId && gid <= kVirtualAccountLastId) {
    auto accounts = TV_TRY(ReadRegistry());
    for (const auto& a : accounts) {
      if (a.gid == gid) return a.sid;
    }
  }
  return Sid{.authority = 22, .sub = {2, gid}};
}

Result<uid_t> UidForSid(const Sid& sid) {
  if (IsSid(sid, kLocalSystemSid)) return uid_t{0};
  if (sid.authority == 5 && sid.sub.size() == 6 && sid.sub[0] == 80) {
    auto found = TV_TRY(FindVirtualAccount(sid));
    if (found) return found->uid;
    return errors::Fail(NoneMapped());
  }
  if (auto rid = UserRid(sid); rid && *rid != 0) {
    if (*rid >= kVirtualAccountFirstId && *rid <= kVirtualAccountLastId) {
      auto accounts = TV_TRY(ReadRegistry());
      for (const auto& a : accounts) {
        if (a.uid == *rid) return errors::Fail(NoneMapped());
      }
    }
    return uid_t{*rid};
  }
  return errors::Fail(NoneMapped());
}

Result<gid_t> GidForSid(const Sid& sid) {
  if (IsSid(sid, kAdministratorsSid)) return gid_t{0};
  if (sid.authority == 5 && sid.sub.size() == 6 && sid.sub[0] == 80) {
    auto found = TV_TRY(FindVirtualAccount(sid));
    if (found) return found->gid;
  }
  if (sid.authority == 22 && sid.sub.size() == 2 && sid.sub[0] == 2 && sid.sub[1] != 0) return gid_t{sid.sub[1]};
  return errors::Fail(NoneMapped());
}

Result<VirtualAccount> AllocateVirtualAccount(std::string_view service) {
  if (!ValidServiceName(service)) return errors::Fail(errors::Errorf("invalid service name {}", errors::Quote(service)));
  Sid sid = TV_TRY(VirtualServiceSid(service));
  return UpdateRegistry([&](std::vector<VirtualAccount>& accounts) -> Result<VirtualAccount> {
    for (auto& a : accounts) {
      if (a.sid == sid) {
        a.registered = true;
        return a;
      }
    }
    std::set<std::uint32_t> used;
    for (const auto& a : accounts) {
      used.insert(a.uid);
      used.insert(a.gid);
    }
    for (std::uint32_t id = kVirtualAccountFirstId; id <= kVirtualAccountLastId; ++id) {
      if (used.contains(id) || IdInUseBySystem(id)) continue;
      VirtualAccount a{.service = std::string(service), .sid = sid, .uid = id, .gid = id, .registered = true};
      accounts.push_back(a);
      return a;
    }
    return errors::Fail(errors::New("no free virtual account id"));
  });
}

Result<void> SetVirtualAccountRegistered(std::string_view service, bool registered) {
  Sid sid = TV_TRY(VirtualServiceSid(service));
  auto r = UpdateRegistry([&](std::vector<VirtualAccount>& accounts) -> Result<VirtualAccount> {
    for (auto& a : accounts) {
      if (a.sid == sid) {
        a.registered = registered;
        return a;
      }
    }
    return errors::Fail(NoneMapped());
  });
  if (!r) return errors::Fail(r.error());
  return {};
}

Result<std::vector<VirtualAccount>> ListVirtualAccounts() { return ReadRegistry(); }

Result<std::optional<VirtualAccount>> FindVirtualAccount(const Sid& sid) {
  auto accounts = TV_TRY(ReadRegistry());
  for (auto& a : accounts) {
    if (a.sid == sid) return std::optional<VirtualAccount>(std::move(a));
  }
  return std::optional<VirtualAccount>();
}

Result<Sid> LookupAccountName(std::string_view name) {
  std::string_view domain;
  std::string_view account = name;
  if (std::size_t bs = name.find('\\'); bs != std::string_view::npos) {
    domain = name.substr(0, bs);
    account = name.substr(bs + 1);
  }
  const bool bare = domain.empty() && name.find('\\') == std::string_view::npos;
  if ((bare || IEquals(domain, "NT AUTHORITY")) && (IEquals(account, "SYSTEM"))) return ParseSid(kLocalSystemSid);
  if (bare && IEquals(account, "LocalSystem")) return ParseSid(kLocalSystemSid);
  if ((bare || IEquals(domain, "BUILTIN")) && IEquals(account, "Administrators")) return ParseSid(kAdministratorsSid);
  if ((bare || IEquals(domain, "NT AUTHORITY")) && IEquals(account, "Authenticated Users")) {
    return ParseSid(kAuthenticatedUsersSid);
  }
  if (IEquals(domain, "NT SERVICE")) {
    auto sid = VirtualServiceSid(account);
    if (!sid) return errors::Fail(NoneMapped());
    auto found = TV_TRY(FindVirtualAccount(*sid));
    if (!found || !found->registered) return errors::Fail(NoneMapped());
    return found->sid;
  }
  if (!(bare || domain == "." || IEquals(domain, HostName()))) return errors::Fail(NoneMapped());
  if (account.empty()) return errors::Fail(NoneMapped());
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* pwp = nullptr;
  std::string user(account);
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &pwp) != 0 || pwp == nullptr) {
    return errors::Fail(NoneMapped());
  }
  return SidForUid(pw.pw_uid);
}

Result<std::string> LookupAccountSid(const Sid& sid) {
  if (IsSid(sid, kLocalSystemSid)) return std::string("NT AUTHORITY\\SYSTEM");
  if (IsSid(sid, kAdministratorsSid)) return std::string("BUILTIN\\Administrators");
  if (IsSid(sid, kAuthenticatedUsersSid)) return std::string("NT AUTHORITY\\Authenticated Users");
  if (sid.authority == 5 && sid.sub.size() == 6 && sid.sub[0] == 80) {
    auto found = TV_TRY(FindVirtualAccount(sid));
    if (found) return "NT SERVICE\\" + found->service;
    return errors::Fail(NoneMapped());
  }
  if (auto rid = UserRid(sid); rid && *rid != 0) {
    uid_t uid = TV_TRY(UidForSid(sid));
    return UserName(uid);
  }
  return errors::Fail(NoneMapped());
}

Result<Sid> ProcessUserSid() { return SidForUid(::geteuid()); }

bool ProcessIsAdministrator() {
  // Any of the real, effective or saved ids counts: the process can take
  // that identity back at any time.
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) return true;
  if (ruid == 0 || euid == 0 || suid == 0 || rgid == 0 || egid == 0 || sgid == 0) return true;
  int n = ::getgroups(0, nullptr);
  if (n < 0) return true;  // unknown: count as privileged
  if (n == 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  n = ::getgroups(n, groups.data());
  if (n < 0) return true;
  groups.resize(static_cast<std::size_t>(n));
  return std::find(groups.begin(), groups.end(), gid_t{0}) != groups.end();
}

}  // namespace tarnvex::platform
