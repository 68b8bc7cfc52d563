/*
 * Checks a request, then hands one shell script, run with administrator rights, the paths, digests
 * and names it needs, and turns whatever comes back into an error text. What can be refused on
 * this side is refused first, so the user is not asked in vain. The script hashes the files again
 * after the prompt, copies them under `.partial` names before moving them into place, and records
 * its stage in a result file. That file carries the attempt id made here, which is how the failure
 * path knows that it belongs to the launch that just ended.
 */
#include "internal/elevation/elevated_install.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>

#include "internal/codec/encoding.h"
#include "internal/crypto/hash.h"
#include "internal/desktopfiles/settings.h"
#include "internal/netif/artifact.h"
#include "internal/platform/accounts.h"
#include "internal/platform/fileops.h"
#include "internal/platform/sid.h"
#include "internal/profile/installed_profile.h"
#include "internal/elevation/elevate.h"
#include "internal/windowssecurity/path.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::vpndesktop {

namespace {

constexpr std::size_t kMaxResultFile = 4096;

// The action is matched exactly against this list, because it goes into log file names and onto
// the engine's command line.
constexpr std::array<std::string_view, 5> kActions = {"prepare", "resume", "approved", "repair", "remove"};

// The installer. Positional arguments:
//   1 installation folder   2 engine source    3 adapter library source
//   4 staged engine         5 engine digest    6 adapter library digest
//   7 log folder            8 output log       9 error log
//  10 result file          11 attempt id      12 profile
//  13 action               14 owner SID       15 owner's uid
// Exit statuses stay below 126, which the asking program keeps for itself.
constexpr std::string_view kScript = R"SH(set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022
HRESULT=-2147467259
dir=$1 source=$2 dll=$3 target=$4 expected=$5 driver=$6
logs=$7 out=$8 err=$9 result=${10} attempt=${11}
profile=${12} action=${13} owner=${14} owner_uid=${15}
stage=verify-source

# The log folder: every owner who ran an action here may pass through it to
# the files of their own runs (and keeps that passage); only root and the
# administrators group may list it or get what is made in it.
mkdir -p -- "$logs"
chown 0:0 -- "$logs"
chmod 0770 -- "$logs"
for u in $(getfacl -cpn -- "$logs" | sed -n 's/^user:\([0-9][0-9]*\):.*/\1/p'); do
  setfacl -m "u:$u:x" -- "$logs"
done
setfacl -k -- "$logs"
setfacl -m "u:$owner_uid:x" -- "$logs"
setfacl -d -m "u::rwx,g::rwx,o::-" -- "$logs"

# A log file of this run: made anew, readable by this run's owner.
own_log() {
  rm -f -- "$1"
  : >"$1"
  setfacl -m "u:$owner_uid:r" -- "$1"
}
own_log "$out"
own_log "$err"

write_result() {
  if [ -e "$target" ]; then missing=false; else missing=true; fi
  own_log "$result.partial"
  printf '\357\273\277{"attempt":"%s","stage":"%s","exit_code":%s,"hresult":%s,"win32":%s,"core_missing":%s}' \
    "$attempt" "$stage" "$1" "$2" "$3" "$missing" >"$result.partial"
  mv -f -- "$result.partial" "$result"
}
fail() {
  printf '%s\n' "$1" >>"$err" 2>/dev/null || :
  write_result 1 "$HRESULT" 0
  exit 1
}
digest() {
  d=$(sha256sum <"$1") || return 1
  printf '%s' "${d%% *}"
}

h=$(digest "$source") || fail "cannot read engine source"
[ "$h" = "$expected" ] || { stage=integrity; fail "core hash mismatch"; }
h=$(digest "$dll") || fail "cannot read driver source"
[ "$h" = "$driver" ] || { stage=integrity; fail "driver hash mismatch"; }

stage=copy-components
mkdir -p -- "$dir" || fail "cannot create installation folder"
if [ ! -e "$target" ]; then
  cp -- "$source" "$target.partial" && chmod 0755 -- "$target.partial" &&
    mv -n -- "$target.partial" "$target" || fail "cannot stage engine"
fi
h=$(digest "$target") || fail "cannot read staged engine"
[ "$h" = "$expected" ] || { stage=integrity; fail "installed core hash mismatch"; }
if [ ! -e "$dir/wintun.dll" ]; then
  cp -- "$dll" "$dir/wintun.dll.partial" && chmod 0644 -- "$dir/wintun.dll.partial" &&
    mv -n -- "$dir/wintun.dll.partial" "$dir/wintun.dll" || fail "cannot stage driver"
fi
h=$(digest "$dir/wintun.dll") || fail "cannot read staged driver"
[ "$h" = "$driver" ] || { stage=integrity; fail "installed driver hash mismatch"; }

stage=start-installer
set +e
"$target" _windows-install --action "$action" --profile "$profile" --owner-sid "$owner" \
  >"$out" 2>"$err" </dev/null
status=$?
set -e
if [ "$status" -ge 126 ]; then
  [ "$status" -le 127 ] || stage=installer
  write_result "$status" "$HRESULT" 0
  exit 1
fi
stage=installer
write_result "$status" 0 0
exit "$status"
)SH";

// The script compares digests as text, so this must give the same 64 lowercase hex digits that
// `sha256sum` prints.
std::string HexDigest(std::string_view data) {
  auto d = crypto::Sha256({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  return codec::HexEncode(d);
}

std::string Join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

std::string_view installerScript() { return kScript; }

Result<InstallLaunch> defaultInstallLaunch() {
  InstallLaunch l;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return errors::Fail(errors::Errorf("locate desktop program: {}", ec.message()));
  l.desktop_dir = self.parent_path().string();
  l.install_dir = TV_TRY(vpn::windowsInstallationDirectory());
  l.elevate = RunElevated;
  return l;
}

Result<void> windowsElevatedInstall(std::string_view profile, std::string_view owner_sid, std::string_view action) {
  // The fixed values are checked before anything is looked up.
  if (!IsProfileName(profile) || std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
    return errors::Fail(errors::New("invalid fixed installation action"));
  }
  InstallLaunch launch = TV_TRY(defaultInstallLaunch());
  return elevatedInstall(launch, profile, owner_sid, action);
}

Result<void> elevatedInstall(const InstallLaunch& launch, std::string_view profile, std::string_view owner_sid,
                             std::string_view action) {
  // Repeated here because this function can also be called directly with a launch of one's own, as
  // the tests do. Both values become part of the log path, so neither may be free text.
  if (!IsProfileName(profile) || std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
    return errors::Fail(errors::New("invalid fixed installation action"));
  }
  auto sid = platform::ParseSid(owner_sid);
  // Only the spelling that the parser writes back is accepted, since the text is passed on to the
  // engine unchanged: a SID starting with a lowercase "s" is refused.
  if (!sid || sid->String() != owner_sid) return errors::Fail(errors::New("invalid Owner SID"));
  auto uid = platform::UidForSid(*sid);
  if (!uid) return errors::Fail(errors::New("invalid Owner SID"));

  const std::string source = Join(launch.desktop_dir, "tarnvex.exe");
  const std::string dll = Join(launch.desktop_dir, netif::kWintunArtifactName);
  auto engine = platform::ReadFileBounded(source, 512u << 20);
  if (!engine) {
    return errors::Fail(errors::New(
        "安装组件 tarnvex.exe 不可读取；可能未完整安装或被安全软件隔离。请检查隔离记录并从官方安装包修复，不要删除已有连接或重新申请身份。路径：" +
        source));
  }
  // This digest ties the run to the bytes read now. If the file changes while the prompt is open,
  // the script's own hash differs and it stops in the stage "integrity".
  const std::string expected = HexDigest(*engine);
  // The staged engine runs with full rights: it must come from a folder that
  // only administrators can change, or anyone able to write beside the
  // desktop could hand a program to the installer.
  if (auto trusted = windowssecurity::TrustedSystemPath(source); !trusted) {
    return errors::Fail(errors::WrapText(
        "安装组件 tarnvex.exe 所在位置可被非管理员修改，已拒绝以管理员身份安装。请从官方安装包重新安装客户端。路径：" +
            source + "：" + trusted.error().Message(),
        trusted.error()));
  }
  // The library must match a digest known beforehand, while the engine's is taken from the file
  // itself. An unreadable library and one with wrong bytes give the same message.
  auto driver = platform::ReadFileBounded(dll, 64u << 20);
  if (!driver || HexDigest(*driver) != netif::WintunArtifactDigest()) {
    return errors::Fail(errors::New("Wintun 安装组件摘要不匹配"));
  }

  // The first 16 of 64 digits name the staged file, so a different engine gets a file of its own
  // and the same engine reuses the one already there. A digest starting 0123456789abcdef gives
  // "tarnvex-0123456789abcdef.exe". The script still compares the full digest.
  const std::string target = Join(launch.install_dir, "tarnvex-" + expected.substr(0, 16) + ".exe");
  const std::string logs = Join(launch.install_dir, "install-logs");
  const std::string log_base = Join(logs, std::string(profile) + "-" + std::string(action));
  const std::string result = log_base + ".result.json";
  // The log names repeat for each profile and action, so an older result file may still be there
  // when a launch dies before writing its own. The current time in nanoseconds tells them apart.
  const std::string attempt = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());

  // With `sh -c` the argument after the script becomes $0, so "solvenor-install" is only a name
  // and the installation folder is $1. The order from there must match the table above the script:
  // one entry added in the middle shifts all later ones. Values arrive as data and never become
  // script text, so quotes or `$(...)` in a path are not interpreted.
  const std::vector<std::string> args = {"-c",
                                         std::string(kScript),
                                         "solvenor-install",
                                         launch.install_dir,
                                         source,
                                         dll,
                                         target,
                                         expected,
                                         std::string(netif::WintunArtifactDigest()),
                                         logs,
                                         log_base + ".out.log",
                                         log_base + ".err.log",
                                         result,
                                         attempt,
                                         std::string(profile),
                                         std::string(action),
                                         std::string(owner_sid),
                                         std::to_string(*uid)};
  auto status = launch.elevate("/bin/sh", args, launch.wait);
  if (!status) {
    if (errors::Is(status.error(), ErrElevationTimeout())) {
      return errors::Fail(errors::New("系统安装仍在进行；请检查服务状态后再试"));
    }
    if (errors::Is(status.error(), ErrElevationNoAgent())) {
      return errors::Fail(errors::WrapText(
          "系统安装授权未能开始：没有可用的身份验证代理，管理员确认没有显示；请先启动身份验证代理再重试，已有连接和身份无需重建：" +
              status.error().Message(),
          status.error()));
    }
    return errors::Fail(errors::WrapText(
        "系统安装授权未完成；若取消了管理员确认，请在准备好后重试，已有连接和身份无需重建：" +
            status.error().Message(),
        status.error()));
  }
  // Engine statuses below 126 come through unchanged. When the engine ends with 126 or more, the
  // script itself exits with 1 and the higher value is found only in the result file.
  if (*status == 0) return {};
  return errors::Fail(windowsInstallFailure(static_cast<std::uint32_t>(*status), log_base, result, target, attempt));
}

Error windowsInstallFailure(std::uint32_t status, std::string_view log_base, const std::string& result_path,
                            std::string_view target, std::string_view attempt) {
  // Stays at its defaults when the file cannot be used, and the message is then built from the
  // exit status alone.
  windowsInstallResult r;
  // The bound lies one byte over the limit so that the size check can see a file that is too long;
  // exactly 4096 bytes is still accepted.
  auto data = platform::ReadFileBounded(result_path, kMaxResultFile + 1);
  if (data && data->size() <= kMaxResultFile) {
    std::string_view text = *data;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Decoded into a record of its own, so that a half-read file or one of another attempt leaves
    // `r` untouched.
    windowsInstallResult decoded;
    if (codec::DecodeJSON(text, decoded, {.allow_unknown = true}) && decoded.attempt == attempt) r = decoded;
  }
  return formatWindowsInstallFailure(status, r, log_base, target);
}

Error formatWindowsInstallFailure(std::uint32_t status, const windowsInstallResult& result,
                                  std::string_view log_base, std::string_view target) {
  std::int64_t win32 = result.win32;
  // An HRESULT of the form 0x8007xxxx carries a Win32 code in its low 16 bits: 0x80070005 gives 5.
  // The cast and mask make the sign-extended negative form give the same. The script's own value,
  // 0x80004005, has 0x8000 there and leaves `win32` at 0.
  if (win32 == 0 && ((static_cast<std::uint64_t>(result.hresult) >> 16) & 0xFFFF) == 0x8007) {
    win32 = result.hresult & 0xFFFF;
  }
  std::string_view reason;
  // The first match wins, so the order is part of the result: status 225 in the stage "integrity"
  // is reported as a block by security software, while status 5 in that stage keeps the integrity
  // text. `core_missing` counts only when nothing before it applies.
  if (status == 225 || status == 226 || win32 == 225 || win32 == 226) {
    reason =
        "Windows 报告安全软件拦截或移除了安装组件。请核对安全软件的检测记录和官方安装包；确认来源后恢复对应文件，再重试或修复组件";
  } else if (result.stage == "integrity") {
    reason = "网络组件完整性校验失败，已停止安装。请重新获取官方安装包；不要放行或执行校验失败的文件";
  } else if (status == 5 || win32 == 5) {
    reason = "Windows 拒绝访问安装文件或服务。请确认管理员安装授权，并检查安全软件或企业策略的拦截记录";
  } else if (result.core_missing) {
    reason = "安装目录中的网络核心文件缺失，可能被隔离或复制未完成。请检查安全软件隔离记录，并使用官方安装包修复";
  } else {
    reason = "网络组件安装未完成，原因尚未确认。请查看安装日志；若组件被安全软件处理，请核对隔离记录";
  }
  std::string_view label = "系统安装";
  if (result.stage == "verify-source") label = "校验安装来源";
  if (result.stage == "copy-components") label = "复制网络组件";
  if (result.stage == "integrity") label = "完整性校验";
  if (result.stage == "start-installer") label = "启动安装组件";
  if (result.stage == "installer") label = "配置系统服务";
  return errors::Errorf(
      "{}失败（退出码 {}）：{}。请保留已有连接、身份和授权，不要删除配置或重新生成邀请；本次错误处理不会重置它们。组件：{}；诊断：{}；日志：{}.err.log",
      label, status, reason, target, std::string(log_base) + ".result.json", log_base);
}

Result<void> uninstallNetwork(std::string_view profile) {
  // Removal takes the same road as installation, so the engine and library beside the desktop must
  // still be there and pass their checks.
  std::string sid = TV_TRY(windowssecurity::CurrentUserSID());
  return windowsElevatedInstall(profile, sid, "remove");
}

Result<void> installNetwork(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
                            std::string_view) {
  return errors::Fail(
      errors::New("当前平台的图形网络安装器尚未就绪；邀请和双身份验证可用，但不能冒充已连接"));
}

}  // namespace tarnvex::vpndesktop
