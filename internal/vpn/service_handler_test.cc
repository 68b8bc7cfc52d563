/*
 * Exercises the service entry points, the handler's state reports and its log at two levels. The
 * entry tests call the functions from an ordinary process, where good arguments get no further
 * than the refusal for lack of a service manager. ScriptedContext then plays the manager: Execute
 * blocks the test thread while a helper thread waits for a number of reports and queues the next
 * control, so controls arrive in a known state. The ServiceHandlerTest cases install the probe
 * program under the real daemon and judge it from outside, by service status, log file and event
 * log.
 */
#include "internal/vpn/service_handler.h"

#include <gtest/gtest.h>

#include "internal/errors/testing.h"
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>
#include <fstream>
#include <sstream>

#include "internal/platform/accounts.h"
#include "internal/platform/folders.h"
#include "internal/platform/testing.h"
#include "internal/scm/testing.h"
#include "internal/profile/control_pipe.h"
#include "internal/profile/installed_profile.h"
#include "internal/vpn/service_testing.h"

namespace tarnvex::vpn {
namespace {

namespace fs = std::filesystem;
using errors::testing::Message;

using testing::ReadText;

// The message tells how far a call got: kInvalid means the arguments were refused, kConsole that
// they passed and only the manager was absent. Kinds and profiles are case sensitive, and
// "enrollment" is invalid here because it has an entry of its own that takes the owner SID.
TEST(ServiceEntryTest, RefusalsOutsideTheServiceManager) {
  const std::string kInvalid = "invalid VPN service";
  const std::string kConsole = "private VPN service entry requires Service Control Manager";
  struct Case {
    std::string profile, kind, want;
  } cases[] = {
      {"corp", "manager", kConsole},  {"corp", "engine", kConsole},   {"corp", "bootstrap", kConsole},
      {"corp", "enrollment", kInvalid}, {"corp", "Manager", kInvalid}, {"Corp", "manager", kInvalid},
      {"", "engine", kInvalid},        {std::string(33, 'a'), "engine", kInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(RunWindowsService(c.profile, c.kind, false)), c.want) << c.profile << " " << c.kind;
  }
  EXPECT_EQ(Message(RunWindowsEnrollmentService("corp", "S-1-5-21-1-2-3-1000")), "enrollment requires SCM");
  EXPECT_EQ(Message(RunWindowsEnrollmentService("-corp", "S-1-5-21-1-2-3-1000")), "invalid VPN profile");
}

TEST(ServiceEntryTest, ServiceNames) {
  EXPECT_EQ(serviceNameFor("office", "manager"), "SolvenorVPN-office");
  for (auto kind : {"engine", "bootstrap", "enrollment"}) EXPECT_EQ(serviceNameFor("office", kind), "SolvenorVPNEngine-office");
}

// The refusal depends on the process being privileged, so the test needs root. The empty root
// afterwards shows that the check comes before any folder or request file is made.
TEST(ServiceEntryTest, BootstrapRefusesAPrivilegedProcessBeforeCreatingAnything) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "runs as LocalSystem";
  platform::testing::TestRoot root;
  EXPECT_EQ(Message(windowsBootstrap("corp")), "Solvenor VPN bootstrap refuses Administrator or LocalSystem execution");
  EXPECT_TRUE(fs::is_empty(root.Path()));
}

// The handler's state machine against a service context the test drives.
class ScriptedContext final : public scm::ServiceContext {
 public:
  // Records the report and wakes the waiters. Reports and NextRequest wait on the same condition
  // variable for different things, so notify_all is needed: notify_one could wake the wrong one
  // and leave the other asleep.
  Result<void> SetStatus(scm::State state, std::uint32_t accepted) override {
    std::lock_guard lock(mu_);
    reports_.push_back({state, accepted});
    cv_.notify_all();
    return {};
  }
  // Blocks until a control is queued or `wake` is cancelled. The wait checks the queue once more
  // after cancellation, so a control already queued is still handed out, in order, and nullopt
  // means there was none.
  std::optional<scm::Control> NextRequest(std::stop_token wake) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, wake, [&] { return !requests_.empty(); });
    if (requests_.empty()) return std::nullopt;
    auto c = requests_.front();
    requests_.pop_front();
    return c;
  }
  // Its source is never cancelled, so in these tests a stop can reach the handler only as a queued
  // control.
  std::stop_token StopToken() const override { return never_.get_token(); }

  void Send(scm::Control c) {
    std::lock_guard lock(mu_);
    requests_.push_back(c);
    cv_.notify_all();
  }
  // Waits until `n` reports were made; returns them all.
  std::vector<std::pair<scm::State, std::uint32_t>> Reports(std::size_t n) {
    // Returns a copy taken under the lock. Reports(0) never waits, which suits a look at the full
    // list once Execute has returned; a count that is never reached blocks for good.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reports_.size() >= n; });
    return reports_;
  }

 private:
  std::mutex mu_;
  // The _any variant is needed for the wait that takes a stop token.
  std::condition_variable_any cv_;
  std::deque<scm::Control> requests_;
  std::vector<std::pair<scm::State, std::uint32_t>> reports_;
  std::stop_source never_;
};

TEST(ServiceExecuteTest, StatesExitCodesAndLog) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "writes a root-owned platform root";
  platform::testing::TestRoot root;
  const std::string machine = *WindowsProfileDirectory();
  fs::create_directories(machine);
  using R = std::pair<scm::State, std::uint32_t>;
  const std::uint32_t kAccepted = scm::kAcceptStop | scm::kAcceptShutdown;
  const R kStart{scm::State::kStartPending, 0}, kRunning{scm::State::kRunning, kAccepted},
      kStopping{scm::State::kStopPending, 0};

  // A body that works until cancelled, then fails or not.
  std::atomic<bool> fail_after_stop = false;
  // Atomic because the body runs on the handler's worker, not on the test thread.
  std::atomic<int> bodies_run = 0;
  ServiceBodies bodies = {{"manager", [&](const ServiceWork& w) -> Result<void> {
                             ++bodies_run;
                             std::mutex mu;
                             std::condition_variable_any cv;
                             std::unique_lock lock(mu);
                             // The predicate is always false, so only the cancelled stop token
                             // ends this wait. The flag below is read after that, which lets one
                             // body serve both the clean and the failing run.
                             cv.wait(lock, w.stop, [] { return false; });
                             if (fail_after_stop) return errors::Fail(errors::New("ended badly"));
                             return {};
                           }},
                          {"engine", [](const ServiceWork&) -> Result<void> {
                             return errors::Fail(errors::New("engine failed"));
                           }}};
  {
    ScriptedContext ctx;
    windowsServiceHandler h{.profile = "corp", .kind = "manager", .bodies = &bodies};
    std::thread t([&] {
      // Two reports are StartPending and Running. Waiting for them keeps the controls from being
      // queued before the service is up.
      ctx.Reports(2);
      ctx.Send(scm::Control::kPause);
      ctx.Send(scm::Control::kContinue);
      ctx.Send(scm::Control::kInterrogate);
      // The third report can come only from Interrogate, as Pause and Continue add none. Stop is
      // therefore sent after all three were handled.
      ctx.Reports(3);
      ctx.Send(scm::Control::kStop);
    });
    EXPECT_EQ(h.Execute(ctx).code, 0u);
    t.join();
    // Pause and Continue report nothing; Interrogate reports Running again.
    EXPECT_EQ(ctx.Reports(0), (std::vector<R>{kStart, kRunning, kRunning, kStopping}));
  }
  {
    fail_after_stop = true;
    ScriptedContext ctx;
    windowsServiceHandler h{.profile = "corp", .kind = "manager", .bodies = &bodies};
    std::thread t([&] {
      ctx.Reports(2);
      ctx.Send(scm::Control::kShutdown);
    });
    auto code = h.Execute(ctx);
    t.join();
    EXPECT_FALSE(code.service_specific);
    EXPECT_EQ(code.code, 1u);
    // The run before this one used the same append-only file, so the exact match also shows that a
    // body returning without error adds no line.
    EXPECT_EQ(ReadText(machine + "/corp-manager.log"), "ended badly\n");
  }
  // A body that ends by itself stops the service without StopPending; a kind
  // without a body is refused by the worker. The engine runs only once its
  // body says it has started: one that failed before never ran.
  fs::create_directories(machine + "/corp-state");
  // The last member tells whether Running is expected. The engine body fails without calling
  // ready, so it stays at StartPending; "bootstrap" is missing from the map, but its kind reports
  // Running at once and the worker fails afterwards.
  for (auto [kind, line, ran] : {std::tuple{"engine", "engine failed\n", false},
                                 {"bootstrap", "invalid fixed service kind\n", true}}) {
    ScriptedContext ctx;
    windowsServiceHandler h{.profile = "corp", .kind = kind, .bodies = &bodies};
    EXPECT_EQ(h.Execute(ctx).code, 1u);
    EXPECT_EQ(ctx.Reports(0), (ran ? std::vector<R>{kStart, kRunning} : std::vector<R>{kStart}));
    EXPECT_EQ(ReadText(machine + "/corp-state/corp-" + kind + ".log"), line);
  }
  // One call for each of the two manager runs; the engine body does not count itself.
  EXPECT_EQ(bodies_run, 2);
  {
    ServiceBodies started = {{"engine", [](const ServiceWork& w) -> Result<void> {
                                // Triggers the Running report. Without it the helper thread would
                                // wait for a second report that never comes, Stop would not be
                                // sent, and the test would hang.
                                w.ready();
                                std::mutex mu;
                                std::condition_variable_any cv;
                                std::unique_lock lock(mu);
                                cv.wait(lock, w.stop, [] { return false; });
                                return {};
                              }}};
    ScriptedContext ctx;
    windowsServiceHandler h{.profile = "corp", .kind = "engine", .bodies = &started};
    std::thread t([&] {
      ctx.Reports(2);
      ctx.Send(scm::Control::kStop);
    });
    EXPECT_EQ(h.Execute(ctx).code, 0u);
    t.join();
    EXPECT_EQ(ctx.Reports(0), (std::vector<R>{kStart, kRunning, kStopping}));
  }
}

// The real service manager running the real handler (vpn_service_probe) in
// a private platform root.
class ServiceHandlerTest : public testing::ServiceFixture {
 protected:
  void SetUp() override {
    // A skip leaves the fixture's pointers null. TearDown still runs, and resetting null pointers
    // does nothing.
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "the service manager's end-to-end tests need root";
    SetUpServices(TV_SERVICE_PROBE, "probe.exe", SCM_DAEMON_BIN);
  }

  // Builds a command line such as "<exe>" engine corp fail, in the probe's argument order, with
  // the path quoted because it may hold spaces. A virtual account gives the service a user of its
  // own. Failure is a non-fatal EXPECT and a null result, since ASSERT cannot be used in a
  // function that returns a value; callers assert on the pointer.
  std::unique_ptr<scm::Service> Create(std::string_view kind, std::string_view mode, bool virtual_account) {
    const std::string name = serviceNameFor("corp", kind);
    scm::Config c;
    c.BinaryPathName = fmt::format("\"{}\" {} corp {}", exe_, kind, mode);
    if (virtual_account) c.ServiceStartName = "NT SERVICE\\" + name;
    c.SidType = scm::kSidTypeUnrestricted;
    auto svc = mgr_->CreateService(name, c);
    EXPECT_TRUE(svc) << Message(svc);
    return svc ? std::move(*svc) : nullptr;
  }
};

TEST_F(ServiceHandlerTest, StopDuringWorkEndsWithZero) {
  auto svc = Create("manager", "wait", false);
  ASSERT_TRUE(svc);
  ASSERT_EQ(Message(svc->Start()), "ok");
  auto running = scm::testing::WaitState(*svc, scm::State::kRunning);
  ASSERT_TRUE(running);
  ASSERT_EQ(running->state, scm::State::kRunning);
  EXPECT_EQ(running->controls_accepted, scm::kAcceptStop | scm::kAcceptShutdown);
  EXPECT_EQ(svc->SendControl(scm::Control::kInterrogate)->state, scm::State::kRunning);
  // Here the caller gets an error for Pause, which is not among the accepted controls; the
  // scripted context passed it on and the handler ignored it.
  EXPECT_EQ(svc->SendControl(scm::Control::kPause).error().WinCode(), scm::kErrInvalidServiceControl);

  ASSERT_EQ(Message(svc->SendControl(scm::Control::kStop)), "ok");
  auto stopped = scm::testing::WaitState(*svc, scm::State::kStopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, scm::State::kStopped);
  EXPECT_EQ(stopped->win32_exit_code, 0u);

  // A second run appends to the same log.
  ASSERT_EQ(Message(svc->Start()), "ok");
  ASSERT_EQ(scm::testing::WaitState(*svc, scm::State::kRunning)->state, scm::State::kRunning);
  ASSERT_EQ(Message(svc->SendControl(scm::Control::kShutdown)), "ok");
  EXPECT_EQ(scm::testing::WaitState(*svc, scm::State::kStopped)->win32_exit_code, 0u);

  // The manager logs in the machine state folder, owner-only.
  const std::string log = machine_ + "/corp-manager.log";
  // auto_up is false because Create passes no fourth argument, and uid is 0 because no virtual
  // account was asked for.
  const std::string line = fmt::format("kind=manager profile=corp uid=0 auto_up=false config={}/corp.json pipe={}\n",
                                       install_, controlPipeName("corp"));
  EXPECT_EQ(ReadText(log), line + line);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask includes the set-id and sticky bits, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ServiceHandlerTest, BodyFailureIsLoggedUnderTheEngineAccount) {
  auto svc = Create("engine", "fail", true);
  ASSERT_TRUE(svc);
  auto account = platform::LookupAccountName("NT SERVICE\\SolvenorVPNEngine-corp");
  ASSERT_TRUE(account) << Message(account);
  auto uid = platform::UidForSid(*account);
  ASSERT_TRUE(uid);
  ASSERT_NE(*uid, 0u);
  const std::string state = machine_ + "/corp-state";
  fs::create_directories(state);
  // The service runs under the engine's uid and creates its log in this folder, so that uid must
  // own it.
  ASSERT_EQ(::chown(state.c_str(), *uid, *uid), 0);

  ASSERT_EQ(Message(svc->Start()), "ok");
  // There is no wait for Running: in "fail" mode the probe returns before it calls ready, so the
  // engine never reports that state.
  auto stopped = scm::testing::WaitState(*svc, scm::State::kStopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, scm::State::kStopped);
  EXPECT_EQ(stopped->win32_exit_code, 1u);
  const std::string log = state + "/corp-engine.log";
  // The first line is written by the probe's body, the second by the handler from the error the
  // body returned.
  EXPECT_EQ(ReadText(log), fmt::format("kind=engine profile=corp uid={} auto_up=false config={}/corp.json pipe={}\n"
                                       "probe failure\n",
                                       *uid, install_, controlPipeName("corp")));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, *uid);

  // A second run appends.
  ASSERT_EQ(Message(svc->Start()), "ok");
  ASSERT_EQ(scm::testing::WaitState(*svc, scm::State::kStopped)->win32_exit_code, 1u);
  // `st` still holds the size after the first run. The second run writes the same two lines, so
  // appending doubles the file, while truncating would leave the size unchanged.
  EXPECT_EQ(ReadText(log).size(), 2 * st.st_size);
}

TEST_F(ServiceHandlerTest, UnopenableLogGoesToTheEventLog) {
  auto svc = Create("manager", "wait", false);
  ASSERT_TRUE(svc);
  // A directory in the log's place makes the open fail even for root, whom permission bits would
  // not stop.
  fs::create_directories(machine_ + "/corp-manager.log");
  // Starting succeeds all the same; the failure shows only later, as exit code 1 and a single
  // event under the service's name.
  ASSERT_EQ(Message(svc->Start()), "ok");
  auto stopped = scm::testing::WaitState(*svc, scm::State::kStopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, scm::State::kStopped);
  EXPECT_EQ(stopped->win32_exit_code, 1u);
  auto events = scm::testing::EventsOf(root_->Path(), "SolvenorVPN-corp");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, scm::kEventError);
  EXPECT_EQ(events[0].id, 1u);
  EXPECT_EQ(events[0].message,
            "open isolated service log: open " + machine_ + "/corp-manager.log: is a directory");
}

}  // namespace
}  // namespace tarnvex::vpn
