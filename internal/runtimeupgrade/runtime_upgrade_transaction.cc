// The runtime upgrade transaction, run by the candidate build: its gates,
// the switch of both services, the acceptance proof and the rollback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "internal/codec/json.h"
#include "internal/platform/fileops.h"
#include "internal/release/release.h"
#include "internal/runtimeupgrade/runtime_upgrade.h"
#include "internal/tunnel/session.h"

namespace tarnvex::vpn {
namespace {

using Clock = std::chrono::steady_clock;

Result<void> Fail(std::string message) { return errors::Fail(errors::New(std::move(message))); }

// Whether the context has ended (cancelled or past its deadline).
bool Ended(const windowsipc::Context& ctx) {
  // A deadline equal to the current time already counts as ended. A context without a deadline
  // ends by a stop request alone.
  return ctx.stop.stop_requested() || (ctx.deadline && Clock::now() >= *ctx.deadline);
}

// Sleeps `d`, or less when the context ends first; false when it ended.
bool Pause(const windowsipc::Context& ctx, std::chrono::milliseconds d) {
  // The mutex and condition variable are local and nothing notifies them; they exist because
  // waiting on the stop token needs them. The predicate stays false, so the wait lasts until the
  // time is up or a stop is requested.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  Clock::time_point until = Clock::now() + d;
  if (ctx.deadline && *ctx.deadline < until) until = *ctx.deadline;
  cv.wait_until(lock, ctx.stop, until, [] { return false; });
  return !Ended(ctx);
}

// Reads at most `limit` + 1 bytes of the file: enough for the verifier to
// see that a larger file is too large.
Result<std::string> ReadUpTo(const std::string& path, std::size_t limit) {
  platform::UniqueFd fd = TV_TRY(openRuntimeInput(path));
  std::string out;
  char buf[8192];
  // The loop goes on while the size is at most the limit, so a file of exactly `limit` bytes gets
  // one more read to find its end. With a limit of 10000 and a file of 20000 bytes, two full reads
  // give 16384 bytes, and the cut below leaves 10001.
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > limit + 1) out.resize(limit + 1);
  return out;
}

// The lock file, removed when the object goes.
class UpgradeLock {
 public:
  explicit UpgradeLock(std::string path) : path_(std::move(path)) {}
  // The file is removed only if this object created it. A run that was refused the lock must leave
  // the holder's file in place.
  ~UpgradeLock() {
    if (held_) ::unlink(path_.c_str());
  }
  Result<void> Take() {
    // Any failure to create the file is reported as a held lock, whatever its cause. A killed run
    // skips the destructor, so its file stays until someone removes it.
    auto fd = platform::CreateFileOnce(path_, {.mode = 0600});
    if (!fd) return Fail("runtime upgrade locked; inspect previous transaction before replay");
    held_ = true;
    return {};
  }

 private:
  std::string path_;
  bool held_ = false;
};

// Puts the messages of the failed results on separate lines, in argument order, and wraps the
// first failure as the cause. It succeeds if none of the three failed.
Result<void> Join(const Result<void>& first, const Result<void>& second, const Result<void>& third) {
  std::string text;
  std::optional<Error> cause;
  for (const Result<void>* r : {&first, &second, &third}) {
    if (*r) continue;
    if (!text.empty()) text.push_back('\n');
    text += r->error().Message();
    if (!cause) cause = r->error();
  }
  if (!cause) return {};
  return errors::Fail(errors::WrapText(text, *cause));
}

// The session must differ from the one before the switch, so a stale status can't pass as proof of
// a new handshake. With an empty previous session, any non-empty id counts as new.
bool FreshHybridSession(const ManagedStatus& s, std::string_view previous_session) {
  return !s.SessionID.empty() && s.SessionID != previous_session && s.Profile == kSessionProfile &&
         s.Curve == "X25519MLKEM768";
}

}  // namespace

// An encoding failure yields "{}", so the caller still gets one line holding a JSON object.
std::string runtimeReceiptLine(const RuntimeUpgradeReceipt& receipt) {
  auto text = codec::EncodeJSON(receipt);
  return (text ? *text : std::string("{}")) + "\n";
}

// Judges a single status reading and keeps no state, so waitRuntime can call it again until it
// passes. The digest comes first: without it, a healthy session of the old runtime could be taken
// for the candidate's.
Result<void> runtimeEvidence(std::string_view sha256, std::string_view previous_session, bool was_connected,
                             const ManagedStatus& status, const RuntimeConfig& config) {
  if (status.RuntimeSHA256 != sha256) return Fail("network manager is not running the signed candidate");
  if (was_connected) {
    // SessionPolicy is tested before it is dereferenced, and it must match the configuration
    // passed in, not merely be present.
    const bool ready = status.State == "connected" && status.EngineReady && !status.Device.empty() &&
                       FreshHybridSession(status, previous_session) && status.SessionPolicy &&
                       status.SessionPolicy->Matches(config.network_access);
    if (!ready) return Fail("fresh hybrid dual-identity session and exact policy evidence not ready");
    if (status.PolicyState == "revoked" || !status.PolicyError.empty())
      return Fail("policy update is not confirmed active");
    return {};
  }
  // A profile that was down must stay down: a leftover session or device fails the check even if
  // the state reads "down".
  if (status.State != "down" || !status.SessionID.empty() || !status.Device.empty())
    return Fail("disconnected intent was not preserved");
  return {};
}

// Polls until one reading passes runtimeEvidence. Failed status or configuration reads are
// retried, since the service is just starting, and the latest reason goes into the timeout error.
// The context is the only limit, so the caller has to give it a deadline.
Result<ManagedStatus> waitRuntime(const windowsipc::Context& ctx, std::string_view sha256,
                                  std::string_view previous_session, bool was_connected,
                                  const runtimeUpgradePlatform& p) {
  Result<void> last = Fail("no status read");
  for (;;) {
    auto status = p.status();
    if (!status) {
      last = errors::Fail(status.error());
    } else {
      // The configuration is read again on each round, so the policy is compared with what is
      // installed now and not with a copy from before the switch.
      auto config = p.config();
      if (!config) {
        last = errors::Fail(config.error());
      } else {
        last = runtimeEvidence(sha256, previous_session, was_connected, *status, *config);
        if (last) return *status;
      }
    }
    if (Ended(ctx) || !Pause(ctx, p.timings.poll))
      return errors::Fail(errors::Wrap("runtime acceptance timed out", last.error()));
  }
}

Result<void> waitRuntimeRollback(bool up, std::string_view previous_session, const runtimeUpgradePlatform& p) {
  // Rollback gets its own deadline and no stop token. The caller's context may have ended already,
  // as a timeout or a cancel is one way to get here, and the old runtime must still have time to
  // recover.
  const windowsipc::Context own{.deadline = Clock::now() + p.timings.rollback};
  for (;;) {
    auto s = p.status();
    if (s) {
      if (!up && s->State == "down" && s->SessionID.empty()) return {};
      if (up && s->State == "connected" && FreshHybridSession(*s, previous_session)) return {};
    }
    if (!Pause(own, p.timings.poll)) return Fail("old runtime restored but recovery state not confirmed");
  }
}

// The receipt moves from "prepared" to "activating" to "committed", or ends as "rolled-back" or
// "rollback-failed". The state is saved at each step, so a later run can tell from the record how
// far this one got.
Result<void> upgradeRuntimeTransaction(const windowsipc::Context& ctx, const std::string& target, bool was_connected,
                                       RuntimeUpgradeReceipt& receipt,
                                       const std::function<Result<void>(const RuntimeUpgradeReceipt&)>& save,
                                       const runtimeUpgradePlatform& p, const ManagedStatus& before) {
  // The preflight is optional and runs while the old service is still up, so a refusal here costs
  // no connection.
  if (was_connected && p.preflight) {
    RuntimeConfig config = TV_TRY(p.config());
    auto ok = p.preflight(config, before);
    if (!ok) return errors::Fail(errors::Wrap("runtime preflight refused before stopping service", ok.error()));
  }
  // A failure here or in the next save returns without a rollback, because no service has been
  // stopped yet.
  TV_CHECK(p.snapshot(target));
  receipt.State = "prepared";
  TV_CHECK(save(receipt));

  // From here on every failure rolls back once.
  auto run = [&]() -> Result<void> {
    // The stop belongs to the part that rolls back, because it may fail after one of the two
    // services has already stopped.
    TV_CHECK(p.stop());
    receipt.State = "activating";
    TV_CHECK(save(receipt));
    TV_CHECK(p.activate(target, was_connected));
    ManagedStatus accepted =
        TV_TRY(waitRuntime(ctx, receipt.BinarySHA256, before.SessionID, was_connected, p));
    receipt.State = "committed";
    receipt.Session = accepted.SessionID;
    receipt.SessionPolicy = accepted.SessionPolicy;
    // A failed save of the "committed" record also leads to the rollback, so the new runtime is
    // kept only with its commit on record.
    return save(receipt);
  };
  // A Result tests true on success, so the return below is the path of a completed upgrade.
  Result<void> failed = run();
  if (failed) return {};

  bool up = was_connected;
  // If the candidate answers, its RequestedUp replaces the earlier state. A user who disconnected
  // during the upgrade, for example, gets the old runtime back without a tunnel. If the old
  // runtime or nothing answers, was_connected stands.
  if (auto probe = p.status(); probe && probe->RuntimeSHA256 == receipt.BinarySHA256) up = probe->RequestedUp;
  Result<void> rollback = p.stop();
  const Result<void> stopped = rollback;
  // Without a readable configuration no session can be expected, so the old runtime is restored
  // down.
  if (!p.config()) up = false;
  // If the services did not stop, their registrations are left alone and the receipt ends as
  // "rollback-failed", which blocks later runs until a recovery review.
  if (stopped) {
    rollback = p.restore(up);
    if (rollback) rollback = waitRuntimeRollback(up, before.SessionID, p);
  }
  receipt.State = rollback ? "rolled-back" : "rollback-failed";
  // The receipt keeps the failure that caused the rollback; errors of the rollback itself appear
  // in the joined result.
  receipt.Error = failed.error().Message();
  const Result<void> saved = save(receipt);
  // The result is a failure even after a clean rollback, since `failed` is one of the three.
  return Join(failed, rollback, saved);
}

// Runs the gates, then the transaction. The receipt is returned on failure too, and the outcome
// goes through `error`, which must not be null. The document, the binary and the running
// executable are checked before platform_of is called.
RuntimeUpgradeReceipt upgradeRuntimeWith(
    const windowsipc::Context& ctx, const RuntimeUpgradeOptions& options,
    const std::function<Result<runtimeUpgradePlatform>(const RuntimeUpgradeOptions&)>& platform_of,
    const Result<std::string>& self_exe, Result<void>* error) {
  RuntimeUpgradeReceipt receipt{.Schema = std::string(kRuntimeUpgradeSchema), .Profile = options.Profile};
  // Declared outside the body so that the lock lasts until the function returns, past the last
  // save and any rollback.
  std::optional<UpgradeLock> held;
  auto body = [&]() -> Result<void> {
    // The profile name becomes part of folder and service names, so it is checked before anything
    // uses it.
    if (!ValidProfileName(options.Profile)) return Fail("invalid installed profile");
    const std::string document = TV_TRY(ReadUpTo(options.Release, accessupdate::kMaxEnvelope));
    const accessupdate::Channel channel = TV_TRY(accessupdate::VerifyRuntime(document, "windows", "amd64", 1));
    TV_CHECK(accessupdate::VerifyArtifact(options.Binary, channel));
    const std::string self_path = TV_TRY(self_exe);
    auto self = release::Digest(self_path);
    if (!self || *self != channel.sha256) return Fail("elevated updater does not match signed runtime");

    const runtimeUpgradePlatform p = TV_TRY(platform_of(options));
    // The lock comes before the record is read, so the replay decision and the later saves belong
    // to one run.
    held.emplace(p.dir + "/" + std::string(kUpgradeLockName));
    TV_CHECK(held->Take());
    // Only the lock's holder writes here: a ".runtime-" file is a
    // temporary that a run killed before its rename left.
    platform::RemoveTemporaries(p.dir, ".runtime-");

    const std::string record_path = p.dir + "/" + std::string(kUpgradeRecordName);
    if (auto text = platform::ReadFileBounded(record_path, kMaxRuntimeReceipt)) {
      RuntimeUpgradeReceipt record;
      if (!codec::DecodeJSON(*text, record, {.allow_unknown = true}))
        return Fail("invalid protected runtime update record");
      // "prepared" and "activating" mean a run was cut short, and both block. Only
      // "rollback-failed" can be released, with ReviewRestored set and a successful check of the
      // restored registrations.
      if (record.State != "committed" && record.State != "rolled-back") {
        if (!(options.ReviewRestored && record.State == "rollback-failed" && p.reviewRestored))
          return Fail("previous runtime upgrade requires recovery review");
        if (auto reviewed = p.reviewRestored(); !reviewed)
          return errors::Fail(errors::Wrap("previous registration recovery not verified", reviewed.error()));
        // The failed record is copied under its sequence number before it is changed. If the copy
        // fails, the main record still says "rollback-failed" and goes on blocking.
        TV_CHECK(writeRuntimeRecord(p.dir + "/recovery-reviewed-" + std::to_string(record.Sequence) + ".json",
                                    record));
        record.State = "rolled-back";
        TV_CHECK(writeRuntimeRecord(record_path, record));
      }
      // With sequence 7 on record, 6 is refused and 8 passes. Another 7 passes only if the
      // recorded one was rolled back and has the same digest, which allows a retry of the same
      // build but not a different binary under a used number.
      const bool replay = channel.sequence < record.Sequence ||
                          (channel.sequence == record.Sequence &&
                           (record.State == "committed" || record.BinarySHA256 != channel.sha256));
      if (replay) return Fail("runtime release rollback or replay refused");
    }

    const RuntimeConfig config = TV_TRY(p.config());
    if (config.version != 3 || config.mode != "client" || !config.network_access)
      return Fail("runtime online upgrade requires an installed signed-policy client");
    const ManagedStatus status = TV_TRY(p.status());
    if (status.PolicyState == "revoked" || status.State == "stopping")
      return Fail("profile revoked or changing state; no upgrade performed");
    if (channel.sequence < status.RuntimeSequence) return Fail("runtime older than currently running component");

    // Any state but "down" counts as connected, so a tunnel still coming up must also be proven up
    // afterwards.
    const bool was_connected = status.State != "down";
    // These fields are filled after the gates, so the receipt of a refused run holds no more than
    // the schema and profile.
    receipt.Version = channel.version;
    receipt.Sequence = channel.sequence;
    receipt.BinarySHA256 = channel.sha256;
    receipt.PreviousSession = status.SessionID;
    receipt.WasConnected = was_connected;

    const std::string target = p.dir + "/runtime-" + std::to_string(channel.sequence) + ".exe";
    struct stat st {};
    // A file already under this name must match the channel before it is replaced; different
    // content stops the run. lstat looks at the name itself and does not follow a link.
    if (::lstat(target.c_str(), &st) == 0) {
      TV_CHECK(accessupdate::VerifyArtifact(target, channel));
    } else if (errno != ENOENT) {
      return errors::Fail(errors::PathError("lstat", target, errno));
    }
    const std::string bytes = TV_TRY(readRuntimeInput(options.Binary, static_cast<std::size_t>(channel.size)));
    TV_CHECK(writeRuntimeCandidate(target, bytes));
    // The copy is verified again where it will run, because the source could have changed between
    // its check and this read.
    TV_CHECK(accessupdate::VerifyArtifact(target, channel));

    // The transaction's time starts here, so the gates don't use it up. The earlier deadline wins:
    // with two minutes left to the caller and five allowed here, the transaction gets two.
    windowsipc::Context tx{.stop = ctx.stop, .deadline = Clock::now() + p.timings.transaction};
    if (ctx.deadline && *ctx.deadline < *tx.deadline) tx.deadline = ctx.deadline;
    auto save = [&](const RuntimeUpgradeReceipt& r) { return writeRuntimeRecord(record_path, r); };
    return upgradeRuntimeTransaction(tx, target, was_connected, receipt, save, p, status);
  };
  *error = body();
  return receipt;
}

RuntimeUpgradeReceipt UpgradeRuntime(const windowsipc::Context& ctx, const RuntimeUpgradeOptions& options,
                                     Result<void>* error) {
  return upgradeRuntimeWith(ctx, options, runtimePlatform, runtimeSelfPath(), error);
}

}  // namespace tarnvex::vpn
