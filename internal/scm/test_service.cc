// A small service for the daemon's tests.
//
//   test_service run [exit-code]   runs until Stop or Shutdown, then ends
//                                  with exit-code (default 0); reports its
//                                  uid and gid to the event log first
//   test_service crash             reports Running, then dies
//   test_service job               runs accepting no control (only
//                                  Interrogate reaches it) until killed
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/scm/scm.h"
#include "internal/scm/service.h"

namespace scm = tarnvex::scm;

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "run";
  std::uint32_t exit_code =
      argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 0;
  const char* name_env = std::getenv(scm::kServiceEnv);
  std::string name = name_env ? name_env : "";

  auto res = scm::RunService(name, [&](scm::ServiceContext& ctx) -> scm::ExitCode {
    (void)ctx.SetStatus(scm::State::kStartPending);
    if (mode == "crash") {
      (void)ctx.SetStatus(scm::State::kRunning, scm::kAcceptStop);
      ::raise(SIGKILL);
    }
    if (auto mgr = scm::Connect()) {
      (void)(*mgr)->ReportEvent(name, scm::kEventInformation, 1,
                                fmt::format("uid={} gid={}", ::getuid(), ::getgid()));
    }
    const std::uint32_t accepted = mode == "job" ? 0 : scm::kAcceptStop | scm::kAcceptShutdown;
    (void)ctx.SetStatus(scm::State::kRunning, accepted);
    std::stop_source never;
    for (;;) {
      auto req = ctx.NextRequest(never.get_token());
      if (!req) continue;
      switch (*req) {
        case scm::Control::kInterrogate:
          (void)ctx.SetStatus(scm::State::kRunning, accepted);
          break;
        case scm::Control::kStop:
        case scm::Control::kShutdown:
          (void)ctx.SetStatus(scm::State::kStopPending);
          return scm::ExitCode{false, exit_code};
        default:
          break;
      }
    }
  });
  if (!res) {
    std::fprintf(stderr, "test_service: %s\n", res.error().Message().c_str());
    return 1;
  }
  return 0;
}
