// The resource directory: the verified catalogue cache, the refresh from
// the connection's manager, favourites, and opening a resource.
#include "internal/desktopfiles/resources.h"

#include <cerrno>
#include <filesystem>
#include <thread>

#include "internal/codec/json.h"
#include "internal/identity/bundle.h"
#include "internal/profile/control_pipe.h"
#include "internal/enrollment/resource_message.h"
#include "internal/vpndesktop/app.h"
#include "internal/desktopfiles/private_write.h"

namespace tarnvex::vpndesktop {
namespace {

using errors::Fail;
using errors::New;

// Used below when the fingerprints pinned by the installed profile differ from those in the pulled
// catalogue. The tests compare this text exactly and keep their own copy, so change both together.
constexpr std::string_view kIdentityChanged = "资源目录身份变化或版本回退";
// Returned when the window was locked, or the session generation moved on, while a manager request
// ran without the lock.
constexpr std::string_view kWindowChanged = "窗口登录状态已变化";

Error Text(std::string_view text) { return New(std::string(text)); }

// The local time in RFC 3339 form with seconds and zone offset.
std::string LocalTimeText(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string s = buf;  // +hhmm -> +hh:mm
  // With %z giving +0530, inserting before the last two characters yields +05:30. The length check
  // keeps size() - 2 from wrapping on a very short string.
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}


}  // namespace

// The cache sits beside the settings file, one per profile. The profile name becomes part of the
// file name, so callers run resourceProfileLocked before they read or write the path.
std::string App::resourcePath(std::string_view profile) const {
  return (std::filesystem::path(path_).parent_path() / ("resources-" + std::string(profile) + ".json")).string();
}

// The caller holds mu_. Nothing is returned when the profile may be used. The lock state is
// checked first, so a locked window learns nothing about names. An empty protocol counts as
// native.
std::optional<Error> App::resourceProfileLocked(std::string_view profile) const {
  if (auto refused = lockedLocked()) return refused;
  if (!IsProfileName(profile)) return Text("无效的连接名称");
  auto native = [&](const Profile& p) { return p.id == profile && (p.protocol.empty() || p.protocol == "native"); };
  if (cfg_.profiles) {
    for (const Profile& p : *cfg_.profiles) {
      if (native(p)) return std::nullopt;
    }
  }
  for (const Profile& p : seams_.installedProfiles()) {
    if (native(p)) return std::nullopt;
  }
  return Text("此连接没有原生管理员资源目录；WireGuard 和 OpenVPN 连接仍可正常使用");
}

// mu_ is released while the manager is asked, so the session generation is taken first and
// compared again before anything is stored or returned. A failed pull falls back to the cache with
// a warning; a catalogue that fails a check is an error and leaves the cache as it was.
Result<ResourceDirectory> App::ListResources(std::string_view profile, bool refresh) {
  ResourceDirectory dir;
  dir.profile = std::string(profile);
  // Creates the list even when nothing is cached, so the page receives "resources":[] instead of
  // no member.
  dir.resources.emplace();
  dir.cached = !refresh;
  const std::string path = resourcePath(profile);
  std::uint64_t generation;
  CachedResources cache;
  {
    std::lock_guard lock(mu_);
    if (auto refused = resourceProfileLocked(profile)) return Fail(*refused);
    generation = session_.generation;
    // A damaged cache file ends the call here, before the manager is asked.
    cache = TV_TRY(readResources(path));
  }
  std::optional<vpn::ProfileSettings> settings;
  // A failure is not an error here: without settings no entry is authorized, none is marked as
  // excluded by local routes, and a pulled catalogue is refused below.
  if (auto got = seams_.networkSettings(vpn::controlPipeName(profile), std::nullopt); !got.error)
    settings = std::move(got.value);
  const vpn::NetworkSpec* policy = settings && settings->network_policy ? &*settings->network_policy : nullptr;

  if (refresh) {
    auto pulled = seams_.control(vpn::controlPipeName(profile), "resources");
    if (pulled.error) {
      dir.warning = vpn::ResourceErrorMessage(*pulled.error);
      dir.cached = true;
    } else if (!pulled.value.Resources) {
      dir.warning = "此连接的网络组件尚不支持资源目录，请在此连接的“诊断”页更新网络组件。";
      dir.cached = true;
    } else {
      const vpn::ResourceCatalog& next = *pulled.value.Resources;
      // Passing this line means policy is set, and therefore settings too, which the dereference
      // further down relies on.
      if (!policy || next.network_id != policy->network_id) return Fail(Text("目录与当前连接不匹配"));
      if (next.entries.empty())
        dir.warning = "当前连接暂无已授权资源，请管理员检查用户或组的访问策略及规则发布状态。";
      const std::string server = identity::BundleFingerprint(next.server);
      // Both fingerprints come from the catalogue itself, so this check does not settle which
      // server or client is the right one. The pinned identities and the cached catalogue decide
      // that next.
      TV_CHECK(next.Verify(server, next.client_fingerprint, policy->network_id));
      // The identities the installed profile expects, when it names them,
      // decide over whatever the first catalogue said.
      if (const auto& expected = settings->expected_session_policy) {
        if (expected->ClientFingerprint != next.client_fingerprint || expected->ServerFingerprint != server)
          return Fail(Text(kIdentityChanged));
      }
      if (cache.catalog) TV_CHECK(resourceCacheProgress(*cache.catalog, next));
      const std::string updated_at = LocalTimeText(seams_.now());

      std::lock_guard lock(mu_);
      // A lock or a new login during the pull must not write the cache on behalf of the earlier
      // session.
      if (lockedLocked() || session_.generation != generation) return Fail(Text(kWindowChanged));
      // The file is read again because another refresh may have stored its result meanwhile. If
      // both began at revision 7 and the other stored 9, this one carrying 8 passed the first
      // comparison but must fail the second.
      CachedResources current = TV_TRY(readResources(path));
      if (current.catalog) TV_CHECK(resourceCacheProgress(*current.catalog, next));
      // Favourites come from the file just read, so a star set during the pull survives, while
      // stars of entries no longer in the catalogue are dropped.
      std::map<std::string, bool> kept;
      for (const auto& e : next.entries) {
        if (current.favorites.contains(e.id)) kept[e.id] = true;
      }
      CachedResources stored{next, std::move(kept), updated_at};
      TV_CHECK(saveResources(path, stored));
      cache = std::move(stored);
    }
  }

  // Checked for cached listings as well, since the settings request above also ran without the
  // lock.
  std::lock_guard lock(mu_);
  if (lockedLocked() || session_.generation != generation) return Fail(Text(kWindowChanged));
  dir.updated_at = cache.updated_at;
  if (cache.catalog) {
    const vpn::ResourceCatalog& catalog = *cache.catalog;
    dir.revision = catalog.revision;
    const codec::Time now = codec::Time::FromSystem(seams_.now());
    for (const auto& e : catalog.entries) {
      ResourceView v;
      v.id = e.id;
      v.name = e.name;
      v.type = e.type;
      v.group = e.group;
      v.address = e.address;
      v.port = e.port;
      v.url = e.url;
      v.favorite = cache.favorites.contains(e.id);
      // Authorization is worked out on each call from the current policy and time, not stored. The
      // network comparison matters for a cached catalogue, which may predate a change of network.
      v.authorized = policy && catalog.network_id == policy->network_id && vpn::ResourceAllowed(now, e, *policy);
      v.local_route_excluded = settings && !resourceInClientRoutes(settings->client_routes, e);
      dir.resources->push_back(std::move(v));
    }
  }
  return dir;
}

// Changes the cached file in one hold of mu_, then returns the cached listing without pulling. An
// id outside the cached catalogue is refused, also when removing a star.
Result<ResourceDirectory> App::SetResourceFavorite(std::string_view profile, std::string_view id, bool favorite) {
  {
    std::lock_guard lock(mu_);
    if (auto refused = resourceProfileLocked(profile)) return Fail(*refused);
    const std::string path = resourcePath(profile);
    CachedResources cache = TV_TRY(readResources(path));
    bool known = false;
    if (cache.catalog) {
      for (const auto& e : cache.catalog->entries) known = known || e.id == id;
    }
    if (!known) return Fail(Text("资源已移除，请刷新目录"));
    if (favorite) {
      cache.favorites[std::string(id)] = true;
    } else {
      cache.favorites.erase(std::string(id));
    }
    TV_CHECK(saveResources(path, cache));
  }
  // Called after the block above has released mu_, because ListResources locks it itself.
  return ListResources(profile, false);
}

// Lists afresh, brings the tunnel up if needed, waits for a confirmed session, then repeats the
// checks before the browser opens. Entries of other types are returned after the first listing.
// The profile stays marked busy throughout, so a second open is refused.
Result<vpn::ResourceEntry> App::OpenResource(std::string_view profile, std::string_view id) {
  using namespace std::chrono_literals;
  constexpr auto kSessionWait = 35s;
  constexpr auto kTick = 300ms;
  const std::string busy_key(profile);
  std::uint64_t generation;
  WindowContext ctx;
  {
    std::lock_guard lock(mu_);
    if (auto refused = resourceProfileLocked(profile)) return Fail(*refused);
    // Unmark is created after this succeeds, so a refused call does not clear the mark of the one
    // in progress.
    if (!markBusyLocked(busy_key)) return Fail(Text("此连接正在处理，请稍候"));
    generation = session_.generation;
    ctx = ctx_;
  }
  struct Unmark {
    App& app;
    const std::string& key;
    // Takes mu_, so no lock may still be held when it runs. The final lock_guard is declared after
    // unmark and is therefore destroyed before it.
    ~Unmark() {
      std::lock_guard lock(app.mu_);
      app.clearBusyLocked(key);
    }
  } unmark{*this, busy_key};
  // The window still belongs to the session that asked.
  auto sameSessionLocked = [&] { return !lockedLocked() && session_.generation == generation; };

  ResourceDirectory listed = TV_TRY(ListResources(profile, true));
  // A cached listing means the pull failed, and its entries are not enough to open from.
  if (listed.cached) return Fail(Text("无法核对最新资源目录，请稍后重试"));
  const ResourceView* chosen = nullptr;
  for (const ResourceView& v : *listed.resources) {
    if (v.authorized && v.id == id) chosen = &v;
  }
  if (chosen == nullptr) return Fail(Text("资源不存在、授权已到期或已撤销"));
  if (chosen->local_route_excluded) {
    return Fail(Text("此资源未包含在本机隧道路由中，请编辑路由或恢复使用服务端路由"));
  }
  // A copy, kept as the reference that the final listing is compared with.
  const vpn::ResourceEntry entry = chosen->Entry();
  if (entry.type != "web") return entry;

  {
    std::lock_guard lock(mu_);
    if (!sameSessionLocked()) return Fail(Text("窗口已锁定"));
  }
  const std::string pipe = vpn::controlPipeName(profile);
  auto status = seams_.control(pipe, "status");
  if (status.error) return Fail(*status.error);
  // A successful "up" does not prove the session is confirmed, which is why the loop below polls.
  if (status.value.State != "connected") {
    auto up = seams_.control(pipe, "up");
    if (up.error) return Fail(*up.error);
  }

  // Settings and status read together; none when either request fails.
  struct Snapshot {
    vpn::ProfileSettings settings;
    vpn::ManagedStatus status;
  };
  auto snapshot = [&]() -> std::optional<Snapshot> {
    auto settings = seams_.networkSettings(pipe, std::nullopt);
    auto st = seams_.control(pipe, "status");
    if (settings.error || st.error) return std::nullopt;
    return Snapshot{std::move(settings.value), std::move(st.value)};
  };
  auto allowed = [&](const Snapshot& s) {
    return s.settings.network_policy &&
           vpn::ResourceAllowed(codec::Time::FromSystem(seams_.now()), entry, *s.settings.network_policy);
  };

  // With 300 ms ticks the 35 s limit is passed at the 117th sleep, at 35.1 s. Each round reads the
  // state before testing the deadline, so a session confirmed at the last tick still counts.
  const auto deadline = seams_.monotonic() + kSessionWait;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!sameSessionLocked()) return Fail(Text("窗口已锁定，未打开网页"));
    }
    if (auto s = snapshot(); s && s->settings.network_policy) {
      const PolicyStatus policy = connectionPolicyStatus(s->settings, s->status);
      // Revocation ends the wait at once; other unfinished stages, and failed reads, are retried
      // until the deadline.
      if (policy.stage == "revoked" || policy.stage == "revocation-pending") return Fail(Text("连接授权已撤销"));
      if (policy.session_confirmed && policy.stage == "effective" && allowed(*s)) break;
    }
    if (seams_.monotonic() >= deadline) return Fail(Text("连接尚未完成，未打开网页；可在连接详情查看状态"));
    {
      std::lock_guard lock(mu_);
      if (stopping_) return Fail(New("the window closed"));
    }
    // Sleeps without mu_, so the window can be locked or closed meanwhile.
    seams_.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kTick));
  }

  // Everything once more, right before the browser opens.
  auto fresh = ListResources(profile, true);
  if (!fresh || fresh->cached) return Fail(Text("打开前未能核对当前授权"));
  bool same = false;
  // Compares the whole entry, not just its id: a new revision with the same entry passes, a
  // renamed resource does not.
  for (const ResourceView& v : *fresh->resources) same = same || (v.authorized && v.Entry() == entry);
  if (!same) return Fail(Text("资源或授权已变化，请刷新"));
  auto last = snapshot();
  if (!last || !allowed(*last)) return Fail(Text("打开前连接授权已变化"));
  // Reads the routes again because the user may have edited them during the wait.
  if (!resourceInClientRoutes(last->settings.client_routes, entry)) {
    return Fail(Text("本机路由已变化，未打开网页；请检查连接的路由设置"));
  }
  const PolicyStatus policy = connectionPolicyStatus(last->settings, last->status);
  if (!policy.session_confirmed || policy.stage != "effective") return Fail(Text("打开前会话已变化，请重试"));

  // Held until the browser call returns, so the window cannot be locked between this check and the
  // opening. The event is recorded only when the call succeeds.
  std::lock_guard lock(mu_);
  if (!sameSessionLocked() || stopping_) return Fail(Text("窗口已锁定"));
  if (!seams_.openResourceURL) return Fail(Text("本机浏览器入口不可用"));
  TV_CHECK(seams_.openResourceURL(ctx, entry.url));
  eventLocked("resource-open", profile, "accepted");
  return entry;
}

}  // namespace tarnvex::vpndesktop
