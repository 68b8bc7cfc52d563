/*
 * Derives the service manager's paths from a platform root, checks names, accounts and
 * configurations, and turns Windows error numbers into errors. Name keys and account checks share
 * one ASCII lower-casing step, so they agree on which spellings are equal. A failed check returns
 * an error built by WinError, which a caller can recognise by its number through IsWinError.
 * Nothing here touches the disk or keeps state. ServiceFile joins strings without checking them,
 * so a name has to pass ValidateServiceName before it is used as a path.
 */
#include "internal/scm/layout.h"

#include <fmt/format.h>

namespace tarnvex::scm {
namespace {

// Folds only the ASCII letters, whatever the locale. Bytes from 0x80 up pass through unchanged, so
// UTF-8 text stays intact and names differing in the case of a non-ASCII letter remain distinct.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding never changes a length, so unequal sizes cannot match; the test also keeps b[i] in
  // range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The struct declares root first, so it is initialised first and the other members can read it
// after r has been moved from. A path member declared above root would read it before it exists.
Layout::Layout(std::string r)
    : root(std::move(r)),
      dir(root + "/scm"),
      socket(root + "/scm/scm.sock"),
      services(root + "/registry/HKLM/SYSTEM/CurrentControlSet/Services"),
      event_log(root + "/EventLog/Application.jsonl"),
      user_event_log(root + "/EventLog/Application.users.jsonl"),
      blocked(root + "/policy/blocked-sha256") {}

std::string Layout::ServiceFile(std::string_view name) const {
  return fmt::format("{}/{}.json", services, name);
}

Result<void> ValidateServiceName(std::string_view name) {
  // The name becomes a file name ("<name>.json"), which must fit in 255 bytes.
  bool ok = !name.empty() && name.size() <= 250 && name != "." && name != "..";
  for (char c : name) {
    // Plain char may be signed, in which case a UTF-8 byte such as 0xe4 would be negative and pass
    // for a control character below 0x20.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '/' || c == '\\') ok = false;
  }
  if (!ok) return errors::Fail(WinError(kErrInvalidName));
  return {};
}

// Two names get the same key exactly when EqualFold finds them equal. The original spelling cannot
// be recovered from the key.
std::string NameKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = Lower(c);
  return key;
}

bool IsLocalSystemAccount(std::string_view account) {
  return EqualFold(account, "LocalSystem") || EqualFold(account, ".\\LocalSystem") ||
         EqualFold(account, "NT AUTHORITY\\SYSTEM");
}

std::optional<std::string> VirtualAccountService(std::string_view account) {
  // The prefix is 11 bytes long. The bare prefix names no service and is refused by the <= test,
  // while the 12-byte "nt service\a" yields "a". The service name keeps its case.
  if (account.size() <= kVirtualAccountPrefix.size() ||
      !EqualFold(account.substr(0, kVirtualAccountPrefix.size()), kVirtualAccountPrefix)) {
    return std::nullopt;
  }
  return std::string(account.substr(kVirtualAccountPrefix.size()));
}

Result<std::string> NormalizeAccount(std::string_view account, std::string_view service) {
  if (account.empty() || IsLocalSystemAccount(account)) return std::string(kLocalSystem);
  // A service can use only its own virtual account: for the service "Web", "nt service\web" is
  // accepted and returned as spelled, while "NT SERVICE\db" fails.
  if (auto svc = VirtualAccountService(account); svc && EqualFold(*svc, service)) {
    return std::string(account);
  }
  return errors::Fail(WinError(kErrInvalidServiceAccount));
}

Result<void> ValidateConfig(const Config& c) {
  // Boot and system start (0 and 1) are refused. The fields are unsigned, so ErrorControl and
  // SidType need only an upper limit.
  bool ok = c.ServiceType == kServiceWin32OwnProcess && c.StartType >= kStartAutomatic &&
            c.StartType <= kStartDisabled && c.ErrorControl <= 3 && !c.BinaryPathName.empty() &&
            c.SidType <= 3;
  if (!ok) return errors::Fail(WinError(kErrInvalidParameter));
  return {};
}

Error WinError(std::uint32_t code) {
  const char* text = nullptr;
  switch (code) {
    case kErrFileNotFound:
      text = "The system cannot find the file specified.";
      break;
    case kErrAccessDenied:
      text = "Access is denied.";
      break;
    case kErrInvalidHandle:
      text = "The handle is invalid.";
      break;
    case kErrNotEnoughMemory:
      text = "Not enough memory resources are available to process this command.";
      break;
    case kErrRpcServerUnavailable:
      text = "The RPC server is unavailable.";
      break;
    case kErrInvalidParameter:
      text = "The parameter is incorrect.";
      break;
    case kErrInvalidName:
      text = "The filename, directory name, or volume label syntax is incorrect.";
      break;
    case kErrBadExeFormat:
      text = "%1 is not a valid Win32 application.";
      break;
    case kErrVirusInfected:
      text =
          "Operation did not complete successfully because the file contains a virus or "
          "potentially "
          "unwanted software.";
      break;
    case kErrInvalidServiceControl:
      text = "The requested control is not valid for this service.";
      break;
    case kErrServiceRequestTimeout:
      text = "The service did not respond to the start or control request in a timely fashion.";
      break;
    case kErrServiceAlreadyRunning:
      text = "An instance of the service is already running.";
      break;
    case kErrInvalidServiceAccount:
      text =
          "The account name is invalid or does not exist, or the password is invalid for the "
          "account "
          "name specified.";
      break;
    case kErrServiceDisabled:
      text =
          "The service cannot be started, either because it is disabled or because it has no "
          "enabled "
          "devices associated with it.";
      break;
    case kErrServiceDoesNotExist:
      text = "The specified service does not exist as an installed service.";
      break;
    case kErrServiceCannotAcceptCtrl:
      text = "The service cannot accept control messages at this time.";
      break;
    case kErrServiceNotActive:
      text = "The service has not been started.";
      break;
    case kErrFailedServiceControllerConnect:
      text = "The service process could not connect to the service controller.";
      break;
    case kErrServiceSpecificError:
      text = "The service has returned a service-specific error code.";
      break;
    case kErrProcessAborted:
      text = "The process terminated unexpectedly.";
      break;
    case kErrServiceLogonFailed:
      text = "The service did not start due to a logon failure.";
      break;
    case kErrServiceMarkedForDelete:
      text = "The specified service has been marked for deletion.";
      break;
    case kErrServiceExists:
      text = "The specified service already exists.";
      break;
    case kErrNoneMapped:
      text = "No mapping between account names and security IDs was done.";
      break;
    case kErrLogFileFull:
      text = "The event log file is full.";
      break;
    default:
      break;
  }
  // A code without a case above, such as 1077, becomes "Windows error 1077". The number is
  // attached either way, so IsWinError does not depend on the text.
  std::string message = text ? std::string(text) : fmt::format("Windows error {}", code);
  return errors::New(std::move(message)).WithWinCode(code);
}

bool IsWinError(const Error& err, std::uint32_t code) {
  return err.WinCode() == code;
}

}  // namespace tarnvex::scm
