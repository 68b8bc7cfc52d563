// The registrations of a service manager and the rules that do not depend on
// running processes: names, duplicates, handles, deletion, configuration
// changes, and whether a start or a control may proceed. The daemon and the
// in-memory fake share it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/scm/scm.h"

namespace tarnvex::scm {

struct Entry {
  std::string name;  // as registered
  Config config;     // the password is never kept
  bool delete_flag = false;
  int handles = 0;
  // Until its first start a service reports that it never started, so a
  // caller never reads a registration that has not run as one that ended well.
  Status status{.win32_exit_code = kErrServiceNeverStarted};
};

// Persistence of the registrations.
class Store {
 public:
  virtual ~Store() = default;
  // Called before a new or changed registration takes effect.
  virtual Result<void> Save(const Entry& entry, bool created) = 0;
  // Called when a deleted registration goes away.
  virtual void Remove(const Entry& entry) = 0;
};

class Table {
 public:
  explicit Table(Store& store) : store_(store) {}

  // Adds a registration read back from storage (no Save).
  void Restore(Entry entry);

  std::shared_ptr<Entry> Find(std::string_view name) const;
  std::vector<std::shared_ptr<Entry>> All() const;

  // Opens a handle: 1060 when unknown, 1072 when marked for deletion.
  Result<std::shared_ptr<Entry>> Open(std::string_view name);
  // Registers a service and opens a handle: 123, 87, 1057, 1072, 1073.
  Result<std::shared_ptr<Entry>> Create(std::string_view name, const Config& config);
  // Closes a handle; the entry may go.
  void Close(const std::shared_ptr<Entry>& entry);
  // Marks for deletion (1072 when already marked); the entry may go.
  Result<void> Delete(const std::shared_ptr<Entry>& entry);
  // Rewrites the registration. Numbers equal to kNoChange, and an empty
  // command line, account or display name, keep the current value.
  Result<void> Change(const std::shared_ptr<Entry>& entry, const Config& config);
  // The entry goes once it is marked, stopped and without handles.
  void MaybeRemove(const std::shared_ptr<Entry>& entry);

  // 1072 marked, 1056 not stopped, 1058 disabled.
  static Result<void> CheckStart(const Entry& entry);
  // 87 unknown control, 5 a control other than Interrogate from an ordinary
  // caller, 1062 stopped, 1061 pending, 1052 not accepted.
  static Result<void> CheckControl(const Entry& entry, std::uint32_t control, bool privileged);

 private:
  Store& store_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // by NameKey
};

inline constexpr std::uint32_t kNoChange = 0xffffffff;

// The entry's configuration as a query reports it.
Config QueryView(const Entry& entry);

}  // namespace tarnvex::scm
