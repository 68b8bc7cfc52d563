// The desktop's one way to change the machine-wide installation of a native
// profile: a fixed installer script, run elevated, that verifies the engine
// and adapter library shipped beside the desktop, stages them in the
// protected installation folder and runs the staged engine's installation
// action. On failure its result file and exit status become one message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"

namespace tarnvex::vpndesktop {

// The result file the installer script writes.
struct windowsInstallResult {
  std::string attempt;
  std::string stage;
  std::int64_t exit_code = 0;
  std::int64_t hresult = 0;
  std::int64_t win32 = 0;
  bool core_missing = false;

  static codec::FieldList Fields() {
    return {codec::Field<&windowsInstallResult::attempt>("attempt"),
            codec::Field<&windowsInstallResult::stage>("stage"),
            codec::Field<&windowsInstallResult::exit_code>("exit_code"),
            codec::Field<&windowsInstallResult::hresult>("hresult"),
            codec::Field<&windowsInstallResult::win32>("win32"),
            codec::Field<&windowsInstallResult::core_missing>("core_missing")};
  }
};

// Where and how one installation action runs.
struct InstallLaunch {
  std::string desktop_dir;  // the folder of the desktop program
  std::string install_dir;  // the protected installation folder
  // Runs a program elevated; returns its exit status (RunElevated).
  std::function<Result<int>(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds wait)>
      elevate;
  std::chrono::milliseconds wait{std::chrono::seconds(120)};
};

// The launch of the running desktop: its own folder, the installation folder
// of the platform, RunElevated.
Result<InstallLaunch> defaultInstallLaunch();

// Runs one installation action ("prepare", "resume", "approved", "repair",
// "remove") elevated for `profile` and the owner `owner_sid`.
Result<void> windowsElevatedInstall(std::string_view profile, std::string_view owner_sid, std::string_view action);
Result<void> elevatedInstall(const InstallLaunch& launch, std::string_view profile, std::string_view owner_sid,
                             std::string_view action);

// The elevated "remove" of `profile` for the current user.
Result<void> uninstallNetwork(std::string_view profile);
// The file-based path's installer, which this platform never takes.
Result<void> installNetwork(std::string_view, std::string_view, std::string_view, std::string_view,
                            std::string_view, std::string_view);

// The failure message of a launch that ended with `status`, from its result
// file (ignored when unreadable, over 4096 bytes or of another attempt).
Error windowsInstallFailure(std::uint32_t status, std::string_view log_base, const std::string& result_path,
                            std::string_view target, std::string_view attempt);
Error formatWindowsInstallFailure(std::uint32_t status, const windowsInstallResult& result,
                                  std::string_view log_base, std::string_view target);

// The fixed installer script (POSIX sh; every value arrives as a positional
// argument, see elevated_install.cc).
std::string_view installerScript();

}  // namespace tarnvex::vpndesktop
