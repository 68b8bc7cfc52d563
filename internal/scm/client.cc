// The client side of the daemon's socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/platform/folders.h"
#include "internal/scm/layout.h"
#include "internal/scm/scm.h"
#include "internal/scm/wire.h"

namespace tarnvex::scm {
namespace {

// A reply may wait for a service to start or to take a control (each bounded
// by the daemon); this bounds a daemon that stopped answering.
constexpr int kReplyTimeoutSeconds = 120;

// One socket session with the daemon, shared by a manager and the services opened through it.
// Messages carry no request number, so a reply is matched to its request by holding mu_ over both
// the send and the receive; a slow call makes other threads wait.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { CloseFd(); }

  // Sends a request and returns the payload of a successful reply.
  Result<std::string> Call(const wire::Writer& request) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return errors::Fail(WinError(kErrInvalidHandle));
    if (auto res = wire::Send(fd_, request.Bytes()); !res)
      return errors::Fail(Unavailable(res.error()));
    auto reply = wire::Receive(fd_);
    if (!reply) return errors::Fail(Unavailable(reply.error()));
    // A zero-length message is how the end of the connection shows; a real reply holds at least
    // its code.
    if (reply->empty()) return errors::Fail(Unavailable(errors::New("connection closed")));
    wire::Reader r(*reply);
    auto code = r.U32();
    auto message = r.Str();
    if (!code || !message) return errors::Fail(wire::Malformed());
    if (*code != 0) {
      if (message->empty()) return errors::Fail(WinError(*code));
      return errors::Fail(errors::New(std::move(*message)).WithWinCode(*code));
    }
    // The payload follows the code, the message's length and the message: an empty message puts it
    // at offset 8, a 5-byte one at 13.
    return reply->substr(8 + message->size());
  }

  // Closes the session and waits (bounded) until the manager has closed its
  // handles, so that closing is done when this returns.
  void CloseFd() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    // Shutting down only the write half shows the daemon the end of the session while its own
    // close can still be awaited. The loop drops leftover replies until end of stream, an error or
    // the receive timeout. On a socket that never connected, shutdown fails and the wait is
    // skipped.
    if (::shutdown(fd_, SHUT_WR) == 0) {
      char buf[64];
      while (::recv(fd_, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(fd_);
    // Makes a second close, such as the destructor's, do nothing and later calls fail, instead of
    // touching a descriptor number that may have been reused.
    fd_ = -1;
  }

 private:
  static Error Unavailable(const Error& cause) {
    return errors::Wrap("service manager unavailable", cause).WithWinCode(kErrRpcServerUnavailable);
  }

  std::mutex mu_;
  int fd_;
};

wire::Writer Request(wire::Op op) {
  wire::Writer w;
  w.U8(static_cast<std::uint8_t>(op));
  return w;
}

// Calls on one service through a handle number that the daemon keeps per session, so it means
// nothing on another connection. Once the manager is closed or destroyed, calls here fail with
// kErrInvalidHandle, though the shared Connection object still exists.
class DaemonService final : public Service {
 public:
  DaemonService(std::shared_ptr<Connection> conn, std::string name, std::uint32_t handle)
      : conn_(std::move(conn)), name_(std::move(name)), handle_(handle) {}
  ~DaemonService() override { (void)Close(); }

  const std::string& Name() const override { return name_; }

  Result<Config> QueryConfig() override {
    auto payload = TV_TRY(Call(wire::Op::kQueryConfig));
    wire::Reader r(payload);
    auto c = r.Cfg();
    if (!c) return errors::Fail(wire::Malformed());
    return *c;
  }

  Result<void> ChangeConfig(const Config& config) override {
    TV_CHECK(CallWith(wire::Op::kChangeConfig, [&](wire::Writer& w) { w.Cfg(config); }));
    return {};
  }

  // Blocks until the service says hello on its channel, fails or runs out of time, since the
  // daemon withholds its reply until then.
  Result<void> Start() override {
    TV_CHECK(Call(wire::Op::kStart));
    return {};
  }

  // The status is the one held when the service acknowledges the control, or when its process or
  // channel ends, so a stop may still be pending in it.
  Result<Status> SendControl(Control control) override {
    auto payload = TV_TRY(CallWith(
        wire::Op::kControl, [&](wire::Writer& w) { w.U32(static_cast<std::uint32_t>(control)); }));
    return StatusOf(payload);
  }

  Result<Status> QueryStatus() override { return StatusOf(TV_TRY(Call(wire::Op::kQueryStatus))); }

  // A successful delete leaves this handle open: the daemon drops those of non-root sessions, and
  // deleting is root's. Close is still due.
  Result<void> Delete() override {
    TV_CHECK(Call(wire::Op::kDelete));
    return {};
  }

  Result<void> Close() override {
    if (closed_) return {};
    // Set before the call, so the destructor does not retry a failed close. The request goes
    // straight to conn_ because CallWith would now refuse it.
    closed_ = true;
    TV_CHECK(conn_->Call(Request(wire::Op::kClose).U32(handle_)));
    return {};
  }

 private:
  static Result<Status> StatusOf(const std::string& payload) {
    wire::Reader r(payload);
    auto s = r.Stat();
    if (!s) return errors::Fail(wire::Malformed());
    return *s;
  }
  Result<std::string> Call(wire::Op op) {
    return CallWith(op, [](wire::Writer&) {});
  }
  // Writes the op, the handle, then what fill adds: the order in which the daemon reads them.
  template <class F>
  Result<std::string> CallWith(wire::Op op, F&& fill) {
    if (closed_) return errors::Fail(WinError(kErrInvalidHandle));
    auto w = Request(op);
    w.U32(handle_);
    fill(w);
    return conn_->Call(w);
  }

  std::shared_ptr<Connection> conn_;
  std::string name_;
  std::uint32_t handle_;
  bool closed_ = false;
};

class DaemonManager final : public Manager {
 public:
  explicit DaemonManager(std::shared_ptr<Connection> conn, std::string root)
      : conn_(std::move(conn)), layout_(std::move(root)) {}
  ~DaemonManager() override { (void)Close(); }

  Result<std::unique_ptr<Service>> OpenService(std::string_view name) override {
    TV_CHECK(ValidateServiceName(name));
    auto payload = TV_TRY(conn_->Call(Request(wire::Op::kOpen).Str(name)));
    return Handle(name, payload);
  }

  Result<std::unique_ptr<Service>> CreateService(std::string_view name,
                                                 const Config& config) override {
    TV_CHECK(ValidateServiceName(name));
    auto payload = TV_TRY(conn_->Call(Request(wire::Op::kCreate).Str(name).Cfg(config)));
    return Handle(name, payload);
  }

  Result<std::string> LookupAccountSid(std::string_view account) override {
    return OneString(
        TV_TRY(conn_->Call(Request(wire::Op::kLookupAccount).Str(wire::Truncated(account)))));
  }

  Result<std::string> LookupSidAccount(std::string_view sid) override {
    return OneString(TV_TRY(conn_->Call(Request(wire::Op::kLookupSid).Str(wire::Truncated(sid)))));
  }

  // Looks for the registration file itself without asking the daemon, so it works even after
  // Close. An invalid name counts as not found and is turned away before it becomes part of a
  // path.
  Result<void> OpenServiceKey(std::string_view name) override {
    if (!ValidateServiceName(name)) return errors::Fail(WinError(kErrFileNotFound));
    std::string path = layout_.ServiceFile(name);
    if (::access(path.c_str(), F_OK) != 0) {
      auto code = errors::WinCodeForErrno(errno);
      return errors::Fail(WinError(code ? code : kErrFileNotFound));
    }
    return {};
  }

  // The daemon adds the time and the caller's SID. It refuses an empty source or one over 256
  // bytes and, from accounts other than root, its own source name, messages over 8 KiB and events
  // beyond the account's budget.
  Result<void> ReportEvent(std::string_view source, std::uint16_t type, std::uint32_t event_id,
                           std::string_view message) override {
    TV_CHECK(conn_->Call(Request(wire::Op::kReportEvent)
                             .Str(wire::Truncated(source))
                             .U16(type)
                             .U32(event_id)
                             .Str(wire::Truncated(message))));
    return {};
  }

  Result<void> Close() override {
    conn_->CloseFd();
    return {};
  }

 private:
  Result<std::unique_ptr<Service>> Handle(std::string_view name, const std::string& payload) {
    wire::Reader r(payload);
    auto h = r.U32();
    if (!h) return errors::Fail(wire::Malformed());
    return std::unique_ptr<Service>(std::make_unique<DaemonService>(conn_, std::string(name), *h));
  }
  static Result<std::string> OneString(const std::string& payload) {
    wire::Reader r(payload);
    auto s = r.Str();
    if (!s) return errors::Fail(wire::Malformed());
    return *s;
  }

  std::shared_ptr<Connection> conn_;
  Layout layout_;
};

Error ConnectError(const Error& cause) {
  return errors::Wrap("connect to service manager", cause).WithWinCode(kErrRpcServerUnavailable);
}

}  // namespace

DaemonConnector::DaemonConnector(std::string root) : root_(std::move(root)) {}

Result<std::unique_ptr<Manager>> DaemonConnector::Connect() {
  Layout layout(root_);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(ConnectError(errors::FromErrno(errno)));
  // Takes ownership of fd at once, so each error return below closes it.
  auto conn = std::make_shared<Connection>(fd);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL: of its 108 bytes on Linux, a path may use 107.
  if (layout.socket.size() >= sizeof addr.sun_path) {
    return errors::Fail(ConnectError(errors::New("socket path too long")));
  }
  std::memcpy(addr.sun_path, layout.socket.c_str(), layout.socket.size() + 1);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errors::Fail(ConnectError(errors::PathError("dial", layout.socket, errno)));
  // Only the system's own manager may answer.
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // The kernel recorded this uid when the peer called listen, so nothing the peer sends can alter
  // it.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return errors::Fail(ConnectError(errors::FromErrno(errno)));
  }
  if (cred.uid != 0) {
    return errors::Fail(
        ConnectError(errors::New("service manager socket is not served by LocalSystem")));
  }
  struct timeval tv {};
  // Also bounds each wait in CloseFd. In Call, a receive that times out becomes
  // kErrRpcServerUnavailable.
  tv.tv_sec = kReplyTimeoutSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return std::unique_ptr<Manager>(std::make_unique<DaemonManager>(std::move(conn), root_));
}

Result<std::unique_ptr<Manager>> Connect() {
  return DaemonConnector(platform::Root()).Connect();
}

namespace {
// Connects to the daemon of whatever the platform root is at the time.
class PlatformConnector final : public Connector {
 public:
  Result<std::unique_ptr<Manager>> Connect() override { return scm::Connect(); }
};
}  // namespace

// Returns one shared object without state, which callers do not own.
Connector& DefaultConnector() {
  static PlatformConnector connector;
  return connector;
}

}  // namespace tarnvex::scm
