/*
 * Turns SIGINT and SIGTERM into a stop request: the constructor blocks both and starts a thread
 * that polls a signalfd, and the destructor wakes that thread through an eventfd, joins it and
 * restores the old mask.
 */
#include "cmd/tarnvex/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace tarnvex::cmd {

SignalContext::SignalContext() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (sfd < 0 || wake_ < 0) {
    if (sfd >= 0) ::close(sfd);
    return;
  }
  waiter_ = std::thread([this, sfd] {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // Signals are checked before the wake, so one already pending at shutdown is read here and
      // not delivered when the mask is restored.
      if (fds[0].revents != 0) {
        signalfd_siginfo info{};
        (void)!::read(sfd, &info, sizeof info);
        source_.request_stop();
        continue;
      }
      break;
    }
    ::close(sfd);
  });
}

SignalContext::~SignalContext() {
  if (waiter_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    waiter_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace tarnvex::cmd
