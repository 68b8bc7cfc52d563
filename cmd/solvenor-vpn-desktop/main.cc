// The desktop program: prints its build record, runs the client-update
// helper, or opens the window with the tray.
//
//   solvenor-vpn-desktop --corvane-access-build-info
//   solvenor-vpn-desktop --corvane-access-update-helper <job folder>
//   solvenor-vpn-desktop --corvane-access-update-trial <job folder>
//   solvenor-vpn-desktop [anything else]        the window
//
// Only the exact argument lists select a mode; anything else opens the
// window and the arguments are ignored.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/solvenor-vpn-desktop/assets.h"
#include "cmd/solvenor-vpn-desktop/build_info.h"
#include "cmd/solvenor-vpn-desktop/tray.h"
#include "internal/accessupdate/jobs.h"
#include "internal/vpndesktop/app.h"
#include "internal/vpndesktop/bind.h"
#include "internal/webview/binding.h"
#include "internal/webview/instance.h"
#include "internal/webview/window.h"

namespace {

namespace desktop = tarnvex::desktop;
namespace vpndesktop = tarnvex::vpndesktop;
namespace webview = tarnvex::webview;

constexpr std::string_view kBuildInfoFlag = "--corvane-access-build-info";
constexpr std::string_view kUpdateHelperFlag = "--corvane-access-update-helper";
constexpr std::string_view kUpdateTrialFlag = "--corvane-access-update-trial";
constexpr const char* kInstanceId = "solvenor-secure-connect-desktop";
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

// A line on standard error with a date-and-time prefix.
void Log(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::cerr << stamp << " " << message << "\n";
}

[[noreturn]] void Fatal(std::string_view message) {
  Log(message);
  std::exit(1);
}

int RunWindow(const std::string& trial_job) {
  desktop::WindowTray tray;
  // A second launch hands over to this one and ends, before it reads
  // anything of its own.
  auto instance = webview::InstanceLock::Acquire(kInstanceId, [&tray] { tray.showExisting(); });
  if (!instance) {
    if (tarnvex::errors::Is(instance.error(), webview::ErrAlreadyRunning)) return 0;
    Fatal(instance.error().Message());
  }

  auto made = vpndesktop::App::NewApp();
  if (!made) Fatal(made.error().Message());
  std::unique_ptr<vpndesktop::App> app = std::move(*made);
  vpndesktop::App& a = *app;
  a.SetUpdateLifecycle([&tray, &a] { tray.quitInterface(a); }, trial_job);

  webview::Binding binding;
  if (auto bound = vpndesktop::BindApp(a, binding); !bound) Fatal(bound.error().Message());

  webview::WindowOptions options;
  options.title = "Corvane Access";
  options.width = 820;
  options.height = 600;
  options.min_width = 680;
  options.min_height = 520;
  options.background = {245, 246, 248, 255};
  for (const auto& f : desktop::EmbeddedAssets()) {
    options.assets.push_back({std::string(f.path), std::string(f.content_type), f.bytes});
  }
  options.content_security_policy = kContentSecurityPolicy;
  options.object_name = "App";
  options.runtime_name = "runtime";
  options.binding = &binding;
  options.on_startup = [&a](webview::Window& w) { a.Startup(&w); };
  options.on_dom_ready = [&tray, &a, trial_job](webview::Window& w) {
    tray.start(w, a);
    if (!trial_job.empty()) {
      // Updates are completed by the system installer here: a trial window
      // only reports that and ends.
      if (auto ack = tarnvex::accessupdate::Acknowledge(trial_job); !ack) {
        Log("acknowledge client update: " + ack.error().Message());
      }
      std::thread([&tray, &a] { tray.quitInterface(a); }).detach();
    }
  };
  options.before_close = [&a] { a.Lock(); };
  options.on_shutdown = [&tray, &a] {
    a.Lock();
    tray.shutdown();
  };

  auto window = webview::Window::Create(std::move(options));
  if (!window) Fatal(window.error().Message());
  if (auto ran = (*window)->Run(); !ran) Fatal(ran.error().Message());
  binding.WaitIdle();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The window holds the password and keys it reads from the vault: its
  // memory stays out of core dumps and out of reach of other processes of
  // the account (a debugger, /proc/<pid>/mem), and no program it starts
  // writes a core file either.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == kBuildInfoFlag) {
    std::string line = desktop::BuildInfoLine();
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
      Fatal("write build information: " + std::string(std::strerror(errno)));
    }
    return 0;
  }
  if (args.size() == 2 && args[0] == tarnvex::accessupdate::kSetupFlag) {
    // The elevated side of an update: runs only the signed setup program.
    auto ran = tarnvex::accessupdate::RunElevatedSetup(std::string(args[1]));
    if (ran) return *ran;
    Log("elevated client setup: " + ran.error().Message());
    return 1;
  }
  if (args.size() == 2 && args[0] == kUpdateHelperFlag) {
    const std::string job(args[1]);
    auto helped = tarnvex::accessupdate::RunHelper(job);
    if (helped) return 0;
    Log("client update helper: " + helped.error().Message());
    // Only a valid job folder of this user receives the result; any other
    // folder is left as it is.
    if (tarnvex::accessupdate::ValidateJob(job)) {
      (void)tarnvex::accessupdate::WriteJSON(job + "/result.json",
                                             tarnvex::accessupdate::HelperResult{helped.error().Message(), "error"});
    }
    return 1;
  }
  std::string trial_job;
  if (args.size() == 2 && args[0] == kUpdateTrialFlag) trial_job = std::string(args[1]);
  return RunWindow(trial_job);
}
