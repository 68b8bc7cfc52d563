// Test support: a local account that crowds a root-served pipe with
// connections that never send anything, the way an attacker would.
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/testing.h"
#include "internal/windowsipc/pipe.h"

namespace tarnvex::windowsipc::testing {

// Starts a child under `account` that opens `hold` connections to the pipe
// `name` served by root and sends nothing on them. It writes one byte to
// `ready_fd` once all of them stand. With `reconnect` it then connects again
// whenever the server closes one of them, as fast as it can; without, it
// keeps them as they are. It runs until it is killed. The child makes only
// system calls, so it may be started while the test has threads; it raises
// its own descriptor limit to its hard limit first.
inline pid_t StartSilentFlood(const platform::testing::TestAccount& account, std::string_view name, int hold,
                              bool reconnect, int ready_fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = PipeSocketPath(name, 0);
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
  // Everything the child uses is made before it starts.
  auto fds = std::make_shared<std::vector<pollfd>>(static_cast<std::size_t>(hold), pollfd{-1, POLLRDHUP, 0});
  return account.Start([addr, fds, hold, reconnect, ready_fd]() -> int {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      lim.rlim_cur = lim.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &lim);
    }
    auto connect_one = [&](pollfd& p) {
      p.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (p.fd >= 0 && ::connect(p.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(p.fd);
        p.fd = -1;
      }
      p.revents = 0;
    };
    pollfd* all = fds->data();
    for (int i = 0; i < hold; ++i) connect_one(all[i]);
    (void)!::write(ready_fd, "r", 1);
    for (;;) {
      if (!reconnect) {
        ::pause();
        continue;
      }
      // A connection that failed or that the server closed is made again.
      bool missing = false;
      for (int i = 0; i < hold; ++i) missing = missing || all[i].fd < 0;
      if (::poll(all, static_cast<nfds_t>(hold), missing ? 0 : -1) < 0) continue;
      for (int i = 0; i < hold; ++i) {
        if (all[i].fd >= 0 && (all[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLIN)) == 0) continue;
        if (all[i].fd >= 0) ::close(all[i].fd);
        connect_one(all[i]);
      }
    }
  });
}

}  // namespace tarnvex::windowsipc::testing
