/*
 * Picks the executable that may upgrade a profile's engine. The resolver tries the bootstrap
 * updater first, then tests the registered manager program by interface, digest format,
 * registration, path trust and matching digest, stopping at the first failure. It reaches the
 * system through the caller's lookups; registeredRuntimeUpdater, which asks the service manager
 * for that program, fits one of them once its connector and check are bound.
 */
#include "internal/runtimeupgrade/runtime_updater.h"

#include <filesystem>

#include "internal/codec/encoding.h"
#include "internal/platform/folders.h"
#include "internal/scm/cmdline.h"
#include "internal/profile/installed_profile.h"
#include "internal/windowssecurity/path.h"

namespace tarnvex::vpn {
namespace {

// Allows 1 to 32 characters starting with a letter: "corp-2" passes, "2corp" and "Corp" do not.
bool ProfileName(std::string_view s) {
  if (s.empty() || s.size() > 32 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Upper case is refused because the digest is later compared as plain text with a lowercase one.
bool LowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

errors::Error Blocked(std::string_view detail) {
  return errors::WrapText(ErrProtectedUpdater().Message() + "：" + std::string(detail), ErrProtectedUpdater());
}

}  // namespace

const errors::Error& ErrProtectedUpdater() {
  static const errors::Error err = errors::New(
      "网络组件升级尚未开始，未停止或替换网络服务；无法核对已安装的受保护更新器。请使用最新版官方客户端重试；仍失败时修复系统网络"
      "组件，保留已有连接、身份与授权");
  return err;
}

Result<std::string> resolveProtectedRuntimeUpdater(std::string_view profile, const RuntimeUpdaterLookups& lookups,
                                                   const ManagedStatus& status) {
  if (!ProfileName(profile)) return errors::Fail(errors::New("invalid profile"));
  // A failed bootstrap lookup is not reported; it just moves the search on to the registered
  // program. A found one is returned before the engine's status is looked at, so an engine without
  // interface 1 can still get an updater.
  if (auto bootstrap = lookups.bootstrap(); bootstrap) return *bootstrap;
  if (status.RuntimeUpdaterAPI != 1) return errors::Fail(Blocked("当前组件不支持受保护升级入口"));
  if (!LowerHex64(status.RuntimeSHA256)) return errors::Fail(Blocked("运行组件未返回有效的完整摘要"));
  auto registered = lookups.registration(profile);
  if (!registered || registered->empty()) {
    return errors::Fail(Blocked("系统服务注册缺失、不可读取或与此连接不符"));
  }
  if (!lookups.trusted(*registered)) return errors::Fail(Blocked("注册组件的文件或目录保护校验失败"));
  auto digest = lookups.digest(*registered);
  if (!digest || *digest != status.RuntimeSHA256) {
    return errors::Fail(Blocked("注册文件与运行组件的完整摘要不一致，文件可能已被替换或隔离"));
  }
  return *registered;
}

Result<std::string> registeredRuntimeUpdater(std::string_view profile, scm::Connector& connector,
                                             const ServiceCommandCheck& check) {
  const std::string install = TV_TRY(windowsInstallationDirectory());
  auto manager = TV_TRY(connector.Connect());
  auto service = TV_TRY(manager->OpenService("SolvenorVPN-" + std::string(profile)));
  const scm::Config config = TV_TRY(service->QueryConfig());
  (void)service->Close();
  (void)manager->Close();
  // An empty account name counts as LocalSystem.
  if (!config.ServiceStartName.empty() && config.ServiceStartName != "LocalSystem") {
    return errors::Fail(errors::New("unexpected manager account"));
  }
  TV_CHECK(check(config.BinaryPathName, profile, "manager"));
  auto args = scm::SplitCommandLine(config.BinaryPathName);
  if (!args || args->empty()) return errors::Fail(errors::New("invalid manager executable"));
  const std::string exe = (*args)[0];
  // Both paths are normalised as text before comparing: with installation /pf/t, the program
  // /pf/t/../x.exe becomes /pf/x.exe, whose relative form ../x.exe is refused below. The folder
  // itself gives ".", which is refused too.
  const std::filesystem::path rel =
      std::filesystem::path(exe).lexically_normal().lexically_relative(std::filesystem::path(install).lexically_normal());
  const std::string r = rel.string();
  if (r.empty() || r == "." || r == ".." || r.starts_with("../") || rel.is_absolute() ||
      !std::filesystem::path(exe).is_absolute()) {
    return errors::Fail(errors::New("manager executable is outside the protected installation"));
  }
  return exe;
}

Result<void> trustedWindowsPath(std::string_view path) { return windowssecurity::TrustedSystemPath(path); }

}  // namespace tarnvex::vpn
