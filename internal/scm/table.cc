/*
 * Holds registrations as shared entries in a map keyed by NameKey, and refuses requests with
 * Windows error codes. Create, Delete and Change save to the store first and touch the live entry
 * or the map only once that succeeded, so a failed save leaves memory as it was. Open and Create
 * count a handle that Close gives back. Close and Delete both end in MaybeRemove, and whoever sets
 * a marked service to Stopped has to call it too.
 */
#include "internal/scm/table.h"

#include "internal/scm/layout.h"

namespace tarnvex::scm {

void Table::Restore(Entry entry) {
  // The key is taken first because the next line moves `entry` away. An entry already under that
  // key is replaced.
  auto key = NameKey(entry.name);
  entries_[key] = std::make_shared<Entry>(std::move(entry));
}

std::shared_ptr<Entry> Table::Find(std::string_view name) const {
  auto it = entries_.find(NameKey(name));
  return it == entries_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Entry>> Table::All() const {
  std::vector<std::shared_ptr<Entry>> out;
  for (const auto& [key, e] : entries_) out.push_back(e);
  return out;
}

Result<std::shared_ptr<Entry>> Table::Open(std::string_view name) {
  TV_CHECK(ValidateServiceName(name));
  auto e = Find(name);
  if (!e) return errors::Fail(WinError(kErrServiceDoesNotExist));
  if (e->delete_flag) return errors::Fail(WinError(kErrServiceMarkedForDelete));
  ++e->handles;
  return e;
}

Result<std::shared_ptr<Entry>> Table::Create(std::string_view name, const Config& config) {
  TV_CHECK(ValidateServiceName(name));
  // The name is checked before the configuration, so a taken name reports 1073, or 1072 when
  // marked, even if `config` is invalid too.
  if (auto existing = Find(name)) {
    return errors::Fail(
        WinError(existing->delete_flag ? kErrServiceMarkedForDelete : kErrServiceExists));
  }
  TV_CHECK(ValidateConfig(config));
  auto account = TV_TRY(NormalizeAccount(config.ServiceStartName, name));
  auto e = std::make_shared<Entry>();
  e->name = std::string(name);
  e->config = config;
  // Cleared before Save, so neither the store nor the table gets the password.
  e->config.Password.clear();
  e->config.ServiceStartName = std::move(account);
  if (e->config.DisplayName.empty()) e->config.DisplayName = e->name;
  TV_CHECK(store_.Save(*e, true));
  e->handles = 1;
  entries_[NameKey(name)] = e;
  return e;
}

void Table::Close(const std::shared_ptr<Entry>& entry) {
  if (entry->handles > 0) --entry->handles;
  MaybeRemove(entry);
}

Result<void> Table::Delete(const std::shared_ptr<Entry>& entry) {
  if (entry->delete_flag) return errors::Fail(WinError(kErrServiceMarkedForDelete));
  // The mark goes on a copy for saving; the shared entry, which other holders see, is marked only
  // after the save.
  Entry marked = *entry;
  marked.delete_flag = true;
  TV_CHECK(store_.Save(marked, false));
  entry->delete_flag = true;
  MaybeRemove(entry);
  return {};
}

Result<void> Table::Change(const std::shared_ptr<Entry>& entry, const Config& c) {
  if (entry->delete_flag) return errors::Fail(WinError(kErrServiceMarkedForDelete));
  Config next = entry->config;
  if (c.ServiceType != kNoChange) next.ServiceType = c.ServiceType;
  if (c.StartType != kNoChange) next.StartType = c.StartType;
  if (c.ErrorControl != kNoChange) next.ErrorControl = c.ErrorControl;
  if (!c.BinaryPathName.empty()) next.BinaryPathName = c.BinaryPathName;
  if (!c.ServiceStartName.empty()) next.ServiceStartName = c.ServiceStartName;
  if (!c.DisplayName.empty()) next.DisplayName = c.DisplayName;
  if (c.TagId != kNoChange) next.TagId = c.TagId;
  if (c.SidType != kNoChange) next.SidType = c.SidType;
  // These four have no value that means "keep": an empty group, dependency list or description
  // replaces the current one. A caller changing one field passes the current values of the others.
  next.LoadOrderGroup = c.LoadOrderGroup;
  next.Dependencies = c.Dependencies;
  next.Description = c.Description;
  next.DelayedAutoStart = c.DelayedAutoStart;
  // The merged result is checked, not the request alone, so a new value must also fit the values
  // kept.
  TV_CHECK(ValidateConfig(next));
  next.ServiceStartName = TV_TRY(NormalizeAccount(next.ServiceStartName, entry->name));
  Entry changed = *entry;
  changed.config = next;
  TV_CHECK(store_.Save(changed, false));
  entry->config = std::move(next);
  return {};
}

void Table::MaybeRemove(const std::shared_ptr<Entry>& entry) {
  if (!entry->delete_flag || entry->handles > 0 || entry->status.state != State::kStopped) return;
  auto it = entries_.find(NameKey(entry->name));
  // Compares the entry as well as the name: a pointer kept from an entry already removed must not
  // take out a later registration of the same name.
  if (it == entries_.end() || it->second != entry) return;
  store_.Remove(*entry);
  entries_.erase(it);
}

Result<void> Table::CheckStart(const Entry& e) {
  if (e.delete_flag) return errors::Fail(WinError(kErrServiceMarkedForDelete));
  // The pending states count as running here, so a service still stopping gives 1056.
  if (e.status.state != State::kStopped) return errors::Fail(WinError(kErrServiceAlreadyRunning));
  if (e.config.StartType == kStartDisabled) return errors::Fail(WinError(kErrServiceDisabled));
  return {};
}

Result<void> Table::CheckControl(const Entry& e, std::uint32_t control, bool privileged) {
  // The range is checked on the number before the cast. The order of the checks decides the error:
  // an ordinary caller sending Stop to a stopped service gets 5, not 1062.
  if (control < 1 || control > 5) return errors::Fail(WinError(kErrInvalidParameter));
  auto c = static_cast<Control>(control);
  if (c != Control::kInterrogate && !privileged) return errors::Fail(WinError(kErrAccessDenied));
  switch (e.status.state) {
    case State::kStopped:
      return errors::Fail(WinError(kErrServiceNotActive));
    case State::kStartPending:
    case State::kStopPending:
    case State::kPausePending:
    case State::kContinuePending:
      return errors::Fail(WinError(kErrServiceCannotAcceptCtrl));
    default:
      break;
  }
  std::uint32_t need = 0;
  switch (c) {
    case Control::kStop:
      need = kAcceptStop;
      break;
    case Control::kShutdown:
      need = kAcceptShutdown;
      break;
    case Control::kPause:
    case Control::kContinue:
      need = kAcceptPauseContinue;
      break;
    case Control::kInterrogate:
      break;
  }
  // A running service that accepts only kAcceptShutdown refuses Stop with 1052. Interrogate leaves
  // `need` at 0 and passes whatever is accepted.
  if (need != 0 && (e.status.controls_accepted & need) == 0) {
    return errors::Fail(WinError(kErrInvalidServiceControl));
  }
  return {};
}

Config QueryView(const Entry& entry) {
  Config c = entry.config;
  // Restore stores an entry as given, so the password is cleared on the way out as well.
  c.Password.clear();
  return c;
}

}  // namespace tarnvex::scm
