// The network manager of one installed profile: the control pipe ("up",
// "down", "status"), the wanted state and the status, the start and stop of
// the profile's engine service, and the engine's packet connection with the
// adapter it feeds (manager_packets.cc).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/crypto/hash.h"
#include "internal/errors/errors.h"
#include "internal/profile/control_pipe.h"
#include "internal/tunnel/packet_pipe.h"
#include "internal/profile/runtime_config.h"
#include "internal/tunnel/wintun.h"
#include "internal/windowsipc/pipe.h"

namespace tarnvex::vpn {

class ServiceLog;
struct PolicyRelease;

// Runs the manager of the profile installed at `config_path` until `stop`
// is requested (no error) or the manager ends itself (its error).
Result<void> ManagedServe(std::stop_token stop, const std::string& config_path, std::string_view pipe,
                          bool auto_up, ServiceLog* log);

// Starts ("up") or stops (any other word) the profile's engine service
// through the service manager, within 10 s to start and 15 s to stop.
Result<void> windowsEngineService(std::string_view profile, std::string_view word);

// The intent record beside the installed profile: "up" or "down".
struct ConnectionIntent {
  bool up = false;
  bool exists = false;
};
Result<ConnectionIntent> windowsConnectionIntent(std::string_view profile);
Result<void> writeWindowsConnectionIntent(std::string_view profile, bool up);

// A closed-once signal: the adapter reader's end.
class DoneSignal {
 public:
  void Close();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

class windowsManager {
 public:
  std::mutex catalogOperation;
  bool wantUp = false;  // guarded by operations
  std::mutex mu;        // the status lock
  std::mutex operations;
  std::string profile;
  std::string path;
  RuntimeConfig config;
  ManagedStatus status;
  std::int64_t accepted = 0;  // engine packet connections accepted; guarded by mu
  std::shared_ptr<windowsTUN> device;
  std::shared_ptr<packetPipe> active;
  std::shared_ptr<DoneSignal> readerDone;
  std::stop_source parent;
  crypto::Sha256Digest digest{};

  Result<void> start();
  Result<void> stop();
  Result<void> startLocked();
  Result<void> stopLocked();
  Result<void> changeConnectionIntent(bool up);
  ManagedStatus view();

  // One engine connection (manager_packets.cc).
  void packets(windowsipc::Conn conn);
  void packetReader(std::shared_ptr<windowsTUN> dev, std::shared_ptr<DoneSignal> done);

  // Policy delivery (policy_delivery.cc): the caller of applyPolicyLocked
  // holds the operations lock; servePolicies gives the stop function of the
  // policy pipe's server.
  Result<void> applyPolicyLocked(const PolicyRelease& release);
  Result<std::function<void()>> servePolicies();
  void policyCall(windowsipc::Conn& conn);
  // The settings view without an edit, the saved result with one
  // (settings_edit.cc).
  Result<ProfileSettings> settings(const std::optional<ProfileSettings>& edit);
  // One resource refresh through the engine (resource_delivery.cc).
  Result<ResourceCatalog> resourceCatalog(std::stop_token stop);

  // Tasks that the exit sequence waits for.
  void Spawn(std::function<void()> task);
  void JoinAll();

 private:
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
};

}  // namespace tarnvex::vpn
