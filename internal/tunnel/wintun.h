// The tunnel adapter owned by the network manager: a kernel TUN device named
// after the profile, used as a packet device, and the set-up and clearing of
// its IPv4 interface (address, on-link routes, MTU, metrics) through
// rtnetlink.
//
// The adapter's long name is "Solvenor-" followed by the profile name; the
// kernel knows the device under the short name netif::KernelName(long name)
// and carries the long name as alias and alternative name.
//
// One reader and any number of writers may use a windowsTUN at once; Close may
// run from any thread and ends a waiting Read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/netif/netlink.h"
#include "internal/netif/tun.h"
#include "internal/tunnel/pump.h"
#include "internal/profile/runtime_config.h"

namespace tarnvex::vpn {

// The adapter name prefix of the network manager.
inline constexpr std::string_view kAdapterNamePrefix = "Solvenor-";
// Packet sizes Write accepts, and the interface set-up values.
inline constexpr std::size_t kTunMinPacket = 20;
inline constexpr std::size_t kTunMaxPacket = 1100;
inline constexpr std::uint32_t kTunMTU = 1100;
inline constexpr std::uint32_t kTunInterfaceMetric = 50;
inline constexpr std::uint32_t kTunRouteMetric = 5;

// "Solvenor-" + profile.
std::string AdapterName(std::string_view profile);

// Refusals of openWindowsTUN and of the interface set-up.
const Error& ErrNotNetworkManager();    // "Wintun belongs to the SYSTEM network manager"
const Error& ErrVirtualIPConflict();    // "virtual IP conflicts with an existing Windows route"
const Error& ErrSignedRouteConflict();  // "signed route conflicts with an existing Windows route"
const Error& ErrAddressDuplicate();     // "VPN address is duplicate"
const Error& ErrAddressNotReady();      // "VPN address did not become ready"

// The adapter and its packet path. Read and Write move single IPv4 packets;
// after Close both return netif::ErrEndOfStream and the device, with its
// address and routes, no longer exists.
class windowsTUN final : public PacketDevice {
 public:
  windowsTUN(const windowsTUN&) = delete;
  windowsTUN& operator=(const windowsTUN&) = delete;
  ~windowsTUN() override;

  // Removes the adapter; runs once, every call returns that result.
  Result<void> Close() override;
  // The adapter (long) name.
  std::string Name() const override;
  // The next packet into `buf`; a packet longer than `buf` is lost and
  // netif::ErrShortBuffer returned.
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  // The same without waiting: 0 when no packet is waiting.
  Result<std::size_t> ReadNoWait(std::span<std::uint8_t> buf);
  // Waits for a packet or for `other` as netif::Tun::Wait does.
  Result<bool> Wait(pollfd& other, int timeout_ms);
  // One IPv4 packet of 20 to 1100 bytes; anything else is refused with
  // netif::ErrOutsidePolicy ("packet is outside the VPN policy") and not sent.
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override;
  // Packets as Write takes them, in order, stopping at the first refused or
  // failed; the segments of one TCP connection in a row reach the stack
  // joined (netif::Tun::WriteBatch).
  Result<void> WriteBatch(std::span<const std::span<const std::uint8_t>> packets) override;

  // The kernel name and the interface index.
  const std::string& KernelName() const;
  int Index() const;
  // The interface's traffic counters.
  Result<netif::LinkStats> Counters() const;

 private:
  friend Result<std::unique_ptr<windowsTUN>> createWindowsTUN(std::string_view name);
  explicit windowsTUN(std::unique_ptr<netif::Tun> tun);
  std::unique_ptr<netif::Tun> tun_;
};

// Opens a new adapter of this name for the network manager. The process must
// run as LocalSystem (root), else ErrNotNetworkManager; the running executable
// and "wintun.dll" beside it must pass windowssecurity::TrustedSystemPath
// (their errors are returned as they are). A name that an interface already
// has is refused with netif::ErrAdapterExists and that interface left alone.
Result<std::unique_ptr<windowsTUN>> openWindowsTUN(std::string_view name);

// The adapter step of openWindowsTUN alone, without the account and file
// checks.
Result<std::unique_ptr<windowsTUN>> createWindowsTUN(std::string_view name);

// The adapter values are those of the profile's runtime configuration: the
// interface address is `local_ip`/32, the tunnel peer is `peer_ip`, and the
// on-link routes are routePrefixes(config) (the peer /32, then a client's
// route selection or signed routes).

// Checks the IPv4 routes of the system (main table) against the profile
// before any change: a route of prefix length 1 or more holding `local_ip` or
// `peer_ip` gives ErrVirtualIPConflict; with a network access, a route
// overlapping one of routePrefixes(config) gives ErrSignedRouteConflict. The
// default route is ignored; the first conflict found is returned.
Result<void> windowsRoutePreflight(const RuntimeConfig& config);

// Configures the adapter's interface for the profile: runs the preflight
// (nothing is changed when it fails), then sets forwarding off, MTU 1100 and
// the link up, adds `local_ip`/32 and one on-link route for each of
// routePrefixes(config) with metric netif::EffectiveRouteMetric(50, 5), and
// waits up to 8 s for the address (ErrAddressDuplicate when another
// interface holds it, ErrAddressNotReady when it does not appear). Partial
// changes are not undone here: the caller clears the adapter.
Result<void> configureWindowsTUN(windowsTUN& dev, const RuntimeConfig& config);

// Removes the profile's routes and address from the adapter (those already
// gone are skipped), then closes the adapter whether or not that worked.
// Returns the clearing error and the close error joined, either alone, or
// nothing.
Result<void> clearWindowsTUN(windowsTUN& dev, const RuntimeConfig& config);

}  // namespace tarnvex::vpn
