// A service program for the handler's end-to-end tests: the real handler
// with bodies of the test's choosing.
//
//   vpn_service_probe KIND PROFILE wait|fail [auto-up]
//     wait  logs what it was given, then returns once stopped
//     fail  logs what it was given, then fails with "probe failure"
#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "internal/vpn/service_handler.h"

namespace vpn = tarnvex::vpn;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string kind = argv[1], profile = argv[2], mode = argv[3];
  const bool auto_up = argc > 4 && std::string(argv[4]) == "auto-up";
  auto body = [mode](const vpn::ServiceWork& w) -> tarnvex::Result<void> {
    w.log->Line(fmt::format("kind={} profile={} uid={} auto_up={} config={} pipe={}", w.kind, w.profile,
                            ::getuid(), w.auto_up, w.config_path, w.pipe));
    if (mode == "fail") return tarnvex::errors::Fail(tarnvex::errors::New("probe failure"));
    if (w.ready) w.ready();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, w.stop, [] { return false; });
    return {};
  };
  vpn::ServiceBodies bodies;
  for (const char* k : {"manager", "engine", "bootstrap", "enrollment"}) bodies[k] = body;
  auto res = kind == "enrollment" ? vpn::RunWindowsEnrollmentService(profile, "S-1-5-21-1-2-3-1000", bodies)
                                  : vpn::RunWindowsService(profile, kind, auto_up, bodies);
  if (!res) {
    std::fprintf(stderr, "vpn_service_probe: %s\n", res.error().Message().c_str());
    return 1;
  }
  return 0;
}
