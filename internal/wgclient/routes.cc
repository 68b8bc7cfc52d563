/*
 * Replaces the routes of an installed WireGuard profile and puts the old record back if the new
 * one does not come up. UpdateRoutes checks the caller and the request, takes the profile's lock,
 * derives the new record with applyRouteUpdate and makes sure the service answers.
 * routeTransaction then stops the service, writes, starts it and waits until the running
 * configuration shows the expected revision; after a failure it stops, writes and starts again
 * with the old record. It reaches disk and service only through the callables in RouteSteps.
 */
#include "internal/wgclient/routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "internal/crypto/secret.h"
#include "internal/platform/fileops.h"
#include "internal/scm/scm.h"
#include "internal/wgclient/files.h"
#include "internal/wgclient/manager.h"
#include "internal/wgclient/tunnel.h"

namespace tarnvex::wgclient {
namespace {

using namespace std::chrono_literals;

// Limit for the status request before an edit when the service is already running. If it is still
// starting, UpdateRoutes allows kConfirmLimit instead.
constexpr auto kManagerAnswer = 3s;
constexpr auto kStopLimit = 20s;
constexpr auto kStopPoll = 100ms;
constexpr auto kConfirmLimit = 15s;
constexpr auto kConfirmRequest = 1s;
constexpr auto kConfirmPause = 150ms;

Error Text(std::string message) { return errors::New(std::move(message)); }

// "<prefix><cause>", the cause still attached.
Error WrapCN(std::string_view prefix, const Error& cause) {
  return errors::WrapText(std::string(prefix) + cause.Message(), cause);
}

// A record encoding, wiped when it goes (it holds the private key).
struct Encoding {
  std::string text;
  ~Encoding() { crypto::Wipe(text.data(), text.size()); }
};

// The connection goes to the caller through mgr so that it outlives the service opened from it:
// callers declare mgr before svc, and locals are destroyed in reverse order.
Result<std::unique_ptr<scm::Service>> OpenProfileService(std::unique_ptr<scm::Manager>& mgr, std::string_view id) {
  mgr = TV_TRY(scm::Connect());
  return mgr->OpenService(ServiceName(id));
}

Result<void> stopForRouteUpdate(std::string_view id) {
  std::unique_ptr<scm::Manager> mgr;
  auto svc = TV_TRY(OpenProfileService(mgr, id));
  auto st = TV_TRY(svc->QueryStatus());
  if (st.state == scm::State::kStopped) return {};
  // A service already on its way down gets no second stop request, only the wait below.
  if (st.state != scm::State::kStopPending) TV_CHECK(svc->SendControl(scm::Control::kStop));
  const auto end = std::chrono::steady_clock::now() + kStopLimit;
  while (true) {
    // The state is read before the clock, so a service that stops right at the limit still counts
    // as stopped.
    st = TV_TRY(svc->QueryStatus());
    if (st.state == scm::State::kStopped) return {};
    if (std::chrono::steady_clock::now() >= end) return errors::Fail(Text("WireGuard 服务仍在停止，配置未修改"));
    std::this_thread::sleep_for(kStopPoll);
  }
}

// Only asks for the start; whether the new configuration is running is found out by
// waitRouteConfiguration.
Result<void> startAfterRouteUpdate(std::string_view id) {
  std::unique_ptr<scm::Manager> mgr;
  auto svc = TV_TRY(OpenProfileService(mgr, id));
  return svc->Start();
}

Result<void> writeProtectedConfig(std::string_view id, std::string_view record) {
  // Named per profile: the next edit of the profile (under its route lock)
  // removes what an edit killed before its rename left.
  const std::string prefix = ".routes-" + std::string(id) + "-";
  platform::RemoveTemporaries(StateDir(), prefix);
  return replaceProtected(prefix, RecordPath(id), record);
}

Result<void> waitRouteConfiguration(std::string_view id, const PublicConfig& expected) {
  const std::string want = RouteRevision(expected);
  const auto end = std::chrono::steady_clock::now() + kConfirmLimit;
  // Control wants a stop token; this source is never triggered, so only the deadlines end the
  // wait.
  std::stop_source never;
  while (std::chrono::steady_clock::now() < end) {
    Status st;
    auto r = Control(never.get_token(), id, "status", &st, std::chrono::steady_clock::now() + kConfirmRequest);
    // A reply that carries an error still counts if it filled in the status. The revision has to
    // match as well, since a status may describe a configuration other than the expected one.
    if ((r || !st.protocol.empty()) && st.configuration && RouteRevision(*st.configuration) == want) {
      // The expected configuration is loaded but the service reports an error with it, so waiting
      // longer is pointless and the caller rolls back.
      if (!st.last_error.empty()) return errors::Fail(Text(st.last_error));
      return {};
    }
    std::this_thread::sleep_for(kConfirmPause);
  }
  return errors::Fail(Text("WireGuard 重载结果待核对"));
}

}  // namespace

Result<RouteUpdate> DecodeRouteUpdate(std::string_view data) {
  codec::JSONReader r(data);
  RouteUpdate u;
  if (!codec::ReadJSON(r, u)) return errors::Fail(Text("invalid WireGuard route update"));
  return u;
}

Result<std::vector<codec::IPPrefix>> ParseRoutes(const std::vector<std::string>& routes) {
  if (routes.empty() || routes.size() > kMaxAllowedIPs) return errors::Fail(Text("每个对端需要 1–256 条 IPv4 路由"));
  std::vector<codec::IPPrefix> out;
  for (const std::string& text : routes) {
    codec::IPPrefix p;
    if (auto prefix = codec::IPPrefix::Parse(text)) {
      p = *prefix;
    } else if (auto addr = codec::IPAddr::Parse(text); addr && addr->Is4()) {
      p = TV_TRY(codec::IPPrefix::Make(*addr, 32));
    } else {
      return errors::Fail(Text("路由格式无效，请填写 IPv4 地址或 CIDR 网段"));
    }
    if (!p.Addr().Is4() || p.Bits() == 0) return errors::Fail(Text("仅支持 IPv4 分流路由，不能接管默认路由"));
    out.push_back(p.Masked());
  }
  return out;
}

Result<Installed> applyRouteUpdate(std::string_view revision, std::string_view owner,
                                   const std::vector<RoutePeer>& peers, const Installed& current) {
  // The revision comes from the public view of the stored configuration, so an edit begun before
  // another change was saved is refused instead of overwriting it.
  if (owner != current.owner || revision != RouteRevision(Public(current.config)))
    return errors::Fail(Text("连接配置已变化或所属用户不符；请关闭编辑窗口后重新打开"));
  // Equal counts, no repeated key in the request and a match for each key together make the
  // pairing one to one, so no stored peer keeps its old routes unnoticed.
  if (peers.size() != current.config.peers.size()) return errors::Fail(Text("不能通过路由编辑添加或删除对端"));
  // Edits go to a copy; current has to stay as stored, because routeTransaction restores it after
  // a failure.
  Installed next = current;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (peers[j].public_key == peers[i].public_key) return errors::Fail(Text("重复的 WireGuard 对端"));
    }
    Peer* stored = nullptr;
    for (Peer& p : next.config.peers) {
      if (p.public_key == peers[i].public_key) stored = &p;
    }
    if (stored == nullptr) return errors::Fail(Text("WireGuard 对端已变化，请重新打开路由编辑"));
    stored->allowed_ips = TV_TRY(ParseRoutes(peers[i].routes));
  }
  if (auto r = Validate(next.config); !r) return errors::Fail(WrapCN("路由未保存：", r.error()));
  // Done while the service is still up, so a failure here ends the edit without interrupting the
  // tunnel.
  TV_CHECK(resolveEndpoints(next.config));
  return next;
}

Result<std::function<void()>> lockRouteUpdate(std::string_view id) {
  const std::string path = RouteLockPath(id);
  int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return errors::Fail(errors::PathError("open", path, errno));
  // std::function needs a copyable target, so the copies share one descriptor through the pointer.
  auto fd = std::make_shared<platform::UniqueFd>(raw);
  TV_CHECK(setACL(path, false, false));
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  // Does not wait: a second edit of the same profile fails at once with the busy message. The lock
  // belongs to the open file description, so it also goes when a killed process has its
  // descriptors closed.
  if (::fcntl(fd->Get(), F_OFD_SETLK, &fl) != 0) {
    if (errno == EAGAIN || errno == EACCES) return errors::Fail(Text("此连接正在修改路由，请稍后重试"));
    return errors::Fail(errors::PathError("lock", path, errno));
  }
  return std::function<void()>([fd] {
    struct flock un {};
    un.l_type = F_UNLCK;
    un.l_whence = SEEK_SET;
    un.l_len = 1;
    ::fcntl(fd->Get(), F_OFD_SETLK, &un);
    fd->Reset();
  });
}

Result<bool> connectionIntent(std::string_view id) {
  const std::string path = IntentPath(id);
  // No intent file means the connection is wanted up. Other access errors go on to protectedFile.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return true;
  TV_CHECK(protectedFile(path));
  std::string data = TV_TRY(readInput(path, kMaxIntent));
  if (data == "up\n") return true;
  if (data == "down\n") return false;
  return errors::Fail(Text("invalid WireGuard connection intent"));
}

// A connection that is meant to be down needs only a valid configuration; preflight_fn runs just
// for one that is to come up.
Result<void> checkRouteActivation(bool up, const std::function<Result<void>(const Config&)>& preflight_fn,
                                  const Config& c) {
  if (up) return preflight_fn(c);
  return Validate(c);
}

RouteSteps RouteSteps::System(std::string_view id_view) {
  // The callables outlive this call, so they capture a string of their own rather than the
  // caller's view.
  std::string id(id_view);
  RouteSteps s;
  s.stop = [id] { return stopForRouteUpdate(id); };
  s.start = [id] { return startAfterRouteUpdate(id); };
  s.check = [id](const Config& c) -> Result<void> {
    bool up = TV_TRY(connectionIntent(id));
    return checkRouteActivation(up, preflight, c);
  };
  s.write = [id](std::string_view record) { return writeProtectedConfig(id, record); };
  s.wait = [id](const PublicConfig& p) { return waitRouteConfiguration(id, p); };
  return s;
}

Result<void> routeTransaction(const RouteSteps& steps, const Installed& current, const Installed& next) {
  // Both records are encoded before the stop: a failure here leaves the service running, and the
  // rollback no longer depends on encoding.
  Encoding old_enc{TV_TRY(codec::EncodeJSON(current))};
  Encoding new_enc{TV_TRY(codec::EncodeJSON(next))};
  TV_CHECK(steps.stop());
  // The early returns of TV_CHECK leave only this lambda, so a failed step arrives in first and
  // leads to the rollback instead of out of the function.
  auto first = [&]() -> Result<void> {
    TV_CHECK(steps.check(next.config));
    TV_CHECK(steps.write(new_enc.text));
    TV_CHECK(steps.start());
    return steps.wait(Public(next.config));
  }();
  if (first) return {};
  // The failure may have come after the start, so the service is stopped again before its record
  // is replaced.
  if (auto r = steps.stop(); !r) return errors::Fail(WrapCN("路由保存失败，回滚前停止服务失败；请检查诊断：", r.error()));
  auto restored = [&]() -> Result<void> {
    TV_CHECK(steps.write(old_enc.text));
    TV_CHECK(steps.start());
    return steps.wait(Public(current.config));
  }();
  if (!restored) return errors::Fail(WrapCN("路由保存失败，自动恢复未完成；请检查诊断：", restored.error()));
  // A successful rollback is still an error to the caller: the old routes are running and the edit
  // was not saved.
  return errors::Fail(WrapCN("路由未保存，已恢复原配置：", first.error()));
}

Result<void> UpdateRoutes(std::string_view id, const std::string& path, std::string_view digest) {
  if (!ValidID(id)) return errors::Fail(Text("invalid WireGuard profile"));
  TV_CHECK(requireAdmin());
  TV_CHECK(trustedSelf());
  std::string data = TV_TRY(readInput(path, kMaxInput));
  // The bytes hashed here are the same ones decoded below; the file is not read a second time, so
  // a later change to it has no effect.
  if (Sha256Hex(data) != digest) return errors::Fail(Text("WireGuard route update digest mismatch"));
  RouteUpdate update = TV_TRY(DecodeRouteUpdate(data));
  // Refuses an unknown profile before lockRouteUpdate creates a lock file for it. The record is
  // read again under the lock, since another edit may have finished in between.
  TV_CHECK(ReadInstalled(id));
  auto release = TV_TRY(lockRouteUpdate(id));
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } guard{release};
  Installed current = TV_TRY(ReadInstalled(id));
  Installed next = TV_TRY(applyRouteUpdate(update.revision, update.owner, update.peers, current));
  {
    Encoding a{TV_TRY(codec::EncodeJSON(current))};
    Encoding b{TV_TRY(codec::EncodeJSON(next))};
    // Nothing to change, so the service is not restarted.
    if (a.text == b.text) return {};
  }
  std::stop_source never;
  auto answer = std::chrono::steady_clock::now() + kManagerAnswer;
  bool starting = false;
  {
    // An edit killed after it stopped the service left it stopped: it is
    // started again (with the record in place, old or new) first. A start
    // still under way (this one, or an earlier run's) is waited for: the
    // service answers once it has bound its pipe.
    std::unique_ptr<scm::Manager> mgr;
    auto svc = OpenProfileService(mgr, id);
    auto st = svc ? (*svc)->QueryStatus() : Result<scm::Status>(errors::Fail(svc.error()));
    // A failed query or a refused start leaves starting false; the request below then gets the
    // short limit and no repeats.
    starting = st && ((st->state == scm::State::kStopped && (*svc)->Start()) || st->state == scm::State::kStartPending);
    if (starting) answer = std::chrono::steady_clock::now() + kConfirmLimit;
  }
  auto answered = Control(never.get_token(), id, "status", nullptr, answer);
  // Repeats only while the service is starting and the pause still fits before the deadline.
  while (!answered && starting && std::chrono::steady_clock::now() + kConfirmPause < answer) {
    std::this_thread::sleep_for(kConfirmPause);
    answered = Control(never.get_token(), id, "status", nullptr, answer);
  }
  // An answer is required before anything is stopped, because the transaction confirms its result
  // through the same status request.
  if (!answered) return errors::Fail(Text("WireGuard 管理服务不可用；配置未修改"));
  return routeTransaction(RouteSteps::System(id), current, next);
}

}  // namespace tarnvex::wgclient
