// The tunnel's adapter and WireGuard device on this system: a kernel TUN
// device made by us, and the userspace WireGuard program running on it with
// its logging silenced (it would otherwise log key material). The device is
// configured with the "set" text and read with the "get" text of WireGuard's
// configuration protocol over the local configuration socket we bind for it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/errors/errors.h"
#include "internal/netif/tun.h"

namespace tarnvex::wgclient {

// The device program and the folder where it expects its socket.
inline constexpr const char* kDeviceProgram = "/usr/bin/wireguard-go";
inline constexpr const char* kDeviceSocketDir = "/run/wireguard";

// "Corvane-WG-" followed by the id's 12 hexadecimal digits.
std::string AdapterName(std::string_view id);

// A layer-3 adapter (TUN device) with its MTU set.
Result<std::unique_ptr<netif::Tun>> CreateAdapter(std::string_view name, std::uint32_t mtu);

class Device {
 public:
  // Starts the device program on the adapter, which the device owns from
  // then on: closing the device closes the adapter.
  static Result<std::unique_ptr<Device>> Create(std::unique_ptr<netif::Tun> adapter);

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  netif::Tun& Adapter() { return *adapter_; }

  // The "set" operation with the configuration lines (no operation line).
  Result<void> Set(std::string_view config);
  // The "get" operation: the device's key=value lines.
  Result<std::string> Get();
  // Brings the adapter's link up.
  Result<void> Up();

  // How the device program ended, once it has ("exit status 2", "killed by
  // signal 9"); nothing while it runs.
  std::optional<std::string> Exited() const;
  // Called once, from a thread of the device, when the program ends by
  // itself (not through Close). Set it right after Create.
  void OnExit(std::function<void()> callback);

  // Stops the program and removes the adapter. Idempotent.
  void Close();

 private:
  Device(std::unique_ptr<netif::Tun> adapter, std::string socket_path, pid_t pid, int pidfd, int wake);
  Result<std::string> Exchange(std::string_view request);
  void Watch();

  std::unique_ptr<netif::Tun> adapter_;
  const std::string socket_path_;
  const pid_t pid_;
  int pidfd_;
  int wake_;  // eventfd: Close ends the watcher

  mutable std::mutex mu_;
  std::condition_variable exited_cv_;
  std::optional<std::string> exit_text_;
  std::function<void()> on_exit_;
  bool closing_ = false;
  bool closed_ = false;
  std::thread watcher_;
};

// The totals of a "get" text: bytes received and sent summed over the peers
// and the latest handshake (Unix seconds, 0 when none).
struct DeviceStats {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  std::int64_t last_handshake = 0;
};
DeviceStats ParseStats(std::string_view get_text);

}  // namespace tarnvex::wgclient
