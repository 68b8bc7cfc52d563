// Interface, address and route set-up through rtnetlink.
//
// Everything here acts in the network namespace of the thread that opened the
// Netlink handle. Interfaces are looked up by netlink only (by kernel name,
// alternative name or alias), never through the C library's name lookup, which
// knows kernel names alone.
//
// Metrics: the kernel keeps no metric per interface, only per route. An
// interface metric is modelled as a part of the metric of every route set on
// the interface: a route is installed with EffectiveRouteMetric(interface
// metric, route metric), the sum that route selection on a system with
// interface metrics compares.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/netif/ipv4.h"

namespace tarnvex::netif {

// Interface counters (the kernel's 64-bit link statistics).
struct LinkStats {
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_errors = 0;
  std::uint64_t tx_errors = 0;
  std::uint64_t rx_dropped = 0;
  std::uint64_t tx_dropped = 0;
};

struct Link {
  int index = 0;
  std::string name;                   // kernel name
  std::string alias;                  // empty when none
  std::vector<std::string> altnames;  // alternative names
  std::uint32_t mtu = 0;
  std::uint32_t flags = 0;  // IFF_* flags
  std::string kind;         // "tun", "dummy", ...; empty when the kernel gives none
  std::optional<std::uint32_t> tun_owner;  // for a TUN device with an owner
  bool tun_persist = false;                // a TUN device that outlives its file
  LinkStats stats;

  bool Up() const;
};

// An IPv4 address of an interface: the local address and its prefix length.
struct Address {
  int index = 0;
  IPv4Prefix local;
};

// An IPv4 route.
struct Route {
  IPv4Prefix dst;  // masked destination
  int oif = 0;     // output interface, 0 when none
  std::uint32_t metric = 0;
  std::optional<IPv4Addr> gateway;
  std::uint32_t table = 0;
  std::uint8_t scope = 0;
  std::uint8_t protocol = 0;
  std::uint8_t type = 0;
};

// The main routing table, where routes are installed and read by default.
inline constexpr std::uint32_t kMainTable = 254;

constexpr std::uint32_t EffectiveRouteMetric(std::uint32_t interface_metric, std::uint32_t route_metric) {
  return interface_metric + route_metric;
}

class Netlink {
 public:
  // A route netlink socket in the calling thread's network namespace.
  static Result<Netlink> Open();

  Netlink(Netlink&&) noexcept;
  Netlink& operator=(Netlink&&) noexcept;
  ~Netlink();

  // Links. FindLink looks a name up as kernel name, then as alternative name,
  // then as alias; no such link is an empty optional, not an error.
  Result<std::optional<Link>> FindLink(std::string_view name);
  Result<Link> LinkByIndex(int index);
  Result<std::vector<Link>> Links();
  Result<LinkStats> Stats(int index);

  Result<void> SetAlias(int index, std::string_view alias);
  Result<void> AddAltName(int index, std::string_view altname);
  Result<void> SetMTU(int index, std::uint32_t mtu);
  // The length of the device's transmit queue, in packets.
  Result<void> SetTxQueueLen(int index, std::uint32_t packets);
  // The most packets the stack puts into one frame it leaves to the device to cut.
  Result<void> SetGsoMaxSegs(int index, std::uint32_t segs);
  Result<void> SetUp(int index, bool up);

  // IPv4 addresses. `local` carries the address and its prefix length.
  Result<void> AddAddress(int index, const IPv4Prefix& local);
  Result<void> DeleteAddress(int index, const IPv4Prefix& local);
  // The IPv4 addresses of one interface, or of all when index is 0.
  Result<std::vector<Address>> Addresses(int index = 0);

  // On-link IPv4 routes (no gateway, scope link) in the main table. Adding a
  // route that exists fails with EEXIST. DeleteRoute without a metric removes
  // the route of any metric; a missing route fails with ESRCH.
  Result<void> AddRoute(int index, const IPv4Prefix& dst, std::uint32_t metric);
  Result<void> DeleteRoute(int index, const IPv4Prefix& dst, std::optional<std::uint32_t> metric = std::nullopt);
  // IPv4 routes of `table` (0: every table) through one interface, or through
  // any when index is 0.
  Result<std::vector<Route>> Routes(int index = 0, std::uint32_t table = kMainTable);

  // Removes the given on-link routes and then the address from an interface,
  // in that order, stopping at the first failure. Routes, address or the
  // interface that are already gone are skipped silently.
  Result<void> ClearInterface(int index, std::span<const IPv4Prefix> routes, std::optional<IPv4Prefix> address);

 private:
  struct Impl;
  explicit Netlink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sets IPv4 forwarding of one interface (its kernel name) through
// /proc/sys/net/ipv4/conf, in the calling thread's network namespace.
Result<void> SetIPv4Forwarding(std::string_view kernel_name, bool on);

}  // namespace tarnvex::netif
