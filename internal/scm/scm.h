// The service control manager: registrations, states and controls of the
// system's services, reached through a narrow interface.
//
//   Connector      hands out connections to a service manager: the daemon
//                  (DaemonConnector) or an in-memory one for tests (FakeScm).
//   Manager        one connection: open, create, account look-up, event log.
//   Service        one open service handle: configuration, start, control,
//                  status, delete, close.
//
// Every failure the manager itself reports carries its Windows error number
// (Error::WinCode()): 1060 for a service that does not exist, 1072 for one
// marked for deletion, and so on (see the kErr* constants).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace tarnvex::scm {

// Windows error numbers the service manager reports.
inline constexpr std::uint32_t kErrFileNotFound = 2;
inline constexpr std::uint32_t kErrAccessDenied = 5;
inline constexpr std::uint32_t kErrInvalidHandle = 6;
inline constexpr std::uint32_t kErrNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrInvalidParameter = 87;
inline constexpr std::uint32_t kErrInvalidName = 123;
inline constexpr std::uint32_t kErrBadExeFormat = 193;
inline constexpr std::uint32_t kErrVirusInfected = 225;
inline constexpr std::uint32_t kErrInvalidServiceControl = 1052;
inline constexpr std::uint32_t kErrServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrInvalidServiceAccount = 1057;
inline constexpr std::uint32_t kErrServiceDisabled = 1058;
inline constexpr std::uint32_t kErrServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kErrServiceNotActive = 1062;
inline constexpr std::uint32_t kErrFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrServiceSpecificError = 1066;
inline constexpr std::uint32_t kErrProcessAborted = 1067;
inline constexpr std::uint32_t kErrServiceLogonFailed = 1069;
inline constexpr std::uint32_t kErrServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrServiceExists = 1073;
inline constexpr std::uint32_t kErrServiceNeverStarted = 1077;
inline constexpr std::uint32_t kErrNoneMapped = 1332;
inline constexpr std::uint32_t kErrLogFileFull = 1502;
inline constexpr std::uint32_t kErrRpcServerUnavailable = 1722;

// The error for a Windows error number: the system's text for it, carrying the
// number.
Error WinError(std::uint32_t code);
// True when `err` (or an error it wraps) carries the Windows error `code`.
bool IsWinError(const Error& err, std::uint32_t code);

// Service types, start types, error control and SID types.
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kStartBoot = 0;
inline constexpr std::uint32_t kStartSystem = 1;
inline constexpr std::uint32_t kStartAutomatic = 2;
inline constexpr std::uint32_t kStartManual = 3;
inline constexpr std::uint32_t kStartDisabled = 4;
inline constexpr std::uint32_t kErrorControlIgnore = 0;
inline constexpr std::uint32_t kErrorControlNormal = 1;
inline constexpr std::uint32_t kSidTypeNone = 0;
inline constexpr std::uint32_t kSidTypeUnrestricted = 1;

// The account a service runs under when none is named.
inline constexpr std::string_view kLocalSystem = "LocalSystem";
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
// Prefix of a virtual service account ("NT SERVICE\<service name>").
inline constexpr std::string_view kVirtualAccountPrefix = "NT SERVICE\\";

// Service states.
enum class State : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// Service controls.
enum class Control : std::uint32_t {
  kStop = 1,
  kPause = 2,
  kContinue = 3,
  kInterrogate = 4,
  kShutdown = 5,
};

// Controls a running service accepts (bits of Status::controls_accepted).
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptPauseContinue = 0x2;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;

// A service's registration, as the manager reports and rewrites it.
struct Config {
  std::uint32_t ServiceType = kServiceWin32OwnProcess;
  std::uint32_t StartType = kStartManual;
  std::uint32_t ErrorControl = kErrorControlIgnore;
  std::string BinaryPathName;  // the command line
  std::string LoadOrderGroup;
  std::uint32_t TagId = 0;
  std::vector<std::string> Dependencies;
  std::string ServiceStartName;  // the account; "LocalSystem" when none was named
  std::string DisplayName;
  std::string Password;  // only ever written; queries return it empty
  std::string Description;
  std::uint32_t SidType = kSidTypeNone;
  bool DelayedAutoStart = false;

  bool operator==(const Config&) const = default;
};

// A service's status.
struct Status {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  State state = State::kStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  std::uint32_t process_id = 0;

  bool operator==(const Status&) const = default;
};

// Event types of the event log.
inline constexpr std::uint16_t kEventError = 1;
inline constexpr std::uint16_t kEventWarning = 2;
inline constexpr std::uint16_t kEventInformation = 4;

// One open service. The handle closes when the object is destroyed.
class Service {
 public:
  virtual ~Service() = default;
  virtual const std::string& Name() const = 0;

  virtual Result<Config> QueryConfig() = 0;
  // Rewrites the whole registration (the password is never stored).
  virtual Result<void> ChangeConfig(const Config& config) = 0;
  // Returns once the service process has connected to the manager.
  virtual Result<void> Start() = 0;
  // Sends a control; returns the status the service last reported.
  virtual Result<Status> SendControl(Control control) = 0;
  virtual Result<Status> QueryStatus() = 0;
  // Marks the service for deletion: it goes once it is stopped and no handle
  // to it is open any more.
  virtual Result<void> Delete() = 0;
  virtual Result<void> Close() = 0;
};

// One connection to the service manager. Closing it closes every service
// handle opened through it.
class Manager {
 public:
  virtual ~Manager() = default;

  virtual Result<std::unique_ptr<Service>> OpenService(std::string_view name) = 0;
  virtual Result<std::unique_ptr<Service>> CreateService(std::string_view name,
                                                         const Config& config) = 0;
  // The SID of an account name: "LocalSystem" (and its other spellings) and
  // "NT SERVICE\<name>" while that service is registered; 1332 otherwise.
  virtual Result<std::string> LookupAccountSid(std::string_view account) = 0;
  // The account name of a SID (the reverse of LookupAccountSid); 1332 when
  // unknown.
  virtual Result<std::string> LookupSidAccount(std::string_view sid) = 0;
  // Opens the registry key of a service for reading: error 2 when the key is
  // gone, even while the manager still holds the service.
  virtual Result<void> OpenServiceKey(std::string_view name) = 0;
  // Writes an event to the application event log.
  virtual Result<void> ReportEvent(std::string_view source, std::uint16_t type,
                                   std::uint32_t event_id, std::string_view message) = 0;
  virtual Result<void> Close() = 0;
};

// Hands out connections to a service manager.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual Result<std::unique_ptr<Manager>> Connect() = 0;
};

// The service manager daemon of the platform root at `root` (its socket is
// "<root>/scm/scm.sock").
class DaemonConnector final : public Connector {
 public:
  explicit DaemonConnector(std::string root);
  Result<std::unique_ptr<Manager>> Connect() override;

 private:
  std::string root_;
};

// A connection to the daemon of the platform root (platform::Root()).
Result<std::unique_ptr<Manager>> Connect();
// The connector of the platform root, for code that takes a Connector&.
Connector& DefaultConnector();

}  // namespace tarnvex::scm
