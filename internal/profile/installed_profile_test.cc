/*
 * Drives the installed-profile loader against real files in a private platform root. The fixture
 * makes the folders, registers the engine account and writes the pin, but no profile, so a test
 * has to call Install before it loads. The tests then change one input and check the digest, the
 * config or the exact refusal message. The last two tests cover folder resolution and path
 * building without installed files.
 */
#include "internal/profile/installed_profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/codec/encoding.h"
#include "internal/codec/json.h"
#include "internal/platform/accounts.h"
#include "internal/platform/folders.h"
#include "internal/platform/testing.h"
#include "internal/profile/testutil.h"

namespace tarnvex::vpn {
namespace {

namespace fs = std::filesystem;
using testing::Message;

// Binary mode keeps the bytes as given, which the digest comparisons rely on. A failed ASSERT
// leaves only this helper, so the calling test goes on.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
  fs::permissions(path, fs::perms(0644));
}

std::string Bytes(const identity::Bundle& b) {
  auto enc = identity::EncodeBundle(b);
  EXPECT_TRUE(enc) << Message(enc);
  return enc ? std::string(enc->begin(), enc->end()) : "";
}

// An installed profile "corp" in a private platform root: the installation
// and profile folders, the engine account registered, the profile file and
// the pin of testing::Server().
class InstalledProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp at once and keeps the test body from running on empty paths.
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "installed profiles live in root-owned folders";
    // The root comes first, because the folder functions called below resolve beneath it.
    root_ = std::make_unique<platform::testing::TestRoot>();
    install_ = *windowsInstallationDirectory();
    fs::create_directories(install_);
    fs::create_directories(*WindowsProfileDirectory());
    // Both levels get 0755; UntrustedFolderIsRefused shows that an installation folder open to
    // other writers is refused.
    for (const std::string& d : {platform::ProgramFiles(), install_}) fs::permissions(d, fs::perms(0755));
    // The account name is kEngineServicePrefix plus the profile name. Its SID goes into the
    // profile, and a SID of another profile's account is refused.
    auto account = platform::AllocateVirtualAccount("SolvenorVPNEngine-corp");
    ASSERT_TRUE(account) << Message(account);
    engine_sid_ = account->sid.String();
    path_ = install_ + "/corp.json";
    pin_path_ = install_ + "/corp-peer.cbor";
    WriteFile(pin_path_, Bytes(testing::Server().bundle));
  }

  RuntimeConfig Profile() const {
    RuntimeConfig c = testing::ClientProfile();
    c.key_store = "platform";
    c.state_dir = *WindowsProfileDirectory() + "/corp-state";
    c.peer_bundle = pin_path_;
    c.windows_engine_sid = engine_sid_;
    c.windows_owner_sid = platform::MachineDomainSid().String() + "-1000";
    c.run_uid = c.run_gid = 0;
    return c;
  }

  // Returns the exact text written, because the digest covers file bytes and not the decoded
  // config.
  std::string Install(const RuntimeConfig& c) {
    auto json = codec::EncodeJSON(c);
    EXPECT_TRUE(json) << Message(json);
    WriteFile(path_, *json);
    return *json;
  }

  std::unique_ptr<platform::testing::TestRoot> root_;
  std::string install_, path_, pin_path_, engine_sid_;
};

TEST_F(InstalledProfileTest, LoadsAndDigestsBothFiles) {
  std::string text = Install(Profile());
  auto loaded = readWindowsRuntimeMode(path_, "corp", false);
  ASSERT_TRUE(loaded) << Message(loaded);
  EXPECT_EQ(loaded->config, Profile());
  EXPECT_EQ(loaded->pin, testing::Server().bundle);
  // One hash over the profile text directly followed by the pin bytes, with no separator between
  // them.
  EXPECT_EQ(loaded->digest, crypto::Sha256(codec::AsBytes(text + Bytes(testing::Server().bundle))));
  EXPECT_EQ(Message(VerifyRuntime(path_)), "ok");

  // White space alone makes another digest; the same bytes give the same one.
  WriteFile(path_, text + "\n");
  auto edited = readWindowsRuntimeMode(path_, "corp", false);
  ASSERT_TRUE(edited) << Message(edited);
  EXPECT_NE(edited->digest, loaded->digest);
  WriteFile(path_, text);
  EXPECT_EQ(readWindowsRuntimeMode(path_, "corp", true)->digest, loaded->digest);
}

TEST_F(InstalledProfileTest, LenientLoadsAnExpiredPolicyStrictDoesNot) {
  NetworkSpec spec = testing::Spec();
  // Already past when the policy is signed, so the signature holds and only the expiry separates
  // strict from lenient loading.
  spec.valid_until = codec::Time::Now().Add(-std::chrono::hours(1));
  RuntimeConfig c = Profile();
  c.network_access = testing::SignedAccess(spec);
  std::string text = Install(c);
  const std::string kExpired = "VPN runtime requires two distinct private IPv4 host addresses";
  EXPECT_EQ(Message(readWindowsRuntimeMode(path_, "corp", false)), kExpired);
  EXPECT_EQ(Message(VerifyRuntime(path_)), kExpired);
  auto lenient = readWindowsRuntimeMode(path_, "corp", true);
  ASSERT_TRUE(lenient) << Message(lenient);
  EXPECT_EQ(lenient->digest, crypto::Sha256(codec::AsBytes(text + Bytes(testing::Server().bundle))));
}

TEST_F(InstalledProfileTest, Refusals) {
  const std::string kPath = "VPN service requires its fixed installed profile path";
  const std::string kRules = "Windows alpha requires a fixed owner-pinned client and service-account Key Store";
  const std::string kSid = "VPN engine service SID does not match installed configuration";
  const std::string kPin = "invalid fixed VPN peer pin";
  // A registered second account supplies a real SID, so that case fails on the comparison and not
  // on the SID's form.
  auto other = platform::AllocateVirtualAccount("SolvenorVPNEngine-other");
  ASSERT_TRUE(other);
  const std::string pin = Bytes(testing::Server().bundle);

  struct Case {
    std::string name;
    std::function<void(RuntimeConfig&)> edit;
    std::string pin_bytes;
    std::string path;
    std::string profile;
    std::string want;  // "" means "anything but the pin's size refusal"
  };
  const std::string copy_dir = root_->Path() + "/copy";
  // The fixed path is matched with letter case, so "/solvenorvpn/" and "Corp" are refused. For the
  // pin sizes, kMaxPeerPin is 16384: padding to 16385 bytes gives the size refusal, while 16384
  // bytes get past it and fail with another message.
  std::vector<Case> cases = {
      {"upper-case profile name", {}, pin, install_ + "/Corp.json", "Corp", kPath},
      {"other folder", {}, pin, copy_dir + "/corp.json", "corp", kPath},
      {"other letter case", {}, pin, platform::ProgramFiles() + "/solvenorvpn/corp.json", "corp", kPath},
      {"another profile's name", {}, pin, "", "other", kPath},
      {"file key store", [](RuntimeConfig& c) { c.key_store = "file"; }, pin, "", "corp", kRules},
      {"physical interface", [](RuntimeConfig& c) { c.physical_interface = "en0"; }, pin, "", "corp", kRules},
      {"version 2 server",
       [](RuntimeConfig& c) {
         // The profile becomes a server as a whole, with a listen address, tunnel addresses and no
         // client allocation, so that the rules for installed clients are what refuses it.
         c.version = 2;
         c.mode = "server";
         c.address = "0.0.0.0:51820";
         c.network_access.reset();
         c.local_ip = testing::Addr("10.9.0.1");
         c.peer_ip = testing::Addr("10.9.0.5");
       },
       pin, "", "corp", kRules},
      {"another profile's engine SID",
       [&](RuntimeConfig& c) { c.windows_engine_sid = other->sid.String(); }, pin, "", "corp", kSid},
      {"pin one byte over its limit", {}, pin + std::string(kMaxPeerPin + 1 - pin.size(), '\0'), "", "corp",
       kPin},
      {"pin at its limit is decoded", {}, pin + std::string(kMaxPeerPin - pin.size(), '\0'), "", "corp", ""},
      {"pin role admin", {}, Bytes(testing::Client().bundle), "", "corp",
       "VPN server pin namespace/role mismatch"},
      {"another server pinned", {}, Bytes(testing::OtherServer().bundle), "", "corp", ""},
  };
  fs::create_directories(copy_dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeConfig profile = Profile();
    if (c.edit) c.edit(profile);
    std::string text = Install(profile);
    // The same text lies in the other folder too, so the path refusal there cannot come from an
    // absent file.
    WriteFile(copy_dir + "/corp.json", text);
    WriteFile(pin_path_, c.pin_bytes);
    auto got = readWindowsRuntimeMode(c.path.empty() ? path_ : c.path, c.profile, false);
    ASSERT_FALSE(got);
    if (c.want.empty()) {
      EXPECT_NE(got.error().Message(), kPin);
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  // The copy of a valid profile in another folder is refused by its path.
  Install(Profile());
  // The last case left another server's pin behind; with the right one back, the path is the only
  // reason left to refuse.
  WriteFile(pin_path_, pin);
  EXPECT_EQ(Message(VerifyRuntime(copy_dir + "/corp.json")), kPath);
  EXPECT_EQ(Message(VerifyRuntime(install_ + "/corp")), kPath);
}

TEST_F(InstalledProfileTest, UntrustedFolderIsRefused) {
  Install(Profile());
  // The load below is lenient, which shows that leniency covers the policy's time and not file
  // permissions.
  fs::permissions(install_, fs::perms(0777));
  EXPECT_EQ(Message(readWindowsRuntimeMode(path_, "corp", true)), "installed file writable by non-administrator");
}

TEST(MachineFolderTest, SystemDriveAndAbsoluteRule) {
  const std::string kMsg = "machine ProgramData did not resolve to an absolute path";
  // The volume of /r/Windows is /r. Two placeholders turn the third folder into /r/a//r, and the
  // expected /r/a/r shows the doubled slash folded. Other placeholders stay as text, so their "%"
  // leads to the refusal.
  struct Case {
    std::string folder, want;
  } cases[] = {
      {"%SystemDrive%/ProgramData", "/r/ProgramData"},
      {"/r/ProgramData", "/r/ProgramData"},
      {"%SystemDrive%/a/%SystemDrive%", "/r/a/r"},
      {"%SystemDrive%/%ProgramData%", kMsg},
      {"%ProgramData%", kMsg},
      {"ProgramData", kMsg},
      {"", kMsg},
  };
  for (const auto& c : cases) {
    auto got = resolveMachineFolder(c.folder, "/r/Windows", kMsg);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.folder;
  }
}

TEST(MachineFolderTest, ConfigPath) {
  platform::testing::TestRoot root;
  EXPECT_EQ(*windowsConfigPath("corp"), root.Path() + "/Program Files/SolvenorVPN/corp.json");
  EXPECT_EQ(*WindowsProfileDirectory(), root.Path() + "/ProgramData/SolvenorVPN");
  EXPECT_EQ(Message(windowsConfigPath("Corp")), "invalid VPN profile");
  // Lower-case letters pass in "corp", so here it is the length of 33 that is refused.
  EXPECT_EQ(Message(windowsConfigPath(std::string(33, 'a'))), "invalid VPN profile");
}

}  // namespace
}  // namespace tarnvex::vpn
