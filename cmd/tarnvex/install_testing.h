// Test support of the installation words: the installed engine program
// under the real service manager daemon, an owner account, and the records
// a server would hand out.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/codec/json.h"
#include "internal/errors/testing.h"
#include "internal/netif/netlink.h"
#include "internal/identity/proof.h"
#include "internal/platform/accounts.h"
#include "internal/platform/fileops.h"
#include "internal/platform/folders.h"
#include "internal/platform/testing.h"
#include "internal/scm/testing.h"
#include "internal/enrollment/connection_offer.h"
#include "internal/profile/control_pipe.h"
#include "internal/enrollment/enrollment_request.h"
#include "internal/profile/runtime_config.h"
#include "internal/vpn/service_testing.h"
#include "internal/profile/testutil.h"
#include "internal/windowssecurity/process.h"
#include "test/killfollow/sweep.h"

extern char** environ;

namespace tarnvex::cmd {

#define EXPECT_WIN(expr, code)                                                                 \
  do {                                                                                         \
    auto r_ = (expr);                                                                          \
    ASSERT_FALSE(r_) << #expr;                                                                 \
    EXPECT_EQ(r_.error().WinCode(), static_cast<std::uint32_t>(code)) << r_.error().Message(); \
  } while (0)

// A kill sweep tries every `n`-th step; in the sanitizer build, whose runs
// cost more, every 3n-th.
inline long SweepStride(long n) {
#if defined(__SANITIZE_ADDRESS__)
  return 3 * n;
#else
  return n;
#endif
}

using killfollow::SweepEverything;
using killfollow::SweepKillsAt;

struct ProgramExit {
  int status = -1;
  std::string out, err;
};

class InstallTest : public vpn::testing::ServiceFixture {
 protected:
  void SetUp() override {
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "the installation's end-to-end tests need root";
    // A network namespace of the test's own: the services started from here
    // make their adapters and send their traffic only inside it.
    home_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace";
    auto nl = netif::Netlink::Open();
    ASSERT_TRUE(nl) << errors::testing::Message(nl);
    ASSERT_EQ(errors::testing::Message(nl->SetUp(1, true)), "ok");
    SetUpServices(TV_TARNVEX_BIN, "tarnvex.exe", SCM_DAEMON_BIN);
    // The machine's credential vault root, in which each account keeps its own vault.
    const std::string vaults = root_->Path() + "/Credentials";
    std::filesystem::create_directories(vaults);
    std::filesystem::permissions(vaults, std::filesystem::perms(01777));
    owner_ = std::make_unique<platform::testing::TestAccount>();
    ASSERT_TRUE(owner_->Ok()) << owner_->Error();
  }

  void TearDown() override {
    ServiceFixture::TearDown();
    owner_.reset();
    if (!follow_dir_.empty()) std::filesystem::remove_all(follow_dir_);
    follow_dir_.clear();
    if (home_ns_ >= 0) {
      EXPECT_EQ(::setns(home_ns_, CLONE_NEWNET), 0);
      ::close(home_ns_);
      home_ns_ = -1;
    }
  }

  std::string Owner() const { return platform::SidForUid(owner_->Uid())->String(); }

  // Runs the installed program with `args` as `account` (root without one)
  // and waits for its end.
  ProgramExit Tarnvex(const std::vector<std::string>& args, const platform::testing::TestAccount* account = nullptr) {
    const std::string dir = root_->Path() + "/run-" + std::to_string(runs_++);
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms(0777));
    const std::string out = dir + "/out", err = dir + "/err";
    std::vector<std::string> all = {exe_};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = Spawn(all, out, err, account);
    ProgramExit e;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.out = vpn::testing::ReadText(out);
    e.err = vpn::testing::ReadText(err);
    return e;
  }

  // Starts the installed program without waiting, as `account` (root
  // without one).
  pid_t Spawn(const std::vector<std::string>& all, const std::string& out, const std::string& err,
              const platform::testing::TestAccount* account = nullptr) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    pid_t pid = -1;
    if (o >= 0 && e >= 0) {
      if (account != nullptr) {
        pid = account->Exec(all, {{1, o}, {2, e}});
      } else if ((pid = ::fork()) == 0) {
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char*> argv;
        for (const auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execve(all[0].c_str(), argv.data(), environ);
        ::_exit(122);
      }
    }
    if (o >= 0) ::close(o);
    if (e >= 0) ::close(e);
    return pid;
  }

  // The request the bootstrap left in the state folder.
  vpn::EnrollmentRequest StateRequest() {
    vpn::EnrollmentRequest request;
    EXPECT_EQ(errors::testing::Message(
                  codec::DecodeJSON(vpn::testing::ReadText(machine_ + "/corp-state/request.json"), request)),
              "ok");
    return request;
  }

  // A version-1 offer of the shared test server for `request`.
  vpn::ConnectionOffer Offer(const vpn::EnrollmentRequest& request) {
    vpn::ConnectionOffer o;
    o.schema = std::string(vpn::kOfferSchemaV1);
    o.profile = std::string(vpn::kOfferProfile);
    o.request_nonce = request.nonce;
    o.client_fingerprint = identity::BundleFingerprint(request.client);
    o.server = vpn::testing::Server().bundle;
    o.address = "203.0.113.10:51820";
    o.client_ip = "10.9.0.2";
    o.server_ip = "172.16.0.1";
    o.expires_at = codec::Time::Now().Add(std::chrono::hours(24));
    EXPECT_TRUE(identity::SignRecord(o, vpn::kOfferDomainV1, vpn::testing::Server().bundle,
                                     vpn::testing::Server().secrets));
    return o;
  }

  // The approved offer and server pin in the state folder, as the
  // enrollment service keeps them.
  void WriteOffer(const vpn::EnrollmentRequest& request) {
    const std::string state = machine_ + "/corp-state";
    ASSERT_EQ(errors::testing::Message(
                  platform::WriteFileAtomic(state + "/connection.solvenor.json", *codec::EncodeJSON(Offer(request)))),
              "ok");
    ASSERT_EQ(errors::testing::Message(platform::WriteFileAtomic(
                  state + "/server-fingerprint.txt", identity::BundleFingerprint(vpn::testing::Server().bundle))),
              "ok");
  }

  scm::Config EngineConfig() {
    auto svc = mgr_->OpenService("SolvenorVPNEngine-corp");
    EXPECT_TRUE(svc) << errors::testing::Message(svc);
    if (!svc) return {};
    auto c = (*svc)->QueryConfig();
    return c ? *c : scm::Config{};
  }

  // Asks the profile's manager for its status until it reports `want` (at
  // most 30 s); the last state seen.
  std::string WaitManagerState(const std::string& want) {
    std::string last;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto reply = vpn::ManagedControl(vpn::controlPipeName("corp"), "status");
      last = reply.error ? reply.error->Message() : reply.value.State;
      if (!reply.error && last == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
  }

  // What a run under the ptrace follower (test/killfollow) did: the
  // program's exit status, the number of counted changes under the
  // platform root and whether the K-th was reached (and its process killed).
  struct Followed {
    int status = -1;
    long steps = -1;
    bool killed = false;
    std::string how;  // how the follower ended, and what it wrote to stderr
  };

  // The follower's arguments: the platform root, the service manager daemon
  // and everything below it; logs and event records are not counted, unless
  // `match` names a log.
  std::vector<std::string> FollowerArgs(long kill_at, const std::string& match, long uid = -1) {
    std::vector<std::string> args = {TV_KILL_FOLLOW_BIN, "--root", root_->Path(), "--attach",
                                     std::to_string(daemon_->Pid()), "--kill-at", std::to_string(kill_at)};
    if (!match.ends_with(".log")) args.insert(args.end(), {"--skip", ".log", "--skip", ".jsonl"});
    if (!match.empty()) args.insert(args.end(), {"--match", match});
    if (uid >= 0) args.insert(args.end(), {"--uid", std::to_string(uid)});
    return args;
  }

  // Runs the installed program with `args` under the follower, which kills
  // the process making the `kill_at`-th change (0: counts them only), of
  // those whose name contains `match` when given.
  Followed RunFollowed(const std::vector<std::string>& args, long kill_at, const std::string& match = "") {
    const std::string dir = FollowDir() + "/run-" + std::to_string(runs_++);
    std::filesystem::create_directories(dir);
    std::vector<std::string> all = FollowerArgs(kill_at, match);
    all.insert(all.end(), {"--steps", dir + "/steps", "--log", dir + "/log", "--", exe_});
    all.insert(all.end(), args.begin(), args.end());
    Followed f;
    pid_t pid = Spawn(all, dir + "/out", dir + "/err");
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    f.how = WIFSIGNALED(status) ? "the follower was ended by signal " + std::to_string(WTERMSIG(status))
                                : "the follower exited " + std::to_string(f.status);
    f.how += "; its stderr: " + vpn::testing::ReadText(dir + "/err");
    std::istringstream steps(vpn::testing::ReadText(dir + "/steps"));
    std::string word;
    steps >> f.steps >> word;
    f.killed = word == "killed";
    last_follow_log_ = dir + "/log";
    // A killed service is its manager's child, not ours, and may still be
    // ending when the follower is done: until its files are closed, the
    // locks it held keep a rerun from cleaning up after it.
    if (f.killed) WaitEnded(KilledPid(vpn::testing::ReadText(last_follow_log_)));
    return f;
  }

  // The process the follower killed, from the last line of its log
  // ("K pid=P nr=N path"); 0 when none.
  static pid_t KilledPid(const std::string& log) {
    const std::size_t end = log.find_last_not_of('\n');
    if (end == std::string::npos) return 0;
    const std::size_t line = log.rfind('\n', end);
    const std::size_t at = log.find(" pid=", line == std::string::npos ? 0 : line);
    if (at == std::string::npos) return 0;
    return static_cast<pid_t>(std::atol(log.c_str() + at + 5));
  }
  // Waits (up to a minute) until `pid` has ended: gone, or a zombie. (A
  // zombie leader's other threads may still be ending; a wait for those too
  // changed nothing in the sweeps that were tried.)
  static void WaitEnded(pid_t pid) {
    if (pid <= 0) return;
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         std::chrono::steady_clock::now() < until;) {
      const std::string text = vpn::testing::ReadText(stat);
      const std::size_t paren = text.rfind(')');
      if (text.empty() || paren == std::string::npos || paren + 2 >= text.size()) return;
      const char state = text[paren + 2];
      if (state == 'Z' || state == 'X') return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Starts the follower on the daemon alone, in the background, with its
  // log in last_follow_log_; it is following once this returns. StopFollower
  // ends it.
  pid_t StartFollower(long kill_at, const std::string& match, long uid = -1) {
    const std::string dir = FollowDir() + "/follow-" + std::to_string(runs_++);
    std::filesystem::create_directories(dir);
    std::vector<std::string> all = FollowerArgs(kill_at, match, uid);
    all.insert(all.end(), {"--ready", dir + "/ready", "--log", dir + "/log"});
    last_follow_log_ = dir + "/log";
    pid_t pid = Spawn(all, dir + "/out", dir + "/err");
    // The file is made once everything is followed; the follower's end
    // (a failure) ends the wait too, and makes this fail.
    int status = 0;
    while (pid > 0 && !std::filesystem::exists(dir + "/ready")) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ADD_FAILURE() << "the follower ended (status " << status << ") before it followed the daemon: "
                      << vpn::testing::ReadText(dir + "/err");
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pid;
  }
  // The folder of the followed runs' outputs, outside the platform root so
  // that their writes are not counted.
  const std::string& FollowDir() {
    if (follow_dir_.empty()) {
      follow_dir_ = platform::testing::MakeTempDir("tv-follow-");
    }
    return follow_dir_;
  }

  // Ends the follower StartFollower started; returns what it printed (what
  // it followed, and any thread it could not).
  std::string StopFollower(pid_t pid) {
    if (pid <= 0) return "no follower";
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return vpn::testing::ReadText(std::filesystem::path(last_follow_log_).parent_path() / "err");
  }

  // The temporaries left in the accounts' folders (AccountTemporaries),
  // once the accounts' next writes had up to a minute to remove them: such
  // a write may come later than the action that leads to it (a service
  // restarting).
  std::vector<std::string> AccountLeftovers() {
    std::vector<std::string> found = AccountTemporaries();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !found.empty() && std::chrono::steady_clock::now() < until; found = AccountTemporaries())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return found;
  }
  // The private bind folders in the accounts' pipe folders (a bind cut
  // short leaves one until the account's next bind) and the item
  // temporaries in their credential vaults (until the account's next vault
  // write).
  std::vector<std::string> AccountTemporaries() {
    std::vector<std::string> found;
    const std::pair<std::string, std::string> kinds[] = {{platform::PipeDir(), ".bind-"},
                                                         {root_->Path() + "/Credentials", ".item-"}};
    for (const auto& [folder, prefix] : kinds) {
      std::error_code ec;
      for (const auto& account : std::filesystem::directory_iterator(folder, ec)) {
        std::error_code ec2;
        for (const auto& e : std::filesystem::directory_iterator(account.path(), ec2))
          if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().string());
      }
    }
    return found;
  }

  std::unique_ptr<platform::testing::TestAccount> owner_;
  std::string last_follow_log_, follow_dir_;
  int runs_ = 0;
  int home_ns_ = -1;
};

}  // namespace tarnvex::cmd
