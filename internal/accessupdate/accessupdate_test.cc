/*
 * Tests channel verification, the URL rules, artifact checks and artifact names. Doc assembles a
 * signed document in stages, and its hooks let a test spoil one stage while the others stay
 * consistent, so the error message shows which check refused it. The signing helper's key must
 * match the built-in public key, since the valid documents are verified against that one. The
 * fixture points TMPDIR at a folder of its own, which lets it see whether verification cleans up
 * after itself.
 */
#include "internal/accessupdate/accessupdate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/codec/encoding.h"
#include "internal/crypto/hash.h"
#include "internal/platform/testing.h"
#include "internal/release/release.h"
#include "internal/release/testing.h"

namespace tarnvex::accessupdate {
namespace {

namespace fs = std::filesystem;

std::string Sha256Hex(std::string_view data) { return codec::HexEncode(crypto::Sha256(codec::AsBytes(data))); }

// The parts of a channel document before it is assembled; tests change one.
struct Doc {
  Channel channel;
  std::string component = std::string(kRuntimeComponent);
  std::string manifest_version = "2.0.1";
  // Kept apart from the channel's own version, sequence and platform so that a test can make the
  // two disagree. A case meant to pass must change both sides.
  std::uint64_t manifest_sequence = 5;
  std::string goos = "windows";
  std::string goarch = "amd64";
  // The hooks run at different stages: edit_payload before the manifest records size and digest,
  // so the result is still properly signed; edit_manifest_after_signing when the signature is
  // already fixed; edit_envelope last, on the encoded parts.
  std::function<void(std::string& payload)> edit_payload;
  std::function<void(std::string& manifest)> edit_manifest_after_signing;
  std::function<void(Envelope&)> edit_envelope;

  Doc() {
    channel.schema = std::string(kRuntimeSchema);
    channel.version = "2.0.1";
    channel.sequence = 5;
    channel.goos = "windows";
    channel.goarch = "amd64";
    channel.kind = "runtime-binary";
    channel.url = fmt::format("https://{}/updates/access/runtime/runtime-core.exe", UpdateHost());
    channel.sha256 = Sha256Hex("the engine");
    // "the engine" is 10 bytes long. Verifying a document doesn't read the artifact, so no such
    // file is needed here.
    channel.size = 10;
  }

  std::string Build() const {
    std::string payload = *codec::EncodeJSON(channel);
    if (edit_payload) edit_payload(payload);
    // The size and sha256 in the manifest describe the payload JSON, not the engine file; the
    // engine's own figures are inside the channel.
    std::string manifest = fmt::format(
        R"({{"format":"trevlon-release-v1","component":"{}","version":"{}","sequence":{},"goos":"{}","goarch":"{}","size":{},"sha256":"{}","created_unix":1700000000}})",
        component, manifest_version, manifest_sequence, goos, goarch, payload.size(), Sha256Hex(payload));
    Envelope env;
    env.signature = *release::testing::SignManifest(manifest);
    if (edit_manifest_after_signing) edit_manifest_after_signing(manifest);
    env.payload = codec::Base64Encode(codec::AsBytes(payload));
    env.manifest = codec::Base64Encode(codec::AsBytes(manifest));
    if (edit_envelope) edit_envelope(env);
    return *codec::EncodeJSON(env);
  }
};

class AccessUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist before TMPDIR names it, because TempDir::Make asks the system for the
    // temporary directory and creates its own folder inside.
    tmp_ = root_.Path() + "/tmp";
    fs::create_directories(tmp_);
    const char* old = ::getenv("TMPDIR");
    // Copied into a string because the pointer from getenv may no longer be valid after setenv. An
    // unset variable leaves old_tmp_ empty, and TearDown then unsets it again.
    if (old) old_tmp_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // No verification leaves its private folder behind.
    EXPECT_TRUE(fs::is_empty(tmp_));
    if (old_tmp_) {
      ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Returns the error message for comparison. The default minimum equals Doc's sequence of 5, so
  // an unedited document just passes it.
  std::string Fail(const std::string& doc, std::uint64_t min = 5) {
    auto r = VerifyRuntime(doc, "windows", "amd64", min);
    EXPECT_FALSE(r.has_value());
    return r ? "" : r.error().Message();
  }

  platform::testing::TestRoot root_;
  std::string tmp_;
  std::optional<std::string> old_tmp_;
};

TEST_F(AccessUpdateTest, ValidRuntimeChannelVerifies) {
  Doc d;
  // Sequence 5 against a minimum of 5 shows that the minimum itself is accepted.
  auto ch = VerifyRuntime(d.Build(), "windows", "amd64", 5);
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_EQ(ch->version, "2.0.1");
  EXPECT_EQ(ch->kind, "runtime-binary");
  // A minimum of 0 is raised to 1.
  EXPECT_TRUE(VerifyRuntime(d.Build(), "windows", "amd64", 0));
}

TEST_F(AccessUpdateTest, TamperedDocumentsFail) {
  const std::string wrong_target = "invalid or wrong-product update target";
  const std::string bad_url = "update URL must remain on the configured HTTPS distribution origin";
  struct Case {
    std::string name;
    std::function<void(Doc&)> edit;
    // The exact message tells the stages apart. "old sequence" lowers manifest and channel
    // together to reach the minimum check, while "sequence" changes the channel alone and so ends
    // in wrong_target.
    std::string want;
  } cases[] = {
      {"payload changed after signing", [](Doc& d) { d.edit_envelope = [](Envelope& e) {
         // The manifest still holds the size and digest of the first payload, so the release check
         // refuses this one before its schema is looked at.
         e.payload = codec::Base64Encode(codec::AsBytes(std::string(R"({"schema":"x"})"))); }; },
       "release artifact size or SHA-256 does not match the signed manifest"},
      {"manifest changed after signing", [](Doc& d) { d.edit_manifest_after_signing = [](std::string& m) {
         // The 12 characters of "sequence":5, quotes included, are replaced by as many, so the
         // manifest stays well formed and only the signature fails.
         m.replace(m.find("\"sequence\":5"), 12, "\"sequence\":6"); }; },
       "release manifest signature is invalid"},
      {"signature of another key", [](Doc& d) { d.edit_envelope = [](Envelope& e) {
         const auto m = *codec::Base64Decode(e.manifest);
         e.signature = *release::testing::SignWithOtherKey(codec::AsText(m)); }; },
       "release manifest signature is invalid"},
      {"other component", [](Doc& d) { d.component = "tarnvex-desktop"; },
       "release target does not match the expected component and platform"},
      {"old sequence", [](Doc& d) { d.manifest_sequence = 4; d.channel.sequence = 4; },
       "release sequence 4 is below required minimum 5"},
      {"schema", [](Doc& d) { d.channel.schema = "corvane.client-update/v1"; }, wrong_target},
      {"goos", [](Doc& d) { d.channel.goos = "darwin"; }, wrong_target},
      {"goarch", [](Doc& d) { d.channel.goarch = "arm64"; }, wrong_target},
      {"version", [](Doc& d) { d.channel.version = "2.0.2"; }, wrong_target},
      {"sequence", [](Doc& d) { d.channel.sequence = 6; }, wrong_target},
      {"kind", [](Doc& d) { d.channel.kind = "windows-setup"; }, wrong_target},
      {"size zero", [](Doc& d) { d.channel.size = 0; }, wrong_target},
      {"size too large", [](Doc& d) { d.channel.size = kMaxChannelSize + 1; }, wrong_target},
      {"short digest", [](Doc& d) { d.channel.sha256 = "abcd"; }, wrong_target},
      {"http", [](Doc& d) { d.channel.url = fmt::format("http://{}/updates/access/x", UpdateHost()); }, bad_url},
      {"other host", [](Doc& d) { d.channel.url = "https://elsewhere.invalid/updates/access/x"; }, bad_url},
      {"dot segment", [](Doc& d) {
         // This path still starts with the required prefix, so it takes the clean-path check to
         // refuse it.
         d.channel.url = fmt::format("https://{}/updates/access/../x", UpdateHost()); }, bad_url},
      {"unknown channel member", [](Doc& d) { d.edit_payload = [](std::string& p) {
         // Inserts a member before the closing brace. The manifest is built from the edited
         // payload, so signature and digest hold and strict decoding of the channel is what fails.
         p.insert(p.size() - 1, R"(,"extra":1)"); }; },
       "json: unknown field \"extra\""},
      {"payload not base64", [](Doc& d) { d.edit_envelope = [](Envelope& e) { e.payload = "***"; }; },
       "invalid update payload"},
      {"payload too large", [](Doc& d) { d.edit_envelope = [](Envelope& e) {
         // 16385 bytes become 21848 base64 characters, well under the 65536 allowed for the
         // envelope, so the limit on the decoded part is the one tested.
         e.payload = codec::Base64Encode(codec::AsBytes(std::string(kMaxDecodedPart + 1, ' '))); }; },
       "invalid update payload"},
      {"manifest unpadded", [](Doc& d) { d.edit_envelope = [](Envelope& e) {
         while (e.manifest.back() == '=') e.manifest.pop_back();
         // Without padding the length may already be a multiple of four, which would still be
         // valid base64. Dropping one more character then makes the length wrong in either case.
         if (e.manifest.size() % 4 == 0) e.manifest.pop_back(); }; },
       "invalid signed manifest"},
  };
  for (Case& c : cases) {
    Doc d;
    c.edit(d);
    EXPECT_EQ(Fail(d.Build()), c.want) << c.name;
  }
  // The envelope itself.
  const std::string good = Doc().Build();
  EXPECT_EQ(Fail(good + " {}"), "trailing update metadata");
  EXPECT_TRUE(VerifyRuntime(good + " \n", "windows", "amd64", 5));  // white space after the value is fine
  // The unknown member is refused while the envelope is read, before the empty payload matters.
  EXPECT_EQ(Fail(R"({"payload":"","manifest":"","signature":"","x":1})"), "json: unknown field \"x\"");
  // Blank input this long would also fail as JSON; the message shows that the size is checked
  // first.
  EXPECT_EQ(Fail(std::string(kMaxEnvelope + 1, ' ')), "update metadata too large");
}

TEST_F(AccessUpdateTest, DesktopScopesHaveTheirOwnKinds) {
  Doc d;
  // Platform is set on both sides, so the document is consistent and the runtime flag is the only
  // difference between the two calls below.
  d.goos = d.channel.goos = "darwin";
  d.goarch = d.channel.goarch = "universal";
  d.channel.kind = "macos-zip";
  d.channel.schema = "corvane.client-update/v1";
  d.component = "desktop";
  auto ch = verifyScoped(d.Build(), "darwin", "universal", 1, false, release::BuiltInPublicKey(), "desktop",
                         "corvane.client-update/v1");
  EXPECT_TRUE(ch) << ch.error().Message();
  // The runtime has no kind for that platform.
  auto rt = verifyScoped(d.Build(), "darwin", "universal", 1, true, release::BuiltInPublicKey(), "desktop",
                         "corvane.client-update/v1");
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().Message(), "invalid or wrong-product update target");
}

TEST(AllowedURLTest, Table) {
  // A fixed host keeps the table independent of the host the program was built for.
  const std::string_view host = "updates.example.test";
  const struct {
    std::string_view url;
    bool ok;
  } cases[] = {
      {"https://updates.example.test/updates/access/runtime/x.json", true},
      {"HTTPS://updates.example.test/updates/access/x", true},
      {"https://updates.example.test/updates/access/a%20b", true},  // the default escaping
      {"https://updates.example.test/updates/access/", false},
      {"https://updates.example.test/updates/access//x", false},
      {"https://updates.example.test/updates/access/x/", false},
      {"https://updates.example.test/updates/access/./x", false},
      {"https://updates.example.test/updates/other/x", false},
      {"https://Updates.example.test/updates/access/x", false},
      {"https://updates.example.test:443/updates/access/x", false},
      {"https://user@updates.example.test/updates/access/x", false},
      {"https://updates.example.test/updates/access/x?y=1", false},
      {"https://updates.example.test/updates/access/x?", false},
      {"https://updates.example.test/updates/access/x#f", false},
      {"https://updates.example.test/updates/access/%78", false},  // escaped where none is needed
      {"https://updates.example.test/updates/access/a b", false},
      {"https://updates.example.test/updates/access/%2e%2e/x", false},
      {"https://updates.example.test/updates/access/%zz", false},
      {"http://updates.example.test/updates/access/x", false},
      {"https:updates.example.test/updates/access/x", false},
      {"//updates.example.test/updates/access/x", false},
  };
  // Similar rows fail for different reasons: "/./x" is not a clean path, while "%2e%2e" already
  // fails because dots escape to themselves and the text no longer matches.
  for (const auto& c : cases) {
    auto r = AllowedURLForHost(c.url, host);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (!r) {
      EXPECT_EQ(r.error().Message(), "update URL must remain on the configured HTTPS distribution origin");
    }
  }
}

TEST(VerifyArtifactTest, SizeDigestAndFileKind) {
  platform::testing::TestRoot root;
  const std::string p = root.Path() + "/runtime-core.exe";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // check. Each later write to p truncates the file.
  std::ofstream(p) << "the engine";
  Channel ch;
  ch.size = 10;
  ch.sha256 = Sha256Hex("the engine");
  EXPECT_TRUE(VerifyArtifact(p, ch));
  Channel upper = ch;
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(VerifyArtifact(p, upper).error().Message(), "update artifact changed");
  // Still 10 bytes, so the size test passes and the digest has to catch the change. The next
  // content has 11 bytes and is refused by size, with the other message.
  std::ofstream(p) << "the engin!";
  EXPECT_EQ(VerifyArtifact(p, ch).error().Message(), "update artifact changed");
  std::ofstream(p) << "the engine!";
  EXPECT_EQ(VerifyArtifact(p, ch).error().Message(), "update file changed");
  const std::string link = root.Path() + "/link";
  fs::create_symlink(p, link);
  EXPECT_EQ(VerifyArtifact(link, ch).error().Message(), "update file changed");
  EXPECT_EQ(VerifyArtifact(root.Path(), ch).error().Message(), "update file changed");
  EXPECT_FALSE(VerifyArtifact(root.Path() + "/missing", ch));
}

TEST(ArtifactNameTest, Table) {
  EXPECT_EQ(ArtifactName("runtime-binary", "windows"), "runtime-core.exe");
  // Only the runtime name depends on the platform.
  EXPECT_EQ(ArtifactName("runtime-binary", "darwin"), "runtime-core");
  EXPECT_EQ(ArtifactName("windows-setup", "windows"), "setup.exe");
  EXPECT_EQ(ArtifactName("macos-zip", "darwin"), "client.zip");
}

}  // namespace
}  // namespace tarnvex::accessupdate
