// Connection check, repair and the diagnostics export.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "internal/ovpnclient/manager.h"
#include "internal/scm/scm.h"
#include "internal/profile/installed_profile.h"
#include "internal/vpndesktop/app.h"
#include "internal/vpndesktop/connections.h"
#include "internal/desktopfiles/private_write.h"
#include "internal/webview/window.h"

namespace tarnvex::vpndesktop {

namespace {

// A connection that cannot be repaired is still a successful check. The reason travels in detail,
// which RepairConnection later returns as its error.
ConnectionCheck Unavailable(const std::string& id, std::string detail) {
  return ConnectionCheck{.profile = id, .state = "unavailable", .detail = std::move(detail), .repairable = false};
}

// Formats with the local UTC offset in force at that moment: at UTC+8, tm_gmtoff is 28800 and the
// text ends in +08:00. Gives an empty string if formatting fails.
std::string LocalTimeNano(std::chrono::system_clock::time_point now) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  auto text = codec::FormatRFC3339(codec::Time::FromSystem(now).In(static_cast<std::int32_t>(tm.tm_gmtoff)));
  return text ? *text : std::string();
}

}  // namespace

// Holds mu_ just for the session test and the lookup of the connection's kind. The control call
// and the service queries may be slow, so they run without it; callers must not hold mu_ either.
Result<ConnectionCheck> App::CheckConnection(std::string_view id_in) {
  const std::string id(id_in);
  bool openvpn;
  {
    std::lock_guard lock(mu_);
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
    openvpn = isOpenVPNLocked(id);
  }
  if (openvpn) {
    std::stop_source stop;
    (void)ovpnclient::Control(stop.get_token(), id, "status");
    return Unavailable(id, "OpenVPN 管理服务不可访问；请检查独立系统组件，勿重复授权安装");
  }
  // Has to come before the id becomes part of a pipe name and a file path.
  if (!IsProfileName(id)) return errors::Fail(errors::New("连接配置名无效"));
  auto reply = seams_.control(vpn::controlPipeName(id), "status");
  // Any reply without an error counts as healthy, even if it reports the session as down: the
  // check is about reaching the manager, not about the tunnel.
  if (!reply.error) {
    return ConnectionCheck{.profile = id, .state = "healthy", .detail = "管理服务可访问，连接可正常控制"};
  }
  return platformConnectionCheck(id, *reply.error);
}

// Finds out why the pipe failed, going from the approved profile to the service manager and then
// to both services. Findings are appended to detail as it goes. An obstacle that repair cannot
// remove returns early as "unavailable"; reaching the end means "repairable".
Result<ConnectionCheck> App::platformConnectionCheck(const std::string& id, const Error& pipe_error) {
  std::string detail = "本机管理服务不可访问：" + pipe_error.Message();
  auto dir = vpn::windowsInstallationDirectory();
  if (!dir) return Unavailable(id, detail);
  struct stat st{};
  const std::string file = *dir + "/" + id + ".json";
  // lstat does not follow links, so a symbolic link in place of the profile counts as missing, as
  // does a folder.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Unavailable(id, "未找到已批准的系统配置；请通过邀请安装，不能从空配置修复身份");
  }
  auto manager = seams_.services->Connect();
  if (!manager) return Unavailable(id, detail + "；无法读取 Windows 服务状态：" + manager.error().Message());
  for (const std::string_view prefix : {vpn::kManagerServicePrefix, vpn::kEngineServicePrefix}) {
    const std::string name = std::string(prefix) + id;
    auto service = (*manager)->OpenService(name);
    if (!service) {
      // A missing registration is what a repair can restore, so it is noted and the loop goes on.
      // Any other error leaves the state unknown and ends the check.
      if (scm::IsWinError(service.error(), scm::kErrServiceDoesNotExist)) {
        detail += "；服务注册缺失：" + name;
        continue;
      }
      (void)(*manager)->Close();
      return Unavailable(id, detail + "；服务检查失败：" + service.error().Message());
    }
    auto status = (*service)->QueryStatus();
    (void)(*service)->Close();
    if (!status) {
      (void)(*manager)->Close();
      return Unavailable(id, detail + "；服务状态读取失败：" + status.error().Message());
    }
    // The engine's state is queried but not reported, so a stopped engine adds nothing. A stopped
    // manager adds its number, 1.
    if (prefix == vpn::kManagerServicePrefix && status->state != scm::State::kRunning) {
      detail += "；管理服务状态：" + std::to_string(static_cast<std::uint32_t>(status->state));
    }
  }
  (void)(*manager)->Close();
  // Also reached when both services run: an unreachable pipe is reason enough for a repair.
  return ConnectionCheck{.profile = id,
                         .state = "repairable",
                         .detail = detail + "；可在保留双身份和服务端授权的前提下修复服务注册",
                         .repairable = true};
}

Result<void> App::platformRepairConnection(const std::string& id) {
  // Read before the installer starts, so a failed lookup ends the repair with nothing changed.
  std::string sid = TV_TRY(seams_.currentUserSID());
  return seams_.windowsInstall(id, sid, "repair");
}

Result<vpn::ManagedStatus> App::RepairConnection(std::string_view id_in) {
  const std::string id(id_in);
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
    if (isOpenVPNLocked(id)) {
      return errors::Fail(errors::New("OpenVPN 使用独立系统组件；此入口不能修复或替换它的证书与授权"));
    }
    if (!IsProfileName(id)) return errors::Fail(errors::New("连接配置名无效"));
    // Test and claim happen under one lock, so two repairs cannot both get the id. The refusal
    // returns before Unbusy exists and so leaves the other operation's mark alone.
    if (!markBusyLocked(id)) return errors::Fail(errors::New("此连接正在处理，请稍候"));
    // Compared after the repair to notice a lock or a new login in between.
    generation = session_.generation;
  }
  // Clears the busy mark on every return below. Its destructor takes mu_, so the lock guards
  // further down must be declared after it: they are then released first, and the destructor does
  // not deadlock.
  struct Unbusy {
    App* app;
    const std::string& id;
    ~Unbusy() {
      std::lock_guard lock(app->mu_);
      app->clearBusyLocked(id);
    }
  } unbusy{this, id};

  ConnectionCheck check = TV_TRY(CheckConnection(id));
  const std::string pipe = vpn::controlPipeName(id);
  if (check.state == "healthy") {
    // The check dropped the reply it got, so the status is asked for again.
    auto reply = seams_.control(pipe, "status");
    if (reply.error) return errors::Fail(*reply.error);
    return reply.value;
  }
  if (!check.repairable) return errors::Fail(errors::New(check.detail));
  if (auto repaired = platformRepairConnection(id); !repaired) {
    std::lock_guard lock(mu_);
    eventLocked("connection-repair", id, "failed");
    return errors::Fail(repaired.error());
  }
  auto reply = seams_.control(pipe, "status");
  std::lock_guard lock(mu_);
  // The repair stays in place, but its status and event are withheld from a session that did not
  // start it.
  if (session_.generation != generation || !session_.unlocked) {
    return errors::Fail(errors::New("登录状态已变化，请重新登录查看修复结果"));
  }
  if (reply.error) {
    eventLocked("connection-repair", id, "failed");
    return errors::Fail(*reply.error);
  }
  eventLocked("connection-repair", id, "restored");
  return reply.value;
}

void redactDiagnosticConnections(std::vector<Connection>& rows) {
  for (Connection& c : rows) {
    c.openvpn.reset();
    c.wireguard.reset();
    c.enrollment.reset();
    c.status.SessionPolicy.reset();
    if (!c.status.PolicyError.empty()) c.status.PolicyError = "policy-update-unavailable";
    if (!c.status.LastError.empty()) c.status.LastError = "manager-reported-error";
    if (!c.error.empty()) c.error = "manager-unavailable";
    c.profile.endpoint.clear();
    c.profile.note.clear();
  }
}

Result<std::string> App::DiagnosticsJSON() {
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
    generation = session_.generation;
  }
  // Called without mu_, so the session is tested again before its rows are put into the document.
  std::vector<Connection> rows = TV_TRY(Connections());
  redactDiagnosticConnections(rows);
  std::lock_guard lock(mu_);
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  if (session_.generation != generation) return errors::Fail(errors::New("登录状态已变化"));
  DiagnosticsDocument doc;
  doc.schema = "solvenor.vpn-diagnostics/v1";
  doc.generated_at = LocalTimeNano(Now());
  doc.scope = "local-window-metadata-and-manager-snapshots";
  doc.connections = std::move(rows);
  doc.events = events_;
  return codec::EncodeJSON(doc, {.indent = "  "});
}

Result<std::string> App::ExportDiagnostics() {
  WindowContext ctx;
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
    ctx = ctx_;
    generation = session_.generation;
  }
  std::string path = TV_TRY(seams_.saveDialog(ctx));
  // An empty path means the dialog was cancelled, which is no error and leaves no event.
  if (path.empty()) return std::string();
  // Built after the dialog closes, so it shows the state at saving time, however long the dialog
  // was open.
  std::string document = TV_TRY(DiagnosticsJSON());
  std::lock_guard lock(mu_);
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  // Catches a lock followed by an unlock while the dialog was open, which the test for a locked
  // window lets pass. mu_ stays held through the write, so no lock can come between.
  if (session_.generation != generation) return errors::Fail(errors::New("窗口已锁定，导出已取消"));
  TV_CHECK(replacePrivateFile(path, ".solvenor-diagnostics-", document));
  // Recorded after the write, so a file does not list its own export.
  eventLocked("diagnostic-export", "", "accepted");
  return path;
}

Result<std::string> diagnosticSaveDialog(webview::Window* window) {
  if (window == nullptr) return errors::Fail(errors::New("native window unavailable"));
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  // Gives 15 characters such as 20300102-030405, which fit the buffer and sort by time.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  webview::DialogOptions options;
  options.title = "导出 Corvane Access诊断日志";
  options.default_filename = std::string("corvane-vpn-diagnostics-") + stamp + ".json";
  options.filters = {{"JSON 诊断日志", "*.json"}};
  return window->SaveFileDialog(options);
}

}  // namespace tarnvex::vpndesktop
