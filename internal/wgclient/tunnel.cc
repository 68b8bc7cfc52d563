/*
 * Prepares the host for a WireGuard tunnel in separate steps: peer endpoints become IPv4 literals,
 * the profile is compared with the routes already in place, and the adapter gets its address and
 * routes. Each step reads the profile without changing it and leaves no state here for the next.
 * configure does not run the checks itself, and once it has succeeded, preflight on the same
 * profile can meet the adapter's own entries as conflicts, so the comparison belongs before it.
 */
#include "internal/wgclient/tunnel.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tarnvex::wgclient {
namespace {

constexpr auto kResolveLimit = std::chrono::seconds(5);

netif::IPv4Prefix ToNetif(const codec::IPPrefix& p) {
  netif::IPv4Prefix out;
  auto b = p.Addr().Bytes();
  for (std::size_t i = 0; i < 4 && i < b.size(); ++i) out.addr.bytes[i] = b[i];
  out.bits = p.Bits();
  return out;
}

codec::IPPrefix FromNetif(const netif::IPv4Prefix& p) {
  return codec::IPPrefix::Make(codec::IPAddr::V4(p.addr.bytes), p.bits).value_or(codec::IPPrefix());
}

bool Overlap(const codec::IPPrefix& a, const codec::IPPrefix& b) {
  return a.Masked().Contains(b.Masked().Addr()) || b.Masked().Contains(a.Masked().Addr());
}

// host:port with the brackets of an IPv6 host removed.
std::pair<std::string, std::string> SplitEndpoint(std::string_view endpoint) {
  // The last colon splits, so those inside an IPv6 host stay with it: [::1]:51820 gives ::1 and
  // 51820.
  auto i = endpoint.rfind(':');
  std::string_view host = endpoint.substr(0, i), port = endpoint.substr(i + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

// One lookup on a thread of its own, so that the caller can stop waiting
// when the limit passes; the thread ends by itself later.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<codec::IPAddr> first;
};

std::optional<codec::IPAddr> LookupIPv4(const std::string& host, std::chrono::steady_clock::time_point deadline) {
  // Owned by both the caller and the thread: after a timeout the caller is gone while getaddrinfo
  // may still run, so the thread holds its own reference and its own copy of host.
  auto state = std::make_shared<Lookup>();
  std::thread([state, host] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    std::optional<codec::IPAddr> first;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
      for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
        first = codec::IPAddr::V4({b[0], b[1], b[2], b[3]});
        break;
      }
      ::freeaddrinfo(res);
    }
    std::lock_guard lock(state->mu);
    state->first = first;
    state->done = true;
    state->cv.notify_all();
  }).detach();
  std::unique_lock lock(state->mu);
  // The predicate also covers an answer that came before the wait began. A timeout and a failed
  // lookup both end as nullopt, so the caller reports them alike.
  if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) return std::nullopt;
  return state->first;
}

}  // namespace

Result<Config> resolveEndpoints(const Config& c) {
  Config out = c;
  const auto deadline = std::chrono::steady_clock::now() + kResolveLimit;
  for (Peer& peer : out.peers) {
    auto [host, port] = SplitEndpoint(peer.endpoint);
    codec::IPAddr addr;
    if (auto literal = codec::IPAddr::Parse(host)) {
      addr = *literal;
    } else {
      auto found = LookupIPv4(host, deadline);
      if (!found) return errors::Fail(errors::New("WireGuard endpoint DNS resolution failed"));
      addr = *found;
    }
    if (!addr.Is4()) return errors::Fail(errors::New("initial WireGuard adapter requires an IPv4 endpoint"));
    // The routes of every peer count, not just this one's: encrypted packets to an endpoint inside
    // a tunnel route would be sent into the tunnel again.
    for (const Peer& any : c.peers) {
      for (const codec::IPPrefix& route : any.allowed_ips) {
        if (route.Contains(addr)) return errors::Fail(errors::New("WireGuard endpoint conflicts with tunnel route"));
      }
    }
    peer.endpoint = addr.String() + ":" + port;
  }
  return out;
}

Result<void> preflightRows(const Config& c, const std::vector<netif::Route>& rows) {
  std::vector<codec::IPPrefix> candidates;
  candidates.push_back(codec::IPPrefix::Make(c.address.Addr(), c.address.Bits()).value_or(codec::IPPrefix()));
  for (const Peer& peer : c.peers) candidates.insert(candidates.end(), peer.allowed_ips.begin(), peer.allowed_ips.end());
  const netif::IPv4Prefix benchmark{{198, 18, 0, 0}, 15};
  for (const netif::Route& row : rows) {
    // A default route overlaps every IPv4 prefix, so comparing it would refuse ordinary profiles.
    if (row.dst.bits == 0) continue;
    if (row.gateway && benchmark.Contains(*row.gateway)) continue;
    const codec::IPPrefix dst = FromNetif(row.dst);
    for (const codec::IPPrefix& cand : candidates) {
      if (cand.IsValid() && Overlap(cand, dst)) {
        return errors::Fail(errors::Errorf("WireGuard route conflict: {} overlaps existing {}", cand.String(),
                                           dst.String()));
      }
    }
  }
  return {};
}

Result<void> preflight(const Config& c) {
  auto nl = TV_TRY(netif::Netlink::Open());
  auto all = TV_TRY(nl.Routes(0, 0));
  // The system table of this platform: the main and the local table.
  std::vector<netif::Route> rows;
  for (const auto& r : all) {
    if (r.table == netif::kMainTable || r.table == 255) rows.push_back(r);
  }
  return preflightRows(c, rows);
}

Result<Cleanup> configure(int adapter_index, const Config& c) {
  if (adapter_index <= 0) return errors::Fail(errors::New("official Windows TUN unavailable"));
  auto nl = std::make_shared<netif::Netlink>(TV_TRY(netif::Netlink::Open()));
  // Linux IPv4 has no duplicate address detection to switch off.
  TV_CHECK(nl->SetMTU(adapter_index, static_cast<std::uint32_t>(c.mtu)));
  const netif::IPv4Prefix address = ToNetif(c.address);
  TV_CHECK(nl->AddAddress(adapter_index, address));
  std::vector<netif::IPv4Prefix> added;
  // Results are ignored so that one entry already gone does not stop the rest. The captures are
  // copies because the returned Cleanup runs after configure has ended; the shared nl lives on
  // with it.
  auto remove = [nl, adapter_index, address](const std::vector<netif::IPv4Prefix>& routes) {
    for (const auto& r : routes) (void)nl->DeleteRoute(adapter_index, r.Masked(), 0u);
    (void)nl->DeleteAddress(adapter_index, address);
  };
  for (const Peer& peer : c.peers) {
    for (const codec::IPPrefix& route : peer.allowed_ips) {
      netif::IPv4Prefix dst = ToNetif(route).Masked();
      if (auto r = nl->AddRoute(adapter_index, dst, 0); !r) {
        remove(added);
        return errors::Fail(r.error());
      }
      // Recorded only after success, so the rollback leaves out the route that failed.
      added.push_back(dst);
    }
  }
  return Cleanup([remove, added] { remove(added); });
}

}  // namespace tarnvex::wgclient
