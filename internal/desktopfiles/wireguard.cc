// WireGuard connections from the desktop: the vault of draft secrets, new
// ids and display names, the confirmation that a connection's service runs
// the draft's configuration, its status in a native manager's shape, and the
// check for a tunnel address that another interface already holds.
#include <array>
#include <optional>
#include <thread>

#include "internal/codec/encoding.h"
#include "internal/codec/json.h"
#include "internal/crypto/random.h"
#include "internal/desktopfiles/wireguard.h"
#include "internal/netif/netlink.h"

namespace tarnvex::vpndesktop {
namespace {

using errors::Fail;
using errors::New;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kQueryLimit = 2s;
constexpr auto kReadinessLimit = 20s;
constexpr auto kReadinessPause = 200ms;

bool SamePublic(const std::optional<wgclient::PublicConfig>& got, const wgclient::PublicConfig& want) {
  if (!got) return false;
  // The configurations are compared in their encoded form. One that is absent or cannot be encoded
  // counts as different.
  auto a = codec::EncodeJSON(*got);
  auto b = codec::EncodeJSON(want);
  return a && b && *a == *b;
}

}  // namespace

const keystore::Store& wgSecrets() {
  // The store is built on the first call and shared by later ones.
  static const keystore::PlatformStore store;
  return store;
}

Result<std::string> newWireGuardID() {
  std::array<std::uint8_t, 6> raw{};
  TV_CHECK(crypto::RandomBytes(raw));
  // Six bytes give twelve hex digits, so an id has 15 characters, well under the 32 that
  // IsProfileName allows.
  return "wg-" + codec::HexEncode(raw);
}

std::string wireGuardDisplayName(std::string_view name) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = name.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "WireGuard";
  // For two spaces, "Office" and a newline, the first kept index is 2 and the last is 7, so the
  // length is 6. Blank names have already left above, so the last index exists.
  name = name.substr(b, name.find_last_not_of(kSpace) - b + 1);
  if (name.size() > kMaxWireGuardNameBytes) return "WireGuard";
  return std::string(name);
}

vpn::ManagedStatus wireGuardManagedStatus(const wgclient::Status& status) {
  vpn::ManagedStatus m;
  m.Profile = std::string(wgclient::kProtocol);
  m.State = status.state;
  m.Device = status.device;
  m.LocalIP = status.address.substr(0, status.address.find('/'));
  m.EngineReady = !status.device.empty();
  m.LastError = status.last_error;
  return m;
}

Result<wgclient::Status> ensureWireGuardInstalled(std::stop_token stop, std::string_view id,
                                                  const std::function<Result<void>()>& install,
                                                  const WireGuardStatusQuery& status,
                                                  const std::function<Result<void>(const wgclient::Config&)>& precheck,
                                                  const std::function<std::vector<std::string>()>& list_ids,
                                                  const wgclient::Config& config) {
  // A service that already answers is not installed again; control goes straight to the
  // configuration comparison at the end.
  auto answered = status(Clock::now() + kQueryLimit);
  if (!answered) {
    for (const auto& installed : list_ids()) {
      // An installed component that stays silent is reported, not installed a second time.
      if (installed == id) return Fail(New("组件已安装但管理服务暂不可访问；请检查诊断，勿重复安装"));
    }
    // The precheck runs before the install, so its failure leaves the system unchanged.
    TV_CHECK(precheck(config));
    // The result is kept until the service has been asked once: if the service answers, the
    // outcome rests on its configuration, even when the install reported an error.
    Result<void> installed = install();
    const auto end = Clock::now() + kReadinessLimit;
    while (true) {
      // One query gets at most two seconds, and less when the 20-second limit is nearer.
      answered = status(std::min(end, Clock::now() + kQueryLimit));
      if (answered) break;
      if (!installed) return Fail(installed.error());
      const auto now = Clock::now();
      // Stop requests are noticed only between queries, after the current one has failed. The
      // outcome is then unknown, hence a message that asks for a refresh.
      if (now >= end || stop.stop_requested()) return Fail(New("安装结果待核对；请刷新连接，勿重复导入"));
      std::this_thread::sleep_until(std::min(end, now + kReadinessPause));
    }
  }
  // This applies to a service found running as well as to a new one; a differing configuration is
  // reported and left in place.
  if (!SamePublic(answered->configuration, wgclient::Public(config)))
    return Fail(New("已安装组件与本次配置不一致；未替换现有连接，请检查诊断"));
  return *answered;
}

std::string wireGuardConflictFromAddresses(const std::map<std::string, std::vector<codec::IPPrefix>>& interfaces,
                                           const wgclient::Status& status) {
  // A tunnel that is up holds its own address and would otherwise be reported as its own conflict.
  if (!status.device.empty()) return "";
  auto tunnel = codec::IPPrefix::Parse(status.address);
  if (!tunnel) return "";
  for (const auto& [name, addresses] : interfaces) {
    for (const auto& a : addresses) {
      if (a.Addr() == tunnel->Addr()) {
        return fmt::format(
            "本机地址 {} 已被其他隧道或网络接口 {} 使用。此连接尚未启用；请先断开使用相同地址的其他隧道。"
            "仍可编辑并保存路由，连接时会重新检查冲突。",
            tunnel->Addr().String(), name);
      }
    }
  }
  return "";
}

std::string wireGuardAddressConflict(const wgclient::Status& status) {
  if (!status.device.empty()) return "";
  auto nl = netif::Netlink::Open();
  // When the interfaces cannot be read, no conflict is reported, so an empty result does not prove
  // that the address is free.
  if (!nl) return "";
  auto links = nl->Links();
  auto addresses = nl->Addresses();
  if (!links || !addresses) return "";
  std::map<int, std::string> names;
  for (const auto& l : *links) names[l.index] = l.alias.empty() ? l.name : l.alias;
  std::map<std::string, std::vector<codec::IPPrefix>> interfaces;
  for (const auto& a : *addresses) {
    auto prefix = codec::IPPrefix::Parse(a.local.String());
    // Links and addresses come from two separate queries, so an address whose index has no known
    // link is skipped.
    if (prefix && names.contains(a.index)) interfaces[names[a.index]].push_back(*prefix);
  }
  return wireGuardConflictFromAddresses(interfaces, status);
}

}  // namespace tarnvex::vpndesktop
