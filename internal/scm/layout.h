// Where the service manager keeps its files under a platform root, and the
// rules for names and accounts shared by the daemon, the client and the fake.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/scm/scm.h"

namespace tarnvex::scm {

struct Layout {
  explicit Layout(std::string root);

  std::string root;
  std::string dir;        // <root>/scm: the daemon's own directory (root only)
  std::string socket;     // <root>/scm/scm.sock
  std::string services;   // <root>/registry/HKLM/SYSTEM/CurrentControlSet/Services
  std::string event_log;  // <root>/EventLog/Application.jsonl
  // <root>/EventLog/Application.users.jsonl: the events of ordinary
  // accounts, kept apart so that they cannot push the system's own out.
  std::string user_event_log;
  std::string blocked;    // <root>/policy/blocked-sha256: one hex digest a line

  // The registration file of a service.
  std::string ServiceFile(std::string_view name) const;
};

// A service name: 1-256 bytes, no control characters, no '/' or '\\', and
// not "." or "..". Error 123 otherwise.
Result<void> ValidateServiceName(std::string_view name);
// The key under which a name is looked up (names compare without ASCII case).
std::string NameKey(std::string_view name);

// The account of a registration, checked against the service's name:
// LocalSystem (any of its spellings, or empty) or "NT SERVICE\<name>".
// Returns the name the registration keeps ("LocalSystem" for the system).
// Error 1057 otherwise.
Result<std::string> NormalizeAccount(std::string_view account, std::string_view service);
// True for "LocalSystem", ".\LocalSystem", "NT AUTHORITY\SYSTEM".
bool IsLocalSystemAccount(std::string_view account);
// The service named by "NT SERVICE\<name>" (any case of the prefix).
std::optional<std::string> VirtualAccountService(std::string_view account);

// Checks the fields of a registration: own-process type, start type 2-4,
// error control 0-3, a non-empty command line. Error 87 otherwise.
Result<void> ValidateConfig(const Config& config);

}  // namespace tarnvex::scm
