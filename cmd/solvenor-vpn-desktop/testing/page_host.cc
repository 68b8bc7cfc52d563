// A test program: the desktop's window and page with an App whose
// elevation runs the fixed installer directly from a given folder and
// notes each action, for end-to-end tests that drive the page.
//
//   solvenor_page_host <settings.json> <owner SID> <install folder> <actions file> [<asker>]
//
// The actions file gets one line per elevated action, written before the
// action runs. With an asker, each action runs through it as through the
// system's elevation prompt (a stand-in that answers as pkexec does).
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "cmd/solvenor-vpn-desktop/assets.h"
#include "internal/vpndesktop/app.h"
#include "internal/vpndesktop/bind.h"
#include "internal/elevation/elevate.h"
#include "internal/elevation/elevated_install.h"
#include "internal/webview/binding.h"
#include "internal/webview/window.h"

namespace vpndesktop = tarnvex::vpndesktop;
namespace webview = tarnvex::webview;
using tarnvex::Result;

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::cerr << "usage: solvenor_page_host <settings.json> <owner SID> <install folder> <actions file> [<asker>]\n";
    return 2;
  }
  const std::string settings = argv[1], sid = argv[2], install = argv[3], actions = argv[4];
  vpndesktop::InstallLaunch launch{.desktop_dir = install, .install_dir = install, .elevate = vpndesktop::RunElevated};
  if (argc == 6) {
    launch.elevate = [asker = std::string(argv[5])](const std::string& program, const std::vector<std::string>& args,
                                                    std::chrono::milliseconds wait) {
      return vpndesktop::RunAsking(asker, program, args, wait);
    };
  }
  vpndesktop::Seams seams;
  seams.currentUserSID = [sid] { return Result<std::string>(sid); };
  seams.windowsInstall = [launch, actions](std::string_view profile, std::string_view owner,
                                           std::string_view action) -> Result<void> {
    {
      std::ofstream out(actions, std::ios::app);
      out << action << "\n";
    }
    return vpndesktop::elevatedInstall(launch, profile, owner, action);
  };
  auto made = vpndesktop::App::newApp(settings, std::move(seams));
  if (!made) {
    std::cerr << made.error().Message() << "\n";
    return 1;
  }
  vpndesktop::App& app = **made;
  webview::Binding binding;
  if (auto bound = vpndesktop::BindApp(app, binding); !bound) {
    std::cerr << bound.error().Message() << "\n";
    return 1;
  }
  webview::WindowOptions options;
  options.title = "page host";
  options.width = 820;
  options.height = 600;
  for (const auto& f : tarnvex::desktop::EmbeddedAssets()) {
    options.assets.push_back({std::string(f.path), std::string(f.content_type), f.bytes});
  }
  options.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
  options.object_name = "App";
  options.runtime_name = "runtime";
  options.binding = &binding;
  options.on_startup = [&app](webview::Window& w) { app.Startup(&w); };
  options.before_close = [&app] { app.Lock(); };
  options.on_shutdown = [&app] { app.Lock(); };
  auto window = webview::Window::Create(std::move(options));
  if (!window) {
    std::cerr << window.error().Message() << "\n";
    return 1;
  }
  const bool ran = static_cast<bool>((*window)->Run());
  binding.WaitIdle();
  return ran ? 0 : 1;
}
