// The runtime upgrade's gates, transaction, rollback and staging over a
// scripted platform; the real services are exercised by the engine's
// end-to-end upgrade tests.
#include "internal/runtimeupgrade/runtime_upgrade.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/codec/json.h"
#include "internal/platform/folders.h"
#include "internal/platform/testing.h"
#include "internal/release/release.h"
#include "internal/scm/fake.h"
#include "internal/profile/installed_profile.h"
#include "internal/runtimeupgrade/runtime_upgrade_testing.h"
#include "internal/tunnel/session.h"
#include "internal/profile/testutil.h"

namespace tarnvex::vpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Message;

// Truncates an existing file, and sets the mode after closing it, so the result does not depend on
// the umask or on the mode an earlier file had.
void WriteFile(const std::string& path, std::string_view data, fs::perms mode = fs::perms(0644)) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  fs::permissions(path, mode);
}

// A file that cannot be opened reads as an empty string. The gate test relies on this to compare
// the record before and after a run even when there is none.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A platform whose services are scripted: a manager that reports `before`
// until it is switched, then `after` (until it is restored).
struct ScriptedServices {
  // Order in which the upgrade used the scripted services. Status reads are not logged: they are
  // polled, so their number would vary with timing and break the exact comparisons in the tests.
  std::vector<std::string> calls;
  ManagedStatus before, after;
  bool switched = false;
  // Left alone, these are successes; a test assigns an error to make the matching step fail.
  Result<void> snapshot_result, stop_result, activate_result, restore_result;
  int stops_failing = 0;  // the first stops fail with stop_result
  bool config_fails_after_activate = false;
  // Runs inside activate, before `switched` is set, so a hook sees the state in the middle of the
  // transaction, such as the record on disk.
  std::function<void()> on_activate;
  // Runs in stop once the services are switched, which means in a rollback after a successful
  // activation and not in the stop that precedes activation.
  std::function<void()> on_stop;

  // The lambdas hold `this`, so the object must outlive the platform. Assigning `services_ = {}`
  // in a test keeps the same object and takes effect in platforms already built.
  runtimeUpgradePlatform Platform(const std::string& dir) {
    runtimeUpgradePlatform p;
    p.dir = dir;
    p.updater = "/nonexistent";
    // Short limits keep the failing cases quick: a run that uses up both the acceptance and the
    // rollback time still ends after about 3 s, with a poll each 10 ms.
    p.timings = {.transaction = 1500ms, .rollback = 1500ms, .poll = 10ms};
    p.config = [this]() -> Result<RuntimeConfig> {
      calls.push_back("config");
      if (config_fails_after_activate && switched) return errors::Fail(errors::New("profile gone"));
      return testing::ClientProfile();
    };
    // What the manager reports depends on `switched` alone, so a test that runs several upgrades
    // has to clear it, or the next run starts from `after`.
    p.status = [this]() -> Result<ManagedStatus> { return switched ? after : before; };
    p.snapshot = [this](const std::string&) {
      calls.push_back("snapshot");
      return snapshot_result;
    };
    p.stop = [this]() -> Result<void> {
      calls.push_back("stop");
      if (on_stop && switched) on_stop();
      // Counts down from the first stop. With a value of 2, the stop before activation and the one
      // in the rollback both fail, and a third would succeed.
      if (stops_failing > 0) {
        --stops_failing;
        return stop_result;
      }
      return {};
    };
    p.activate = [this](const std::string& target, bool up) {
      // Logs just the file name of the target, since the folder differs between test roots; an
      // entry reads "activate runtime-18.exe true".
      calls.push_back(fmt::format("activate {} {}", fs::path(target).filename().string(), up));
      if (on_activate) on_activate();
      // A failed activation leaves the manager on `before`, as if the old engine were still the
      // registered one.
      if (activate_result) switched = true;
      return activate_result;
    };
    p.restore = [this](bool up) {
      calls.push_back(fmt::format("restore {}", up));
      if (restore_result) switched = false;
      return restore_result;
    };
    return p;
  }
};

// A status that passes acceptance when its session is new and its digest is that of the release.
// The policy is derived from the same ClientProfile that the scripted config returns, so the two
// agree; the tests spoil one field at a time.
ManagedStatus Connected(std::string session, std::string sha) {
  ManagedStatus s;
  s.State = "connected";
  s.SessionID = std::move(session);
  s.RuntimeSHA256 = std::move(sha);
  s.RuntimeSequence = 17;
  s.Profile = std::string(kSessionProfile);
  s.Curve = "X25519MLKEM768";
  s.Device = "Solvenor-corp";
  s.EngineReady = true;
  s.RequestedUp = true;
  s.SessionPolicy = SessionPolicyFor(testing::ClientProfile().network_access);
  return s;
}

// Leaves the session, curve, device and both flags at their defaults, so RequestedUp is not set
// and an upgrade from here has to keep the profile disconnected.
ManagedStatus Down(std::string sha) {
  ManagedStatus s;
  s.State = "down";
  s.RuntimeSHA256 = std::move(sha);
  s.RuntimeSequence = 17;
  return s;
}

// Holds one signed release and one candidate in an inputs folder, and the protected runtime folder
// of the profile "corp". Tests change the files or the scripted services, call Upgrade, then look
// at the receipt, the record on disk and the logged calls.
class RuntimeUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this function, so without root none of the members below are set; a
    // derived SetUp has to check IsSkipped before using them.
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "trusted runtime folders must belong to LocalSystem";
    root_ = std::make_unique<platform::testing::TestRoot>();
    const std::string install = *windowsInstallationDirectory();
    dir_ = install + "/runtime-corp";
    fs::create_directories(dir_);
    // Set explicitly because create_directories applies the umask. A folder that others can write
    // to is refused as "installed file writable by non-administrator".
    for (const std::string& d : {platform::ProgramFiles(), install, dir_}) fs::permissions(d, fs::perms(0755));
    inputs_ = root_->Path() + "/inputs";
    fs::create_directories(inputs_);
    candidate_ = inputs_ + "/candidate.exe";
    // The text is 15 bytes long, which is the default size in Release. The digest must be taken
    // after this write, and both the release and `after` need that digest, so the order of these
    // steps matters.
    WriteFile(candidate_, "engine build 18", fs::perms(0755));
    sha_ = *release::Digest(candidate_);
    Release(18);
    services_.before = Connected("session-a", "old");
    services_.after = Connected("session-b", sha_);
  }

  // Back to the state SetUp left.
  void Reset() {
    // Removing a file that does not exist is no error here, so this works whether or not the last
    // case got as far as writing a record, a lock or a target.
    for (const char* name : {"/upgrade.json", "/upgrade.lock", "/runtime-18.exe"}) fs::remove(dir_ + name);
    WriteFile(candidate_, "engine build 18", fs::perms(0755));
    sha_ = *release::Digest(candidate_);
    Release(18);
    self_.clear();
    // Drops the hooks, the logged calls and the `switched` flag along with the scripted results.
    services_ = {};
    services_.before = Connected("session-a", "old");
    services_.after = Connected("session-b", sha_);
  }

  // Writes a signed release for the candidate. An empty `sha` means the current `sha_`, so call
  // this after the candidate has changed. Passing a wrong size or digest gives a release that is
  // validly signed but does not describe the file.
  void Release(std::uint64_t sequence, std::string sha = "", std::int64_t size = 15) {
    auto doc = testing::RuntimeEnvelope(testing::RuntimeChannel(sha.empty() ? sha_ : sha, size, sequence));
    // ASSERT leaves only this helper, not the calling test; the old release.json then stays in
    // place.
    ASSERT_TRUE(doc) << Message(doc);
    WriteFile(inputs_ + "/release.json", *doc);
  }

  RuntimeUpgradeOptions Options() const {
    return {.Profile = "corp", .OwnerSID = "S-1-5-21-1-2-3-1000", .Release = inputs_ + "/release.json",
            .Binary = candidate_};
  }

  // Options without a profile are replaced as a whole by Options(), so a caller that wants to set
  // another field must also set Profile. The outcome comes back through `result`, next to the
  // receipt.
  RuntimeUpgradeReceipt Upgrade(Result<void>& result, RuntimeUpgradeOptions options = {},
                                const windowsipc::Context& ctx = {}) {
    if (options.Profile.empty()) options = Options();
    return upgradeRuntimeWith(
        ctx, options, [&](const RuntimeUpgradeOptions&) { return Result<runtimeUpgradePlatform>(Platform()); },
        self_.empty() ? candidate_ : self_, &result);
  }

  runtimeUpgradePlatform Platform() { return services_.Platform(dir_); }

  // Uses EXPECT since ASSERT cannot be used in a function that returns a value; after a failed
  // decode the caller gets whatever was filled in.
  RuntimeUpgradeReceipt Record() const {
    RuntimeUpgradeReceipt r;
    EXPECT_EQ(Message(codec::DecodeJSON(ReadFile(dir_ + "/upgrade.json"), r)), "ok");
    return r;
  }

  // Plants the record an earlier run would have left, in the same serialized form, so the gates
  // can be tested without running that earlier transaction.
  void WriteRecord(const std::string& state, std::uint64_t sequence, const std::string& sha) {
    RuntimeUpgradeReceipt r{.Schema = std::string(kRuntimeUpgradeSchema), .Profile = "corp", .State = state,
                            .Sequence = sequence, .BinarySHA256 = sha};
    WriteFile(dir_ + "/upgrade.json", runtimeReceiptLine(r));
  }

  // `sha_` must match the present content of `candidate_`; `self_` is empty unless a test wants
  // another file to act as the running executable.
  std::unique_ptr<platform::testing::TestRoot> root_;
  std::string dir_, inputs_, candidate_, sha_, self_;
  ScriptedServices services_;
};

TEST_F(RuntimeUpgradeTest, ConnectedProfileCommitsWithTheFreshSession) {
  Result<void> result;
  std::vector<std::string> states;
  // Reads the record while activation is under way. It must already say "activating", so that a
  // run killed at this point leaves a trace that blocks the next one.
  services_.on_activate = [&] { states.push_back(Record().State); };
  const RuntimeUpgradeReceipt r = Upgrade(result);
  ASSERT_EQ(Message(result), "ok");
  // The configuration is read twice: once for the gates, and again after the switch, when the new
  // engine is being accepted.
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"config", "snapshot", "stop", "activate runtime-18.exe true",
                                                       "config"}));
  EXPECT_EQ(states, std::vector<std::string>{"activating"});
  EXPECT_EQ(r.State, "committed");
  EXPECT_EQ(r.Sequence, 18u);
  EXPECT_EQ(r.BinarySHA256, sha_);
  EXPECT_EQ(r.PreviousSession, "session-a");
  EXPECT_EQ(r.Session, "session-b");
  EXPECT_EQ(r.SessionPolicy, services_.after.SessionPolicy);
  EXPECT_TRUE(r.WasConnected);
  EXPECT_EQ(Record(), r);
  EXPECT_EQ(ReadFile(dir_ + "/runtime-18.exe"), "engine build 18");
  EXPECT_FALSE(fs::exists(dir_ + "/upgrade.lock"));
  // The error member is left out of the line when there is no error, not written as an empty
  // string.
  EXPECT_EQ(runtimeReceiptLine(r).find("\"error\""), std::string::npos);
}

// Refusals before anything changes: no service call beyond reading, the
// record as it was, no lock left.
TEST_F(RuntimeUpgradeTest, GatesRefuseBeforeAnythingChanges) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    RuntimeUpgradeOptions options = {};
  };
  const std::string review = "previous runtime upgrade requires recovery review";
  const std::string replay = "runtime release rollback or replay refused";
  // Each case breaks one thing in an otherwise valid setup. The unfinished states use sequence 17,
  // below the release's 18, so the replay rule would let them pass and the refusal must come from
  // the state. The replay cases cover the same sequence after a commit, the same sequence with
  // another digest after a rollback, and a recorded 19 against a release of 18.
  std::vector<Case> cases = {
      {"profile pattern", [] {}, "invalid installed profile", {.Profile = "Corp"}},
      {"other key", [&] {
         // Same content as the default release, so the signature is the one thing that can be
         // refused.
         WriteFile(inputs_ + "/release.json",
                   *testing::RuntimeEnvelope(testing::RuntimeChannel(sha_, 15, 18), true));
       }, "release manifest signature is invalid"},
      {"size", [&] { Release(18, "", 16); }, "update file changed"},
      {"digest", [&] { Release(18, std::string(64, 'a')); }, "update artifact changed"},
      {"not the candidate", [&] { self_ = inputs_ + "/release.json"; },
       "elevated updater does not match signed runtime"},
      {"lock left", [&] {
         // The record is made unreadable as well. Getting the lock's message and not the record's
         // proves that the lock is tested first.
         WriteFile(dir_ + "/upgrade.lock", "");
         WriteFile(dir_ + "/upgrade.json", "not json");
       }, "runtime upgrade locked; inspect previous transaction before replay"},
      {"record undecodable", [&] { WriteFile(dir_ + "/upgrade.json", "{\"state\":"); },
       "invalid protected runtime update record"},
      {"prepared", [&] { WriteRecord("prepared", 17, "x"); }, review},
      {"activating", [&] { WriteRecord("activating", 17, "x"); }, review},
      {"activating, review asked", [&] { WriteRecord("activating", 17, "x"); }, review,
       {.Profile = "corp", .ReviewRestored = true}},
      {"rollback-failed, review asked", [&] { WriteRecord("rollback-failed", 17, "x"); }, review,
       {.Profile = "corp", .ReviewRestored = true}},
      {"committed same sequence", [&] { WriteRecord("committed", 18, sha_); }, replay},
      {"rolled-back other digest", [&] { WriteRecord("rolled-back", 18, std::string(64, 'b')); }, replay},
      {"older than recorded", [&] { WriteRecord("rolled-back", 19, sha_); }, replay},
      {"revoked", [&] { services_.before.PolicyState = "revoked"; },
       "profile revoked or changing state; no upgrade performed"},
      {"stopping", [&] { services_.before.State = "stopping"; },
       "profile revoked or changing state; no upgrade performed"},
      {"older than running", [&] { services_.before.RuntimeSequence = 19; },
       "runtime older than currently running component"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed before every arrangement, since cases alter the candidate's release, `self_`, the
    // record and the scripted status.
    Reset();
    c.arrange();
    RuntimeUpgradeOptions options = Options();
    // Only Profile and ReviewRestored are taken from the case; the release, binary and owner stay
    // those of Options().
    if (!c.options.Profile.empty()) options.Profile = c.options.Profile;
    options.ReviewRestored = c.options.ReviewRestored;
    // Taken after the arrangement, so it holds the planted record, or an empty string when the
    // case has none.
    const std::string record_before = ReadFile(dir_ + "/upgrade.json");
    Result<void> result;
    const RuntimeUpgradeReceipt r = Upgrade(result, options);
    EXPECT_EQ(Message(result), c.error);
    EXPECT_EQ(r.Schema, kRuntimeUpgradeSchema);
    // A refused run returns a receipt with its schema but an empty state, because no transaction
    // was begun.
    EXPECT_EQ(r.State, "");
    for (const std::string& call : services_.calls) EXPECT_EQ(call, "config");
    EXPECT_EQ(ReadFile(dir_ + "/upgrade.json"), record_before);
    EXPECT_FALSE(fs::exists(dir_ + "/runtime-18.exe"));
    // The lock that was there beforehand must survive: a run may remove only a lock it took
    // itself. In the other cases none may remain.
    EXPECT_EQ(fs::exists(dir_ + "/upgrade.lock"), c.name == "lock left");
  }
}

TEST_F(RuntimeUpgradeTest, ProfileWithoutSignedPolicyIsRefused) {
  runtimeUpgradePlatform p = Platform();
  p.config = [] {
    RuntimeConfig c = testing::ClientProfile();
    // Without a network access policy there is nothing signed to compare the new session with, so
    // the upgrade is refused.
    c.network_access.reset();
    return Result<RuntimeConfig>(c);
  };
  Result<void> result;
  upgradeRuntimeWith({}, Options(), [&](const RuntimeUpgradeOptions&) { return Result<runtimeUpgradePlatform>(p); },
                     candidate_, &result);
  EXPECT_EQ(Message(result), "runtime online upgrade requires an installed signed-policy client");
}

// Release 18 is allowed after a committed 17, after a rolled-back 18 with the same digest (the
// empty string stands for `sha_`), and after a rolled-back 17 whose digest differs. Repeating 18
// is possible since a rollback means it never took effect.
TEST_F(RuntimeUpgradeTest, ReplayGatePassesNewerReleasesAndRepeatsOfARolledBackOne) {
  for (const auto& [state, sequence, sha] : std::vector<std::tuple<std::string, std::uint64_t, std::string>>{
           {"committed", 17, "x"}, {"rolled-back", 18, ""}, {"rolled-back", 17, "x"}}) {
    SCOPED_TRACE(state + " " + std::to_string(sequence));
    WriteRecord(state, sequence, sha.empty() ? sha_ : sha);
    fs::remove(dir_ + "/runtime-18.exe");
    // The round before ended switched to the new engine; this makes the manager report `before`
    // again. Removing the target above likewise makes each round write it anew.
    services_.switched = false;
    Result<void> result;
    EXPECT_EQ(Upgrade(result).State, "committed");
    EXPECT_EQ(Message(result), "ok");
  }
  // A record that cannot be read at all (here one past any receipt's size)
  // counts as none.
  WriteFile(dir_ + "/upgrade.json", std::string(70000, '{'));
  Release(19);
  services_.switched = false;
  services_.after.SessionID = "session-c";
  Result<void> result;
  Upgrade(result);
  EXPECT_EQ(Message(result), "ok");
}

TEST_F(RuntimeUpgradeTest, AnExistingTargetMustBeTheSignedExecutable) {
  // Also 15 bytes long, like the candidate, so a size comparison cannot tell them apart and the
  // digest has to. The refusal comes before the snapshot, so no service is touched.
  WriteFile(dir_ + "/runtime-18.exe", "something else!");
  Result<void> result;
  Upgrade(result);
  EXPECT_EQ(Message(result), "update artifact changed");
  EXPECT_EQ(services_.calls, std::vector<std::string>{"config"});
}

// Every `after` differs from an acceptable status in one respect, and the run must then time out,
// restore the old engine and record the outcome.
TEST_F(RuntimeUpgradeTest, AcceptanceRefusesWhatDoesNotProveTheUpgrade) {
  struct Case {
    std::string name;
    ManagedStatus before, after;
  };
  ManagedStatus same_session = Connected("session-a", sha_);
  ManagedStatus policy_error = Connected("session-b", sha_);
  policy_error.PolicyError = "policy pull failed";
  ManagedStatus old_binary = Connected("session-b", "old");
  ManagedStatus classic = Connected("session-b", sha_);
  classic.Curve = "X25519";
  ManagedStatus came_up = Connected("session-b", sha_);
  came_up.RequestedUp = false;  // connected on its own
  std::vector<Case> cases = {
      {"still the previous session", Connected("session-a", "old"), same_session},
      {"policy error", Connected("session-a", "old"), policy_error},
      {"old executable", Connected("session-a", "old"), old_binary},
      {"not hybrid", Connected("session-a", "old"), classic},
      {"down profile came up", Down("old"), came_up},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record of the previous case may say "rollback-failed", which would stop the next run at
    // the gates. The target may stay, as it is the signed executable.
    fs::remove(dir_ + "/upgrade.json");
    services_ = {};
    services_.before = c.before;
    services_.after = c.after;
    // The old engine comes back with a fresh session (or stays down).
    Result<void> result;
    RuntimeUpgradeReceipt r = Upgrade(result);
    ASSERT_FALSE(result);
    EXPECT_TRUE(Message(result).starts_with("runtime acceptance timed out: ")) << Message(result);
    // The restore gets the intent the profile had before the upgrade: true for the connected
    // cases, false for the down one.
    EXPECT_EQ(services_.calls.back(), fmt::format("restore {}", c.before.RequestedUp));
    // The receipt keeps the first line only. A failed rollback adds its own error on a further
    // line of the result, and that part is not in the receipt.
    EXPECT_EQ(r.Error, Message(result).substr(0, Message(result).find('\n')));
    EXPECT_EQ(Record(), r);
    // Restoring puts `before` back: the previous session again, which a
    // connected rollback does not accept as proof.
    EXPECT_EQ(r.State, c.before.State == "down" ? "rolled-back" : "rollback-failed");
  }
}

TEST_F(RuntimeUpgradeTest, DownProfileCommitsOnlyWhenItStaysDown) {
  services_.before = Down("old");
  services_.after = Down(sha_);
  Result<void> result;
  RuntimeUpgradeReceipt r = Upgrade(result);
  ASSERT_EQ(Message(result), "ok");
  EXPECT_EQ(r.State, "committed");
  EXPECT_FALSE(r.WasConnected);
  // The fourth call, after config, snapshot and stop. Its `false` tells the platform not to bring
  // the tunnel up, since the user had it disconnected.
  EXPECT_EQ(services_.calls[3], "activate runtime-18.exe false");
  // No member with "session" in its name is written for a profile that had no session, neither the
  // previous one, the new one nor the policy.
  EXPECT_EQ(runtimeReceiptLine(r).find("session"), std::string::npos);
}

TEST_F(RuntimeUpgradeTest, BlockedActivationRollsBack) {
  services_.activate_result = errors::Fail(scm::WinError(scm::kErrVirusInfected));
  // The old manager comes back with a fresh session of its own.
  services_.restore_result = {};
  // A copy of the scripted restore, which still logs to and changes `services_`; the replacement
  // below adds a new session and then calls it.
  auto restore = services_.Platform(dir_).restore;
  Result<void> result;
  runtimeUpgradePlatform p = Platform();
  p.restore = [&](bool up) {
    // A connected rollback is proved by a session other than "session-a". Without this change the
    // state would be "rollback-failed", as in the acceptance test.
    services_.before.SessionID = "session-old-2";
    return restore(up);
  };
  const RuntimeUpgradeReceipt r = upgradeRuntimeWith(
      {}, Options(), [&](const RuntimeUpgradeOptions&) { return Result<runtimeUpgradePlatform>(p); }, candidate_,
      &result);
  ASSERT_FALSE(result);
  // The Windows error must come through the rollback as itself, not just as text, so that callers
  // can still recognise it.
  EXPECT_TRUE(scm::IsWinError(result.error(), scm::kErrVirusInfected));
  EXPECT_EQ(r.State, "rolled-back");
  EXPECT_EQ(r.Error, Message(result));
  // After the failed activation the rollback stops the services again, reads the configuration and
  // then restores, even though the switch did not take effect.
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"config", "snapshot", "stop", "activate runtime-18.exe true",
                                                       "stop", "config", "restore true"}));
  EXPECT_EQ(Record().State, "rolled-back");
  // The target stays; the same release may be tried again.
  EXPECT_TRUE(fs::exists(dir_ + "/runtime-18.exe"));
}

TEST_F(RuntimeUpgradeTest, FailedStopsJoinBothErrorsAndSkipTheRestore) {
  // One failure for the upgrade's own stop and one for the rollback's. The result therefore holds
  // the same message twice, joined by a line break, and restoring is skipped because the services
  // may still be running.
  services_.stops_failing = 2;
  services_.stop_result = errors::Fail(errors::New("network service did not stop"));
  Result<void> result;
  const RuntimeUpgradeReceipt r = Upgrade(result);
  EXPECT_EQ(Message(result), "network service did not stop\nnetwork service did not stop");
  EXPECT_EQ(r.State, "rollback-failed");
  EXPECT_EQ(services_.calls.back(), "config");  // no restore
  EXPECT_EQ(Record().State, "rollback-failed");

  // That record now blocks every later run.
  fs::remove(dir_ + "/upgrade.lock");
  services_ = {};
  services_.before = Connected("session-a", "old");
  services_.after = Connected("session-b", sha_);
  Upgrade(result);
  EXPECT_EQ(Message(result), "previous runtime upgrade requires recovery review");
}

TEST_F(RuntimeUpgradeTest, FailedCommitSaveRollsBack) {
  // A folder takes the record's place once the services were switched, so
  // that saving "committed" fails; it is gone again when the rollback
  // stops the services.
  services_.before = Down("old");
  services_.after = Down(sha_);
  services_.on_activate = [&] {
    fs::remove(dir_ + "/upgrade.json");
    // A file cannot be renamed over a folder, so the save fails at its last step, which is why the
    // message starts with "rename".
    fs::create_directories(dir_ + "/upgrade.json/x");
  };
  // The scripted stop calls this only while switched, so the first stop leaves the record alone.
  // Clearing the folder here lets the rollback save its own outcome.
  services_.on_stop = [&] { fs::remove_all(dir_ + "/upgrade.json"); };
  Result<void> result;
  const RuntimeUpgradeReceipt r = Upgrade(result);
  ASSERT_FALSE(result);
  EXPECT_TRUE(Message(result).starts_with("rename ")) << Message(result);
  EXPECT_EQ(r.State, "rolled-back");
  EXPECT_EQ(Record(), r);
  EXPECT_EQ(services_.calls.back(), "restore false");
}

TEST_F(RuntimeUpgradeTest, SnapshotFailureChangesNoService) {
  services_.snapshot_result = errors::Fail(errors::New("installed official Wintun digest mismatch"));
  Result<void> result;
  const RuntimeUpgradeReceipt r = Upgrade(result);
  EXPECT_EQ(Message(result), "installed official Wintun digest mismatch");
  // The failure comes before the transaction starts: the state is empty and no record exists, so a
  // later run is not blocked by this one.
  EXPECT_EQ(r.State, "");
  EXPECT_FALSE(fs::exists(dir_ + "/upgrade.json"));
  EXPECT_EQ(services_.calls.back(), "snapshot");
}

TEST_F(RuntimeUpgradeTest, CancelledAcceptanceStillWaitsForTheRollback) {
  services_.before = Down("old");
  services_.after = Connected("session-b", sha_);  // never acceptable for a down profile
  services_.after.RequestedUp = false;
  std::stop_source cancel;
  // Cancels at the moment of the switch, which is after the gates and before acceptance, the point
  // where simply returning would leave the new engine in place.
  services_.on_activate = [&] { cancel.request_stop(); };
  Result<void> result;
  const RuntimeUpgradeReceipt r = Upgrade(result, {}, {.stop = cancel.get_token()});
  // Cancelling ends the wait with the same wording as a timeout, followed by the reason the last
  // status was not accepted.
  EXPECT_EQ(Message(result), "runtime acceptance timed out: disconnected intent was not preserved");
  // The rollback ran to its confirmation although the run was cancelled.
  EXPECT_EQ(services_.calls.back(), "restore false");
  EXPECT_EQ(r.State, "rolled-back");
}

// ---- Staging ----------------------------------------------------------------

class RuntimeStageTest : public RuntimeUpgradeTest {
 protected:
  void SetUp() override {
    RuntimeUpgradeTest::SetUp();
    // A skip in the base SetUp returns only from that function. Going on would use paths that were
    // not set.
    if (IsSkipped()) return;
    updater_ = *windowsInstallationDirectory() + "/tarnvex.exe";
    WriteFile(updater_, "installed", fs::perms(0755));
    services_.before = Down("old");
  }

  // The candidate: a script that leaves its arguments in `args` and prints
  // `out` on standard output, `err` on standard error, then exits with `rc`.
  void Candidate(const std::string& out, int rc, const std::string& err = "") {
    WriteFile(inputs_ + "/out", out);
    WriteFile(candidate_,
              fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{0}/args'\ncat '{0}/out'\nprintf '{1}' >&2\nexit {2}\n",
                          inputs_, err, rc),
              fs::perms(0755));
    sha_ = *release::Digest(candidate_);
    Release(18, sha_, static_cast<std::int64_t>(fs::file_size(candidate_)));
  }

  // An empty `self` stands for the installed updater, the one path staging accepts. The platform's
  // updater is set to the same path, as the default does not exist.
  RuntimeUpgradeReceipt Stage(Result<void>& result, const std::string& self = "") {
    RuntimeUpgradeOptions options = Options();
    return stageRuntimeWith(
        {}, options,
        [&](const RuntimeUpgradeOptions&) {
          runtimeUpgradePlatform p = Platform();
          p.updater = updater_;
          return Result<runtimeUpgradePlatform>(p);
        },
        self.empty() ? updater_ : self, &result);
  }

  // Lists what staging left behind in the runtime folder; an empty list means it cleaned up after
  // itself.
  std::vector<std::string> StagingLeft() const {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with("verified-")) left.push_back(e.path().string());
    return left;
  }

  std::string Committed(const std::string& sha) const {
    return runtimeReceiptLine({.Schema = std::string(kRuntimeUpgradeSchema), .Profile = "corp", .State = "committed",
                               .Sequence = 18, .BinarySHA256 = sha});
  }

  std::string updater_;
};

TEST_F(RuntimeStageTest, RunsTheStagedCandidateAndAcceptsOnlyItsCommittedReceipt) {
  Candidate("", 0);
  const std::string good = Committed(sha_);  // any digest: the padding alone is refused
  struct Case {
    std::string out;
    int rc;
    std::string err;
    std::string error;
  };
  // A valid receipt is looked for first: with no output, "boom" and exit status 1 are not
  // reported. The padded case uses the same script as above, so its digest is right and only the
  // length is at fault. An unknown member is tolerated, and the run is refused for its state
  // instead. Of 3000 bytes on standard error, 2048 are reported.
  const std::vector<Case> cases = {
      {"", 1, "boom", "protected runtime update returned no valid receipt; inspect transaction"},
      {"{} {}", 0, "", "protected runtime update returned no valid receipt; inspect transaction"},
      {std::string(70000, ' ') + good, 0, "", "protected runtime update returned no valid receipt; inspect transaction"},
      {Committed(std::string(64, 'c')), 0, "", "protected runtime update not committed"},
      {"{\"state\":\"rolled-back\",\"extra\":1}", 0, "", "protected runtime update not committed"},
      {"{\"state\":\"rolled-back\"}", 1, std::string(3000, 'e'),
       "protected runtime update failed: exit status 1: " + std::string(2048, 'e')},
      {"SHA", 0, "", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out.substr(0, 60));
    Candidate(c.out, c.rc, c.err);
    // A script cannot hold its own digest: the receipt it prints comes from
    // a file written once the digest is known.
    if (c.out == "SHA") WriteFile(inputs_ + "/out", Committed(sha_));
    Result<void> result;
    const RuntimeUpgradeReceipt r = Stage(result);
    EXPECT_EQ(Message(result), c.error);
    // The receipt names its schema and profile even when the candidate's output was refused, and
    // the staging folder is removed on success and failure alike.
    EXPECT_EQ(r.Schema, kRuntimeUpgradeSchema);
    EXPECT_EQ(r.Profile, "corp");
    EXPECT_TRUE(StagingLeft().empty());
  }
  // The last run got exactly these arguments, staged paths included.
  const std::string args = ReadFile(inputs_ + "/args");
  EXPECT_TRUE(args.starts_with("runtime-upgrade\n--profile\ncorp\n--release\n" + dir_ + "/verified-")) << args;
  EXPECT_NE(args.find("/release.json\n--binary\n" + dir_ + "/verified-"), std::string::npos) << args;
  // The script ends each argument with a line break, so this also shows that nothing follows the
  // owner SID. The candidate is given the staged copies, not the caller's files, which could still
  // change.
  EXPECT_TRUE(args.ends_with("/runtime-core.exe\n--owner-sid\nS-1-5-21-1-2-3-1000\n")) << args;
}

// A staging killed before its clean-up leaves its folder; the next staging
// removes it, but not the folder of a staging (or its candidate) that
// still runs.
TEST_F(RuntimeStageTest, RemovesTheFoldersOfDeadStagingsOnly) {
  Candidate("", 1);
  fs::create_directories(dir_ + "/verified-dead01");
  WriteFile(dir_ + "/verified-dead01/runtime-core.exe", "torn");
  fs::create_directories(dir_ + "/verified-live01");
  platform::UniqueFd live(::open((dir_ + "/verified-live01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The lock marks the folder as in use and lasts until `live` is closed at the end of the test.
  // flock belongs to the open descriptor, so the staging conflicts with it even though both are in
  // one process.
  ASSERT_EQ(::flock(live.Get(), LOCK_EX), 0);
  Result<void> result;
  Stage(result);
  EXPECT_EQ(Message(result), "protected runtime update returned no valid receipt; inspect transaction");
  // Both the dead folder and the one this staging made for itself are gone.
  EXPECT_EQ(StagingLeft(), std::vector<std::string>{dir_ + "/verified-live01"});
}

TEST_F(RuntimeStageTest, RefusalsBeforeTheCandidateRuns) {
  Candidate(Committed("x"), 0);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    std::string self;
  };
  // The copied updater has the same bytes as the installed one, so the path decides, and it is
  // compared with letter case. 65537 bytes is one more than 64 KiB. With 17 running, the lowest
  // release allowed is 18.
  const std::vector<Case> cases = {
      {"copy of the updater elsewhere", [&] { fs::copy_file(updater_, inputs_ + "/tarnvex.exe"); },
       "staging must use the installed protected updater", "copy"},
      {"updater path in other letter case", [] {}, "staging must use the installed protected updater", "case"},
      {"release too large", [&] { WriteFile(inputs_ + "/release.json", std::string(65537, ' ')); },
       "runtime input is not a bounded regular file"},
      {"release is a folder", [&] {
         fs::remove(inputs_ + "/release.json");
         fs::create_directory(inputs_ + "/release.json");
       }, "runtime input is not a bounded regular file"},
      {"candidate one byte larger", [&] {
         // Appended after the release was signed, so the file is one byte longer than the signed
         // size.
         std::ofstream(candidate_, std::ios::app) << "x";
       }, "update file changed"},
      {"sequence not above the running one", [&] { Release(17, sha_, fs::file_size(candidate_)); },
       "release sequence 17 is below required minimum 18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the candidate and its release for each case, because some arrangements alter or
    // replace them.
    Candidate(Committed("x"), 0);
    services_.before.RuntimeSequence = 17;
    c.arrange();
    // The script writes this file when it runs, so removing it first makes its absence below proof
    // that the candidate was not started.
    fs::remove(inputs_ + "/args");
    Result<void> result;
    std::string self = c.self == "copy" ? inputs_ + "/tarnvex.exe"
                       : c.self == "case" ? *windowsInstallationDirectory() + "/Tarnvex.exe"
                                          : "";
    Stage(result, self);
    EXPECT_EQ(Message(result), c.error);
    EXPECT_FALSE(fs::exists(inputs_ + "/args"));
    EXPECT_TRUE(StagingLeft().empty());
    // The next case writes release.json as a file, which is impossible while a folder has that
    // name.
    if (fs::is_directory(inputs_ + "/release.json")) fs::remove(inputs_ + "/release.json");
  }
}

TEST_F(RuntimeStageTest, MinimumSequenceFollowsTheRunningManager) {
  // 17 running: 18 passes the sequence rule; without a running sequence any
  // release from 1 does.
  for (const auto& [running, release] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {17, 18}, {0, 1}, {UINT64_MAX, 1}}) {
    SCOPED_TRACE(std::to_string(running));
    Candidate("", 1);
    Release(release, sha_, fs::file_size(candidate_));
    services_.before.RuntimeSequence = running;
    Result<void> result;
    Stage(result);
    // Reaching this message shows the sequence rule was passed: the candidate did run, printed
    // nothing and exited with 1.
    EXPECT_EQ(Message(result), "protected runtime update returned no valid receipt; inspect transaction");
  }
}

TEST(RuntimeServiceStopTest, WaitsOnlyForServicesThatAreStopping) {
  // 300 ms is the longest the "stopping" case below waits before giving up.
  const RuntimeUpgradeTimings quick{.stop_wait = 300ms, .stop_poll = 10ms};
  const scm::Status running{.state = scm::State::kRunning, .controls_accepted = scm::kAcceptStop};
  struct Case {
    const char* name;
    scm::State state;
    bool control_fails;
    std::string want;
    int controls;  // stop controls that reached the service
  };
  const std::string refused = scm::WinError(scm::kErrServiceCannotAcceptCtrl).Message();
  // A stopped service needs no control. For a running or starting one the answer to the control is
  // final. Only a service already stopping is waited for, and since the fake never finishes
  // stopping it, that case ends with the timeout message.
  const std::vector<Case> cases = {
      {"stopped: no control at all", scm::State::kStopped, false, "ok", 0},
      {"running: stopped by the control", scm::State::kRunning, false, "ok", 1},
      {"running: a refused control is the answer", scm::State::kRunning, true,
       scm::WinError(scm::kErrAccessDenied).Message(), 0},
      {"starting: the refused control is the answer", scm::State::kStartPending, false, refused, 0},
      {"stopping: waited for although the control is refused", scm::State::kStopPending, false,
       "network service did not stop", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scm::FakeScm fake;
    fake.Register("SolvenorVPN-corp", scm::Config{.BinaryPathName = "x"});
    scm::Status status = running;
    status.state = c.state;
    fake.SetStatus("SolvenorVPN-corp", status);
    int controls = 0;
    // Called for controls that reach the service. It answers with a default status, which counts
    // as stopped, so the running case succeeds after exactly one control.
    fake.OnControl([&](const std::string&, scm::Control, scm::Status& next) -> Result<void> {
      ++controls;
      next = scm::Status{};
      return {};
    });
    // The injected error is returned before the handler runs, so the counter stays at 0 although a
    // stop was attempted.
    if (c.control_fails) fake.FailNext("control", scm::WinError(scm::kErrAccessDenied));
    EXPECT_EQ(Message(runtimeServiceStop(fake, "SolvenorVPN-corp", quick)), c.want);
    EXPECT_EQ(controls, c.controls);
  }
}

TEST_F(RuntimeUpgradeTest, ReadRuntimeInputBoundsAndKinds) {
  WriteFile(inputs_ + "/small", "12345");
  // The limit is inclusive: five bytes pass with a limit of 5, while a limit of 4 refuses the file
  // and does not cut it short.
  EXPECT_EQ(*readRuntimeInput(inputs_ + "/small", 5), "12345");
  EXPECT_EQ(Message(readRuntimeInput(inputs_ + "/small", 4)), "runtime input is not a bounded regular file");
  // A device would read as empty and so fit the limit; it is refused because it is not a regular
  // file.
  EXPECT_EQ(Message(readRuntimeInput("/dev/null", 4)), "runtime input is not a bounded regular file");
  EXPECT_FALSE(readRuntimeInput(inputs_ + "/missing", 4));
}

TEST_F(RuntimeUpgradeTest, ProtectedWritesRefuseLinksAndUntrustedFolders) {
  ASSERT_EQ(Message(writeRuntimeCandidate(dir_ + "/a.json", "one")), "ok");
  // Writing to an existing regular file replaces its content, so a record can be updated in place.
  ASSERT_EQ(Message(writeRuntimeCandidate(dir_ + "/a.json", "two")), "ok");
  EXPECT_EQ(ReadFile(dir_ + "/a.json"), "two");
  // The link points to a file that does not exist. Had the write followed it, that file would have
  // been created, which is what the check below rules out.
  fs::create_symlink(inputs_ + "/target", dir_ + "/link.json");
  EXPECT_EQ(Message(writeRuntimeCandidate(dir_ + "/link.json", "x")), "runtime destination is a link");
  EXPECT_FALSE(fs::exists(inputs_ + "/target"));
  const std::string open = dir_ + "/open";
  fs::create_directory(open);
  // Set separately because the umask would take away the write permission for others that this
  // case depends on.
  fs::permissions(open, fs::perms(0777));
  EXPECT_EQ(Message(writeRuntimeCandidate(open + "/a.json", "x")), "installed file writable by non-administrator");
  // The folder is judged before anything is created in it, so not even a temporary file appears.
  EXPECT_TRUE(fs::is_empty(open));
  // No temporary file stays behind.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".runtime-")) << e.path();
}

}  // namespace
}  // namespace tarnvex::vpn
