/*
 * Runs a process as a service over a socket inherited from the service manager. RunService checks
 * the channel, exchanges hello and welcome, and starts the handler on a worker thread while the
 * calling thread reads controls. Context links the two threads: controls go into its queue and
 * statuses go out through it. RunService returns only after the handler has, and reports the
 * stopped status last if the channel is still open.
 */
#include "internal/scm/service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/scm/wire.h"

namespace tarnvex::scm {
namespace {

constexpr int kWelcomeTimeoutMs = 30000;

class Context final : public ServiceContext {
 public:
  // The descriptor is borrowed; RunService closes it after the worker has ended.
  explicit Context(int fd) : fd_(fd) {}

  Result<void> SetStatus(State state, std::uint32_t accepted) override {
    Status s;
    s.state = state;
    s.controls_accepted = accepted;
    bool pending = state == State::kStartPending || state == State::kStopPending ||
                   state == State::kPausePending || state == State::kContinuePending;
    {
      std::lock_guard lock(mu_);
      // Repeated pending reports count up so that progress is visible: start pending twice and
      // then running gives check points 1, 2 and 0.
      s.check_point = pending ? ++check_point_ : 0;
      if (!pending) check_point_ = 0;
    }
    s.wait_hint = pending ? 3000 : 0;
    return Report(s);
  }

  Result<void> Report(const Status& s) {
    wire::Writer w;
    w.U8(static_cast<std::uint8_t>(wire::Chan::kStatus)).Stat(s);
    // The handler's thread sends statuses while the dispatcher sends acknowledgements, so sends
    // take turns. A separate mutex keeps a slow send from holding up the queue.
    std::lock_guard lock(send_mu_);
    return wire::Send(fd_, w.Bytes());
  }

  Result<void> Ack() {
    wire::Writer w;
    w.U8(static_cast<std::uint8_t>(wire::Chan::kAck));
    std::lock_guard lock(send_mu_);
    return wire::Send(fd_, w.Bytes());
  }

  std::optional<Control> NextRequest(std::stop_token wake) override {
    std::unique_lock lock(mu_);
    // Waits on the caller's token, not on stop_, so losing the manager ends this wait only if the
    // caller passed StopToken(). Controls already queued are still returned after a stop request;
    // nullopt means the queue was empty.
    cv_.wait(lock, wake, [&] { return !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    Control c = queue_.front();
    queue_.pop_front();
    return c;
  }

  std::stop_token StopToken() const override { return stop_.get_token(); }

  void Deliver(Control c) {
    // Stop and shutdown also trigger the token, which reaches a handler that watches it without
    // reading requests.
    if (c == Control::kStop || c == Control::kShutdown) stop_.request_stop();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(c);
    }
    cv_.notify_all();
  }

  void ManagerGone() { stop_.request_stop(); }

 private:
  int fd_;
  std::mutex mu_, send_mu_;
  std::condition_variable_any cv_;
  std::deque<Control> queue_;
  std::uint32_t check_point_ = 0;
  std::stop_source stop_;
};

}  // namespace

Result<bool> IsService() {
  const char* name = std::getenv(kServiceEnv);
  if (name == nullptr || *name == '\0') return false;
  struct stat st {};
  if (::fstat(kControlFd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(kControlFd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
    return false;
  // getsockopt overwrites len with the size it returned, so it is set again before each call.
  len = sizeof domain;
  if (::getsockopt(kControlFd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
    return false;
  struct ucred cred {};
  len = sizeof cred;
  if (::getsockopt(kControlFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return errors::Fail(errors::Wrap("service manager channel", errors::FromErrno(errno)));
  }
  return cred.uid == 0;
}

Result<void> RunService(std::string_view name, Handler handler) {
  // This check has to come before the variable is cleared below, after which IsService returns
  // false in this process.
  auto is = TV_TRY(IsService());
  if (!is) return errors::Fail(WinError(kErrFailedServiceControllerConnect));
  int fd = kControlFd;
  // Neither the channel nor the variable reaches the service's own children.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::unsetenv(kServiceEnv);

  {
    wire::Writer hello;
    hello.U8(static_cast<std::uint8_t>(wire::Chan::kHello)).Str(wire::Truncated(name));
    if (auto res = wire::Send(fd, hello.Bytes()); !res) {
      return errors::Fail(WinError(kErrFailedServiceControllerConnect));
    }
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, kWelcomeTimeoutMs);
    } while (n < 0 && errno == EINTR);
    // A timeout or poll error becomes an empty message, so it fails the same test as a wrong
    // reply.
    auto msg = n > 0 ? wire::Receive(fd) : Result<std::string>(std::string());
    if (!msg || msg->empty() || static_cast<wire::Chan>((*msg)[0]) != wire::Chan::kWelcome) {
      return errors::Fail(WinError(kErrFailedServiceControllerConnect));
    }
  }

  int done = ::eventfd(0, EFD_CLOEXEC);
  if (done < 0) return errors::Fail(errors::Wrap("service dispatcher", errors::FromErrno(errno)));
  Context ctx(fd);
  ExitCode result;
  std::thread worker([&] {
    result = handler(ctx);
    std::uint64_t one = 1;
    ssize_t w = ::write(done, &one, sizeof one);
    (void)w;
  });

  bool channel_open = true;
  for (;;) {
    // poll skips negative descriptors, so a closed channel does not wake the loop again and only
    // the handler's end is awaited.
    pollfd fds[2] = {{done, POLLIN, 0}, {channel_open ? fd : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents == 0) continue;
    auto msg = wire::Receive(fd);
    if (!msg || msg->empty()) {
      channel_open = false;
      ctx.ManagerGone();
      continue;
    }
    wire::Reader r(*msg);
    auto type = r.U8();
    auto code = r.U32();
    if (!type || !code || static_cast<wire::Chan>(*type) != wire::Chan::kControl) continue;
    // The acknowledgement says that the control was queued, not that the handler has acted on it.
    ctx.Deliver(static_cast<Control>(*code));
    (void)ctx.Ack();
  }
  // Joining makes the worker's write to result visible here and guarantees that it is finished
  // with the eventfd before that is closed.
  worker.join();
  ::close(done);

  Status stopped;
  stopped.state = State::kStopped;
  // A service-specific code 5 is reported as exit code 1066 with 5 in the specific field;
  // otherwise 5 is the exit code itself.
  if (result.service_specific) {
    stopped.win32_exit_code = kErrServiceSpecificError;
    stopped.service_specific_exit_code = result.code;
  } else {
    stopped.win32_exit_code = result.code;
  }
  auto res = channel_open ? ctx.Report(stopped) : Result<void>();
  ::close(fd);
  return res;
}

}  // namespace tarnvex::scm
