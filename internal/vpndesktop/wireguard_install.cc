// WireGuard installation and route edits from the desktop: the desktop
// checks and writes a private data file, the protected engine does the
// system change in one elevated run, and the connection's own service
// confirms the result over its pipe.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/codec/json.h"
#include "internal/crypto/random.h"
#include "internal/crypto/secret.h"
#include "internal/codec/encoding.h"
#include "internal/platform/fileops.h"
#include "internal/vpndesktop/app.h"
#include "internal/elevation/elevate.h"
#include "internal/desktopfiles/private_write.h"
#include "internal/windowssecurity/process.h"
#include "internal/wgclient/desktop.h"
#include "internal/wgclient/files.h"
#include "internal/wgclient/routes.h"

namespace tarnvex::vpndesktop {
namespace {

using errors::Fail;
using errors::New;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kProbeLimit = 5s;
constexpr auto kElevatedLimit = 90s;
constexpr auto kRouteQueryLimit = 3s;
// Counted in bytes over the joined text, separators included.
constexpr std::size_t kMaxEndpointText = 128;

struct Wiped {
  std::string& s;
  ~Wiped() { crypto::Wipe(s.data(), s.size()); }
};

// Runs `fn` on every way out of a scope.
template <class F>
struct Finally {
  F fn;
  ~Finally() { fn(); }
};
template <class F>
Finally(F) -> Finally<F>;

// One status request on the connection's pipe. A reply that carries an
// error still counts as the service's answer.
Result<wgclient::Status> QueryStatus(std::string_view id, Clock::time_point deadline) {
  // No stop is ever requested on this source, so the deadline is what bounds the request.
  std::stop_source never;
  wgclient::Status st;
  auto r = wgclient::Control(never.get_token(), id, "status", &st, deadline);
  if (r) return *r;
  // Control may fail and still have filled the status from the reply. A protocol name in it shows
  // that the service answered, so that status is returned instead of the error.
  if (!st.protocol.empty()) return st;
  return Fail(r.error());
}

// The endpoints as one settings text, cut at a whole endpoint so that the
// settings entry stays within its limit.
std::string EndpointText(const std::vector<std::string>& endpoints) {
  std::string out;
  for (const auto& e : endpoints) {
    std::string next = out.empty() ? e : out + ", " + e;
    if (next.size() > kMaxEndpointText) break;
    out = std::move(next);
  }
  return out;
}

// The desktop's work folder of one connection.
Result<std::string> WorkDir(const std::string& settings_path, std::string_view id) {
  // For settings at /x/settings.json the folder is /x/wireguard-install/<id>. Each level is
  // prepared before the one below it, so a link or file in the way is refused before anything is
  // created beneath it.
  const std::string base = std::filesystem::path(settings_path).parent_path().string() + "/wireguard-install";
  TV_CHECK(preparePrivateDir(std::filesystem::path(settings_path).parent_path().string(), "本机设置目录不能是链接或文件"));
  TV_CHECK(preparePrivateDir(base, "WireGuard 工作目录不能是链接或文件"));
  const std::string dir = base + "/" + std::string(id);
  TV_CHECK(preparePrivateDir(dir, "WireGuard 工作目录不能是链接或文件"));
  return dir;
}

// Creates `path` (which must not exist), private to the user, holding `data`.
Result<void> WritePrivateNew(const std::string& path, std::string_view data) {
  // O_EXCL makes an existing file or link an error instead of a target, so callers must first
  // remove leftovers or pick a fresh name. Mode 0600 applies from the moment of creation.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errors::PathError("open", path, errno));
  platform::UniqueFd file(fd);
  // Protection is set while the file is still empty, so the data is never written to an
  // unprotected file.
  TV_CHECK(protectPrivate(path, false));
  TV_CHECK(platform::WriteAll(file.Get(), data, path));
  if (::fsync(file.Get()) != 0) return Fail(errors::PathError("sync", path, errno));
  // Release gives up ownership first, so the descriptor is closed once and an error from close can
  // still fail the call.
  if (::close(file.Release()) != 0) return Fail(errors::PathError("close", path, errno));
  return {};
}

}  // namespace

// Probes the engine, runs one operation and turns the outcome into a message for the page. For
// "remove" the file and digest are ignored: the engine gets three arguments, against five for
// "install" and "routes".
Result<void> App::elevateWireGuard(std::string_view operation, std::string_view id, const std::string& file,
                                   std::string_view digest) {
  if (!wgclient::ValidID(id) || (operation != "install" && operation != "remove" && operation != "routes"))
    return Fail(New("invalid WireGuard system action"));
  std::stop_source never;
  // Each run of the engine gets the whole bound of its own.
  std::string engine = TV_TRY(wgclient::ProbeHelper(never.get_token(), Clock::now() + kProbeLimit));
  // Route edits need a further capability check on the engine just probed; a failure here comes
  // before any elevation is asked for.
  if (operation == "routes") {
    TV_CHECK(wgclient::CheckRouteHelper(never.get_token(), Clock::now() + kProbeLimit, engine));
  }

  std::vector<std::string> args = {"wireguard", std::string(operation), std::string(id)};
  if (operation != "remove") {
    args.push_back(file);
    args.emplace_back(digest);
  }
  auto code = seams_.elevate(engine, args, kElevatedLimit);
  if (!code) {
    // A timeout does not say whether the change was made, so it gets its own message instead of
    // the one for a run that was not authorized.
    if (errors::Is(code.error(), ErrElevationTimeout())) return Fail(New("系统操作尚未结束，请核对结果后再操作"));
    // Declined, or the run could not be started at all.
    return Fail(New("WireGuard 系统授权未完成"));
  }
  if (*code != 0) return Fail(New("WireGuard 系统操作失败；原生连接保持不变，请检查连接状态"));
  return {};
}

// Takes the draft under the lock, works without it while the engine runs, then takes it again to
// turn the draft into a profile. The draft and its secret are given up only after the settings are
// saved, so an earlier failure can be retried.
Result<void> App::InstallWireGuard(std::string_view id_view, std::string_view name, bool keep_system_dns) {
  const std::string id(id_view);
  std::uint64_t generation;
  WireGuardImport draft;
  {
    std::lock_guard lock(mu_);
    if (auto refused = lockedLocked()) return Fail(*refused);
    auto it = wg_drafts_.find(id);
    if (it == wg_drafts_.end() || busy_.contains(id) || !keep_system_dns)
      return Fail(New("请先导入配置并确认保留系统 DNS"));
    if (name.empty() || name.size() > kMaxWireGuardNameBytes) return Fail(New("显示名称无效"));
    draft = it->second;
    // Set in the same locked section as the busy check, so two calls cannot both claim the id. It
    // also makes dropWireGuardDraftsLocked spare this draft.
    markBusyLocked(id);
    generation = session_.generation;
  }
  // Declared first and so run last, after the keys are wiped and the input file is removed. The
  // lock taken at the end of the function is already released by then, so mu_ can be taken again
  // here.
  Finally release{[&] {
    std::lock_guard lock(mu_);
    clearBusyLocked(id);
  }};

  wgclient::Config config;
  {
    crypto::SecretBuffer secret = TV_TRY(wgSecrets().Get(id));
    std::string_view text(reinterpret_cast<const char*>(secret.data()), secret.size());
    if (!codec::DecodeJSON(text, config)) return Fail(New("WireGuard 本机安全存储无效"));
  }
  Finally wipe_config{[&] {
    crypto::Wipe(config.private_key.data(), config.private_key.size());
    for (auto& peer : config.peers) crypto::Wipe(peer.preshared_key.data(), peer.preshared_key.size());
  }};
  wgclient::Installed record{id, TV_TRY(seams_.currentUserSID()), true, config};
  std::string json = TV_TRY(codec::EncodeJSON(record));
  Wiped wipe_json{json};
  // The JSON now carries the keys for the engine, so this second copy is wiped at once. The one in
  // config stays for the comparison below and is wiped on return.
  crypto::Wipe(record.config.private_key.data(), record.config.private_key.size());
  for (auto& peer : record.config.peers) crypto::Wipe(peer.preshared_key.data(), peer.preshared_key.size());

  const std::string dir = TV_TRY(WorkDir(path_, id));
  const std::string input = dir + "/input.json";
  ::unlink(input.c_str());  // a leftover of an interrupted run
  // Registered before the write, so a partly written file is removed as well.
  Finally remove_input{[&] { ::unlink(input.c_str()); }};
  TV_CHECK(WritePrivateNew(input, json));

  // Taken over the same bytes that were written, and handed to the engine together with the path.
  const std::string digest = wgclient::Sha256Hex(json);
  std::stop_source background;
  TV_TRY(ensureWireGuardInstalled(
      background.get_token(), id, [&] { return elevateWireGuard("install", id, input, digest); },
      [&](Clock::time_point deadline) { return QueryStatus(id, deadline); }, wgclient::CheckInstall,
      wgclient::ListIDs, config));

  std::lock_guard lock(mu_);
  // The change is made on a copy and saved first; if saving fails, cfg_ and the draft stay as they
  // were.
  Configuration next = cfg_;
  if (!next.profiles) next.profiles.emplace();
  next.profiles->push_back(Profile{std::string(wgclient::kProtocol), id, std::string(name),
                                   EndpointText(draft.configuration.endpoints), ""});
  TV_CHECK(saveConfig(path_, next));
  cfg_ = std::move(next);
  wg_drafts_.erase(id);
  (void)wgSecrets().Delete(id);
  eventLocked("wireguard-install", id, "installed");
  // Checked last because the installation has already happened: a lock in the meantime changes the
  // answer, not the saved profile.
  if (session_.generation != generation) return Fail(New("网络组件已安装；窗口已锁定，请正常登录后查看"));
  return {};
}

Result<WireGuardRoutes> App::GetWireGuardRoutes(std::string_view id_view) {
  const std::string id(id_view);
  WireGuardRoutes view;
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (auto refused = lockedLocked()) return Fail(*refused);
    const Profile* found = nullptr;
    if (cfg_.profiles) {
      for (const Profile& p : *cfg_.profiles) {
        if (p.id == id && p.protocol == wgclient::kProtocol && !p.name.empty()) found = &p;
      }
    }
    if (!found || !wgclient::ValidID(id)) return Fail(New("请选择已导入的 WireGuard 连接"));
    view.id = id;
    view.name = found->name;
    generation = session_.generation;
  }
  auto st = QueryStatus(id, Clock::now() + kRouteQueryLimit);
  if (!st) return Fail(New("WireGuard 管理服务暂不可用，请稍后重试"));
  // The editor shows one list of routes with no peer attached, so only a configuration with
  // exactly one peer can be edited; zero peers are refused too.
  if (!st->configuration || st->configuration->peer_keys.size() != 1)
    return Fail(New("当前路由编辑支持单对端配置；多对端请分别维护配置，避免路由分配错误"));
  {
    std::lock_guard lock(mu_);
    if (auto refused = lockedLocked()) return Fail(*refused);
    // The query ran without the lock, so the session is checked again before any route is shown.
    if (session_.generation != generation) return Fail(New("窗口登录状态已变化"));
  }
  // The page hands this value back on saving, where it must still match the running configuration.
  view.revision = wgclient::RouteRevision(*st->configuration);
  for (const auto& r : st->configuration->routes) view.routes.push_back(r.String());
  view.connected = !st->device.empty();
  view.warning = wireGuardAddressConflict(*st);
  return view;
}

Result<void> App::SaveWireGuardRoutes(std::string_view id_view, std::string_view revision,
                                      const std::vector<std::string>& routes) {
  const std::string id(id_view);
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (auto refused = lockedLocked()) return Fail(*refused);
    // markBusyLocked comes last in the chain, so an id refused by the earlier tests is never left
    // marked.
    if (!wgclient::ValidID(id) || !isWireGuardLocked(id) || !markBusyLocked(id))
      return Fail(New("连接无效或正在操作，请稍后重试"));
    generation = session_.generation;
  }
  Finally release{[&] {
    std::lock_guard lock(mu_);
    clearBusyLocked(id);
  }};

  std::vector<codec::IPPrefix> parsed = TV_TRY(wgclient::ParseRoutes(routes));
  auto st = QueryStatus(id, Clock::now() + kRouteQueryLimit);
  if (!st) return Fail(New("WireGuard 管理服务暂不可用，路由未修改"));
  // Refuses an edit based on an older view: if the configuration changed after the editor was
  // opened, saving would overwrite that change.
  if (!st->configuration || wgclient::RouteRevision(*st->configuration) != revision)
    return Fail(New("连接配置已变化，请重新打开路由编辑"));
  if (st->configuration->peer_keys.size() != 1)
    return Fail(New("当前路由编辑支持单对端配置；多对端请分别维护配置，避免将路由分配给错误对端"));

  wgclient::RouteUpdate update;
  update.revision = std::string(revision);
  update.owner = TV_TRY(seams_.currentUserSID());
  // The new list replaces the peer's routes as a whole; a route missing from it is not carried
  // over from the status.
  wgclient::RoutePeer peer{st->configuration->peer_keys[0], {}};
  for (const auto& p : parsed) peer.routes.push_back(p.String());
  update.peers = {peer};
  const std::string json = TV_TRY(codec::EncodeJSON(update));

  const std::string dir = TV_TRY(WorkDir(path_, id));
  std::array<std::uint8_t, 8> random{};
  TV_CHECK(crypto::RandomBytes(random));
  // Eight random bytes give sixteen hex digits, so each save has its own file name and a leftover
  // file does not block the exclusive create.
  const std::string file = dir + "/routes-" + codec::HexEncode(random) + ".json";
  Finally remove_file{[&] { ::unlink(file.c_str()); }};
  TV_CHECK(WritePrivateNew(file, json));

  {
    // Last check before elevation: a window locked while the service was being asked must not
    // start a system change.
    std::lock_guard lock(mu_);
    if (auto refused = lockedLocked()) return Fail(*refused);
    if (session_.generation != generation) return Fail(New("窗口登录状态已变化，请重新打开编辑"));
  }
  TV_CHECK(elevateWireGuard("routes", id, file, wgclient::Sha256Hex(json)));

  std::lock_guard lock(mu_);
  // The engine has finished by now, so the event is recorded even when the session changed; only
  // the reply differs.
  eventLocked("wireguard-routes", id, "saved");
  if (session_.generation != generation) return Fail(New("路由已保存；窗口已锁定，请正常登录后查看"));
  return {};
}

}  // namespace tarnvex::vpndesktop
