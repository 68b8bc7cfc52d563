// The desktop's connection records: the connection list with its traffic and
// policy stage, the route editor's view, the route table snapshot, the
// connection check and the diagnostics document, plus the pure steps behind
// them (policy stage, route table parsing and annotation).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/ovpnclient/manager.h"
#include "internal/profile/control_pipe.h"
#include "internal/profile/profile_settings.h"
#include "internal/desktopfiles/enrollment_folder.h"
#include "internal/desktopfiles/records.h"
#include "internal/wgclient/manager.h"

namespace tarnvex::webview {
class Window;
}

namespace tarnvex::vpndesktop {

// A rate in bytes per second, written as a JSON number in its shortest form.
struct Rate {
  double value = 0;
  friend bool operator==(const Rate&, const Rate&) = default;
};

// The RFC 3339 text of the zero time, written when nothing was measured.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Counters of a connection's virtual adapter.
struct Traffic {
  bool available = false;
  std::string source;
  std::string measured_at = std::string(kZeroTimeText);
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  Rate rx_rate;
  Rate tx_rate;
  bool rate_ready = false;
  std::string reason;

  static codec::FieldList Fields();
  friend bool operator==(const Traffic&, const Traffic&) = default;
};

// How far a native connection's signed network policy has taken effect.
struct PolicyStatus {
  std::string stage;
  std::uint64_t installed_revision = 0;
  std::uint64_t control_revision = 0;
  std::string control_state;
  std::uint64_t session_revision = 0;
  bool session_confirmed = false;

  static codec::FieldList Fields();
  friend bool operator==(const PolicyStatus&, const PolicyStatus&) = default;
};

// One row of the connection list.
struct Connection {
  std::optional<vpn::ClientRouteSelection> client_routes;
  std::optional<ovpnclient::Status> openvpn;
  std::optional<wgclient::Status> wireguard;
  Profile profile;
  vpn::ManagedStatus status;
  bool available = false;
  std::string error;
  bool installed = false;
  Traffic traffic;
  std::optional<vpn::NetworkSpec> network_policy;
  std::optional<EnrollmentView> enrollment;  // an unfinished enrollment
  std::optional<PolicyStatus> policy_status;

  static codec::FieldList Fields();
};

// The route editor's view of a native connection.
struct ConnectionRoutes {
  std::string id;
  std::string name;
  std::string protocol;
  std::string revision;
  std::optional<std::vector<std::string>> routes;
  std::optional<std::vector<std::string>> authorized_routes;
  bool follow_server = false;
  bool supported = false;
  bool connected = false;

  static codec::FieldList Fields();
};

// One row of the route table view.
struct RouteRow {
  std::string destination;
  std::string gateway;
  std::string interface;
  std::string table;
  std::int64_t metric = 0;
  std::string profile;
  std::string connection_name;
  std::string protocol;
  std::string kind;
  std::string state;
  bool conflict = false;
  std::string relation;
  std::string detail;

  static codec::FieldList Fields();
  friend bool operator==(const RouteRow&, const RouteRow&) = default;
};

struct RouteLookup {
  std::string ip;
  std::string interface;
  std::string gateway;
  std::string profile;
  std::string connection_name;
  std::string error;

  static codec::FieldList Fields();
};

struct RouteSnapshot {
  std::optional<std::vector<RouteRow>> rows;
  std::optional<std::vector<std::string>> warnings;
  std::string captured_at;
  bool partial = false;
  std::optional<RouteLookup> lookup;

  static codec::FieldList Fields();
};

struct ConnectionCheck {
  std::string profile;
  std::string state;
  std::string detail;
  bool repairable = false;

  static codec::FieldList Fields();
};

struct DiagnosticsDocument {
  std::string schema;
  std::string generated_at;
  std::string scope;
  std::optional<std::vector<Connection>> connections;
  std::optional<std::vector<DiagnosticEvent>> events;

  static codec::FieldList Fields();
};

// An OpenVPN import as the page would see it (never filled on this platform).
struct OpenVPNImport {
  std::string id;
  std::string name;
  ovpnclient::PublicConfig configuration;

  static codec::FieldList Fields();
};

// What is installed on the system: OpenVPN ids (none here), then the native
// profiles ("<id>.json" in the installation folder, in name order).
std::vector<Profile> installedProfiles();

// ---- Pure steps ---------------------------------------------------------------

inline constexpr std::string_view kNativeSessionProfile = "tarnvex-v1-x25519mlkem768-ed25519-mldsa65";
inline constexpr std::string_view kNativeSessionCurve = "X25519MLKEM768";

// The policy stage of a native connection from its settings (none when they
// could not be read) and its manager's status.
PolicyStatus connectionPolicyStatus(const std::optional<vpn::ProfileSettings>& settings,
                                    const vpn::ManagedStatus& status);

// Interface identity as the route table reports it: kernel name, index and
// the long name (alias) the adapter is known by.
struct InterfaceName {
  std::string kernel;
  int index = 0;
  std::string alias;  // the long name; empty when the interface has none
};

// Rows of one `ip -j route` listing (a list of route objects, or one object),
// after a leading byte-order mark; unparsable destinations are skipped.
// `ipv6` tells what "default" stands for. Kernel interface names become the
// interface's long name where it has one, with its index as the table text.
Result<std::vector<RouteRow>> parseSystemRoutes(std::string_view output, bool ipv6,
                                                const std::vector<InterfaceName>& names);
// Interfaces of one `ip -j link show` listing.
Result<std::vector<InterfaceName>> parseLinkNames(std::string_view output);
// The route texts a connection is configured to carry.
std::vector<std::string> configuredRoutes(const Connection& c);
// Ownership, configured rows, overlap labels and the final order.
std::vector<RouteRow> annotateRoutes(std::vector<RouteRow> system, const std::vector<Connection>& connections);
// Removes manager payloads, enrollment data and free-text errors from rows
// bound for a diagnostics export.
void redactDiagnosticConnections(std::vector<Connection>& rows);

// The route table program ("ip", found in the system folders).
std::string routeProgram();
// Runs `program` with `args` (no shell) until `stop`; its standard output,
// at most 2,097,152 bytes ("routing table exceeds diagnostic limit"),
// standard error discarded. Fails when it cannot start or exits non-zero.
Result<std::string> defaultRouteCommand(std::stop_token stop, const std::string& program,
                                        const std::vector<std::string>& args);
// The framework's save dialog for a diagnostics export.
Result<std::string> diagnosticSaveDialog(webview::Window* window);

}  // namespace tarnvex::vpndesktop

namespace tarnvex::codec {
template <>
struct Value<vpndesktop::Rate> {
  static std::string_view Name() { return "float64"; }
  static void WriteJSON(JSONWriter& w, const vpndesktop::Rate& v);
  static Result<void> ReadJSON(JSONReader& r, vpndesktop::Rate& v);
  static void WriteCBOR(CBORWriter& w, const vpndesktop::Rate& v);
  static Result<void> ReadCBOR(CBORReader& r, vpndesktop::Rate& v);
  static bool EmptyJSON(const vpndesktop::Rate& v) { return v.value == 0; }
  static bool EmptyCBOR(const vpndesktop::Rate& v) { return v.value == 0; }
};
}  // namespace tarnvex::codec
