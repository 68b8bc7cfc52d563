// tarnvex-scm: the service manager daemon of a platform root.
//
//   tarnvex-scm [--root DIR] [--shutdown-timeout-ms N] [--start-timeout-ms N]
//               [--control-timeout-ms N] [--event-log-limit BYTES]
//   tarnvex-scm [--root DIR] --account-sid ACCOUNT
//
//   --shutdown-timeout-ms  how long running services have to stop when the
//                          daemon ends (default 20000)
//   --start-timeout-ms     how long a started service has to connect
//                          (default 30000)
//   --control-timeout-ms   how long a service has to take a control
//                          (default 30000); both count the time the service
//                          could run: time it waited for a CPU is added, up
//                          to four times the limit in wall time
//   --event-log-limit      the size past which an event log file starts over
//                          (default 8388608)
//
// Runs as root in the foreground until SIGTERM or SIGINT. The root defaults
// to the platform root (TVX_PLATFORM_ROOT, else the system's).
//
// --account-sid prints the security identifier that local ACCOUNT (a user
// name, or "NT SERVICE\<service>") has under that root, the owner SID the
// installation words take, and exits.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/accounts.h"
#include "internal/platform/folders.h"
#include "internal/scm/daemon.h"

namespace {

int Usage() {
  std::fprintf(
      stderr,
      "usage: tarnvex-scm [--root DIR] [--shutdown-timeout-ms N] [--start-timeout-ms N] [--control-timeout-ms N]\n"
      "                   [--event-log-limit BYTES]\n"
      "       tarnvex-scm [--root DIR] --account-sid ACCOUNT\n");
  return 2;
}

bool ParseMs(const char* text, std::chrono::milliseconds& out) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 3600000) return false;
  out = std::chrono::milliseconds(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The manager runs as root, in /, and takes requests that may carry an
  // account's password: its memory stays out of core dumps, and no service
  // it starts writes a core file either.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);
  tarnvex::scm::DaemonOptions opts;
  opts.root = tarnvex::platform::Root();
  const char* account = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      opts.root = argv[++i];
    } else if (a == "--account-sid" && i + 1 < argc) {
      account = argv[++i];
    } else if (a == "--shutdown-timeout-ms" && i + 1 < argc) {
      if (!ParseMs(argv[++i], opts.shutdown_timeout)) return Usage();
    } else if (a == "--start-timeout-ms" && i + 1 < argc) {
      if (!ParseMs(argv[++i], opts.start_timeout)) return Usage();
    } else if (a == "--control-timeout-ms" && i + 1 < argc) {
      if (!ParseMs(argv[++i], opts.control_timeout)) return Usage();
    } else if (a == "--event-log-limit" && i + 1 < argc) {
      char* end = nullptr;
      const char* text = argv[++i];
      long long v = std::strtoll(text, &end, 10);
      if (end == text || *end != '\0' || v < 4096 || v > (1LL << 40)) return Usage();
      opts.event_log_limit = static_cast<off_t>(v);
    } else {
      return Usage();
    }
  }
  while (opts.root.size() > 1 && opts.root.back() == '/') opts.root.pop_back();
  if (account != nullptr) {
    // Accounts map to SIDs under the platform root in use.
    if (opts.root.empty() || opts.root[0] != '/') return Usage();
    ::setenv(tarnvex::platform::kRootEnv, opts.root.c_str(), 1);
    auto sid = tarnvex::platform::LookupAccountName(account);
    if (!sid) {
      std::fprintf(stderr, "tarnvex-scm: %s: %s\n", account, sid.error().Message().c_str());
      return 1;
    }
    std::printf("%s\n", sid->String().c_str());
    return 0;
  }
  if (auto res = tarnvex::scm::RunDaemon(opts); !res) {
    std::fprintf(stderr, "tarnvex-scm: %s\n", res.error().Message().c_str());
    return 1;
  }
  return 0;
}
