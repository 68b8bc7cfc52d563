// Connection settings and the native route editor: everything goes to the
// profile's manager over its control pipe; a route change is applied as
// down, write, up and confirm, with the old selection written back on any
// failure.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/ovpnclient/manager.h"
#include "internal/accessupdate/http.h"
#include "internal/accessupdate/jobs.h"
#include "internal/platform/fileops.h"
#include "internal/vpndesktop/app.h"
#include "internal/vpndesktop/connections.h"
#include "internal/wgclient/routes.h"

namespace tarnvex::vpndesktop {

namespace {

using namespace std::chrono_literals;

// SaveConnectionRoutes compares with ">", so 128 routes pass and 129 are refused, before any of
// them is parsed.
constexpr std::size_t kMaxEditorRoutes = 128;
// Measured by waitNativeRouteState on the seam's clock. With a 150 ms pause between polls it
// allows at most 167 status calls (at 0, 150, ... 24,900 ms), and fewer when the calls themselves
// take time.
constexpr auto kStateWait = 25s;
constexpr auto kStatePoll = 150ms;

std::vector<std::string> Texts(const std::vector<codec::IPPrefix>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) out.push_back(p.String());
  return out;
}

// Nothing is put between the two texts, so the prefix has to end with its own colon. The cause
// goes along as well as its message.
Error Wrapped(std::string_view prefix, const Error& cause) {
  return errors::WrapText(std::string(prefix) + cause.Message(), cause);
}

// lstat looks at the last path component itself, so a symbolic link to a regular file is refused,
// just like a path that does not exist.
bool RegularNoFollow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Hands back a copy of the profile with the login generation read under the same lock. Callers let
// go of mu_ while they talk to the manager, then compare the generation to see whether the login
// changed meanwhile. A configured profile wins over an installed one with the same id.
Result<std::pair<Profile, std::uint64_t>> App::routeProfile(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  for (const Profile& p : *cfg_.profiles) {
    if (p.id == id) return std::make_pair(p, session_.generation);
  }
  for (const Profile& p : seams_.installedProfiles()) {
    if (p.id == id) return std::make_pair(p, session_.generation);
  }
  return errors::Fail(errors::New("请选择已有连接"));
}

// Holds mu_ through the pipe call, unlike the route methods below, so the login state cannot
// change between the check and the reply. In return, other users of mu_ wait as long as the
// manager takes to answer.
Result<vpn::ProfileSettings> App::ConnectionSettings(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  if (!IsProfileName(id)) return errors::Fail(errors::New("配置名无效"));
  if (isOpenVPNLocked(id)) {
    return errors::Fail(errors::New("OpenVPN 网络参数来自导入的 .ovpn 文件；不能使用原生连接参数编辑器"));
  }
  // Passing nullopt reads the settings; passing a value, as SaveConnectionSettings does, writes
  // them.
  auto reply = seams_.networkSettings(vpn::controlPipeName(id), std::nullopt);
  if (reply.error) return errors::Fail(*reply.error);
  return reply.value;
}

Result<vpn::ProfileSettings> App::SaveConnectionSettings(std::string_view id, const vpn::ProfileSettings& settings) {
  std::lock_guard lock(mu_);
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  if (!IsProfileName(id)) return errors::Fail(errors::New("配置名无效"));
  if (isOpenVPNLocked(id)) {
    return errors::Fail(errors::New("OpenVPN 网络参数来自导入的 .ovpn 文件；现有原生配置未修改"));
  }
  auto reply = seams_.networkSettings(vpn::controlPipeName(id), settings);
  if (reply.error) return errors::Fail(*reply.error);
  // Recorded only once the manager has accepted the write. The caller gets the manager's reply,
  // not its own input back.
  eventLocked("profile-network-update", id, "saved-disconnected");
  return reply.value;
}

// The pipe calls run without mu_, so the lock and the generation are checked again at the end and
// a view gathered across a login change is thrown away.
Result<ConnectionRoutes> App::GetConnectionRoutes(std::string_view id) {
  auto [profile, generation] = TV_TRY(routeProfile(id));
  if (profile.protocol == "openvpn") {
    std::stop_source stop;
    auto st = ovpnclient::Control(stop.get_token(), profile.id, "status");
    if (!st) return errors::Fail(st.error());
    return errors::Fail(errors::New("OpenVPN 路由编辑不可用"));
  }
  // An empty protocol counts as native, here and in the methods below.
  if (!profile.protocol.empty() && profile.protocol != "native") {
    return errors::Fail(errors::New("请使用 WireGuard 的路由编辑入口"));
  }
  const std::string pipe = vpn::controlPipeName(profile.id);
  auto settings = seams_.networkSettings(pipe, std::nullopt);
  if (settings.error) return errors::Fail(*settings.error);
  // The policy is dereferenced for the authorized list below, so this check has to come first.
  if (settings.value.mode != "client" || !settings.value.network_policy) {
    return errors::Fail(errors::New("此连接尚未配置服务端签名的业务路由"));
  }
  auto status = seams_.control(pipe, "status");
  if (status.error) return errors::Fail(*status.error);

  ConnectionRoutes view;
  view.id = profile.id;
  view.name = profile.name;
  view.protocol = "native";
  view.revision = settings.value.revision;
  view.authorized_routes = Texts(settings.value.network_policy->routes);
  view.routes = settings.value.client_routes ? Texts(settings.value.client_routes->routes) : *view.authorized_routes;
  view.follow_server = !settings.value.client_routes.has_value();
  view.supported = settings.value.route_editor_supported;
  // Every state but "down" counts, so a manager that is still "connecting" gives true as well.
  view.connected = status.value.State != "down";

  std::lock_guard lock(mu_);
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  if (session_.generation != generation) return errors::Fail(errors::New("窗口登录状态已变化"));
  return view;
}

// The revision is the one the editor got from GetConnectionRoutes; saveNativeRoutes refuses if it
// has moved on. Routes are parsed even when follow_server is true, so a malformed entry fails the
// call although the list would not be used.
Result<void> App::SaveConnectionRoutes(std::string_view id, std::string_view revision, bool follow_server,
                                       const std::vector<std::string>& routes) {
  auto [profile, generation] = TV_TRY(routeProfile(id));
  {
    std::lock_guard lock(mu_);
    // Returns before the guard below exists; otherwise a refused call would clear the busy mark
    // that belongs to the running one.
    if (!markBusyLocked(profile.id)) return errors::Fail(errors::New("此连接正在操作"));
  }
  // The destructor takes mu_, so no lock on it may still be held when this guard dies. Locals are
  // destroyed in reverse order, which is why the final lock is declared after the guard. The id
  // refers into the local profile pair, which outlives it.
  struct Unbusy {
    App* app;
    const std::string& id;
    ~Unbusy() {
      std::lock_guard lock(app->mu_);
      app->clearBusyLocked(id);
    }
  } unbusy{this, profile.id};

  if (routes.size() > kMaxEditorRoutes) return errors::Fail(errors::New("路由不能超过 128 条"));
  std::vector<codec::IPPrefix> parsed;
  if (!routes.empty()) parsed = TV_TRY(wgclient::ParseRoutes(routes));
  {
    std::lock_guard lock(mu_);
    if (session_.generation != generation) return errors::Fail(errors::New("窗口登录状态已变化"));
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  }
  if (profile.protocol == "openvpn") {
    if (routes.empty()) return errors::Fail(errors::New("OpenVPN 至少保留一条分流路由"));
    std::stop_source stop;
    auto st = ovpnclient::Control(stop.get_token(), profile.id, "status");
    if (!st) return errors::Fail(st.error());
    return errors::Fail(errors::New("OpenVPN 路由编辑不可用"));
  }
  if (!profile.protocol.empty() && profile.protocol != "native") {
    return errors::Fail(errors::New("连接类型不支持此路由编辑器"));
  }
  std::optional<vpn::ClientRouteSelection> selection;
  // No selection means following the server; a selection, even one with an empty list, is a choice
  // of its own.
  if (!follow_server) selection = vpn::ClientRouteSelection{.routes = parsed};
  TV_CHECK(saveNativeRoutes(profile.id, revision, selection));
  std::lock_guard lock(mu_);
  eventLocked("native-client-routes", profile.id, "saved");
  return {};
}

// Runs without mu_ and relies on the caller's busy mark. Everything up to the first "down" only
// reads, so a refusal there leaves the connection as it was.
Result<void> App::saveNativeRoutes(const std::string& id, std::string_view revision,
                                   const std::optional<vpn::ClientRouteSelection>& selection) {
  const std::string pipe = vpn::controlPipeName(id);
  auto current = seams_.networkSettings(pipe, std::nullopt);
  if (current.error) return errors::Fail(*current.error);
  if (current.value.revision != revision) {
    return errors::Fail(errors::New("配置或服务端策略已变化，请重新打开路由编辑"));
  }
  // Checked before the disconnect, so a route outside the policy costs the user no downtime.
  TV_CHECK(vpn::ValidateClientRouteSettings(selection, current.value));
  if (selection == current.value.client_routes) return {};
  const std::optional<vpn::ClientRouteSelection> previous = current.value.client_routes;

  auto status = seams_.control(pipe, "status");
  if (status.error) return errors::Fail(*status.error);
  // Has to be read before "down" is sent. It decides in both apply and restore whether "up"
  // follows, so a profile that was down stays down.
  const bool was_up = status.value.State != "down";

  auto down = seams_.control(pipe, "down");
  if (down.error) return errors::Fail(*down.error);
  // An accepted "down" is only a request; the write waits until the state really reads "down".
  TV_CHECK(waitNativeRouteState(id, false));

  auto fresh = seams_.networkSettings(pipe, std::nullopt);
  // The policy can change while the tunnel goes down. Only a successful read is judged here: a
  // read error is left to apply, so that it passes through restore and the tunnel comes back up.
  if (!fresh.error && fresh.value.revision != revision) {
    if (was_up) (void)seams_.control(pipe, "up");
    return errors::Fail(errors::New("断开期间策略已更新；路由未写入，请重新打开编辑"));
  }
  auto apply = [&]() -> Result<void> {
    if (fresh.error) return errors::Fail(*fresh.error);
    // Starts from the settings just read and replaces one field, so the rest goes back as the
    // manager reported it.
    vpn::ProfileSettings next = fresh.value;
    next.client_routes = selection;
    auto written = seams_.networkSettings(pipe, next);
    if (written.error) return errors::Fail(*written.error);
    if (was_up) {
      auto up = seams_.control(pipe, "up");
      if (up.error) return errors::Fail(*up.error);
      // An accepted "up" is not enough: a tunnel that never gets confirmed counts as a failed save
      // and leads to restore.
      TV_CHECK(waitNativeRouteState(id, true));
    }
    return {};
  };
  auto applied = apply();
  if (applied) return {};

  // Goes down first because apply may have left the tunnel half up, and reads the settings again
  // because the write may have changed them. An empty previous selection puts the profile back to
  // following the server.
  auto restore = [&]() -> Result<void> {
    auto d = seams_.control(pipe, "down");
    if (d.error) return errors::Fail(*d.error);
    TV_CHECK(waitNativeRouteState(id, false));
    auto s = seams_.networkSettings(pipe, std::nullopt);
    if (s.error) return errors::Fail(*s.error);
    vpn::ProfileSettings back = s.value;
    back.client_routes = previous;
    auto w = seams_.networkSettings(pipe, back);
    if (w.error) return errors::Fail(*w.error);
    if (was_up) {
      auto u = seams_.control(pipe, "up");
      if (u.error) return errors::Fail(*u.error);
      TV_CHECK(waitNativeRouteState(id, true));
    }
    return {};
  };
  // When restore fails, its error is the one reported. When it works, the call still fails, with
  // the error that stopped apply.
  if (auto restored = restore(); !restored) {
    return errors::Fail(Wrapped("路由未完成保存，恢复仍需检查；服务端授权未改变：", restored.error()));
  }
  return errors::Fail(Wrapped("路由未保存，已恢复原本机路由：", applied.error()));
}

// Going down needs only the state; coming up needs "connected" plus a confirmed session under the
// current settings, and an unconfirmed one is polled again. A failing call ends the wait at once,
// without a retry.
Result<void> App::waitNativeRouteState(const std::string& id, bool want_up) {
  const std::string pipe = vpn::controlPipeName(id);
  const auto start = seams_.monotonic();
  while (seams_.monotonic() - start < kStateWait) {
    auto status = seams_.control(pipe, "status");
    if (status.error) return errors::Fail(*status.error);
    if (!want_up && status.value.State == "down") return {};
    if (want_up && status.value.State == "connected") {
      auto settings = seams_.networkSettings(pipe, std::nullopt);
      if (settings.error) return errors::Fail(*settings.error);
      if (connectionPolicyStatus(settings.value, status.value).session_confirmed) return {};
    }
    seams_.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kStatePoll));
  }
  return errors::Fail(errors::New("连接状态尚未完成，请检查诊断"));
}

Result<void> App::EnableNativeRouteEditor(std::string_view id) {
  auto [profile, generation] = TV_TRY(routeProfile(id));
  if (!profile.protocol.empty() && profile.protocol != "native") {
    return errors::Fail(errors::New("请选择原生连接"));
  }
  {
    std::lock_guard lock(mu_);
    if (!markBusyLocked(profile.id)) return errors::Fail(errors::New("此连接正在操作"));
  }
  // The folder remover further down is declared after this guard, so the folder is deleted before
  // the connection is free for another call.
  struct Unbusy {
    App* app;
    const std::string& id;
    ~Unbusy() {
      std::lock_guard lock(app->mu_);
      app->clearBusyLocked(id);
    }
  } unbusy{this, profile.id};
  const std::string pipe = vpn::controlPipeName(profile.id);
  auto settings = seams_.networkSettings(pipe, std::nullopt);
  if (settings.error) return errors::Fail(*settings.error);
  if (settings.value.route_editor_supported) return {};
  auto status = seams_.control(pipe, "status");
  if (status.error) return errors::Fail(*status.error);
  const std::string resources = resourcesDir();
  if (resources.empty() || !RegularNoFollow(resources + "/native-route-runtime.json") ||
      !RegularNoFollow(resources + "/native-route-runtime")) {
    return errors::Fail(errors::New("此版本未包含本平台的签名路由组件，请安装完整客户端更新"));
  }
  const std::string document = resources + "/native-route-runtime.json";
  const std::string shipped = resources + "/native-route-runtime";
  auto doc = platform::ReadFileBounded(document, accessupdate::kMaxEnvelope);
  if (!doc) {
    if (doc.error().Errno() == EFBIG) return errors::Fail(errors::New("invalid runtime manifest"));
    return errors::Fail(doc.error());
  }
  // The floor is one above the running sequence, so 7 gives 8. At the largest value the addition
  // would wrap to 0, so the floor stays there.
  const std::uint64_t floor =
      status.value.RuntimeSequence == UINT64_MAX ? UINT64_MAX : status.value.RuntimeSequence + 1;
  const accessupdate::Channel channel = TV_TRY(accessupdate::VerifyRuntime(*doc, "windows", "amd64", floor));
  TV_CHECK(accessupdate::VerifyArtifact(shipped, channel));

  // A fresh private folder that exists only for this call.
  const std::string staging = (std::filesystem::path(settingsPath()).parent_path() / "route-runtime-updates").string();
  TV_CHECK(platform::MkdirAll(staging, 0700));
  TV_CHECK(protectPrivate(staging, true));
  // mkdtemp replaces the trailing X's inside this string, so it must be writable and afterwards
  // holds the real name.
  std::string folder = staging + "/verified-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return errors::Fail(errors::PathError("mkdir", folder, errno));
  // Uses the error_code form of remove_all so that a failed removal does not throw out of a
  // destructor.
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove{folder};
  TV_CHECK(protectPrivate(folder, true));
  const std::string engine = TV_TRY(platform::ReadFileBounded(shipped, static_cast<std::size_t>(channel.size)));
  const std::string copy = folder + "/" + accessupdate::ArtifactName(channel);
  TV_CHECK(platform::WriteFileOnce(copy, engine));
  TV_CHECK(protectPrivate(copy, false));
  // The copy is what gets handed on, so it is verified itself and does not rest on the check of
  // the shipped file.
  TV_CHECK(accessupdate::VerifyArtifact(copy, channel));
  // Writes the bytes that were verified above, not a second read of the document.
  TV_CHECK(platform::WriteFileOnce(folder + "/runtime-channel.json", *doc));
  {
    std::lock_guard lock(mu_);
    if (session_.generation != generation) return errors::Fail(errors::New("窗口登录状态已变化"));
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  }
  // The folder is deleted when this function returns, so the update has to be finished with it by
  // the time this call comes back.
  TV_CHECK(elevateRuntimeUpdate(profile.id, folder, channel));
  std::lock_guard lock(mu_);
  eventLocked("native-route-editor", profile.id, "signed-component-enabled");
  return {};
}

}  // namespace tarnvex::vpndesktop
