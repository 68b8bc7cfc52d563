// The installer job's two ends without the real daemon: the caller's wait
// and time-out against the in-memory service manager, and the job handler's
// refusal to be stopped.
#include "internal/vpn/install_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>

#include "internal/errors/testing.h"
#include "internal/platform/accounts.h"
#include "internal/platform/folders.h"
#include "internal/platform/testing.h"
#include "internal/scm/fake.h"
#include "internal/vpn/service_testing.h"

namespace tarnvex::vpn {
namespace {

using errors::testing::Message;
using namespace std::chrono_literals;

// A well-formed SID of an ordinary account, used where no real account is needed. The tests that
// touch installation folders or file rights derive the owner from a test account instead.
constexpr char kOwner[] = "S-1-5-21-1-2-3-1000";

// The first row is valid and each later row breaks one argument, so the expected text shows which
// check refused it. A bad profile shares the action's message: "Corp" fails on its capital and
// "corp;x" on the semicolon, though "repair" is a valid action. "S-1-5-18" is LocalSystem, and
// "S-1-5-021-..." names an authority value with a leading zero, which is not the canonical form.
TEST(InstallJobTest, ChecksProfileActionAndOwner) {
  struct Case {
    std::string profile, owner, action, error;
  };
  for (const Case& c : std::vector<Case>{
           {"corp", kOwner, "prepare", "ok"},
           {"corp", kOwner, "Repair", "invalid fixed Windows installation action"},
           {"corp", kOwner, "", "invalid fixed Windows installation action"},
           {"Corp", kOwner, "repair", "invalid fixed Windows installation action"},
           {"corp;x", kOwner, "repair", "invalid fixed Windows installation action"},
           {"corp", "S-1-5-18", "repair", "interactive Owner SID required"},
           {"corp", "S-1-5-021-1-2-3-1000", "repair", "interactive Owner SID required"},
           {"corp", "", "remove", "interactive Owner SID required"},
       })
    EXPECT_EQ(Message(validateWindowsInstallationJob(c.profile, c.owner, c.action)), c.error) << c.action;
}

// The fake never ends the job by itself, so the first call runs into its 300 ms limit and must
// leave the service registered. The second half uses a separate manager whose start fails, where
// the registration has to be gone afterwards.
TEST(InstallJobTest, AJobStillRunningAtTheLimitStaysAndBlocksTheNextAction) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "trusted installation folders need root";
  platform::testing::TestRoot root;
  platform::testing::TestAccount account;
  ASSERT_TRUE(account.Ok()) << account.Error();
  // Hides the constant above: this test passes the SID of an account that exists on the machine.
  const std::string kOwner = platform::SidForUid(account.Uid())->String();
  const std::string exe = *windowsInstallationDirectory() + "/tarnvex.exe";
  scm::FakeScm fake;  // a started job runs until stopped
  EXPECT_EQ(Message(runInstallationJob(fake, exe, "corp", kOwner, "repair", 300ms)),
            "installation job still running; inspect status before retrying");
  EXPECT_TRUE(fake.Exists("SolvenorVPNInstaller-corp"));
  auto config = fake.ConfigOf("SolvenorVPNInstaller-corp");
  // The command line carries the whole job, since the service process gets profile, owner and
  // action from nowhere else in this configuration. The quotes keep an executable path with spaces
  // in one argument.
  EXPECT_EQ(config->BinaryPathName,
            "\"" + exe + "\" _windows-install-service --profile corp --owner-sid " + kOwner + " --action repair");
  EXPECT_EQ(config->ServiceStartName, "LocalSystem");
  EXPECT_EQ(config->StartType, scm::kStartManual);
  EXPECT_EQ(config->DisplayName, "Corvane fixed installation corp");
  // The action differs from the first call's, yet the call is refused: the service name is built
  // from the profile alone, so a leftover "repair" blocks "remove" too.
  EXPECT_EQ(Message(runInstallationJob(fake, exe, "corp", kOwner, "remove", 300ms)),
            "installation job already exists; inspect its status before retrying");

  // A job that cannot start and is stopped is not left behind.
  scm::FakeScm blocked;
  blocked.OnStart([](const std::string&, scm::Status&) -> Result<void> {
    return errors::Fail(scm::WinError(scm::kErrVirusInfected));
  });
  auto refused = runInstallationJob(blocked, exe, "corp", kOwner, "repair", 300ms);
  ASSERT_FALSE(refused);
  // The Windows code has to survive the trip through the caller, because later steps choose their
  // guidance by code and not by text.
  EXPECT_EQ(refused.error().WinCode(), scm::kErrVirusInfected);
  EXPECT_FALSE(blocked.Exists("SolvenorVPNInstaller-corp"));
}

// A service context fed by the test.
class QueueContext : public scm::ServiceContext {
 public:
  Result<void> SetStatus(scm::State state, std::uint32_t accepted) override {
    std::lock_guard lock(mu_);
    reported.push_back({state, accepted});
    cv_.notify_all();
    return {};
  }
  // Blocks until a control is queued or `wake` is asked to stop. A queued control wins over a stop
  // request, so nothing already sent is lost; nullopt means woken with an empty queue.
  std::optional<scm::Control> NextRequest(std::stop_token wake) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, wake, [&] { return !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    auto c = queue_.front();
    queue_.pop_front();
    return c;
  }
  // No code here requests a stop on this source, so the token stays unsignalled for the life of
  // the context.
  std::stop_token StopToken() const override { return stop_.get_token(); }
  void Send(scm::Control c) {
    std::lock_guard lock(mu_);
    queue_.push_back(c);
    cv_.notify_all();
  }
  // Waits until `n` statuses were reported.
  void WaitReported(std::size_t n) {
    // The count is cumulative from the start of the context: waiting for 3 after waiting for 2
    // waits for one more status.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reported.size() >= n; });
  }
  std::vector<std::pair<scm::State, std::uint32_t>> reported;

 private:
  std::mutex mu_;
  // The wait that takes a stop token exists only on the _any variant of the condition variable.
  std::condition_variable_any cv_;
  std::deque<scm::Control> queue_;
  std::stop_source stop_;
};

// The handler runs on a second thread while its action is held on a future, which gives the test a
// moment when the action is certainly unfinished. Controls are sent in that moment, and the action
// is released only after the check that none of them ended it.
TEST(InstallJobTest, TheActionRunsToItsEndWhateverTheManagerSends) {
  platform::testing::TestRoot root;
  const std::string log = root.Path() + "/corp-repair.service.err.log";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  InstallationActions actions;
  actions.repair = [&](std::string_view profile, std::string_view owner) -> Result<void> {
    EXPECT_EQ(profile, "corp");
    EXPECT_EQ(owner, kOwner);
    released.wait();
    finished = true;
    return errors::Fail(errors::New("repair refused"));
  };
  windowsInstallationJob job{.profile = "corp", .owner = kOwner, .action = "repair", .log = log, .actions = &actions};
  QueueContext ctx;
  auto exit = std::async(std::launch::async, [&] { return job.Execute(ctx); });
  ctx.WaitReported(2);
  ctx.Send(scm::Control::kStop);
  ctx.Send(scm::Control::kShutdown);
  ctx.Send(scm::Control::kInterrogate);
  // Stop and shutdown produce no status, so the third one is the answer to interrogate. The queue
  // is first in, first out, hence by then the handler has already taken the two earlier controls.
  ctx.WaitReported(3);
  EXPECT_FALSE(finished);
  release.set_value();
  scm::ExitCode code = exit.get();
  EXPECT_TRUE(finished);
  // A failed action is reported as a plain Win32 exit code of 1, not in the service-specific
  // field.
  EXPECT_FALSE(code.service_specific);
  EXPECT_EQ(code.code, 1u);
  using P = std::pair<scm::State, std::uint32_t>;
  // The zero beside each state is the accepted-controls mask: neither stop nor shutdown is ever
  // offered to the manager. Reading without the lock is fine here because the handler's thread has
  // ended.
  EXPECT_EQ(ctx.reported, (std::vector<P>{{scm::State::kStartPending, 0}, {scm::State::kRunning, 0},
                                          {scm::State::kRunning, 0}}));
  EXPECT_EQ(testing::ReadText(log), "repair refused\n");

  // Success leaves the error file empty.
  actions.repair = [](std::string_view, std::string_view) -> Result<void> { return {}; };
  QueueContext ok;
  EXPECT_EQ(job.Execute(ok).code, 0u);
  EXPECT_TRUE(std::filesystem::exists(log));
  // The same path held "repair refused" from the first run, so this also shows that a new job
  // discards the old text.
  EXPECT_EQ(testing::ReadText(log), "");
}

// Jobs for two owners: each owner reads the error file of their own job
// only, passes through the log folder without listing it, and the first keeps
// that passage after the second owner's job.
TEST(InstallJobTest, EachOwnerReadsOnlyTheirOwnJobLog) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "trusted installation folders and accounts need root";
  platform::testing::TestRoot root;
  platform::testing::TestAccount first, second;
  ASSERT_TRUE(first.Ok()) << first.Error();
  ASSERT_TRUE(second.Ok()) << second.Error();
  const std::string exe = *windowsInstallationDirectory() + "/tarnvex.exe";
  const std::string logs = installLogsDirectory(exe);
  InstallationActions actions;
  actions.repair = [](std::string_view, std::string_view) -> Result<void> { return {}; };
  // Different profiles give different file names in one shared folder, so the checks below concern
  // the rights on each file and on the folder they share.
  const std::pair<const platform::testing::TestAccount*, std::string> runs[] = {{&first, "corp"},
                                                                                {&second, "home"}};
  for (const auto& [who, profile] : runs) {
    const std::string owner = platform::SidForUid(who->Uid())->String();
    scm::FakeScm fake;  // the job runs to its end as it starts
    // Runs the handler inside the start call and then marks the service stopped, so the caller
    // finds a finished job when it polls and the 30 s limit is not used up.
    fake.OnStart([&](const std::string&, scm::Status& status) -> Result<void> {
      windowsInstallationJob job{.profile = profile, .owner = owner, .action = "repair",
                                 .log = jobErrorFile(logs, profile, "repair"), .actions = &actions};
      QueueContext ctx;
      EXPECT_EQ(job.Execute(ctx).code, 0u);
      status.state = scm::State::kStopped;
      return {};
    });
    auto ran = runInstallationJob(fake, exe, profile, owner, "repair", 30s);
    ASSERT_TRUE(ran) << ran.error().Message();
  }
  auto reads = [](const platform::testing::TestAccount& who, const std::string& path) {
    return who.Run([&] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      return fd >= 0 ? 0 : 1;
    }) == 0;
  };
  // Listing needs read permission on the folder, while opening a file by its known path needs only
  // search permission; the two helpers tell these rights apart.
  auto lists = [&](const platform::testing::TestAccount& who) {
    return who.Run([&] {
      DIR* d = ::opendir(logs.c_str());
      return d != nullptr ? 0 : 1;
    }) == 0;
  };
  const std::string corp = jobErrorFile(logs, "corp", "repair"), home = jobErrorFile(logs, "home", "repair");
  // Checked after both jobs have run, so a second job that reset the folder's rights to its own
  // owner would fail here.
  EXPECT_TRUE(reads(first, corp));
  EXPECT_FALSE(reads(first, home));
  EXPECT_TRUE(reads(second, home));
  EXPECT_FALSE(reads(second, corp));
  EXPECT_FALSE(lists(first));
  EXPECT_FALSE(lists(second));
}

}  // namespace
}  // namespace tarnvex::vpn
