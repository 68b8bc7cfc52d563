// The WireGuard manager: the service that owns one profile's tunnel, its
// pipe protocol and the pipe's client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/wgclient/config.h"
#include "internal/wgclient/device.h"
#include "internal/wgclient/install.h"
#include "internal/wgclient/tunnel.h"
#include "internal/windowsipc/pipe.h"

namespace tarnvex::wgclient {

// The manager's status, the pipe reply's payload and the command line's
// output.
struct Status {
  std::string address_conflict;  // never set by the manager
  std::string protocol;
  std::string state;  // "down", "connecting" or "connected"
  std::string device;
  std::string address;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  std::int64_t last_handshake = 0;
  std::string last_error;
  std::optional<PublicConfig> configuration;

  static codec::FieldList Fields() {
    return {codec::Field<&Status::address_conflict>("address_conflict").OmitEmpty(),
            codec::Field<&Status::protocol>("protocol"),
            codec::Field<&Status::state>("state"),
            codec::Field<&Status::device>("device").OmitEmpty(),
            codec::Field<&Status::address>("address").OmitEmpty(),
            codec::Field<&Status::rx>("rx_bytes"),
            codec::Field<&Status::tx>("tx_bytes"),
            codec::Field<&Status::last_handshake>("last_handshake_unix").OmitEmpty(),
            codec::Field<&Status::last_error>("last_error").OmitEmpty(),
            codec::Field<&Status::configuration>("configuration").OmitEmpty()};
  }
};

// One pipe request.
struct Request {
  std::string action;
  static codec::FieldList Fields() { return {codec::Field<&Request::action>("action")}; }
};

// One pipe reply.
struct response {
  Status status;
  std::string error;
  static codec::FieldList Fields() {
    return {codec::Field<&response::status>("status"), codec::Field<&response::error>("error").OmitEmpty()};
  }
};

inline constexpr std::size_t kMaxRequest = 1024;
inline constexpr std::size_t kMaxReply = 65536;

// Reads the one request of a connection: a JSON value within the first 1024
// bytes (undeclared keys and anything after the value ignored). An error
// means the connection is dropped without a reply.
Result<Request> readRequest(windowsipc::Conn& conn);
// Decodes a request from bytes already read (the first value only).
Result<Request> DecodeRequest(std::string_view data);
// Decodes a reply (an ordinary decoder: undeclared keys ignored).
Result<response> DecodeResponse(std::string_view data);

// The in-service state of one profile.
class manager {
 public:
  manager(Installed installed, bool requested);
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;
  ~manager();

  // Brings the tunnel up when it is wanted, then retries every 5 s while it
  // is wanted and not running, until `stop`.
  void Start(std::stop_token stop);
  // One pipe connection.
  void handle(windowsipc::Conn conn);
  // Takes the tunnel down (mutex taken here).
  void down();

  // The reply to one action (mutex taken here), as handle writes it.
  response Act(std::string_view action);

 private:
  response ActLocked(std::string_view action);
  Result<void> upLocked();
  void downLocked();
  Status snapshotLocked();
  // Sees a device that ended by itself: takes the tunnel down and reports it.
  void reapLocked();
  void RetryLoop(std::stop_token stop);

  std::mutex mu_;
  Installed installed_;
  std::unique_ptr<Device> engine_;
  Cleanup cleanup_;
  Status status_;
  bool requested_ = true;

  // Set from the device's thread when the device program ended.
  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  bool device_ended_ = false;
  std::jthread retry_;
};

// Replaces the intent file with "up\n" or "down\n".
Result<void> writeIntent(std::string_view id, bool up);
// The wanted state at service start: absent or exactly "up\n" is up.
Result<bool> readIntent(std::string_view id);

// The service body: record, rights, pipe, manager, accept loop, until
// `stop`.
Result<void> Run(std::stop_token stop, std::string_view id);
// The command line's "wireguard serve ID": runs the service dispatcher.
Result<void> Serve(std::stop_token stop, std::string_view id);

// One request on the profile's pipe. A reply with an error returns both: the
// status in `status_out` (when given) and the error.
Result<Status> Control(std::stop_token stop, std::string_view id, std::string_view action,
                       Status* status_out = nullptr,
                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace tarnvex::wgclient
