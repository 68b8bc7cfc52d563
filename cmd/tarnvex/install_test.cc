// The installation words of the engine program, run for real: the installed
// program under the real service manager daemon, in a platform root of the
// test's own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/tarnvex/install_testing.h"

namespace tarnvex::cmd {
namespace {

namespace fs = std::filesystem;
using errors::testing::Message;
using vpn::testing::ReadText;

// Runs every bad command line first and inspects the machine only afterwards, so a folder or
// service left behind by any one case fails the checks at the end.
TEST_F(InstallTest, NamesWithShellOrPathCharactersAreRefusedBeforeAnythingExists) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string owner = Owner();
  // Each row spoils one thing and keeps the other values valid, so the expected message shows
  // which check refused it. Letter case counts: `Corp`, `Repair` and an owner SID starting with
  // `s-1` are all refused. S-1-5-18 is well formed but names the LocalSystem account, not an
  // interactive owner. The owner SID followed by `" x` would end a quoted argument early if it
  // reached a service command line. In the last two `_windows-install` and `_windows-prepare` rows
  // that end in a bare `x`, only that extra argument is wrong.
  const std::vector<Case> cases = {
      {{"_windows-bootstrap", "--profile", "a;touch x", "--owner-sid", owner}, "invalid fixed profile"},
      {{"_windows-bootstrap", "--profile", "../corp", "--owner-sid", owner}, "invalid fixed profile"},
      {{"_windows-bootstrap", "--profile", "corp/x", "--owner-sid", owner}, "invalid fixed profile"},
      {{"_windows-bootstrap", "--profile", "Corp", "--owner-sid", owner}, "invalid fixed profile"},
      {{"_windows-bootstrap", "--profile", "corp", "--owner-sid", "S-1-5-18"}, "explicit interactive Owner SID required"},
      {{"_windows-bootstrap", "--profile", "corp", "--owner-sid", "s-1-5-21-1-2-3-1000"},
       "explicit interactive Owner SID required"},
      {{"_windows-bootstrap", "--profile", "corp", "--owner-sid", owner + "\" x"},
       "explicit interactive Owner SID required"},
      {{"_windows-import-offer", "--profile", "$(id)", "--owner-sid", owner}, "invalid VPN profile"},
      {{"_windows-activate", "--profile", "corp x"}, "invalid VPN profile"},
      {{"_windows-install", "--profile", "a`b`", "--owner-sid", owner, "--action", "prepare"},
       "invalid fixed Windows installation action"},
      {{"_windows-install", "--profile", "corp", "--owner-sid", owner, "--action", "Repair"},
       "invalid fixed Windows installation action"},
      {{"_windows-install", "--profile", "corp", "--owner-sid", "S-1-5-18", "--action", "repair"},
       "interactive Owner SID required"},
      {{"_windows-install", "--profile", "corp", "--owner-sid", owner, "--action", "remove", "x"},
       "unexpected fixed installation arguments"},
      {{"_windows-prepare", "--profile", "corp", "--owner-sid", owner, "x"}, "unexpected installation arguments"},
  };
  for (const auto& c : cases) {
    // Tarnvex passes the arguments straight to execve, so no shell on the test's side touches the
    // special characters before the program sees them.
    auto r = Tarnvex(c.args);
    // In every row `args[2]` is the value after `--profile`, which labels a failure.
    EXPECT_EQ(r.status, 1) << c.args[2];
    EXPECT_EQ(r.err, "tarnvex: " + c.error + "\n") << c.args[2];
  }
  // Nothing was registered or created.
  EXPECT_TRUE(fs::is_empty(machine_));
  EXPECT_FALSE(fs::exists(install_ + "/install-logs"));
  // The valid rows use profile corp, so these are the names a premature registration would have
  // taken. EXPECT_WIN asserts that the open failed before it compares the code, so a service that
  // does exist ends the test here.
  for (const std::string name : {"SolvenorVPNEngine-corp", "SolvenorVPN-corp", "SolvenorVPNInstaller-corp"})
    EXPECT_WIN(mgr_->OpenService(name), scm::kErrServiceDoesNotExist);
  // The file that `touch x` in the first row names, looked for in the platform root.
  EXPECT_FALSE(fs::exists(root_->Path() + "/x"));
}

// Follows one profile through its whole installation. Each step needs what the one before left:
// bootstrap writes the request, the offer is signed for that request's nonce and client, the
// import turns the offer into the profile's configuration, and activation then starts the manager.
TEST_F(InstallTest, BootstrapImportAndActivate) {
  const std::string owner = Owner();
  auto boot = Tarnvex({"_windows-bootstrap", "--profile", "corp", "--owner-sid", owner});
  ASSERT_EQ(boot.status, 0) << boot.err << ReadText(machine_ + "/corp-state/corp-bootstrap.log");
  const std::string state = machine_ + "/corp-state";
  vpn::EnrollmentRequest request = StateRequest();
  // Computed from the request on disk, so the printed fingerprint is compared with the identity
  // that was actually stored.
  const std::string fingerprint = identity::BundleFingerprint(request.client);
  const std::string engine_sid = *windowssecurity::ResolveAccountSID("NT SERVICE\\SolvenorVPNEngine-corp");
  // The whole line is compared, so key order, spacing and the final newline are part of what
  // callers may rely on.
  EXPECT_EQ(boot.out, "{\"client_fingerprint\":\"" + fingerprint + "\",\"engine_sid\":\"" + engine_sid +
                          "\",\"owner_sid\":\"" + owner + "\",\"private_keys_exported\":false,\"profile\":\"corp\"," +
                          "\"request_path\":\"" + state + "/request.json\",\"schema\":\"solvenor.windows-bootstrap/v1\"}\n");
  scm::Config engine = EngineConfig();
  // After bootstrap the engine service runs with `--kind bootstrap`; activation later changes this
  // same service to `--kind engine`. The quotes keep a program path with spaces in one piece.
  EXPECT_EQ(engine.BinaryPathName, "\"" + exe_ + "\" _windows-service --kind bootstrap --profile corp");
  EXPECT_EQ(engine.ServiceStartName, "NT SERVICE\\SolvenorVPNEngine-corp");
  EXPECT_EQ(engine.StartType, scm::kStartManual);
  EXPECT_EQ(engine.DisplayName, "Corvane Access Engine corp");
  EXPECT_EQ(engine.SidType, scm::kSidTypeUnrestricted);

  // A second bootstrap changes nothing: the identity is made once.
  const std::string request_text = ReadText(state + "/request.json");
  auto again = Tarnvex({"_windows-bootstrap", "--profile", "corp", "--owner-sid", owner});
  EXPECT_EQ(again.err, "tarnvex: engine service already exists; inspect and resume without replacing identity\n");
  EXPECT_EQ(ReadText(state + "/request.json"), request_text);

  // The approved offer, as the enrollment service keeps it.
  WriteOffer(request);
  const std::string server_fp = identity::BundleFingerprint(vpn::testing::Server().bundle);
  // A pin that is not the server's must fail and also leave no grant behind: the correct import
  // that follows would otherwise be refused as already installed, as the third import is.
  auto wrong = Tarnvex({"_windows-import-offer", "--profile", "corp", "--owner-sid", owner, "--server-fingerprint",
                        std::string(64, 'a')});
  EXPECT_EQ(wrong.status, 1);
  auto offer = Tarnvex(
      {"_windows-import-offer", "--profile", "corp", "--owner-sid", owner, "--server-fingerprint", server_fp});
  ASSERT_EQ(offer.status, 0) << offer.err;
  EXPECT_EQ(offer.out, "{\"profile\":\"corp\",\"schema\":\"solvenor.windows-offer/v1\",\"signed_offer_verified\":true}\n");
  vpn::RuntimeConfig config;
  const std::string profile_text = ReadText(install_ + "/corp.json");
  ASSERT_EQ(Message(codec::DecodeJSON(profile_text, config)), "ok");
  EXPECT_TRUE(profile_text.starts_with("{\n  \""));
  EXPECT_EQ(config.run_uid, 0u);
  EXPECT_EQ(config.run_gid, 0u);
  EXPECT_EQ(config.windows_owner_sid, owner);
  EXPECT_EQ(config.windows_engine_sid, engine_sid);
  EXPECT_EQ(config.key_store, "platform");
  // Ties the configuration to the identity made at bootstrap: both carry the same client
  // fingerprint.
  EXPECT_EQ(config.local_identity, fingerprint);
  EXPECT_EQ(config.session_seconds, 600);
  EXPECT_EQ(config.authorization, "owner-pinned");
  EXPECT_TRUE(fs::exists(install_ + "/corp-peer.cbor"));
  // Even an import with the same correct arguments is refused once a grant is installed, so an
  // existing configuration is not overwritten.
  auto twice = Tarnvex(
      {"_windows-import-offer", "--profile", "corp", "--owner-sid", owner, "--server-fingerprint", server_fp});
  EXPECT_EQ(twice.err,
            "tarnvex: installed Windows grant already exists; explicit configuration review required\n");

  // Neither `ignored` is a valid SID or fingerprint, yet activation succeeds: it accepts these two
  // options without checking their values.
  auto activate = Tarnvex({"_windows-activate", "--profile", "corp", "--owner-sid", "ignored",
                           "--server-fingerprint", "ignored"});
  ASSERT_EQ(activate.status, 0) << activate.err;
  EXPECT_EQ(activate.out, "{\"manager_installed\":true,\"network_started\":false,\"profile\":\"corp\","
                          "\"schema\":\"solvenor.windows-install/v1\"}\n");
  // EngineConfig opens the service anew on each call, so this reads the command line as activation
  // left it.
  EXPECT_EQ(EngineConfig().BinaryPathName, "\"" + exe_ + "\" _windows-service --kind engine --profile corp");
  auto manager = mgr_->OpenService("SolvenorVPN-corp");
  ASSERT_TRUE(manager) << Message(manager);
  auto mc = (*manager)->QueryConfig();
  EXPECT_EQ(mc->BinaryPathName, "\"" + exe_ + "\" _windows-service --kind manager --profile corp");
  EXPECT_EQ(mc->StartType, scm::kStartAutomatic);
  EXPECT_EQ(mc->DisplayName, "Corvane Access Network Manager corp");
  // The manager may not answer its control pipe at once, so this polls for up to 30 seconds. On
  // failure the comparison shows the last state or error message seen. `down` agrees with
  // `network_started` being false in the output above.
  EXPECT_EQ(WaitManagerState("down"), "down");
  // A second activation finds the manager running and is content.
  EXPECT_EQ(Tarnvex({"_windows-activate", "--profile", "corp"}).status, 0);
}

// No bootstrap or import ran in this test, so the repair job starts, finds no approved
// configuration and fails. That exercises the failure path: the job's error goes to a log named
// after profile and action, and the caller prints only where to look.
TEST_F(InstallTest, JobRunsTheActionAsSystemAndIsDeleted) {
  const std::string owner = Owner();
  auto r = Tarnvex({"_windows-install", "--profile", "corp", "--owner-sid", owner, "--action", "repair"});
  const std::string log = install_ + "/install-logs/corp-repair.service.err.log";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarnvex: fixed installation failed (1/0); inspect " + log + "\n");
  EXPECT_TRUE(ReadText(log).starts_with("approved configuration is missing or untrusted: ")) << ReadText(log);
  EXPECT_TRUE(ReadText(log).ends_with("\n"));
  // The temporary installer service must be gone even though its action failed.
  EXPECT_WIN(mgr_->OpenService("SolvenorVPNInstaller-corp"), scm::kErrServiceDoesNotExist);

  // The job's own entry runs nothing outside the service manager or as
  // another account.
  auto direct =
      Tarnvex({"_windows-install-service", "--profile", "corp", "--owner-sid", owner, "--action", "repair"});
  // Run as root this gets past the account check and is stopped only for not being started by the
  // service manager.
  EXPECT_EQ(direct.err, "tarnvex: fixed installation service requires SCM\n");
  auto other = Tarnvex({"_windows-install-service", "--profile", "corp", "--owner-sid", owner, "--action", "repair"},
                       owner_.get());
  // This run is outside the service manager too, yet reports the account, so the SYSTEM check
  // comes before the SCM check.
  EXPECT_EQ(other.err, "tarnvex: fixed installation service requires SYSTEM\n");
}

}  // namespace
}  // namespace tarnvex::cmd
