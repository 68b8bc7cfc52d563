#include "internal/vpn/manager.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/codec/json.h"
#include "internal/keystore/keystore.h"
#include "internal/platform/fileops.h"
#include "internal/platform/runnable.h"
#include "internal/platform/sid.h"
#include "internal/scm/scm.h"
#include "internal/profile/installed_profile.h"
#include "internal/vpn/policy_delivery.h"
#include "internal/vpn/prepared_manager.h"
#include "internal/vpn/service_handler.h"
#include "internal/windowsipc/message.h"
#include "internal/windowsipc/slots.h"
#include "internal/windowssecurity/path.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::vpn {

namespace {

using namespace std::chrono_literals;
using errors::Fail;
using errors::New;

// Control connections handled at once: the owner's, and root's own.
constexpr int kControlSlots = 8;
constexpr int kPacketSlots = 2;
constexpr auto kControlDeadline = 20s;
// A control client sends its request right after connecting; one that has
// not within this time is dropped.
constexpr auto kFirstLineDeadline = 5s;
constexpr auto kWatchEvery = 2s;
// How long the engine's start may take, counted in the time it could run.
constexpr std::chrono::milliseconds kEngineStartWait = 10s;
// An engine that ended without reporting its stop is started again after
// this pause, doubled after each start that ended so again, up to the
// longest; an engine seen running resets it.
constexpr auto kRestartFirst = 2s;
constexpr auto kRestartLongest = 64s;

// Waits `d` or until `stop` is requested; false when stopped.
bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// Error texts joined by a line feed; nothing when all succeeded.
Result<void> Join(const Result<void>& a, const Result<void>& b) {
  if (a && b) return {};
  if (!a && !b) return Fail(New(a.error().Message() + "\n" + b.error().Message()));
  return a ? b : a;
}

std::string ProfileFromPath(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') + 1);
  auto dot = base.find_last_of('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

Result<std::string> IntentPath(std::string_view profile) {
  std::string dir = TV_TRY(windowsInstallationDirectory());
  return dir + "/" + std::string(profile) + ".intent";
}

// The engine service's status.
Result<scm::Status> EngineStatus(std::string_view profile) {
  auto manager = TV_TRY(scm::Connect());
  auto service = manager->OpenService(serviceNameFor(profile, "engine"));
  Result<scm::Status> st = service ? (*service)->QueryStatus() : Result<scm::Status>(Fail(service.error()));
  if (service) (void)(*service)->Close();
  (void)manager->Close();
  return st;
}

// Shuts a connection down so that a task blocked on it wakes; the owner
// still closes the descriptor.
void Shutdown(const windowsipc::Conn& conn) {
  if (conn.Valid()) ::shutdown(conn.Fd(), SHUT_RDWR);
}

}  // namespace

void DoneSignal::Close() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

void DoneSignal::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

Result<ConnectionIntent> windowsConnectionIntent(std::string_view profile) {
  std::string path = TV_TRY(IntentPath(profile));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ConnectionIntent{};
    return Fail(errors::PathError("stat", path, errno));
  }
  TV_CHECK(windowssecurity::TrustedSystemPath(path));
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data == "up") return ConnectionIntent{true, true};
  if (data == "down") return ConnectionIntent{false, true};
  return Fail(New("invalid connection intent"));
}

Result<void> writeWindowsConnectionIntent(std::string_view profile, bool up) {
  std::string path = TV_TRY(IntentPath(profile));
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) TV_CHECK(windowssecurity::TrustedSystemPath(path));
  return writeWindowsProtectedRecord(path, up ? "up" : "down");
}

Result<void> windowsEngineService(std::string_view profile, std::string_view word) {
  auto manager = TV_TRY(scm::Connect());
  auto closeManager = [&] { (void)manager->Close(); };
  auto service = manager->OpenService(serviceNameFor(profile, "engine"));
  if (!service) {
    closeManager();
    return Fail(service.error());
  }
  auto& svc = **service;
  auto result = [&]() -> Result<void> {
    scm::Status st = TV_TRY(svc.QueryStatus());
    if (word == "up") {
      if (st.state == scm::State::kRunning) return {};
      if (st.state == scm::State::kStopped) {
        // An engine killed while it wrote a vault item left the item's
        // temporary in its account's vault; with the engine stopped no
        // writer of that account holds one.
        auto sid = windowssecurity::ResolveAccountSID(engineAccountName(profile));
        if (sid) (void)keystore::PlatformStore::RemoveDeadTemporaries(*sid);
        auto started = svc.Start();
        if (!started && !scm::IsWinError(started.error(), scm::kErrServiceAlreadyRunning))
          return Fail(started.error());
      } else if (st.state != scm::State::kStartPending) {
        return Fail(New("VPN engine is transitioning; wait before connecting"));
      }
      // The engine reports running once its state is written (its
      // identity loaded, its audit key stored). The wait counts the time it
      // could run, as the service manager's limits do.
      platform::RunnableDeadline until(kEngineStartWait, 0);
      pid_t watched = 0;
      for (;;) {
        st = TV_TRY(svc.QueryStatus());
        if (st.state == scm::State::kRunning) return {};
        if (st.state != scm::State::kStartPending && st.state != scm::State::kStopped) break;
        if (st.process_id != 0 && static_cast<pid_t>(st.process_id) != watched) {
          watched = static_cast<pid_t>(st.process_id);
          until.Watch(watched);
        }
        // A start just requested may still show the stopped state.
        if (until.Passed()) break;
        std::this_thread::sleep_for(100ms);
      }
      return Fail(New("VPN engine did not finish startup; original identity retained"));
    }
    if (st.state == scm::State::kStopped) return {};
    // An engine still starting takes controls once it runs (or ends).
    for (auto until = std::chrono::steady_clock::now() + 15s;
         st.state == scm::State::kStartPending && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
      st = TV_TRY(svc.QueryStatus());
    }
    if (st.state == scm::State::kStopped) return {};
    TV_CHECK(svc.SendControl(scm::Control::kStop));
    auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      st = TV_TRY(svc.QueryStatus());
      if (st.state == scm::State::kStopped) return {};
      std::this_thread::sleep_for(100ms);
    }
    return Fail(New("VPN engine did not stop"));
  }();
  (void)svc.Close();
  closeManager();
  return result;
}

void windowsManager::Spawn(std::function<void()> task) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back(std::move(task));
}

void windowsManager::JoinAll() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(tasksMu_);
      batch.swap(tasks_);
    }
    if (batch.empty()) return;
    for (auto& t : batch) t.join();
  }
}

ManagedStatus windowsManager::view() {
  std::lock_guard lock(mu);
  return stampRuntime(status);
}

Result<void> windowsManager::start() {
  std::lock_guard ops(operations);
  wantUp = true;
  return startLocked();
}

Result<void> windowsManager::stop() {
  std::lock_guard ops(operations);
  wantUp = false;
  {
    std::lock_guard lock(mu);
    status.RequestedUp = false;
  }
  return stopLocked();
}

Result<void> windowsManager::startLocked() {
  {
    std::lock_guard lock(mu);
    status.RequestedUp = true;
  }
  InstalledProfile loaded = TV_TRY(readWindowsRuntimeMode(path, profile, false));
  if (loaded.digest != digest)
    return Fail(New("VPN authorization/configuration changed; restart manager explicitly"));
  TV_CHECK(windowsPolicyMayConnect(path, loaded.config, loaded.pin));
  {
    std::lock_guard lock(mu);
    if (status.State == "connected") return {};
    // Connecting or reconnecting: the engine must still be there to do it.
    // One that ended (killed as it started, or lost since) starts again.
    if (status.State == "down") {
      config = std::move(loaded.config);
      status.State = "connecting";
      status.LastError.clear();
    }
  }
  auto up = windowsEngineService(profile, "up");
  if (!up) {
    std::lock_guard lock(mu);
    status.State = "down";
    status.LastError = up.error().Message();
    return up;
  }
  return {};
}

Result<void> windowsManager::stopLocked() {
  std::shared_ptr<packetPipe> conn;
  std::shared_ptr<windowsTUN> dev;
  std::shared_ptr<DoneSignal> done;
  {
    std::lock_guard lock(mu);
    status.State = "down";
    status.SessionID.clear();
    status.SessionPolicy.reset();
    status.Device.clear();
    status.EngineReady = false;
    conn = std::move(active);
    dev = std::move(device);
    done = readerDone;
  }
  if (conn) (void)conn->Close();
  Result<void> engine;
  if (config.policy_endpoint.empty() || parent.stop_requested()) engine = windowsEngineService(profile, "down");
  Result<void> cleared;
  if (dev) {
    cleared = clearWindowsTUN(*dev, config);
    if (done) done->Wait();
  }
  return Join(engine, cleared);
}

Result<void> windowsManager::changeConnectionIntent(bool up) {
  std::lock_guard ops(operations);
  ConnectionIntent intent = TV_TRY(windowsConnectionIntent(profile));
  if (intent.exists) TV_CHECK(writeWindowsConnectionIntent(profile, up));
  if (up) {
    wantUp = true;
    return startLocked();
  }
  wantUp = false;
  {
    std::lock_guard lock(mu);
    status.RequestedUp = false;
  }
  return stopLocked();
}

namespace {

void ServeControl(windowsManager& m, windowsipc::Conn& conn) {
  const auto accepted = std::chrono::steady_clock::now();
  conn.SetDeadline(accepted + kFirstLineDeadline);
  windowsControl request;
  if (!windowsipc::windowsMessage(conn, request)) return;
  conn.SetDeadline(accepted + kControlDeadline);
  if (request.Settings && request.Event != "set-config") return;
  if (!request.Server.empty() || !request.Invitation.empty()) return;
  Result<void> outcome;
  std::optional<ResourceCatalog> catalog;
  ProfileSettings settings;
  if (request.Event == "up") {
    outcome = m.changeConnectionIntent(true);
  } else if (request.Event == "down") {
    outcome = m.changeConnectionIntent(false);
  } else if (request.Event == "resources") {
    auto fetched = m.resourceCatalog(m.parent.get_token());
    if (fetched) catalog = std::move(*fetched);
    else outcome = errors::Fail(fetched.error());
  } else if (request.Event == "get-config" || (request.Event == "set-config" && request.Settings)) {
    auto view = m.settings(request.Settings);
    if (view) settings = std::move(*view);
    else outcome = errors::Fail(view.error());
  } else if (request.Event != "status") {
    return;  // no reply, as for any event the manager does not know
  }
  windowsReply reply;
  reply.OK = outcome.has_value();
  reply.Status = m.view();
  reply.Status.Resources = std::move(catalog);
  reply.Settings = std::move(settings);
  if (!outcome) reply.Error = outcome.error().Message();
  auto line = codec::EncodeJSON(reply);
  if (line) (void)windowsipc::writeMessageLine(conn, *line);
}

std::string OwnExecutable() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n < 0 ? std::string() : std::string(exe, static_cast<std::size_t>(n));
}

}  // namespace

Result<void> ManagedServe(std::stop_token stop, const std::string& config_path, std::string_view pipe,
                          bool auto_up, ServiceLog*) {
  auto m = std::make_shared<windowsManager>();
  std::stop_callback cancelOuter(stop, [&] { m->parent.request_stop(); });
  std::string sid = TV_TRY(windowssecurity::CurrentUserSID());
  if (sid != platform::kLocalSystemSid) return Fail(New("Windows VPN manager requires SYSTEM"));
  m->profile = ProfileFromPath(config_path);
  if (pipe != controlPipeName(m->profile)) return Fail(New("invalid fixed Windows control pipe"));
  m->path = config_path;
  // Before the profile is installed the manager waits for its approval.
  if (struct stat st{}; ::lstat(config_path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(errors::PathError("stat", config_path, errno));
    auto approved = awaitWindowsApproval(stop, m->profile, pipe);
    if (!approved) {
      if (stop.stop_requested()) return {};
      return approved;
    }
  }
  ConnectionIntent intent = TV_TRY(windowsConnectionIntent(m->profile));
  InstalledProfile loaded = TV_TRY(readWindowsRuntimeMode(config_path, m->profile, true));
  TV_CHECK(windowssecurity::TrustedSystemPath(OwnExecutable()));
  auto control = TV_TRY(windowsipc::Listen(pipe, loaded.config.windows_owner_sid));
  auto packetsL = TV_TRY(windowsipc::Listen(windowsPacketSocket(m->profile), loaded.config.windows_engine_sid));
  m->digest = loaded.digest;
  m->config = std::move(loaded.config);
  m->status.State = "down";
  m->status.LocalIP = m->config.local_ip.String();
  m->status.PeerIP = m->config.peer_ip.String();
  bool policy = !m->config.policy_endpoint.empty();
  std::function<void()> stopPolicies = [] {};
  struct StopPolicies {
    std::function<void()>& stop;
    ~StopPolicies() { stop(); }
  } policiesGuard{stopPolicies};
  if (policy) {
    stopPolicies = TV_TRY(m->servePolicies());
    TV_CHECK(windowsEngineService(m->profile, "up"));
  }

  auto closeListeners = [&] {
    control->Close();
    packetsL->Close();
  };
  std::stop_callback onCancel(m->parent.get_token(), closeListeners);

  std::atomic<int> packetSlots{0};
  windowsipc::ConnectionSlots controlSlots(kControlSlots, kControlSlots);
  // Control connections in progress; the exit waits for them.
  std::mutex controlMu;
  std::condition_variable controlCv;
  int controlTasks = 0;
  std::thread packetAccept([&] {
    for (;;) {
      auto conn = packetsL->Accept();
      if (!conn) return;
      if (packetSlots.fetch_add(1) >= kPacketSlots) {
        packetSlots.fetch_sub(1);
        continue;  // closed at once
      }
      auto shared = std::make_shared<windowsipc::Conn>(std::move(*conn));
      m->Spawn([&, shared] {
        m->packets(std::move(*shared));
        packetSlots.fetch_sub(1);
      });
    }
  });

  auto exitSequence = [&] {
    m->parent.request_stop();
    (void)m->stop();
    closeListeners();
    packetAccept.join();
    m->JoinAll();
  };

  bool wanted = intent.exists ? intent.up : auto_up;
  if (wanted) {
    auto started = m->start();
    if (!started) {
      if (!policy) {
        exitSequence();
        return started;
      }
      std::lock_guard lock(m->mu);
      m->status.PolicyError = cutText(started.error().Message(), 512);
    }
  }

  std::thread watcher([&] {
    std::stop_token token = m->parent.get_token();
    auto pause = std::chrono::steady_clock::duration(kRestartFirst);
    auto restart_at = std::chrono::steady_clock::now();
    while (SleepFor(token, kWatchEvery)) {
      bool changed;
      {
        std::lock_guard ops(m->operations);
        auto now = readWindowsRuntimeMode(m->path, m->profile, true);
        changed = !now || now->digest != m->digest;
      }
      if (changed) {
        (void)m->stop();
        closeListeners();
        return;
      }
      // An engine that ended without reporting its stop (killed, or
      // crashed) while this manager wants it is started again, as a service
      // manager restarts a failed service; one that was stopped, or ended
      // with its own failure, stays as it is.
      std::lock_guard ops(m->operations);
      if (!m->wantUp && !policy) continue;
      auto st = EngineStatus(m->profile);
      if (!st) continue;
      if (st->state == scm::State::kRunning) pause = kRestartFirst;
      if (st->state != scm::State::kStopped || st->win32_exit_code != scm::kErrProcessAborted) continue;
      const auto now = std::chrono::steady_clock::now();
      if (now < restart_at) continue;
      if (m->wantUp) {
        (void)m->startLocked();
      } else {
        (void)windowsEngineService(m->profile, "up");
      }
      restart_at = now + pause;
      pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kRestartLongest);
    }
  });

  Result<void> result;
  for (;;) {
    auto conn = control->Accept();
    if (!conn) {
      if (!stop.stop_requested()) result = Fail(conn.error());
      break;
    }
    auto slot = controlSlots.Take(*conn);
    if (!slot) continue;  // closed at once, without a reply
    {
      std::lock_guard lock(controlMu);
      ++controlTasks;
    }
    // A thread of its own that ends by itself: nothing piles up however
    // many connections come and go.
    std::thread([&, c = std::move(*conn), held = std::move(*slot)]() mutable {
      {
        std::stop_callback closeOnCancel(m->parent.get_token(), [&] { Shutdown(c); });
        ServeControl(*m, c);
      }
      c.Close();
      {
        auto released = std::move(held);
      }
      std::lock_guard lock(controlMu);
      if (--controlTasks == 0) controlCv.notify_all();
    }).detach();
  }
  m->parent.request_stop();
  watcher.join();
  exitSequence();
  std::unique_lock lock(controlMu);
  controlCv.wait(lock, [&] { return controlTasks == 0; });
  return result;
}

}  // namespace tarnvex::vpn
