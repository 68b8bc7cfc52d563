/*
 * Runs a service manager in memory: registrations live in a Table, and the test decides what
 * starts and controls do and which calls fail. FakeScm, the managers from Connect and their
 * service handles share one State through shared_ptr, so a handle outlives the FakeScm safely. A
 * service call that changes something takes the State mutex, checks the handle and any queued
 * failure, then the caller's privilege and the Table's rules, and only then touches the entry.
 * Hooks run with that mutex held, so they must not call back into the FakeScm or its handles.
 */
#include "internal/scm/fake.h"

#include <deque>
#include <set>

#include "internal/scm/accounts.h"
#include "internal/scm/layout.h"

namespace tarnvex::scm {

namespace {

class MemoryStore final : public Store {
 public:
  Result<void> Save(const Entry&, bool) override { return {}; }
  void Remove(const Entry&) override {}
};

}  // namespace

struct FakeScm::State {
  mutable std::mutex mu;
  MemoryStore store;
  Table table{store};
  std::map<std::string, std::deque<Error>> failures;
  std::set<std::string> missing_keys;  // by NameKey
  std::vector<Event> events;
  bool privileged = true;
  std::uint32_t next_pid = 1000;
  StartHook on_start;
  ControlHook on_control;

  // Takes the oldest queued error for op, so each one fails a single call. The caller must hold
  // mu.
  Result<void> Injected(std::string_view op) {
    auto it = failures.find(std::string(op));
    if (it == failures.end() || it->second.empty()) return {};
    Error err = it->second.front();
    it->second.pop_front();
    return errors::Fail(err);
  }
};

namespace {

using FakeState = FakeScm::State;

class FakeService final : public Service {
 public:
  // name_ is read from e_, not from the moved-out parameter e, which relies on e_ being declared
  // before name_. The copy lets Name() answer without the lock.
  FakeService(std::shared_ptr<FakeState> st, std::shared_ptr<Entry> e)
      : st_(std::move(st)), e_(std::move(e)), name_(e_->name) {}
  // Takes mu through Close, so a handle must not be destroyed while the lock is held.
  ~FakeService() override { (void)Close(); }

  const std::string& Name() const override { return name_; }

  Result<Config> QueryConfig() override {
    std::lock_guard lock(st_->mu);
    TV_CHECK(Usable("query-config"));
    return QueryView(*e_);
  }

  Result<void> ChangeConfig(const Config& config) override {
    std::lock_guard lock(st_->mu);
    TV_CHECK(Usable("change-config"));
    if (!st_->privileged) return errors::Fail(WinError(kErrAccessDenied));
    return st_->table.Change(e_, config);
  }

  Result<void> Start() override {
    std::lock_guard lock(st_->mu);
    TV_CHECK(Usable("start"));
    if (!st_->privileged) return errors::Fail(WinError(kErrAccessDenied));
    // Comes before the hook and the pid, so a refused start, such as one of a running service,
    // uses up neither.
    TV_CHECK(Table::CheckStart(*e_));
    Status next;
    next.state = State::kRunning;
    next.controls_accepted = kAcceptStop | kAcceptShutdown;
    next.process_id = st_->next_pid++;
    // The hook edits a local Status already set to running. If it fails, the entry keeps its old
    // status but the pid is spent: a failed first start takes 1000 and the next gets 1001.
    if (st_->on_start) TV_CHECK(st_->on_start(e_->name, next));
    e_->status = next;
    st_->table.MaybeRemove(e_);
    return {};
  }

  Result<Status> SendControl(Control control) override {
    std::lock_guard lock(st_->mu);
    TV_CHECK(Usable("control"));
    // The privilege goes into the check instead of being tested up front, because ordinary callers
    // may still interrogate.
    TV_CHECK(Table::CheckControl(*e_, static_cast<std::uint32_t>(control), st_->privileged));
    Status next = e_->status;
    // A hook replaces the default behaviour entirely: with one set, Stop leaves the service
    // running unless the hook changes next.
    if (st_->on_control) {
      TV_CHECK(st_->on_control(e_->name, control, next));
    } else if (control == Control::kStop || control == Control::kShutdown) {
      next = Status{};
    }
    e_->status = next;
    st_->table.MaybeRemove(e_);
    return next;
  }

  Result<Status> QueryStatus() override {
    std::lock_guard lock(st_->mu);
    TV_CHECK(Usable("query-status"));
    return e_->status;
  }

  Result<void> Delete() override {
    std::lock_guard lock(st_->mu);
    TV_CHECK(Usable("delete"));
    if (!st_->privileged) return errors::Fail(WinError(kErrAccessDenied));
    // The entry outlives this call: it goes once the service is stopped and its last handle is
    // closed.
    return st_->table.Delete(e_);
  }

  Result<void> Close() override {
    std::lock_guard lock(st_->mu);
    // Close may run twice, by hand and from the destructor; the table must count the handle out
    // only once.
    if (closed_) return {};
    closed_ = true;
    st_->table.Close(e_);
    return {};
  }

 private:
  Result<void> Usable(std::string_view op) {
    // Tested first, so a closed handle does not consume a queued failure.
    if (closed_) return errors::Fail(WinError(kErrInvalidHandle));
    return st_->Injected(op);
  }

  std::shared_ptr<FakeState> st_;
  std::shared_ptr<Entry> e_;
  std::string name_;
  bool closed_ = false;
};

class FakeManager final : public Manager {
 public:
  explicit FakeManager(std::shared_ptr<FakeState> st) : st_(std::move(st)) {}

  Result<std::unique_ptr<Service>> OpenService(std::string_view name) override {
    std::lock_guard lock(st_->mu);
    TV_CHECK(st_->Injected("open"));
    auto e = TV_TRY(st_->table.Open(name));
    return std::unique_ptr<Service>(std::make_unique<FakeService>(st_, e));
  }

  Result<std::unique_ptr<Service>> CreateService(std::string_view name,
                                                 const Config& config) override {
    std::lock_guard lock(st_->mu);
    TV_CHECK(st_->Injected("create"));
    if (!st_->privileged) return errors::Fail(WinError(kErrAccessDenied));
    auto e = TV_TRY(st_->table.Create(name, config));
    // A new registration brings back a key that RemoveKey had hidden.
    st_->missing_keys.erase(NameKey(name));
    return std::unique_ptr<Service>(std::make_unique<FakeService>(st_, e));
  }

  Result<std::string> LookupAccountSid(std::string_view account) override {
    std::lock_guard lock(st_->mu);
    TV_CHECK(st_->Injected("lookup-account"));
    if (IsLocalSystemAccount(account)) return std::string(kLocalSystemSid);
    // A service marked for deletion still resolves until the table drops it.
    if (auto svc = VirtualAccountService(account); svc && st_->table.Find(*svc))
      return VirtualAccountSid(*svc);
    return errors::Fail(WinError(kErrNoneMapped));
  }

  Result<std::string> LookupSidAccount(std::string_view sid) override {
    std::lock_guard lock(st_->mu);
    TV_CHECK(st_->Injected("lookup-sid"));
    if (sid == kLocalSystemSid) return std::string("NT AUTHORITY\\SYSTEM");
    // The SID is derived from the name, so the reverse look-up computes it for the registered
    // services until one matches.
    for (const auto& e : st_->table.All()) {
      auto s = VirtualAccountSid(e->name);
      if (s && *s == sid) return std::string(kVirtualAccountPrefix) + e->name;
    }
    return errors::Fail(WinError(kErrNoneMapped));
  }

  Result<void> OpenServiceKey(std::string_view name) override {
    std::lock_guard lock(st_->mu);
    TV_CHECK(st_->Injected("open-key"));
    if (!st_->table.Find(name) || st_->missing_keys.count(NameKey(name))) {
      return errors::Fail(WinError(kErrFileNotFound));
    }
    return {};
  }

  Result<void> ReportEvent(std::string_view source, std::uint16_t type, std::uint32_t event_id,
                           std::string_view message) override {
    std::lock_guard lock(st_->mu);
    TV_CHECK(st_->Injected("report-event"));
    st_->events.push_back(Event{"", std::string(source), type, event_id, std::string(message),
                                st_->privileged ? std::string(kLocalSystemSid) : std::string()});
    return {};
  }

  Result<void> Close() override { return {}; }

 private:
  std::shared_ptr<FakeState> st_;
};

}  // namespace

FakeScm::FakeScm() : state_(std::make_shared<State>()) {}
FakeScm::~FakeScm() = default;

Result<std::unique_ptr<Manager>> FakeScm::Connect() {
  std::lock_guard lock(state_->mu);
  TV_CHECK(state_->Injected("connect"));
  return std::unique_ptr<Manager>(std::make_unique<FakeManager>(state_));
}

void FakeScm::OnStart(StartHook hook) {
  std::lock_guard lock(state_->mu);
  state_->on_start = std::move(hook);
}

void FakeScm::OnControl(ControlHook hook) {
  std::lock_guard lock(state_->mu);
  state_->on_control = std::move(hook);
}

// op is not checked, so a misspelt name queues an error that never fires. Repeated calls for one
// op fail in the order they were queued.
void FakeScm::FailNext(std::string_view op, Error err) {
  std::lock_guard lock(state_->mu);
  state_->failures[std::string(op)].push_back(std::move(err));
}

// Read on each call that needs it, not when a handle is opened, so handles already open are
// affected too.
void FakeScm::SetPrivileged(bool privileged) {
  std::lock_guard lock(state_->mu);
  state_->privileged = privileged;
}

// Skips the checks of CreateService and returns no handle. A key hidden by RemoveKey stays hidden.
void FakeScm::Register(std::string_view name, const Config& config) {
  std::lock_guard lock(state_->mu);
  Entry e;
  e.name = std::string(name);
  e.config = config;
  e.config.Password.clear();
  state_->table.Restore(std::move(e));
}

// Unknown names are ignored. Storing a stopped status can finish a pending deletion.
void FakeScm::SetStatus(std::string_view name, const Status& status) {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->table.Find(name)) {
    e->status = status;
    state_->table.MaybeRemove(e);
  }
}

std::optional<Status> FakeScm::StatusOf(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  auto e = state_->table.Find(name);
  if (!e) return std::nullopt;
  return e->status;
}

std::optional<Config> FakeScm::ConfigOf(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  auto e = state_->table.Find(name);
  if (!e) return std::nullopt;
  return QueryView(*e);
}

bool FakeScm::Exists(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  return state_->table.Find(name) != nullptr;
}

bool FakeScm::MarkedForDeletion(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  auto e = state_->table.Find(name);
  return e && e->delete_flag;
}

// Zero also means an unknown name; Exists tells the two apart.
int FakeScm::OpenHandles(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  auto e = state_->table.Find(name);
  return e ? e->handles : 0;
}

void FakeScm::RemoveKey(std::string_view name) {
  std::lock_guard lock(state_->mu);
  state_->missing_keys.insert(NameKey(name));
}

std::vector<Event> FakeScm::Events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

}  // namespace tarnvex::scm
