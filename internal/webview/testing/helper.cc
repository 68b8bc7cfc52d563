// A second program for the webview tests:
//   helper lock <dir> <id>          takes the single-instance lock: exit 0 when
//                                   taken, 3 when another instance runs
//   helper openurl <url>            opens the URL in the default browser
//   helper record <file> <args...>  a stand-in browser: writes its argument
//                                   count and arguments, one per line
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
  std::cerr << "usage: helper lock <dir> <id> | openurl <url> | record <file> <args...>\n";
  return 2;
}
