// The registration rules (shared by the daemon and the fake), through the fake.
#include "internal/scm/fake.h"

#include <gtest/gtest.h>

#include "internal/scm/service.h"

namespace tarnvex::scm {
namespace {

constexpr const char* kEngine = "SolvenorVPNEngine-office";
// Derived from kEngine by the virtual-account rule, so the two constants must change together.
constexpr const char* kEngineSid = "S-1-5-80-3373818216-1310044701-3160366460-754122606-1465056276";

// Meant for kEngine, since the account names that service. Tests that pass it with another name
// rely on an earlier check refusing first.
Config EngineConfig() {
  Config c;
  c.StartType = kStartManual;
  c.BinaryPathName =
      "\"/r/Program Files/SolvenorVPN/tarnvex.exe\" _windows-service --kind engine --profile "
      "office";
  c.ServiceStartName = std::string("NT SERVICE\\") + kEngine;
  c.Password = "ignored";
  c.SidType = kSidTypeUnrestricted;
  return c;
}

// Evaluates expr once, and a handle opened by mistake closes with r_ at the end of the block.
// ASSERT_FALSE leaves the test before error() is asked of a success, so the macro works only in
// functions returning void.
#define EXPECT_WIN(expr, code)                                                                 \
  do {                                                                                         \
    auto r_ = (expr);                                                                          \
    ASSERT_FALSE(r_) << #expr;                                                                 \
    EXPECT_EQ(r_.error().WinCode(), static_cast<std::uint32_t>(code)) << r_.error().Message(); \
  } while (0)

class FakeTest : public ::testing::Test {
 protected:
  // Uses EXPECT_TRUE because ASSERT_TRUE cannot appear in a function that returns a value.
  std::unique_ptr<Manager> Mgr() {
    auto m = scm_.Connect();
    EXPECT_TRUE(m);
    return std::move(*m);
  }
  FakeScm scm_;
};

TEST_F(FakeTest, CreateOpenStartStopDelete) {
  auto m = Mgr();
  EXPECT_WIN(m->OpenService(kEngine), kErrServiceDoesNotExist);
  auto svc = m->CreateService(kEngine, EngineConfig());
  ASSERT_TRUE(svc);
  // Names compare without case, like the system's.
  EXPECT_WIN(m->CreateService("solvenorvpnengine-OFFICE", EngineConfig()), kErrServiceExists);

  auto cfg = (*svc)->QueryConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Password, "");
  EXPECT_EQ(cfg->DisplayName, kEngine);  // defaults to the name
  EXPECT_EQ(cfg->ServiceStartName, std::string("NT SERVICE\\") + kEngine);

  EXPECT_WIN((*svc)->SendControl(Control::kStop), kErrServiceNotActive);
  ASSERT_TRUE((*svc)->Start());
  EXPECT_WIN((*svc)->Start(), kErrServiceAlreadyRunning);
  auto st = (*svc)->SendControl(Control::kInterrogate);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, State::kRunning);
  st = (*svc)->SendControl(Control::kStop);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, State::kStopped);

  // Deletion waits for every handle.
  auto other = m->OpenService(kEngine);
  // Two handles are now open. Delete only marks the service, closing svc leaves one handle, and
  // resetting other drops the last, so the name goes from marked for deletion to not existing.
  ASSERT_TRUE(other);
  ASSERT_TRUE((*svc)->Delete());
  EXPECT_WIN((*svc)->Delete(), kErrServiceMarkedForDelete);
  EXPECT_WIN(m->OpenService(kEngine), kErrServiceMarkedForDelete);
  EXPECT_WIN(m->CreateService(kEngine, EngineConfig()), kErrServiceMarkedForDelete);
  EXPECT_WIN((*svc)->Start(), kErrServiceMarkedForDelete);
  ASSERT_TRUE((*svc)->Close());
  EXPECT_WIN(m->OpenService(kEngine), kErrServiceMarkedForDelete);
  other->reset();
  EXPECT_WIN(m->OpenService(kEngine), kErrServiceDoesNotExist);
  EXPECT_FALSE(scm_.Exists(kEngine));
}

// Two conditions hold back removal: an open handle and a running service. The reset clears the
// first, so the entry is still there and marked; the stopped status then clears the second.
TEST_F(FakeTest, DeletingARunningServiceWaitsForItsStop) {
  auto m = Mgr();
  auto svc = m->CreateService(kEngine, EngineConfig());
  ASSERT_TRUE(svc && (*svc)->Start());
  ASSERT_TRUE((*svc)->Delete());
  svc->reset();
  EXPECT_TRUE(scm_.MarkedForDeletion(kEngine));
  scm_.SetStatus(kEngine, Status{});
  EXPECT_FALSE(scm_.Exists(kEngine));
}

TEST_F(FakeTest, RefusesBadNamesConfigsAndAccounts) {
  auto m = Mgr();
  for (std::string name : {std::string(), std::string("a/b"), std::string("a\\b"),
                           std::string(".."), std::string("tab\there"), std::string(251, 'x')}) {
    // The account in EngineConfig matches none of these names, so the expected code also shows
    // that the name is checked before the account.
    EXPECT_WIN(m->CreateService(name, EngineConfig()), kErrInvalidName);
    EXPECT_WIN(m->OpenService(name), kErrInvalidName);
  }
  Config c = EngineConfig();
  c.BinaryPathName.clear();
  EXPECT_WIN(m->CreateService(kEngine, c), kErrInvalidParameter);
  c = EngineConfig();
  c.StartType = kStartBoot;
  EXPECT_WIN(m->CreateService(kEngine, c), kErrInvalidParameter);
  c = EngineConfig();
  c.ServiceStartName = "NT SERVICE\\SomeoneElse";
  EXPECT_WIN(m->CreateService(kEngine, c), kErrInvalidServiceAccount);
  c.ServiceStartName = "root";
  EXPECT_WIN(m->CreateService(kEngine, c), kErrInvalidServiceAccount);
  c.ServiceStartName = "";
  // The refused attempts registered nothing, so the name is still free here.
  auto svc = m->CreateService(kEngine, c);
  ASSERT_TRUE(svc);
  EXPECT_EQ((*svc)->QueryConfig()->ServiceStartName, "LocalSystem");
}

TEST_F(FakeTest, ChangeConfigRewritesTheRecord) {
  auto m = Mgr();
  auto svc = m->CreateService(kEngine, EngineConfig());
  ASSERT_TRUE(svc);
  Config c = *(*svc)->QueryConfig();
  c.StartType = kStartAutomatic;
  c.BinaryPathName += " --auto-up";
  c.Description = "desc";
  c.DelayedAutoStart = true;
  c.Dependencies = {"Tcpip"};
  // The password is accepted but not given back, so it is cleared from the expected copy before
  // comparing.
  c.Password = "secret";
  ASSERT_TRUE((*svc)->ChangeConfig(c));
  c.Password.clear();
  EXPECT_EQ(*(*svc)->QueryConfig(), c);
  // Unchanged markers keep the current values.
  Config keep;
  // kNoChange marks the numeric fields only. Description, dependencies and the delayed flag have
  // no such marker here and must be repeated, while the path and names left at their defaults keep
  // their values.
  keep.ServiceType = keep.StartType = keep.ErrorControl = keep.TagId = keep.SidType = kNoChange;
  keep.Description = "desc";
  keep.Dependencies = {"Tcpip"};
  keep.DelayedAutoStart = true;
  ASSERT_TRUE((*svc)->ChangeConfig(keep));
  EXPECT_EQ(*(*svc)->QueryConfig(), c);
  c.StartType = 9;
  EXPECT_WIN((*svc)->ChangeConfig(c), kErrInvalidParameter);
}

TEST_F(FakeTest, ControlsFollowWhatTheServiceAccepts) {
  auto m = Mgr();
  auto svc = m->CreateService("SolvenorVPNInstaller-office", Config{.BinaryPathName = "/x"});
  ASSERT_TRUE(svc);
  // A job that accepts no stop: Stop is refused, Interrogate still answered.
  scm_.OnStart([](const std::string&, Status& s) -> Result<void> {
    // Start has already set Stop and Shutdown before the hook runs, so the job must clear them
    // itself.
    s.controls_accepted = 0;
    return {};
  });
  ASSERT_TRUE((*svc)->Start());
  EXPECT_WIN((*svc)->SendControl(Control::kStop), kErrInvalidServiceControl);
  EXPECT_TRUE((*svc)->SendControl(Control::kInterrogate));
  EXPECT_WIN((*svc)->SendControl(static_cast<Control>(9)), kErrInvalidParameter);
  Status pending;
  // A pending stop is refused because of the state, hence another code than the refusal above,
  // which came from the accepted controls.
  pending.state = State::kStopPending;
  scm_.SetStatus("SolvenorVPNInstaller-office", pending);
  EXPECT_WIN((*svc)->SendControl(Control::kStop), kErrServiceCannotAcceptCtrl);
}

TEST_F(FakeTest, OrdinaryCallersMayOnlyLook) {
  auto m = Mgr();
  {
    auto created = m->CreateService(kEngine, EngineConfig());
    ASSERT_TRUE(created && (*created)->Start());
  }
  scm_.SetPrivileged(false);
  auto svc = m->OpenService(kEngine);
  ASSERT_TRUE(svc);
  EXPECT_TRUE((*svc)->QueryConfig());
  EXPECT_TRUE((*svc)->QueryStatus());
  // Interrogate and Stop take the same path through SendControl; only the control decides whether
  // privilege is needed.
  EXPECT_TRUE((*svc)->SendControl(Control::kInterrogate));
  EXPECT_WIN((*svc)->SendControl(Control::kStop), kErrAccessDenied);
  EXPECT_WIN((*svc)->ChangeConfig(EngineConfig()), kErrAccessDenied);
  EXPECT_WIN((*svc)->Delete(), kErrAccessDenied);
  // The account does not belong to this name either, but the privilege check comes first.
  EXPECT_WIN(m->CreateService("other", EngineConfig()), kErrAccessDenied);
}

TEST_F(FakeTest, VirtualAccountsResolveWhileRegistered) {
  auto m = Mgr();
  std::string account = std::string("NT SERVICE\\") + kEngine;
  EXPECT_WIN(m->LookupAccountSid(account), kErrNoneMapped);
  EXPECT_EQ(*m->LookupAccountSid("LocalSystem"), "S-1-5-18");
  EXPECT_EQ(*m->LookupAccountSid("NT AUTHORITY\\SYSTEM"), "S-1-5-18");
  auto svc = m->CreateService(kEngine, EngineConfig());
  ASSERT_TRUE(svc);
  EXPECT_EQ(*m->LookupAccountSid(account), kEngineSid);
  EXPECT_EQ(*m->LookupSidAccount(kEngineSid), account);
  ASSERT_TRUE((*svc)->Delete());
  // Delete alone leaves the entry in the table, where the account would still resolve; closing the
  // last handle removes it.
  svc->reset();
  EXPECT_WIN(m->LookupAccountSid(account), kErrNoneMapped);
}

TEST_F(FakeTest, StaleRegistryKeyAndInjectedFailures) {
  auto m = Mgr();
  ASSERT_TRUE(m->CreateService(kEngine, EngineConfig()));
  EXPECT_TRUE(m->OpenServiceKey(kEngine));
  EXPECT_WIN(m->OpenServiceKey("missing"), kErrFileNotFound);
  // Hides the key only: the table still has the service, so opening it works while opening its key
  // fails.
  scm_.RemoveKey(kEngine);
  EXPECT_WIN(m->OpenServiceKey(kEngine), kErrFileNotFound);
  EXPECT_TRUE(m->OpenService(kEngine));

  // Queued for start alone, so the open below is unaffected. The first Start takes the error and
  // the second goes through.
  scm_.FailNext("start", WinError(kErrVirusInfected));
  auto svc = m->OpenService(kEngine);
  ASSERT_TRUE(svc);
  EXPECT_WIN((*svc)->Start(), kErrVirusInfected);
  EXPECT_TRUE((*svc)->Start());
}

TEST(ServiceRuntime, RefusesToRunOutsideTheManager) {
  ::unsetenv(kServiceEnv);
  // With kServiceEnv unset the answer is a successful false, not an error.
  auto is = IsService();
  ASSERT_TRUE(is);
  EXPECT_FALSE(*is);
  bool ran = false;
  auto res = RunService("x", [&](ServiceContext&) {
    ran = true;
    return ExitCode{};
  });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().WinCode(), kErrFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tarnvex::scm
