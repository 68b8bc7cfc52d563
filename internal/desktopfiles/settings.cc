// The settings file, the private-file rules and the patterns of the desktop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>

#include "internal/codec/json.h"
#include "internal/crypto/random.h"
#include "internal/platform/fileops.h"
#include "internal/platform/security.h"
#include "internal/desktopfiles/private_write.h"
#include "internal/desktopfiles/settings.h"
#include "internal/windowssecurity/acl.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::vpndesktop {

namespace {

constexpr std::size_t kMaxSettingsBytes = 65536;
constexpr std::size_t kMaxProfiles = 64;

bool Matches(const std::regex& re, std::string_view s) {
  return std::regex_match(s.begin(), s.end(), re);
}

}  // namespace

bool IsEventToken(std::string_view s) {
  // The pattern is compiled once, on the first call, and then shared. One letter plus up to 63
  // more characters gives a length of 1 to 64.
  static const std::regex re("^[a-z][a-z0-9-]{0,63}$");
  return Matches(re, s);
}
bool IsProfileName(std::string_view s) {
  static const std::regex re("^[a-z][a-z0-9-]{0,31}$");
  return Matches(re, s);
}
bool IsTunnelDevice(std::string_view s) {
  static const std::regex re("^(utun|tvex)[0-9]{1,5}$");
  return Matches(re, s);
}
bool IsNativeAdapter(std::string_view s) {
  static const std::regex re("^Solvenor-[a-z][a-z0-9-]{0,31}$");
  return Matches(re, s);
}

bool validProfile(const Profile& p) {
  // An empty protocol is accepted as well as the three named ones. The size limits below count
  // bytes, so a name in a multi-byte script reaches 100 with fewer characters.
  if (!p.protocol.empty() && p.protocol != "native" && p.protocol != "wireguard" && p.protocol != "openvpn") {
    return false;
  }
  return IsProfileName(p.id) && !p.name.empty() && p.name.size() <= 100 && p.endpoint.size() <= 128 &&
         p.note.size() <= 300;
}

Result<void> checkPrivate(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, not its target, so a symbolic link fails the regular-file test
  // below. The errno is kept in the error because callers tell a missing file by ENOENT.
  if (::lstat(path.c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return errors::Fail(errors::New("本机设置文件不能是链接"));
  platform::Sid user = TV_TRY(platform::ParseSid(TV_TRY(windowssecurity::CurrentUserSID())));
  platform::Sid system = *platform::ParseSid(platform::kLocalSystemSid);
  platform::SecurityDescriptor sd = TV_TRY(platform::ReadSecurity(path));
  // On Windows an object without a DACL is open to everyone, so its absence is an error and not an
  // empty list.
  if (!sd.has_dacl) return errors::Fail(errors::New("本机设置文件缺少私有 ACL"));
  for (const platform::Ace& ace : sd.dacl) {
    // A deny entry can only take access away, so it does not matter whom it names.
    if (ace.type == platform::AceType::kDeny) continue;
    if (ace.type != platform::AceType::kAllow) {
      return errors::Fail(errors::New("本机设置文件包含无法验证的 ACL 条目"));
    }
    if (ace.sid != user && ace.sid != system) {
      return errors::Fail(errors::New("本机设置文件 ACL 允许其他用户访问"));
    }
  }
  return {};
}

Result<void> protectPrivate(const std::string& path, bool inheritable) {
  std::string user = TV_TRY(windowssecurity::CurrentUserSID());
  // P cuts the list off from the parent folder's entries; an inherited entry for another account
  // would make checkPrivate refuse the file. OICI hands the entries down to files and subfolders.
  std::string sddl = inheritable ? "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + user + ")"
                                 : "D:P(A;;FA;;;SY)(A;;FA;;;" + user + ")";
  return windowssecurity::setWindowsACL(path, sddl);
}

Result<void> preparePrivateDir(const std::string& dir, std::string_view dir_error) {
  struct stat st {};
  // A path that does not exist yet passes this test and is created below; a link or a plain file
  // is refused before anything is changed.
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return errors::Fail(errors::New(std::string(dir_error)));
  TV_CHECK(platform::MkdirAll(dir, 0700));
  return protectPrivate(dir, true);
}

// The folder of the target must already exist, which is why both save functions call
// preparePrivateDir first. Until the rename succeeds, the old target stays untouched.
Result<void> replacePrivateFile(const std::string& target, std::string_view temp_prefix, std::string_view data) {
  const std::string dir = std::filesystem::path(target).parent_path().string();

  std::uint8_t random[8];
  TV_CHECK(crypto::RandomBytes(random));
  std::uint64_t n = 0;
  // The bytes are joined with the first one highest: 0x01 then 0x02 gives 258 after two turns.
  for (std::uint8_t b : random) n = n << 8 | b;
  // The temporary file sits beside the target so that the rename stays within one file system and
  // replaces the target in one step.
  const std::string temp = dir + "/" + std::string(temp_prefix) + std::to_string(n);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Fail(errors::PathError("open", temp, errno));
  // The steps run in a lambda so that each early return inside it still reaches the unlink below.
  auto written = [&]() -> Result<void> {
    platform::UniqueFd file(fd);
    // Access is restricted while the file is still empty, so the data is not written under a wider
    // list.
    TV_CHECK(protectPrivate(temp, false));
    TV_CHECK(platform::WriteAll(file.Get(), data, temp));
    // The data is flushed before the rename; otherwise a crash could leave the target's name on
    // incomplete contents.
    if (::fsync(file.Get()) != 0) return errors::Fail(errors::PathError("sync", temp, errno));
    // Release gives up ownership first, so the descriptor is not closed a second time when file
    // goes out of scope, and a failing close is still reported.
    if (::close(file.Release()) != 0) return errors::Fail(errors::PathError("close", temp, errno));
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      return errors::Fail(errors::Errorf("rename {} {}: {}", temp, target, errors::FromErrno(errno).Message()));
    }
    return {};
  }();
  if (!written) ::unlink(temp.c_str());
  return written;
}

Result<Configuration> readConfig(const std::string& path) {
  Configuration cfg;
  cfg.profiles.emplace();
  if (auto ok = checkPrivate(path); !ok) {
    // ENOENT is let through on purpose: the read below then fails with the same errno and returns
    // the defaults.
    if (ok.error().Errno() != ENOENT) return errors::Fail(ok.error());
  }
  auto data = platform::ReadFileBounded(path, kMaxSettingsBytes);
  if (!data) {
    if (data.error().Errno() == ENOENT) return cfg;
    if (data.error().Errno() == EFBIG) return errors::Fail(errors::New("本机设置文件无效或过大"));
    return errors::Fail(data.error());
  }
  if (!codec::ValidateJSON(*data)) return errors::Fail(errors::New("本机设置文件无效或过大"));
  TV_CHECK(codec::DecodeJSON(*data, cfg, {.allow_unknown = true}));
  // The list can be unset after decoding, and the checks below dereference it.
  if (!cfg.profiles) cfg.profiles.emplace();
  if (cfg.version != 1 || cfg.profiles->size() > kMaxProfiles || (cfg.account && !cfg.account->valid())) {
    return errors::Fail(errors::New("本机设置版本或账户无效"));
  }
  for (std::size_t i = 0; i < cfg.profiles->size(); ++i) {
    const Profile& p = (*cfg.profiles)[i];
    bool repeated = false;
    // Each id is compared with the ones before it. The limit of 64 entries, checked above, keeps
    // this to at most 2016 comparisons.
    for (std::size_t j = 0; j < i; ++j) repeated = repeated || (*cfg.profiles)[j].id == p.id;
    if (!validProfile(p) || repeated) return errors::Fail(errors::New("连接条目无效或重复"));
  }
  if (cfg.theme != "system" && cfg.theme != "light" && cfg.theme != "dark") {
    return errors::Fail(errors::New("主题设置无效"));
  }
  return cfg;
}

Result<void> saveConfig(const std::string& path, const Configuration& cfg) {
  // The work is done on a copy, so filling in an unset list does not alter the caller's
  // configuration. The rules of readConfig are not applied here, so the caller must pass values
  // that it would accept.
  Configuration out = cfg;
  if (!out.profiles) out.profiles.emplace();
  std::string data = TV_TRY(codec::EncodeJSON(out, {.indent = "  "}));
  TV_CHECK(preparePrivateDir(std::filesystem::path(path).parent_path().string(), "本机设置目录不能是链接或文件"));
  return replacePrivateFile(path, ".settings-", data);
}

}  // namespace tarnvex::vpndesktop
