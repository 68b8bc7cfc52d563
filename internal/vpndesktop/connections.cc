// The connection list, connect and disconnect, removal and traffic rates.
#include "internal/vpndesktop/connections.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <semaphore>
#include <thread>

#include "internal/netif/netlink.h"
#include "internal/ovpnclient/manager.h"
#include "internal/scm/scm.h"
#include "internal/profile/installed_profile.h"
#include "internal/vpndesktop/app.h"
#include "internal/elevation/elevated_install.h"
#include "internal/desktopfiles/enrollment_folder.h"
#include "internal/wgclient/desktop.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::codec {

// JSON has no text for NaN or infinity, so a non-finite rate fails the writer instead of producing
// a document no parser accepts. A finite one is printed by fmt in the shortest digits that read
// back to the same double, such as 1536.5.
void Value<vpndesktop::Rate>::WriteJSON(JSONWriter& w, const vpndesktop::Rate& v) {
  if (!std::isfinite(v.value)) {
    w.Fail(errors::New("json: unsupported float value"));
    return;
  }
  w.Raw(fmt::format("{}", v.value));
}

// std::stod throws on text it cannot convert and on values beyond a double. Both are caught here
// and returned as an ordinary codec error, so no conversion exception reaches the caller.
Result<void> Value<vpndesktop::Rate>::ReadJSON(JSONReader& r, vpndesktop::Rate& v) {
  std::string_view text = TV_TRY(r.ReadNumber());
  try {
    v.value = std::stod(std::string(text));
  } catch (...) {
    return errors::Fail(errors::New("json: cannot read float64"));
  }
  return {};
}

// The cast drops the fraction, so 1536.9 is written as 1536. ReadCBOR refuses the type, which
// makes the CBOR form of a rate write-only.
void Value<vpndesktop::Rate>::WriteCBOR(CBORWriter& w, const vpndesktop::Rate& v) {
  w.Int(static_cast<std::int64_t>(v.value));
}

Result<void> Value<vpndesktop::Rate>::ReadCBOR(CBORReader&, vpndesktop::Rate&) {
  return errors::Fail(errors::New("cbor: float64 not supported"));
}

}  // namespace tarnvex::codec

namespace tarnvex::vpndesktop {

using codec::Field;

// The JSON keys of the two rates differ from their member names. Counters and rates are written
// even when zero, so a reader must look at available and rate_ready to tell a real zero from a
// value that was not measured.
codec::FieldList Traffic::Fields() {
  return {Field<&Traffic::available>("available"),
          Field<&Traffic::source>("source").OmitEmpty(),
          Field<&Traffic::measured_at>("measured_at"),
          Field<&Traffic::rx_bytes>("rx_bytes"),
          Field<&Traffic::tx_bytes>("tx_bytes"),
          Field<&Traffic::rx_rate>("rx_bytes_per_second"),
          Field<&Traffic::tx_rate>("tx_bytes_per_second"),
          Field<&Traffic::rate_ready>("rate_ready"),
          Field<&Traffic::reason>("reason").OmitEmpty()};
}

// Revision numbers of 0 are left out, so a missing key means that no such revision was known. The
// stage and session_confirmed carry no OmitEmpty, because false is an answer there.
codec::FieldList PolicyStatus::Fields() {
  return {Field<&PolicyStatus::stage>("stage"),
          Field<&PolicyStatus::installed_revision>("installed_revision").OmitEmpty(),
          Field<&PolicyStatus::control_revision>("control_revision").OmitEmpty(),
          Field<&PolicyStatus::control_state>("control_state").OmitEmpty(),
          Field<&PolicyStatus::session_revision>("session_revision").OmitEmpty(),
          Field<&PolicyStatus::session_confirmed>("session_confirmed")};
}

// Which optional keys appear depends on the path connectionRow took: OpenVPN and WireGuard rows
// fill their own record, native rows the policy and route fields, and an unfinished enrollment
// only its view.
codec::FieldList Connection::Fields() {
  return {Field<&Connection::client_routes>("client_routes").OmitEmpty(),
          Field<&Connection::openvpn>("openvpn").OmitEmpty(),
          Field<&Connection::wireguard>("wireguard").OmitEmpty(),
          Field<&Connection::profile>("profile"),
          Field<&Connection::status>("status"),
          Field<&Connection::available>("available"),
          Field<&Connection::error>("error").OmitEmpty(),
          Field<&Connection::installed>("installed"),
          Field<&Connection::traffic>("traffic"),
          Field<&Connection::network_policy>("network_policy").OmitEmpty(),
          Field<&Connection::enrollment>("enrollment").OmitEmpty(),
          Field<&Connection::policy_status>("policy_status").OmitEmpty()};
}

codec::FieldList ConnectionRoutes::Fields() {
  return {Field<&ConnectionRoutes::id>("id"),
          Field<&ConnectionRoutes::name>("name"),
          Field<&ConnectionRoutes::protocol>("protocol"),
          Field<&ConnectionRoutes::revision>("revision"),
          Field<&ConnectionRoutes::routes>("routes"),
          Field<&ConnectionRoutes::authorized_routes>("authorized_routes"),
          Field<&ConnectionRoutes::follow_server>("follow_server"),
          Field<&ConnectionRoutes::supported>("supported"),
          Field<&ConnectionRoutes::connected>("connected")};
}

// The rows come from several sources and many have no gateway, profile or metric, so those keys
// vanish when empty. A metric of 0 is therefore not told apart from a missing one.
codec::FieldList RouteRow::Fields() {
  return {Field<&RouteRow::destination>("destination"),
          Field<&RouteRow::gateway>("gateway").OmitEmpty(),
          Field<&RouteRow::interface>("interface").OmitEmpty(),
          Field<&RouteRow::table>("table").OmitEmpty(),
          Field<&RouteRow::metric>("metric").OmitEmpty(),
          Field<&RouteRow::profile>("profile").OmitEmpty(),
          Field<&RouteRow::connection_name>("connection_name").OmitEmpty(),
          Field<&RouteRow::protocol>("protocol").OmitEmpty(),
          Field<&RouteRow::kind>("kind"),
          Field<&RouteRow::state>("state"),
          Field<&RouteRow::conflict>("conflict"),
          Field<&RouteRow::relation>("relation").OmitEmpty(),
          Field<&RouteRow::detail>("detail").OmitEmpty()};
}

codec::FieldList RouteLookup::Fields() {
  return {Field<&RouteLookup::ip>("ip"),
          Field<&RouteLookup::interface>("interface").OmitEmpty(),
          Field<&RouteLookup::gateway>("gateway").OmitEmpty(),
          Field<&RouteLookup::profile>("profile").OmitEmpty(),
          Field<&RouteLookup::connection_name>("connection_name").OmitEmpty(),
          Field<&RouteLookup::error>("error").OmitEmpty()};
}

codec::FieldList RouteSnapshot::Fields() {
  return {Field<&RouteSnapshot::rows>("rows"), Field<&RouteSnapshot::warnings>("warnings"),
          Field<&RouteSnapshot::captured_at>("captured_at"), Field<&RouteSnapshot::partial>("partial"),
          Field<&RouteSnapshot::lookup>("lookup").OmitEmpty()};
}

codec::FieldList ConnectionCheck::Fields() {
  return {Field<&ConnectionCheck::profile>("profile"), Field<&ConnectionCheck::state>("state"),
          Field<&ConnectionCheck::detail>("detail"), Field<&ConnectionCheck::repairable>("repairable")};
}

codec::FieldList DiagnosticsDocument::Fields() {
  return {Field<&DiagnosticsDocument::schema>("schema"), Field<&DiagnosticsDocument::generated_at>("generated_at"),
          Field<&DiagnosticsDocument::scope>("scope"), Field<&DiagnosticsDocument::connections>("connections"),
          Field<&DiagnosticsDocument::events>("events")};
}

codec::FieldList OpenVPNImport::Fields() {
  return {Field<&OpenVPNImport::id>("id"), Field<&OpenVPNImport::name>("name"),
          Field<&OpenVPNImport::configuration>("configuration")};
}

namespace {

using namespace std::chrono_literals;

// Upper bound on the link table that DefaultInterfaceCounters will search: 4096 links pass, 4097
// are refused.
constexpr std::size_t kMaxInterfaces = 4096;
// Time a WireGuard status request may take while the list is built, counted from the moment that
// row asks. It limits how long an unresponsive service can hold one of the four slots in
// Connections.
constexpr auto kManagerStatusLimit = 4s;
// Connect and disconnect of a WireGuard tunnel, both of its requests.
constexpr auto kWireGuardActionLimit = 20s;

// Installed native profiles: "<id>.json" files in the installation folder.
std::vector<Profile> NativeProfiles() {
  std::vector<Profile> out;
  auto dir = vpn::windowsInstallationDirectory();
  // An unknown folder, like one that cannot be opened further down, gives an empty list rather
  // than an error: no native profile is then reported as installed.
  if (!dir) return out;
  std::string trimmed = *dir;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(trimmed, ec)) {
    names.push_back(entry.path().filename().string());
  }
  if (ec) return out;
  // Directory iteration has no defined order, so the names are sorted to give the same list on
  // each call.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!name.ends_with(".json")) continue;
    // The 5 is the length of ".json": "office.json" becomes the id "office".
    const std::string id = name.substr(0, name.size() - 5);
    if (!IsProfileName(id)) continue;
    struct stat st{};
    // lstat does not follow links, so a symbolic link counts by itself, whatever it points to.
    // Entries that vanished since the listing and directories are skipped.
    if (::lstat((trimmed + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // The empty protocol is what marks a native profile: connectionRow tests for the other two
    // protocols and treats everything else as native.
    out.push_back({.protocol = "", .id = id, .name = id});
  }
  return out;
}

}  // namespace

// The three sources are simply joined, and the id doubles as the display name because nothing
// better is known here. Duplicates are not removed; Connections merges by id and prefers the name
// in the configuration.
std::vector<Profile> installedProfiles() {
  std::vector<Profile> out;
  for (const std::string& id : ovpnclient::ListIDs()) out.push_back({.protocol = "openvpn", .id = id, .name = id});
  for (const std::string& id : wgclient::ListIDs()) {
    out.push_back({.protocol = std::string(wgclient::kProtocol), .id = id, .name = id});
  }
  for (Profile& p : NativeProfiles()) out.push_back(std::move(p));
  return out;
}

namespace {

// Returns received and sent bytes, in that order, of the first link that carries the adapter's
// name. The name is checked before the netlink socket is opened, and an absent link is an error,
// not a pair of zeros.
Result<std::pair<std::uint64_t, std::uint64_t>> DefaultInterfaceCounters(std::string_view adapter) {
  if (!IsNativeAdapter(adapter)) return errors::Fail(errors::New("invalid VPN adapter"));
  netif::Netlink nl = TV_TRY(netif::Netlink::Open());
  std::vector<netif::Link> links = TV_TRY(nl.Links());
  if (links.size() > kMaxInterfaces) return errors::Fail(errors::New("interface table exceeds bound"));
  for (const netif::Link& l : links) {
    // Linux kernel interface names hold at most 15 characters, so a longer adapter name can only
    // be found as the alias or as an alternative name.
    const bool named = l.alias == adapter || l.name == adapter ||
                       std::find(l.altnames.begin(), l.altnames.end(), adapter) != l.altnames.end();
    if (named) return std::make_pair(l.stats.rx_bytes, l.stats.tx_bytes);
  }
  return errors::Fail(errors::New("VPN adapter unavailable"));
}

Result<std::string> DefaultSaveDialog(WindowContext ctx);

// Falls back to the zero time text when the time cannot be formatted, so measured_at keeps the
// same shape in either case.
std::string FormatUTC(std::chrono::system_clock::time_point t) {
  auto text = codec::FormatRFC3339(codec::Time::FromSystem(t).UTC());
  return text ? *text : std::string(kZeroTimeText);
}

}  // namespace

// Fills only the seams that are still unset, so one supplied by the caller is kept. It has to run
// before the App methods below, which call their seams without testing them first.
void setConnectionDefaults(Seams& s) {
  if (!s.control) {
    s.control = [](std::string_view pipe, std::string_view event) { return vpn::ManagedControl(pipe, event); };
  }
  if (!s.networkSettings) {
    s.networkSettings = [](std::string_view pipe, const std::optional<vpn::ProfileSettings>& settings) {
      return vpn::ManagedSettings(pipe, settings);
    };
  }
  if (!s.installedProfiles) s.installedProfiles = installedProfiles;
  if (!s.windowsInstall) s.windowsInstall = windowsElevatedInstall;
  if (!s.uninstallNetwork) s.uninstallNetwork = uninstallNetwork;
  if (!s.saveDialog) s.saveDialog = DefaultSaveDialog;
  // Rates are computed from this steady clock. The wall clock may be set forwards or backwards
  // between two samples and is used only for the displayed time.
  if (!s.monotonic) s.monotonic = [] { return std::chrono::steady_clock::now(); };
  if (!s.sleep) s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!s.interfaceCounters) s.interfaceCounters = DefaultInterfaceCounters;
  if (!s.services) s.services = &scm::DefaultConnector();
  if (!s.currentUserSID) s.currentUserSID = windowssecurity::CurrentUserSID;
  // routeCommand: set in route_table.cc's default.
  if (!s.routeCommand) s.routeCommand = defaultRouteCommand;
}

// Works out the stage by elimination, so the order of the tests matters: revocation first, then
// missing settings, missing policy, an outdated revision, and last the evidence of the running
// session. It touches no shared state.
PolicyStatus connectionPolicyStatus(const std::optional<vpn::ProfileSettings>& settings,
                                    const vpn::ManagedStatus& status) {
  PolicyStatus p;
  p.stage = "configuration-unavailable";
  p.control_revision = status.PolicyRevision;
  p.control_state = status.PolicyState;
  if (settings && settings->network_policy) p.installed_revision = settings->network_policy->revision;
  // Tested before the settings because the manager's status alone decides it, even when the
  // settings could not be read. A tunnel that is still connected or stopping has not yet given up
  // its access, hence "revocation-pending".
  if (status.PolicyState == "revoked") {
    p.stage = (status.State == "connected" || status.State == "stopping") ? "revocation-pending" : "revoked";
    return p;
  }
  if (!settings) return p;
  if (!settings->network_policy) {
    p.stage = "legacy";
    return p;
  }
  const vpn::NetworkSpec& alloc = *settings->network_policy;
  // Only an older installed policy counts as changed. With revision 3 installed and 4 reported the
  // stage is "snapshot-changed"; with 4 and 4 the checks go on.
  if (alloc.revision < status.PolicyRevision) {
    p.stage = "snapshot-changed";
    return p;
  }
  p.stage = "installed-disconnected";
  if (status.State == "connected") {
    const auto& ev = status.SessionPolicy;
    // Being connected is not enough: the session must report a valid policy equal to the expected
    // one, the native profile and curve, and the installed network and revision. The test of ev
    // comes first because the later terms dereference it, and the hash must be non-empty so that
    // two missing hashes do not count as a match.
    const bool effective = ev && ev->Valid() && settings->expected_session_policy &&
                           *settings->expected_session_policy == *ev && !status.SessionID.empty() &&
                           status.Profile == kNativeSessionProfile && status.Curve == kNativeSessionCurve &&
                           !settings->authorization_sha256.empty() &&
                           settings->authorization_sha256 == ev->AuthorizationSHA256 &&
                           ev->NetworkID == alloc.network_id && ev->Revision == alloc.revision;
    if (effective) {
      p.stage = "effective";
      p.session_confirmed = true;
      p.session_revision = ev->Revision;
    } else {
      p.stage = "session-unverified";
    }
  }
  // A policy error replaces whichever stage was reached above, "effective" included, while the
  // session fields already set stay. Revoked, legacy, changed and unavailable configurations have
  // returned before this point.
  if (!status.PolicyError.empty()) p.stage = "update-unavailable";
  return p;
}

// ---- Traffic -------------------------------------------------------------------

Traffic App::sampleTraffic(const std::string& profile, std::uint64_t generation, const std::string& device) {
  // A device name that fits neither naming rule is refused before any interface is queried. Each
  // refusal leaves available false and gives a reason code in place of numbers.
  if (!IsTunnelDevice(device) && !IsNativeAdapter(device)) return Traffic{.reason = "virtual-interface-unavailable"};
  auto counters = seams_.interfaceCounters(device);
  if (!counters) return Traffic{.reason = "interface-counters-unavailable"};
  return recordTraffic(profile, generation, device, counters->first, counters->second, Now(), seams_.monotonic());
}

Traffic App::recordTraffic(const std::string& profile, std::uint64_t generation, const std::string& device,
                           std::uint64_t rx, std::uint64_t tx, std::chrono::system_clock::time_point wall,
                           std::chrono::steady_clock::time_point mono) {
  Traffic t;
  t.available = true;
  t.source = "local-virtual-interface";
  t.measured_at = FormatUTC(wall);
  t.rx_bytes = rx;
  t.tx_bytes = tx;
  std::lock_guard lock(mu_);
  // The row was started under an earlier lock state. If the window has since been locked or
  // unlocked anew, the numbers are dropped and no sample is stored, so nothing from one session
  // becomes the baseline of the next.
  if (!session_.unlocked || session_.generation != generation) return Traffic{.reason = "window-locked"};
  auto it = trafficSamples_.find(profile);
  // A rate needs an earlier sample of the same device with counters that have not gone down.
  // Smaller counters mean they were restarted, and the unsigned subtraction below would wrap to a
  // huge number.
  if (it != trafficSamples_.end() && it->second.device == device && rx >= it->second.rx && tx >= it->second.tx) {
    const double elapsed = std::chrono::duration<double>(mono - it->second.at).count();
    // Very short gaps give erratic rates and very long ones an outdated average, so neither is
    // shown. Going from 1,000,000 to 1,600,000 received bytes in 2 seconds gives 300,000 bytes per
    // second; after 45 seconds rate_ready stays false.
    if (elapsed >= 0.5 && elapsed <= 30) {
      t.rx_rate.value = static_cast<double>(rx - it->second.rx) / elapsed;
      t.tx_rate.value = static_cast<double>(tx - it->second.tx) / elapsed;
      t.rate_ready = true;
    }
  }
  // Stored whether or not a rate was computed: a first sample, a restarted counter or a long pause
  // becomes the baseline for the next call.
  trafficSamples_[profile] = TrafficSample{device, rx, tx, mono};
  return t;
}

// ---- The list ------------------------------------------------------------------

bool App::isOpenVPNLocked(std::string_view id) const {
  // Reads cfg_, so the caller must hold mu_. The configuration is searched first, then the ids the
  // OpenVPN client lists, which also finds a connection that has no local record.
  for (const Profile& p : *cfg_.profiles) {
    if (p.id == id && p.protocol == "openvpn") return true;
  }
  const auto ids = ovpnclient::ListIDs();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Builds one row on a worker thread of Connections, without mu_. A service that does not answer is
// recorded in the row's error and state instead of being returned, so one failing connection does
// not cost the user the whole list.
Connection App::connectionRow(const Profile& entry, bool installed, std::uint64_t generation) {
  Connection row;
  row.profile = entry;
  row.installed = installed;
  if (entry.protocol == "openvpn") {
    // Nothing requests a stop on this source; it only supplies the token that Control takes.
    std::stop_source stop;
    auto st = ovpnclient::Control(stop.get_token(), entry.id, "status");
    if (st) {
      row.openvpn = *st;
      row.available = true;
      row.status.State = st->state;
    } else {
      row.openvpn.emplace();
      row.error = "OpenVPN 管理服务不可用；请检查系统组件是否安装并运行";
      row.status.Profile = "openvpn";
      row.status.State = "unavailable";
    }
    return row;
  }
  if (entry.protocol == wgclient::kProtocol) {
    std::stop_source never;
    // Receives what the service replied even when the request as a whole fails, so the failure
    // path can still build a status from it.
    wgclient::Status replied;
    auto st = wgclient::Control(never.get_token(), entry.id, "status", &replied,
                                std::chrono::steady_clock::now() + kManagerStatusLimit);
    if (!st) {
      row.wireguard.emplace();
      row.error = "WireGuard 管理服务不可用";
      row.status = wireGuardManagedStatus(replied);
      // Overrides the state taken from the reply, which must not look current when the request
      // failed.
      row.status.State = "unavailable";
      return row;
    }
    // Set before the conversion on the next line, so that wireGuardManagedStatus sees the conflict
    // as well.
    st->address_conflict = wireGuardAddressConflict(*st);
    row.status = wireGuardManagedStatus(*st);
    row.available = true;
    if (!st->device.empty()) row.traffic = sampleTraffic(entry.id, generation, st->device);
    // The move comes last because the lines above still read the status and its device.
    row.wireguard = std::move(*st);
    return row;
  }
  if (!installed) {
    // An unfinished enrollment is shown from its folder; no pipe is asked.
    if (auto saved = readSavedEnrollment(path_, entry.id)) {
      // Here available stays false and error stays empty: an enrollment in progress is a state of
      // its own, not a failure.
      row.status.State = "enrollment";
      row.enrollment = std::move(*saved);
      return row;
    }
  }
  const std::string pipe = vpn::controlPipeName(entry.id);
  auto reply = seams_.control(pipe, "status");
  // The reply's value is kept even beside an error, so its other fields remain visible; only the
  // state is then replaced.
  row.status = reply.value;
  if (reply.error) {
    row.error = reply.error->Message();
    row.status.State = "unavailable";
    return row;
  }
  row.available = true;
  auto settings = seams_.networkSettings(pipe, std::nullopt);
  // Unreadable settings do not fail the row. It stays available, and only the policy stage reports
  // the gap, unless the status already says that the policy is revoked.
  if (settings.error) {
    row.policy_status = connectionPolicyStatus(std::nullopt, row.status);
  } else {
    row.network_policy = settings.value.network_policy;
    row.client_routes = settings.value.client_routes;
    row.policy_status = connectionPolicyStatus(settings.value, row.status);
  }
  if (row.status.State == "connected") row.traffic = sampleTraffic(entry.id, generation, row.status.Device);
  return row;
}

// Works in three phases: copy the configuration and generation under mu_, ask the services without
// it, then take it again to check that the result still belongs to the same session. Holding mu_
// throughout would block the other operations for as long as the slowest service.
Result<std::vector<Connection>> App::Connections() {
  std::uint64_t generation;
  std::vector<Profile> entries;
  {
    std::lock_guard lock(mu_);
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
    generation = session_.generation;
    entries = *cfg_.profiles;
  }
  // Runs parallel to entries by index, so both must grow together in the merge below. With a and b
  // configured and b and c installed, the result is a, b, c with false, true, true.
  std::vector<bool> installed(entries.size(), false);
  for (const Profile& p : seams_.installedProfiles()) {
    bool found = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].id == p.id) {
        installed[i] = true;
        found = true;
      }
    }
    if (!found) {
      entries.push_back(p);
      installed.push_back(true);
    }
  }
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices rather than entries so that the installed flags stay matched. Rows with equal
  // names keep their merge order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return entries[a].name < entries[b].name; });

  std::vector<Connection> rows(entries.size());
  // Each row gets its own thread, but at most four ask their service at once. Declared outside the
  // block below, it outlives the threads that use it.
  std::counting_semaphore<4> slots(4);
  {
    // The jthread destructors join at the end of this block, so rows is complete, and no longer
    // written to, when the code after it reads it.
    std::vector<std::jthread> tasks;
    tasks.reserve(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      // k is captured by value because the loop goes on changing it. Each task writes only its own
      // rows[k], and the shared vectors are only read, so no lock is needed.
      tasks.emplace_back([&, k] {
        slots.acquire();
        rows[k] = connectionRow(entries[order[k]], installed[order[k]], generation);
        slots.release();
      });
    }
  }

  std::lock_guard lock(mu_);
  // The window may have been locked, or locked and unlocked again, while the services were asked.
  // Rows gathered for the earlier session are then discarded, and they are not passed on as
  // observations either.
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  if (session_.generation != generation) return errors::Fail(errors::New("登录状态已变化，请刷新"));
  std::vector<ObservedConnection> observed;
  for (const Connection& c : rows) observed.push_back({c.profile.id, c.status.State, c.status.SessionID});
  observeConnectionsLocked(observed);
  return rows;
}

// ---- Actions -------------------------------------------------------------------

namespace {

// kNative is the fallback for a name that neither of the two other lookups claims.
enum class Kind { kNative, kWireGuard, kOpenVPN };

}  // namespace

Result<vpn::ManagedStatus> App::ChangeConnection(std::string_view name_in, std::string_view action_in) {
  const std::string name(name_in), action(action_in);
  Kind kind = Kind::kNative;
  {
    std::lock_guard lock(mu_);
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
    // Only these two words get through, since the action is handed on to the managers as a command
    // and also becomes part of the event name.
    if (!IsProfileName(name) || (action != "up" && action != "down")) {
      return errors::Fail(errors::New("连接名称或操作无效"));
    }
    // From here until clearBusyLocked the name is reserved, while mu_ is free during the request.
    // Failures in between are collected in failure instead of returned: an early return would
    // leave the connection marked as busy.
    if (!markBusyLocked(name)) return errors::Fail(errors::New("此连接正在处理，请稍候"));
    if (isOpenVPNLocked(name)) {
      kind = Kind::kOpenVPN;
    } else if (isWireGuardLocked(name)) {
      kind = Kind::kWireGuard;
    }
  }
  vpn::ManagedStatus status;
  std::optional<Error> failure;
  switch (kind) {
    case Kind::kOpenVPN: {
      std::stop_source stop;
      // The reply is used only to detect failure, so an accepted OpenVPN request returns a default
      // status. The real state comes with the next list.
      auto st = ovpnclient::Control(stop.get_token(), name, action);
      if (!st) failure = st.error();
      break;
    }
    case Kind::kWireGuard: {
      // One bound for both requests; "up" is sent only to a tunnel whose
      // address no other interface holds.
      const auto deadline = std::chrono::steady_clock::now() + kWireGuardActionLimit;
      std::stop_source never;
      // Carries the latest known status across both requests and is what the returned status is
      // built from.
      wgclient::Status last;
      bool send = true;
      if (action == "up") {
        auto st = wgclient::Control(never.get_token(), name, "status", &last, deadline);
        if (!st) {
          failure = st.error();
          send = false;
        } else {
          last = *st;
          if (std::string conflict = wireGuardAddressConflict(last); !conflict.empty()) {
            failure = errors::New(conflict);
            send = false;
          }
        }
      }
      if (send) {
        // Uses what is left of the shared bound: if the status request took 3 seconds, "up" has 17
        // left.
        auto st = wgclient::Control(never.get_token(), name, action, &last, deadline);
        if (!st) failure = st.error();
        else last = *st;
      }
      status = wireGuardManagedStatus(last);
      break;
    }
    case Kind::kNative: {
      auto reply = seams_.control(vpn::controlPipeName(name), action);
      status = reply.value;
      failure = reply.error;
      break;
    }
  }
  std::lock_guard lock(mu_);
  // "request-accepted" records that the manager took the request, not that the tunnel is already
  // up or down.
  eventLocked("connection-" + action, name, failure ? "failed" : "request-accepted");
  clearBusyLocked(name);
  if (failure) return errors::Fail(*failure);
  return status;
}

Result<void> App::RemoveProfile(std::string_view name_in) {
  const std::string name(name_in);
  Kind kind = Kind::kNative;
  bool installed = false;
  bool prepared = false;
  {
    std::lock_guard lock(mu_);
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
    if (!IsProfileName(name)) return errors::Fail(errors::New("连接名称无效"));
    // Only a test at this point; the mark is set once all refusals are past, so those returns have
    // nothing to undo. mu_ is held throughout, so nobody else can claim the name in between.
    if (busy_.contains(name)) return errors::Fail(errors::New("连接正在处理，不能删除"));
    bool configured = false;
    for (const Profile& p : *cfg_.profiles) {
      if (p.id == name) configured = true;
    }
    if (isOpenVPNLocked(name)) {
      kind = Kind::kOpenVPN;
    } else if (isWireGuardLocked(name)) {
      kind = Kind::kWireGuard;
    }
    for (const Profile& p : seams_.installedProfiles()) {
      if (p.id == name) installed = true;
    }
    if (!installed && !configured) return errors::Fail(errors::New("未找到本机连接记录"));
    // An enrollment this desktop prepared and never completed: its services
    // are removed like those of an installed profile.
    if (!installed && kind == Kind::kNative) {
      auto dir = enrollmentDir(path_, name);
      struct stat st {};
      // The saved request file is the evidence of a prepared enrollment. lstat asks only whether
      // the entry exists, and a folder that cannot be determined counts as not prepared.
      prepared = dir && ::lstat((*dir + "/" + std::string(kRequestFile)).c_str(), &st) == 0;
    }
    markBusyLocked(name);
  }
  // Clears the busy mark on every way out of the rest of the function. Its destructor takes mu_,
  // so it must stay declared before the later lock guards: locals are destroyed in reverse order,
  // and those guards release mu_ first.
  struct Unbusy {
    App* app;
    const std::string& name;
    ~Unbusy() {
      std::lock_guard lock(app->mu_);
      app->clearBusyLocked(name);
    }
  } unbusy{this, name};

  // The system side is removed before the local record. If it fails, the record stays, the
  // connection remains in the list and the removal can be tried again.
  if (installed) {
    Result<void> removed;
    if (kind == Kind::kOpenVPN) {
      removed = errors::Fail(errors::New("此平台尚未启用 OpenVPN 图形安装"));
    } else if (kind == Kind::kWireGuard) {
      removed = elevateWireGuard("remove", name);
    } else {
      removed = seams_.uninstallNetwork(name);
    }
    if (!removed) {
      std::lock_guard lock(mu_);
      eventLocked("profile-uninstall", name, "failed");
      return errors::Fail(removed.error());
    }
    // A remover that reports success is not taken at its word: the installed list is read again,
    // and while the name is still registered the local record is kept.
    for (const Profile& p : seams_.installedProfiles()) {
      if (p.id == name) {
        return errors::Fail(errors::New("系统连接仍已注册，未删除本机记录；请检查系统卸载结果"));
      }
    }
  } else if (prepared) {
    auto sid = seams_.currentUserSID();
    Result<void> removed = sid ? seams_.windowsInstall(name, *sid, "remove") : Result<void>(errors::Fail(sid.error()));
    if (!removed) {
      std::lock_guard lock(mu_);
      eventLocked("profile-uninstall", name, "failed");
      return errors::Fail(removed.error());
    }
  }
  std::lock_guard lock(mu_);
  Configuration next = cfg_;
  // A profile that was installed but never configured matches nothing here; the list is then saved
  // unchanged.
  std::erase_if(*next.profiles, [&](const Profile& p) { return p.id == name; });
  TV_CHECK(saveConfig(path_, next));
  // Replaced only after the file has been saved, so a failed save does not leave the running
  // program with a list that differs from the stored one.
  cfg_ = std::move(next);
  // Otherwise a later connection of the same name could be measured against this one's counters.
  trafficSamples_.erase(name);
  eventLocked("profile-local-remove", name, "accepted");
  return {};
}

// ---- OpenVPN entry points --------------------------------------------------------

Result<OpenVPNImport> App::ImportOpenVPN() {
  std::lock_guard lock(mu_);
  // The lock state is tested first, so a locked window gets the same refusal here as in the other
  // operations.
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  return errors::Fail(errors::New("此预览的 OpenVPN 系统组件先支持 macOS；Windows 版本仍待实机验收"));
}

Result<void> App::CancelOpenVPNImport(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  // A name being changed or removed is busy too, so cancelling is refused for as long as any such
  // operation on this id runs.
  if (busy_.contains(std::string(id))) return errors::Fail(errors::New("正在安装，请先核对结果"));
  // No operation on this platform adds an OpenVPN draft: nothing to drop.
  return {};
}

Result<void> App::InstallOpenVPN(std::string_view, std::string_view, bool) {
  std::lock_guard lock(mu_);
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  // Without a draft (there is none on this platform) nothing is installed.
  return errors::Fail(errors::New("请先导入 OpenVPN 配置并填写连接名称"));
}

// ---- The save dialog ---------------------------------------------------------------

namespace {

Result<std::string> DefaultSaveDialog(WindowContext ctx) {
  if (ctx == nullptr) return errors::Fail(errors::New("native window unavailable"));
  return diagnosticSaveDialog(ctx);
}

}  // namespace

}  // namespace tarnvex::vpndesktop
