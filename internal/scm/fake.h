// An in-memory service manager for unit tests: the same registration rules
// and error numbers as the daemon, with services that do what the test says.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/scm/record.h"
#include "internal/scm/scm.h"
#include "internal/scm/table.h"

namespace tarnvex::scm {

class FakeScm final : public Connector {
 public:
  FakeScm();
  ~FakeScm() override;

  Result<std::unique_ptr<Manager>> Connect() override;

  // What a start does once the manager's checks pass. By default the service
  // runs at once, accepting Stop and Shutdown.
  using StartHook = std::function<Result<void>(const std::string& name, Status& status)>;
  // What a control does once the manager's checks pass. By default Stop and
  // Shutdown stop the service with exit code 0; Interrogate changes nothing.
  using ControlHook =
      std::function<Result<void>(const std::string& name, Control control, Status& status)>;
  void OnStart(StartHook hook);
  void OnControl(ControlHook hook);

  // Operations: "connect", "open", "create", "query-config", "change-config",
  // "start", "control", "query-status", "delete", "lookup-account",
  // "lookup-sid", "open-key", "report-event". The next call of `op` fails
  // with `err`.
  void FailNext(std::string_view op, Error err);
  // Callers are ordinary users (only query, interrogate, look-ups and events).
  void SetPrivileged(bool privileged);

  // Direct access to the registrations, bypassing the rules.
  void Register(std::string_view name, const Config& config);
  void SetStatus(std::string_view name, const Status& status);
  std::optional<Status> StatusOf(std::string_view name) const;
  std::optional<Config> ConfigOf(std::string_view name) const;
  bool Exists(std::string_view name) const;
  bool MarkedForDeletion(std::string_view name) const;
  int OpenHandles(std::string_view name) const;
  // Makes the registry key of a service disappear (the manager keeps it).
  void RemoveKey(std::string_view name);
  std::vector<Event> Events() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnvex::scm
