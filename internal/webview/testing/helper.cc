// A second program for the webview tests:
//   helper lock <dir> <id>          takes the single-instance lock: exit 0 when
//                                   taken, 3 when another instance runs
//   helper openurl <url>            opens the URL in the default browser
//   helper record <file> <args...>  a stand-in browser: writes its argument
//                                   count and arguments, one per line
//   helper window                   a window whose page has App.Echo, until
//                                   it is closed (for the WebDriver test)
#include <fstream>
#include <iostream>
#include <string_view>

#include "internal/webview/instance.h"
#include "internal/webview/window.h"

namespace wv = tarnvex::webview;

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "lock" && argc == 4) {
    auto lock = wv::InstanceLock::Acquire(argv[3], nullptr, argv[2]);
    if (lock) return 0;
    if (tarnvex::errors::Is(lock.error(), wv::ErrAlreadyRunning)) return 3;
    std::cerr << lock.error().Message() << "\n";
    return 1;
  }
  if (cmd == "openurl" && argc == 3) {
    auto opened = wv::OpenURL(argv[2]);
    if (opened) return 0;
    std::cerr << opened.error().Message() << "\n";
    return 1;
  }
  if (cmd == "record" && argc >= 3) {
    std::ofstream out(std::string(argv[2]) + ".tmp");
    out << (argc - 3) << "\n";
    for (int i = 3; i < argc; ++i) out << argv[i] << "\n";
    out.close();
    std::rename((std::string(argv[2]) + ".tmp").c_str(), argv[2]);
    return 0;
  }
  if (cmd == "window" && argc == 2) {
    wv::Binding binding;
    (void)binding.Add("Echo", [](std::string_view args) -> tarnvex::Result<std::string> {
      return std::string(args);
    });
    wv::WindowOptions options;
    options.title = "driven";
    options.assets = {{"/index.html", "text/html", "<!doctype html><title>driven page</title><p id=p>hello</p>"}};
    options.content_security_policy = "default-src 'self'";
    options.binding = &binding;
    auto window = wv::Window::Create(std::move(options));
    if (!window) {
      std::cerr << window.error().Message() << "\n";
      return 1;
    }
    return (*window)->Run() ? 0 : 1;
  }
  std::cerr << "usage: helper lock <dir> <id> | openurl <url> | record <file> <args...> | window\n";
  return 2;
}
