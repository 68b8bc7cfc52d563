/*
 * Creates, configures and removes one Linux TUN interface for a VPN profile and moves packets
 * through it. openWindowsTUN checks the account and the installed files, then createWindowsTUN
 * wraps a netif::Tun in a windowsTUN whose packet methods forward straight to it.
 * configureWindowsTUN turns the profile into an AdapterPlan, compares that with the routes already
 * present and only then changes the interface, addressing it by index. clearWindowsTUN derives the
 * plan again, so it needs the same configuration that was applied. No netlink handle is kept
 * between calls.
 */
#include "internal/tunnel/wintun.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/netif/artifact.h"
#include "internal/platform/sid.h"
#include "internal/windowssecurity/path.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::vpn {

namespace {

constexpr auto kAddressWait = std::chrono::seconds(8);
constexpr auto kAddressStep = std::chrono::milliseconds(100);

// The library path is built from the target of /proc/self/exe, not from the working directory or
// argv, so the files checked are those of the program really running. The first failing check ends
// the function with its own error.
Result<void> checkInstalledFiles() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return errors::Fail(errors::Wrap("locate the running program", errors::FromErrno(ec.value())));
  TV_CHECK(windowssecurity::TrustedSystemPath(exe.string()));
  TV_CHECK(windowssecurity::TrustedSystemPath(
      (exe.parent_path() / netif::kWintunArtifactName).string()));
  return {};
}

}  // namespace

std::string AdapterName(std::string_view profile) {
  std::string name(kAdapterNamePrefix);
  name += profile;
  return name;
}

// This and the next four functions keep their error in a local static, built on the first call, so
// callers get a reference to the same object for the life of the process.
const Error& ErrNotNetworkManager() {
  static const Error err = errors::New("Wintun belongs to the SYSTEM network manager");
  return err;
}

const Error& ErrVirtualIPConflict() {
  static const Error err = errors::New("virtual IP conflicts with an existing Windows route");
  return err;
}

const Error& ErrSignedRouteConflict() {
  static const Error err = errors::New("signed route conflicts with an existing Windows route");
  return err;
}

const Error& ErrAddressDuplicate() {
  static const Error err = errors::New("VPN address is duplicate");
  return err;
}

const Error& ErrAddressNotReady() {
  static const Error err = errors::New("VPN address did not become ready");
  return err;
}

windowsTUN::windowsTUN(std::unique_ptr<netif::Tun> tun) : tun_(std::move(tun)) {}

// A destructor cannot report failure, so the result is dropped here; a caller who needs it must
// call Close beforehand.
windowsTUN::~windowsTUN() {
  (void)Close();
}

Result<void> windowsTUN::Close() {
  return tun_->Close();
}

std::string windowsTUN::Name() const {
  return tun_->Name();
}

Result<std::size_t> windowsTUN::Read(std::span<std::uint8_t> buf) {
  return tun_->Read(buf);
}

Result<std::size_t> windowsTUN::ReadNoWait(std::span<std::uint8_t> buf) {
  return tun_->Read(buf, false);
}

Result<bool> windowsTUN::Wait(pollfd& other, int timeout_ms) {
  return tun_->Wait(other, timeout_ms);
}

Result<std::size_t> windowsTUN::Write(std::span<const std::uint8_t> packet) {
  return tun_->Write(packet);
}

Result<void> windowsTUN::WriteBatch(std::span<const std::span<const std::uint8_t>> packets) {
  return tun_->WriteBatch(packets);
}

const std::string& windowsTUN::KernelName() const {
  return tun_->KernelName();
}

int windowsTUN::Index() const {
  return tun_->Index();
}

Result<netif::LinkStats> windowsTUN::Counters() const {
  auto nl = TV_TRY(netif::Netlink::Open());
  return nl.Stats(tun_->Index());
}

Result<std::unique_ptr<windowsTUN>> createWindowsTUN(std::string_view name) {
  auto tun = TV_TRY(netif::Tun::Create(name, netif::Tun::Framing::kOffload));
  // The constructor is private and reachable here through the friend declaration; std::make_unique
  // could not call it.
  return std::unique_ptr<windowsTUN>(new windowsTUN(std::move(tun)));
}

Result<std::unique_ptr<windowsTUN>> openWindowsTUN(std::string_view name) {
  auto sid = windowssecurity::CurrentUserSID();
  // A failure to read the account counts as the wrong account, and its own error is not passed on.
  // Both checks come before creation, so a refusal leaves no interface behind.
  if (!sid || *sid != platform::kLocalSystemSid) return errors::Fail(ErrNotNetworkManager());
  TV_CHECK(checkInstalledFiles());
  return createWindowsTUN(name);
}

namespace {

// The adapter's values, taken from a profile.
struct AdapterPlan {
  netif::IPv4Addr local_ip;
  netif::IPv4Addr peer_ip;
  std::vector<netif::IPv4Prefix> routes;  // masked
  bool has_network_access = false;
};

const Error& errNotIPv4() {
  static const Error err = errors::New("VPN adapter addresses and routes must be IPv4");
  return err;
}

Result<netif::IPv4Addr> toIPv4(const codec::IPAddr& a) {
  // Must come before the copy, which takes the first four bytes whatever the address family.
  if (!a.Is4()) return errors::Fail(errNotIPv4());
  netif::IPv4Addr out;
  std::copy_n(a.Bytes().begin(), 4, out.bytes.begin());
  return out;
}

// Converts the whole profile without touching the system, so an address that is not IPv4 is
// reported before any interface change.
Result<AdapterPlan> adapterPlan(const RuntimeConfig& config) {
  AdapterPlan plan;
  plan.local_ip = TV_TRY(toIPv4(config.local_ip));
  plan.peer_ip = TV_TRY(toIPv4(config.peer_ip));
  plan.has_network_access = config.network_access.has_value();
  for (const auto& p : routePrefixes(config)) {
    if (!p.IsValid()) return errors::Fail(errNotIPv4());
    netif::IPv4Prefix prefix{TV_TRY(toIPv4(p.Addr())), p.Bits()};
    plan.routes.push_back(prefix.Masked());
  }
  return plan;
}

Result<void> routePreflight(netif::Netlink& nl, const AdapterPlan& plan) {
  auto routes = TV_TRY(nl.Routes(0, netif::kMainTable));
  for (const auto& route : routes) {
    // A default route contains every address, so counting it would make each profile conflict on a
    // host with one.
    if (route.dst.bits < 1) continue;
    if (route.dst.Contains(plan.local_ip) || route.dst.Contains(plan.peer_ip))
      return errors::Fail(ErrVirtualIPConflict());
    if (!plan.has_network_access) continue;
    for (const auto& prefix : plan.routes) {
      if (route.dst.Overlaps(prefix)) return errors::Fail(ErrSignedRouteConflict());
    }
  }
  return {};
}

}  // namespace

Result<void> windowsRoutePreflight(const RuntimeConfig& config) {
  const AdapterPlan plan = TV_TRY(adapterPlan(config));
  auto nl = TV_TRY(netif::Netlink::Open());
  return routePreflight(nl, plan);
}

Result<void> configureWindowsTUN(windowsTUN& dev, const RuntimeConfig& config) {
  const AdapterPlan plan = TV_TRY(adapterPlan(config));
  auto nl = TV_TRY(netif::Netlink::Open());
  // Has to run before the adapter's own routes exist. It looks at all interfaces, so on an adapter
  // already configured it would find the peer's /32 and report a conflict.
  TV_CHECK(routePreflight(nl, plan));

  const int index = dev.Index();
  // With a /32 the kernel adds no subnet route of its own, which leaves the planned routes as the
  // only ones in the main table.
  const netif::IPv4Prefix address{plan.local_ip, 32};
  const std::uint32_t metric = netif::EffectiveRouteMetric(kTunInterfaceMetric, kTunRouteMetric);
  if (auto r = netif::SetIPv4Forwarding(dev.KernelName(), false); !r) {
    return errors::Fail(errors::Wrap("disable forwarding", r.error()));
  }
  if (auto r = nl.SetMTU(index, kTunMTU); !r)
    return errors::Fail(errors::Wrap("set MTU", r.error()));
  // Linux refuses routes through an interface that is down, so this precedes the AddRoute calls.
  if (auto r = nl.SetUp(index, true); !r)
    return errors::Fail(errors::Wrap("set interface up", r.error()));
  if (auto r = nl.AddAddress(index, address); !r) {
    return errors::Fail(errors::Wrapf(r.error(), "add address {}", address.String()));
  }
  for (const auto& prefix : plan.routes) {
    if (auto r = nl.AddRoute(index, prefix, metric); !r) {
      return errors::Fail(errors::Wrapf(r.error(), "add route {}", prefix.String()));
    }
  }

  // The address is ready once the interface holds it and no other interface
  // does.
  const auto deadline = std::chrono::steady_clock::now() + kAddressWait;
  // The first look comes before the deadline test, so an address already present returns without
  // sleeping. Finding our own entry does not end the inner loop, because a later entry may show
  // the same address on another interface.
  for (;;) {
    auto addrs = TV_TRY(nl.Addresses(0));
    bool ours = false;
    for (const auto& a : addrs) {
      if (a.local.addr != plan.local_ip) continue;
      if (a.index != index) return errors::Fail(ErrAddressDuplicate());
      ours = true;
    }
    if (ours) return {};
    if (std::chrono::steady_clock::now() >= deadline) return errors::Fail(ErrAddressNotReady());
    std::this_thread::sleep_for(kAddressStep);
  }
}

Result<void> clearWindowsTUN(windowsTUN& dev, const RuntimeConfig& config) {
  std::optional<Error> clear_err;
  // The chain stops at the first failure and stores it instead of returning, so control still
  // reaches Close below.
  if (auto plan = adapterPlan(config); !plan) {
    clear_err = plan.error();
  } else if (auto nl = netif::Netlink::Open(); !nl) {
    clear_err = nl.error();
  } else if (auto r = nl->ClearInterface(dev.Index(), plan->routes, netif::IPv4Prefix{plan->local_ip, 32});
             !r) {
    clear_err = r.error();
  }
  auto closed = dev.Close();
  if (clear_err && !closed) {
    // The text holds both messages on two lines, while the clearing error is the one handed on as
    // the wrapped error.
    return errors::Fail(
        errors::WrapText(clear_err->Message() + "\n" + closed.error().Message(), *clear_err));
  }
  if (clear_err) return errors::Fail(*clear_err);
  return closed;
}

}  // namespace tarnvex::vpn
