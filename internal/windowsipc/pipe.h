// Local named pipes. A pipe "\\.\pipe\trevlon-<rest>" served by account
// <uid> is a Unix-domain stream socket "<platform root>/pipe/<uid>/trevlon-<rest>".
// Each account serves from a folder of its own, which root prepares for every
// service account before the service starts (an account may make its own
// folder in the sticky pipe namespace; root takes back one another account
// made first). So no account can take a name first from another. The socket
// file is owned by the serving account and its access list admits only that
// account, LocalSystem and the one allowed client; the server also checks each
// client's account on accept. A client looks only in the folder of the account
// it expects and checks the serving account before it sends anything.
//
// The Windows impersonation levels have no counterpart here: a server never
// acts as its client.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/platform/fileops.h"

namespace tarnvex::windowsipc {

// "\\.\pipe\trevlon-"
inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\trevlon-";
inline constexpr std::size_t kMaxPipeNameRest = 96;
inline constexpr std::size_t kPipeBufferSize = 65536;

// Cancellation and deadline of a wait.
struct Context {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};
// "context canceled" and "context deadline exceeded".
const errors::Error& ErrCanceled();
const errors::Error& ErrDeadlineExceeded();
// "EOF": the peer closed the connection.
const errors::Error& ErrEOF();
// "i/o timeout": a connection deadline passed.
const errors::Error& ErrTimeout();
// "use of closed network connection": the listener was closed.
const errors::Error& ErrListenerClosed();

// The pipe name rule. Errors: "TrevLon named pipe must use the local
// \\.\pipe\trevlon- prefix", "TrevLon named pipe name must contain 1 to 96
// characters", "TrevLon named pipe name contains an invalid character".
Result<void> ValidatePipeName(std::string_view name);

// The folder account `server` serves its pipes from, and the socket path of a
// valid pipe name served by that account.
std::string PipeFolder(uid_t server);
std::string PipeSocketPath(std::string_view name, uid_t server);

// Makes sure the pipe folder exists as a root-owned sticky folder that
// everyone may create in (root only creates it; others only check it).
Result<void> PreparePipeNamespace();

// Root only: makes `server`'s pipe folder, owned by that account and
// writable by no other. A folder (or anything else) another account put under
// that name first is moved aside to ".stale-<uid>-XXXXXX" and never used.
Result<void> PreparePipeFolder(uid_t server);

// One end of a connected pipe.
class Conn {
 public:
  Conn() = default;
  explicit Conn(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  Conn(Conn&&) = default;
  Conn& operator=(Conn&&) = default;

  bool Valid() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }

  // Reads at least one byte (at most buf.size()); ErrEOF at the end.
  Result<std::size_t> Read(std::span<char> buf);
  // Writes everything.
  Result<void> Write(std::string_view data);
  // Writes everything the pieces hold, in order, as Write does; `pieces` is
  // used up on the way (at most IOV_MAX of them).
  Result<void> WriteVec(std::span<iovec> pieces);
  // A deadline for later reads and writes (ErrTimeout once it passes with
  // nothing to read, or no room to write); nullopt removes it.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    read_deadline_ = write_deadline_ = deadline;
  }
  // A deadline for later writes only, so that one thread may bound its
  // writes while another reads the same connection without one.
  void SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    write_deadline_ = deadline;
  }
  void Close() { fd_.Reset(); }

 private:
  Result<void> WaitReady(short events, const std::optional<std::chrono::steady_clock::time_point>& deadline);
  platform::UniqueFd fd_;
  std::optional<std::chrono::steady_clock::time_point> read_deadline_, write_deadline_;
};

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next client of an admitted account; connections of other accounts
  // are closed before anything is read. After Close: ErrListenerClosed.
  Result<Conn> Accept();
  // Ends pending and later Accept calls and frees the name. Safe to call
  // from another thread while Accept waits; the object must outlive Accept.
  void Close();

 private:
  friend Result<std::unique_ptr<Listener>> Listen(std::string_view, std::string_view);
  Listener() = default;

  std::string name_;
  std::string path_;
  platform::UniqueFd sock_;
  platform::UniqueFd wake_;
  platform::FileLock lock_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uid_t server_uid_ = 0;
  uid_t client_uid_ = 0;
  std::mutex mu_;
  bool closed_ = false;
};

// Serves `name` for the one client account `allowed_client_sid` (besides
// the serving account and LocalSystem). Errors: the name rule's, "invalid
// allowed named pipe client SID: malformed SID", "inspect named pipe server
// identity", or the creation fault (a name already served among them).
Result<std::unique_ptr<Listener>> Listen(std::string_view name, std::string_view allowed_client_sid);

// Connects to `name` and returns the connection only when the serving
// account is `expected_server_sid`; nothing is sent or read before that.
// While the pipe is busy the dial is retried every 10 ms until the context
// ends. Errors: "named pipe dial context is required", the name rule's,
// "invalid expected named pipe server SID: malformed SID", the context's
// error, "open <name>: ..." (a pipe nobody serves gives Windows error 2),
// "reject named pipe server: named pipe owner SID does not match the pinned
// service identity" (or "... read named pipe owner SID").
Result<Conn> Dial(const Context* ctx, std::string_view name, std::string_view expected_server_sid);

}  // namespace tarnvex::windowsipc
