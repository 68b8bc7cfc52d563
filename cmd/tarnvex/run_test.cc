/*
 * Checks the command line from the outside: the exit status, standard output and standard error
 * that each set of arguments gives. RunBinary starts the built program and RunInProcess goes
 * through the in-process helper; both return an Exit, which ExpectFailure compares with the one
 * shape every refusal has. The tests of init work on fresh folders and some need root, because
 * they act as several accounts and skip otherwise. Two of them stop init in its last write, so
 * that its process can be examined after the identity has been made but before it exits.
 */
#include "cmd/tarnvex/run.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/tarnvex/testing.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/codec/encoding.h"
#include "internal/codec/json.h"
#include "internal/identity/bundle.h"
#include "internal/keystore/keystore.h"
#include "internal/platform/folders.h"
#include "internal/platform/testing.h"

namespace tarnvex::cmd {
namespace {

namespace fs = std::filesystem;

// A folder for one test's input and output files, held for the life of the object.
class TempDir {
 public:
  TempDir() : folder_("tv-cli-"), path_(folder_.Path()) {}
  const fs::path& Path() const { return path_; }
  std::string Write(const std::string& name, std::string_view data) const {
    fs::path p = path_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // returned path names a complete file. Writing to an existing name replaces the old content.
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return p.string();
  }

 private:
  // Has to stay ahead of path_: members are initialized in the order they are declared, and path_
  // is taken from this one.
  platform::testing::TempFolder folder_;
  fs::path path_;
};

using testing::Exit;
// Covers what only a real process has: the startup in main, the exit status and the two streams.
Exit RunBinary(const std::vector<std::string>& args) { return testing::Program(args); }
Exit RunInProcess(const std::vector<std::string>& args) { return testing::In(args); }

// Every failure: exit status 1, nothing on standard output, and the last
// line of standard error "tarnvex: <message>".
void ExpectFailure(const Exit& e, const std::string& message, const std::string& what) {
  EXPECT_EQ(e.status, 1) << what;
  EXPECT_EQ(e.out, "") << what;
  std::string want = "tarnvex: " + message + "\n";
  // Only the end is compared, because the flag parser may put its own messages before the error
  // line.
  EXPECT_TRUE(e.err.size() >= want.size() && e.err.ends_with(want)) << what << "\nstderr: " << e.err;
}

const char kShortUsage[] = "usage: tarnvex up|down|status PROFILE [--json]";

// Pins the exact text of the refusals that need no installed profile, and with it the order of the
// checks in each handler.
TEST(Run, RefusalsAndUsageErrors) {
  // Several rows sit right at a limit. The long status name has 33 characters, one more than
  // ValidProfile takes. The durations 0, 31m, 2h and -1s, with and without reconnect, cover each
  // part of the runtime condition. For connect and serve, the message about the system service
  // means that the arguments were accepted.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "usage: tarnvex up|down|status PROFILE | selftest | check | init | connect | serve | manager"},
      {{"Up", "p1"}, "unknown command \"Up\""},
      {{"st\x01tus"}, "unknown command \"st\\x01tus\""},
      {{"status"}, kShortUsage},
      {{"status", "p1", "-json"}, kShortUsage},
      {{"status", "p1", "--json=true"}, kShortUsage},
      {{"status", "p1", "verbose"}, kShortUsage},
      {{"status", "p1", "--json", "x"}, kShortUsage},
      {{"up", "P1"}, kShortUsage},
      {{"down", "p_1"}, kShortUsage},
      {{"status", "a23456789012345678901234567890123"}, kShortUsage},
      {{"status", "p1", "--json"}, "open \\\\.\\pipe\\trevlon-solvenor-vpn-p1: no such file or directory"},
      {{"resources", "p1", "--json"}, "usage: corvane-access resources PROFILE"},
      {{"resources"}, "usage: corvane-access resources PROFILE"},
      {{"configuration"}, "configuration requires PROFILE"},
      {{"configuration", "a", "b"},
       "configuration currently accepts only PROFILE; use the authenticated desktop to edit"},
      {{"init", "-state-dir", "/x", "-mode", "client", "-bundle", "b"}, "init requires state-dir, mode, subject and bundle"},
      {{"init", "-subject", "s", "-bundle", "b", "extra"}, "init requires state-dir, mode, subject and bundle"},
      {{"check"}, "check requires --config <path>"},
      {{"check", "--config", "a", "b"}, "check requires --config <path>"},
      {{"check", "--config", "/nonexistent/policy.json"}, "open /nonexistent/policy.json: no such file or directory"},
      {{"check", "-nope"}, "flag provided but not defined: -nope"},
      {{"fingerprint"}, "fingerprint requires --path"},
      {{"fingerprint", "--path=x", "y"}, "fingerprint requires --path"},
      {{"verify-runtime"}, "verify-runtime requires --path"},
      {{"selftest", "x"}, "selftest accepts no arguments"},
      {{"version", "x"}, "version accepts only --json"},
      {{"version", "-h"}, "flag: help requested"},
      {{"runtime-build-info", "x"}, "runtime-build-info accepts no arguments"},
      {{"manager", "-config", "a"}, "manager requires config and socket"},
      {{"manager", "-config", "a", "-socket", "b", "x"}, "manager requires config and socket"},
      {{"connect", "-config", "c", "-duration", "0"}, "runtime requires config and a duration within 30 minutes"},
      {{"connect", "-config", "c", "-duration", "0", "-reconnect"}, "use the installed Windows VPN system service"},
      {{"serve", "-config", "c", "-duration", "2h", "-reconnect"}, "use the installed Windows VPN system service"},
      {{"serve", "-config", "c", "-duration", "31m"}, "runtime requires config and a duration within 30 minutes"},
      {{"connect", "-config", "c", "-duration=-1s", "-reconnect"},
       "runtime requires config and a duration within 30 minutes"},
      {{"connect", "-config", "c"}, "use the installed Windows VPN system service"},
      {{"connect"}, "runtime requires config and a duration within 30 minutes"},
      {{"connect", "-config", "c", "x"}, "runtime requires config and a duration within 30 minutes"},
      {{"connect", "-duration", "1x"}, "invalid value \"1x\" for flag -duration: parse error"},
      {{"admin", "x"}, "Solvenor server administration currently requires Linux"},
      {{"client"}, "this client command is available in the Linux client package"},
      {{"gateway"}, "shared gateway server requires Linux"},
      {{"_shared-worker"}, "shared gateway server requires Linux"},
      {{"_worker"}, "use the installed Windows VPN engine service"},
      {{"_worker", "x"}, "private worker accepts no public arguments"},
      {{"_login-worker"}, "macOS login launcher only"},
      {{"_login-worker", "--"}, "private login worker accepts no public arguments"},
      {{"wireguard", "status"}, "wireguard install|remove|serve|status|up|down wg-ID [SOURCE]"},
      {{"_windows-service", "--kind", "engine"}, "fixed Windows service profile required"},
      {{"_windows-service", "--kind", "engine", "--profile", "corp", "x"}, "fixed Windows service profile required"},
      {{"_windows-service", "--kind", "engine", "--profile", "corp"},
       "private VPN service entry requires Service Control Manager"},
      {{"_windows-service", "--kind", "manager", "--profile", "corp", "--auto-up", "--owner-sid", "S-1-5-18"},
       "private VPN service entry requires Service Control Manager"},
      {{"_windows-service", "--kind", "enrollment", "--profile", "corp"}, "enrollment requires SCM"},
      {{"_windows-service", "--kind", "other", "--profile", "corp"}, "invalid VPN service"},
      {{"enrollment-status", "--profile", "p1", "x"}, "unexpected enrollment status arguments"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure report by its first two arguments at most.
    std::string what = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    ExpectFailure(RunInProcess(c.args), c.message, what);
    // The same row again through the program itself, so that Main's printing and exit status are
    // covered as well as the handler.
    ExpectFailure(RunBinary(c.args), c.message, "binary: " + what);
  }
}

// Expected values are written out where they are fixed, such as the version and target; the commit
// is only checked for being there, since it differs between builds.
TEST(Run, Version) {
  Exit text = RunBinary({"version"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out, buildinfo::TextLine(buildinfo::Current("corvane-vpn")));
  EXPECT_TRUE(text.out.starts_with("corvane-vpn version=0.2.3-preview.13 commit=")) << text.out;
  EXPECT_TRUE(text.out.ends_with(" target=windows/amd64\n")) << text.out;

  // Three spellings that the flag parser takes as true; each must give the JSON form.
  for (std::string flag : {"--json", "-json=true", "-json=1"}) {
    Exit json = RunBinary({"version", flag});
    EXPECT_EQ(json.status, 0);
    ASSERT_TRUE(json.out.ends_with("}\n")) << json.out;
    // The first line end is also the last character, so the record is a single line.
    EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);
    // Field order, not sorted.
    std::vector<std::size_t> at;
    for (const char* key : {"\"component\":\"corvane-vpn\"", "\"version\":\"0.2.3-preview.13\"", "\"commit\":",
                            "\"built_at\":", "\"go_version\":", "\"goos\":\"windows\"", "\"goarch\":\"amd64\""}) {
      // Collects where each key starts. A key that is absent gives npos, which is reported at
      // once, as npos in the last place would still count as sorted.
      at.push_back(json.out.find(key));
      EXPECT_NE(at.back(), std::string::npos) << key;
    }
    // Rising positions prove the order of the fields. Sorted keys would put built_at first, so
    // this also tells the record from one made by PrintMap.
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << json.out;
  }
  // Giving the flag as false must equal leaving it out.
  EXPECT_EQ(RunBinary({"version", "-json=false"}).out, text.out);
  // The version record leaves <, > and & as they are.
  buildinfo::Info odd{"a<b>&c", "v", "c", "t", "g", "windows", "amd64"};
  EXPECT_TRUE(buildinfo::JSONLine(odd).starts_with("{\"component\":\"a<b>&c\"")) << buildinfo::JSONLine(odd);
}

TEST(Run, RuntimeBuildInfo) {
  Exit e = RunBinary({"runtime-build-info"});
  EXPECT_EQ(e.status, 0);
  // The whole line is compared, so this text has to change together with the build's sequence or
  // version. The keys are in byte order and the sequence is a bare number.
  EXPECT_EQ(e.out,
            "{\"goarch\":\"amd64\",\"goos\":\"windows\",\"schema\":\"corvane.runtime-build/v1\",\"sequence\":17,"
            "\"version\":\"0.2.3-preview.13\"}\n");
}

// On a fresh machine, where not even the platform root exists, init with the
// default key store works for root and for an ordinary account; a failed
// init leaves nothing behind; a state folder another account made first is
// refused and left untouched.
TEST(Run, InitOnAFreshMachine) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "running as other accounts needs root";
  platform::testing::TestRoot root;
  const std::string base = root.Path();
  // The platform root is pointed at a folder that does not exist yet, so init has to create it.
  // The variable is set in this process and reaches the programs it starts.
  ASSERT_EQ(::setenv(platform::kRootEnv, (base + "/fresh").c_str(), 1), 0);
  Exit made = RunBinary({"init", "-state-dir", base + "/srv/state", "-mode", "server", "-subject", "gateway",
                         "-bundle", base + "/srv.cbor"});
  EXPECT_EQ(made.status, 0) << made.err;
  struct stat st {};
  // lstat does not follow a symbolic link, so the owner and mode are those of the entry itself.
  ASSERT_EQ(::lstat((base + "/fresh/Credentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The mask drops the file type but keeps the set-ID and sticky bits, so an extra special bit
  // would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::exists(base + "/srv/state/state.json"));

  // A failure after the identity was made: nothing of it stays.
  Exit failed = RunBinary({"init", "-state-dir", base + "/new/deeper/state", "-mode", "client", "-subject",
                           "laptop", "-bundle", base + "/no-such-folder/client.cbor"});
  EXPECT_EQ(failed.status, 1);
  // None of new, deeper and state existed before, so the failed run has to take away all the
  // levels it made, not just the last one.
  EXPECT_FALSE(fs::exists(base + "/new")) << failed.err;
  std::size_t secrets = 0;
  // Counts the stored secrets. Two runs came before this, one good and one failed; a count of 2
  // would mean that the failed one left its secret in the vault. If the folder is missing, the
  // iterator throws and the test fails.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(base + "/fresh/Credentials/S-1-5-18")) ++secrets;
  EXPECT_EQ(secrets, 1u);  // only the first identity's

  platform::testing::TestAccount mallory;
  const std::string homes = base + "/home";
  ASSERT_EQ(::mkdir(homes.c_str(), 0755), 0);
  platform::testing::TestAccount alice(homes + "/alice");
  ASSERT_TRUE(mallory.Ok() && alice.Ok()) << mallory.Error() << alice.Error();
  // An ordinary account, whose vault is its own.
  auto [code, out] = alice.Output({TV_TARNVEX_BIN, "init", "-state-dir", homes + "/alice/vpn", "-mode", "client",
                                   "-subject", "alice-laptop", "-bundle", homes + "/alice/client.cbor"});
  EXPECT_EQ(code, 0) << out;

  // A state folder made first by another account.
  const std::string drop = base + "/drop";
  ASSERT_EQ(::mkdir(drop.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask, so the open mode is set separately. Any account may now
  // create entries in drop, and the sticky bit keeps accounts from removing each other's.
  ASSERT_EQ(::chmod(drop.c_str(), 01777), 0);
  // Runs as the other account, so that account owns the new folder. The lambda's 0 or 1 comes back
  // as the exit status.
  ASSERT_EQ(mallory.Run([&] { return ::mkdir((drop + "/state").c_str(), 0777) == 0 ? 0 : 1; }), 0);
  // This run has root's rights and could write into the folder, so only a check of the owner can
  // refuse it.
  Exit refused = RunBinary({"init", "-state-dir", drop + "/state", "-mode", "server", "-subject", "gateway",
                            "-bundle", base + "/other.cbor"});
  ExpectFailure(refused, "VPN identity directory is owned by another account", "foreign state folder");
  // The refusal has to come before anything is written, either into the foreign folder or as a
  // public bundle.
  EXPECT_TRUE(fs::is_empty(drop + "/state"));
  EXPECT_FALSE(fs::exists(base + "/other.cbor"));
}

// The engine holds keys: while init runs as an ordinary account, its process
// is not dumpable, so its private /proc entries belong to root and neither a
// core file nor another process of the account can read its memory.
TEST(Run, InitRunsUndumpable) {
  // Creating and using a second account takes root; without it the test is skipped, not failed.
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "running as other accounts needs root";
  platform::testing::TestRoot root;
  const std::string homes = root.Path() + "/home";
  ASSERT_EQ(::mkdir(homes.c_str(), 0755), 0);
  platform::testing::TestAccount alice(homes + "/alice");
  ASSERT_TRUE(alice.Ok()) << alice.Error();
  // Its standard output is a pipe that is already full: init waits in its
  // last write, after the identity was made, until the test reads.
  platform::testing::StalledProgram init(
      alice, {TV_TARNVEX_BIN, "init", "-state-dir", homes + "/alice/vpn", "-mode", "client", "-subject",
              "alice-laptop", "-key-store", "file", "-bundle", homes + "/alice/client.cbor"});
  // Everything below relies on init being held in its last write, so the test stops here if it is
  // not.
  ASSERT_TRUE(init.Stalled());
  // Has to be asked while init is still alive, since its /proc entries go away with the process.
  EXPECT_TRUE(init.Undumpable());
  EXPECT_TRUE(init.WritesNoCoreFile());
  // Reading the pipe lets init complete its write and exit, which gives its status and what it
  // wrote.
  auto [code, written] = init.Finish();
  EXPECT_EQ(code, 0);
  // A status of 0 with this event shows that the process examined above did create an identity and
  // did not stop early.
  EXPECT_NE(written.find("vpn-identity-created"), std::string::npos) << written;
}

// The private identity record passes only through memory for secrets: once
// init has stored it in the account's vault, neither the stored text nor the
// private seeds are anywhere in the process's ordinary memory.
TEST(Run, InitLeavesNoStoredIdentityInOrdinaryMemory) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "running as other accounts needs root";
  platform::testing::TestRoot root;
  const std::string homes = root.Path() + "/home";
  ASSERT_EQ(::mkdir(homes.c_str(), 0755), 0);
  platform::testing::TestAccount alice(homes + "/alice");
  ASSERT_TRUE(alice.Ok()) << alice.Error();
  // It waits in its last write, after the identity was stored.
  platform::testing::StalledProgram init(
      alice, {TV_TARNVEX_BIN, "init", "-state-dir", homes + "/alice/vpn", "-mode", "client", "-subject",
              "alice-laptop", "-key-store", "platform", "-bundle", homes + "/alice/client.cbor"});
  ASSERT_TRUE(init.Stalled());
  // Finds the stored identity in the vault folder under the account's home. It is needed as the
  // text to look for in the process's memory.
  const std::string item = testing::IdentityVaultItem(homes + "/alice/" + std::string(keystore::kUserVaultFolder));
  // With no item to search for, the check below would prove nothing.
  ASSERT_FALSE(item.empty());
  // The helper describes what it found, so the empty string means that neither the stored text nor
  // the seeds turned up.
  EXPECT_EQ(testing::StoredIdentityInOrdinaryMemory(init.Pid(), item), "");
  // Released only now: after Finish the process is gone and its memory can no longer be searched.
  EXPECT_EQ(init.Finish().first, 0);
}

// Follows one identity from its creation to its public bundle, using the file key store so that no
// other account or root is needed.
TEST(Run, InitThenFingerprint) {
  TempDir dir;
  const std::string state = (dir.Path() / "state").string();
  const std::string bundle = (dir.Path() / "client.cbor").string();
  Exit init = RunBinary({"init", "-state-dir", state, "-mode", "client", "-subject", "alice-laptop",
                         "-key-store", "file", "-bundle", bundle});
  ASSERT_EQ(init.status, 0) << init.err;
  Exit fp = RunBinary({"fingerprint", "--path", bundle});
  ASSERT_EQ(fp.status, 0) << fp.err;
  // Both records name the same identity.
  const std::string key = "\"fingerprint\":\"";
  const auto at = fp.out.find(key);
  ASSERT_NE(at, std::string::npos) << fp.out;
  // The fingerprint is a SHA-256 digest, 32 bytes, which makes 64 hex digits.
  const std::string fingerprint = fp.out.substr(at + key.size(), 64);
  // rfind with position 0 can match only at the start, so this is a prefix test. It checks the key
  // order and, through the value taken from the other command, that both print the same
  // fingerprint.
  EXPECT_EQ(init.out.rfind("{\"classical\":\"Ed25519\",\"event\":\"vpn-identity-created\",\"fingerprint\":\"" +
                               fingerprint + "\",\"instance\":\"",
                           0),
            0u)
      << init.out;
  // The instance between the two checked parts differs on each run, so the end of the record is
  // tested by itself.
  EXPECT_NE(init.out.find("\"post_quantum\":\"ML-DSA-65\",\"private_keys_exported\":false}\n"),
            std::string::npos)
      << init.out;
  // The identity is created once: a second run on the same directory fails.
  EXPECT_EQ(RunInProcess({"init", "-state-dir", state, "-mode", "client", "-subject", "alice-laptop",
                          "-key-store", "file", "-bundle", (dir.Path() / "again.cbor").string()})
                .status,
            1);
  // A missing state directory passes the check in initCommand, so this message comes from the
  // layer below it.
  ExpectFailure(RunInProcess({"init", "-mode", "client", "-subject", "s", "-bundle", bundle}),
                "invalid independent VPN identity options", "no state dir");
}

TEST(Run, Fingerprint) {
  TempDir dir;
  // The identity is made in the test itself, so the expected fingerprint and instance are known
  // without running init.
  auto generated = identity::Generate("bob-gateway", "agent", "tarnvex-owner");
  ASSERT_TRUE(generated);
  const auto& bob = *generated;
  auto encoded = identity::EncodeBundle(bob.bundle);
  ASSERT_TRUE(encoded);
  std::string bytes(encoded->begin(), encoded->end());
  std::string path = dir.Write("bob.cbor", bytes);

  Exit e = RunBinary({"fingerprint", "--path", path});
  EXPECT_EQ(e.status, 0) << e.err;
  // The fingerprint command prints the namespace, which the init record does not have, and its
  // keys are in byte order as well.
  EXPECT_EQ(e.out, "{\"fingerprint\":\"" + identity::BundleFingerprint(bob.bundle) + "\",\"instance\":\"" +
                       bob.bundle.device_instance_id + "\",\"namespace\":\"tarnvex-owner\"}\n");

  // A bundle file of 16384 bytes reaches the decoder (which refuses the
  // trailing bytes); one byte more is refused before decoding.
  ASSERT_LT(bytes.size(), 16384u);
  std::string at_limit = dir.Write("limit.cbor", bytes + std::string(16384 - bytes.size(), '\0'));
  Exit limit = RunInProcess({"fingerprint", "-path", at_limit});
  EXPECT_EQ(limit.status, 1);
  // Status 1 alone would not tell the two refusals apart; the absence of the size message shows
  // that the decoder was reached.
  EXPECT_EQ(limit.err.find("exceeds limit"), std::string::npos) << limit.err;
  // One zero byte more, 16385 in all, and the size check answers instead of the decoder.
  std::string over = dir.Write("over.cbor", bytes + std::string(16385 - bytes.size(), '\0'));
  ExpectFailure(RunInProcess({"fingerprint", "-path", over}), "public identity bundle exceeds limit", "16385");

  // A changed byte fails in the decoder or the validation, never silently.
  std::string bad = bytes;
  // Flips the lowest bit of the middle byte, so the length stays right and only the content is
  // wrong.
  bad[bad.size() / 2] ^= 0x01;
  Exit mutated = RunInProcess({"fingerprint", "-path", dir.Write("bad.cbor", bad)});
  // The message is left open, because which check notices the change depends on where the flipped
  // bit falls.
  EXPECT_EQ(mutated.status, 1);
  EXPECT_EQ(mutated.out, "");
  // A directory is not a bundle.
  EXPECT_EQ(RunInProcess({"fingerprint", "-path", dir.Path().string()}).status, 1);
}

TEST(Run, CheckPolicyFiles) {
  TempDir dir;
  const std::string valid = R"({"local":["10.0.0.0/24"],"allowed_ips":["192.168.1.0/24"]})";
  // Nothing in this record depends on the policy's content, so the same text serves for the short
  // and the padded file.
  const std::string record =
      "{\"mtu\":1100,\"profile\":\"tarnvex-v1-x25519mlkem768-ed25519-mldsa65\",\"routes_changed\":false,"
      "\"status\":\"valid\"}\n";
  Exit ok = RunBinary({"check", "--config", dir.Write("p.json", valid)});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, record);
  // 65536 bytes reach the parser; one more is refused before it.
  Exit full = RunInProcess({"check", "-config", dir.Write("full.json", valid + std::string(65536 - valid.size(), ' '))});
  // Spaces after the object are legal JSON, so a valid policy padded to exactly 65536 bytes must
  // still be accepted.
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out, record);
  // The same policy with one space more. It would parse, so only its size can be the reason for
  // the refusal.
  ExpectFailure(RunBinary({"check", "-config", dir.Write("big.json", valid + std::string(65537 - valid.size(), ' '))}),
                "policy file exceeds 64 KiB", "65537");
  // The first row repeats a name the parser knows and the second uses one it does not, so each of
  // the two field errors is reached. The last is valid JSON but not an object.
  struct Case {
    std::string doc, message;
  } cases[] = {
      {R"({"local":[],"local":[]})", "duplicate or invalid VPN policy field"},
      {R"({"local":[],"routes":[]})", "unknown VPN policy field"},
      {"[]", "VPN policy must be an object"},
  };
  // Each round overwrites bad.json, which works because the command has finished before the next
  // document is written.
  for (const auto& c : cases)
    ExpectFailure(RunInProcess({"check", "-config", dir.Write("bad.json", c.doc)}), c.message, c.doc);
}


// Runs the real self-test in the built program and checks the fixed fields by value. Figures that
// are measured, such as the round trip, are not compared.
TEST(Run, SelfTestPasses) {
  Exit e = RunBinary({"selftest"});
  ASSERT_EQ(e.status, 0) << e.err;
  auto record = codec::JSONValue::Parse(e.out);
  // The lines below dereference the parsed object, so the test has to stop here if the output is
  // not JSON.
  ASSERT_TRUE(record) << e.out;
  const auto& o = *record->AsObject();
  EXPECT_EQ(*o.at("profile").AsString(), "tarnvex-v1-x25519mlkem768-ed25519-mldsa65");
  EXPECT_EQ(*o.at("curve").AsString(), "X25519MLKEM768");
  EXPECT_EQ(*o.at("transport").AsString(), "QUIC DATAGRAM / loopback");
  EXPECT_EQ(*o.at("status").AsString(), "passed");
  EXPECT_EQ(*o.at("system_routes_changed").AsBool(), false);
  // The number is compared as text, and any value but 0 shows that IP data was carried.
  EXPECT_NE(*o.at("ip_bytes").AsNumberText(), "0");
  // The record keeps its field order.
  EXPECT_TRUE(e.out.starts_with("{\"profile\":")) << e.out;
  // In sorted order ip_bytes would come before round_trip_us, so this catches a change to a sorted
  // record.
  EXPECT_LT(e.out.find("\"round_trip_us\""), e.out.find("\"ip_bytes\"")) << e.out;
}

}  // namespace
}  // namespace tarnvex::cmd
