// The desktop program at rest: time from launch until its page is ready (the
// tray appears once the document is ready), and the resident memory of the
// program and its web-engine processes two seconds later. Runs under a
// private Xvfb display and session bus.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/webview/testing/session.h"
#include "internal/webview/testing/tray_host.h"

// Launches the desktop program, waits for its tray item, samples memory and then asks it to quit.
// Each pass has its own configuration directory and tray host; the program inherits them through
// environ, so both must be in place before the spawn. The launch is timed by hand, which keeps the
// rest period, the /proc walk and the shutdown out of the result.
extern char** environ;

namespace {

namespace wvt = tarnvex::webview::testing;
using namespace std::chrono_literals;

// Resident kilobytes of `pid`.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For a line such as "VmRSS:   12345 kB", stol skips the blanks and stops at the unit, giving
    // 12345.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// `pid` and every process below it.
std::vector<pid_t> Tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      // Entries that are not processes, such as "self", turn into 0 and are dropped here.
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string stat;
      std::getline(in, stat);
      // The command name stands in parentheses and may itself contain blanks or parentheses, so
      // parsing resumes after the last one: "42 (a b) S 7" leaves "S 7", and the parent is 7.
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(d);
  }
  std::vector<pid_t> out = {root};
  // The list grows while it is walked, so grandchildren are found too: with 11 under 10 and 12
  // under 11, it becomes 10, 11, 12. An index stays valid when push_back reallocates.
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (auto [pid, ppid] : parent) {
      if (ppid == out[i]) out.push_back(pid);
    }
  }
  return out;
}

void BM_DesktopStartAndIdleMemory(benchmark::State& state) {
  std::string why = wvt::EnsureDesktopSession();
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  double main_kib = 0, total_kib = 0;
  for (auto _ : state) {
    setenv("XDG_CONFIG_HOME", wvt::TempDir("tv-desktop-bench-").c_str(), 1);
    wvt::TrayHost host;
    if (!host.Start()) {
      state.SkipWithError("no tray host");
      return;
    }
    std::string program = TV_DESKTOP_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    auto started = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("the program did not start");
      return;
    }
    bool ready = !host.WaitForItem(120s).empty();
    auto took = std::chrono::steady_clock::now() - started;
    if (!ready) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      state.SkipWithError("the page never became ready");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    std::this_thread::sleep_for(2s);
    main_kib = static_cast<double>(RssKiB(pid));
    total_kib = 0;
    // Pages shared between processes count once for each of them, so the total can exceed the
    // physical memory in use.
    for (pid_t p : Tree(pid)) total_kib += static_cast<double>(RssKiB(p));
    host.Click("退出界面（连接继续）");
    waitpid(pid, nullptr, 0);
  }
  state.counters["idle_rss_main_MiB"] = main_kib / 1024;
  state.counters["idle_rss_total_MiB"] = total_kib / 1024;
}
BENCHMARK(BM_DesktopStartAndIdleMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
