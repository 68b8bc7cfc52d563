// runtime-stage and runtime-upgrade: the two halves of an engine upgrade of
// an installed profile. Both print their receipt, also when they fail.
#include "cmd/tarnvex/runtime_upgrade.h"

#include "cmd/tarnvex/flags.h"
#include "cmd/tarnvex/signals.h"
#include "internal/runtimeupgrade/runtime_upgrade.h"

namespace tarnvex::cmd {

// Failures up to the flag check return before io is written, so a run without --release, for
// example, prints no receipt. Past that check a receipt line is set whatever the outcome.
Result<void> runtimeUpgradeEntry(std::span<const std::string> args, bool stage, Output& io) {
  FlagSet fs("runtime-upgrade", &io.err);
  // These references are bound before parsing and read after it, so they hold the defaults until
  // fs.Parse has run.
  std::string& profile = fs.String("profile", "", "installed connection ID");
  std::string& owner = fs.String("owner-sid", "", "installed Windows owner SID");
  std::string& release = fs.String("release", "", "signed runtime release envelope");
  std::string& binary = fs.String("binary", "", "exact signed candidate");
  bool& review = fs.Bool("review-restored", false,
                         "verify restored protected registration before retrying a failed rollback");
  TV_CHECK(fs.Parse(args));
  // Stray positional words are refused with the same text. An empty owner SID passes here and goes
  // on in the options.
  if (!fs.Args().empty() || profile.empty() || release.empty() || binary.empty())
    return errors::Fail(errors::New("runtime-upgrade requires profile, release and binary"));

  SignalContext signals;
  const windowsipc::Context ctx{.stop = signals.Token()};
  const vpn::RuntimeUpgradeOptions options{
      .Profile = profile, .OwnerSID = owner, .Release = release, .Binary = binary, .ReviewRestored = review};
  Result<void> result;
  // The outcome comes back through result, separately from the receipt, so a rolled-back upgrade
  // can yield both an error and a receipt.
  const vpn::RuntimeUpgradeReceipt receipt =
      stage ? vpn::StageRuntimeUpgrade(ctx, options, &result) : vpn::UpgradeRuntime(ctx, options, &result);
  io.out = vpn::runtimeReceiptLine(receipt);
  io.record_on_failure = true;
  return result;
}

}  // namespace tarnvex::cmd
