/*
 * Tests the release checks against real files in a temporary root. The fixture begins each test
 * with a valid, signed set of files; a test then alters one or more of them, or the expectations
 * passed to Run, and compares the exact error or its beginning. Since Verify stops at the first
 * failure, the expected messages also pin the order of its checks. Separate tests cover the
 * built-in key, Digest and TrimSpace without the fixture.
 */
#include "internal/release/release.h"

#include <fcntl.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "internal/codec/encoding.h"
#include "internal/crypto/hash.h"
#include "internal/platform/testing.h"
#include "internal/release/testing.h"

namespace tarnvex::release {
namespace {

namespace fs = std::filesystem;

// Truncates, so a test can overwrite a file with shorter content. The stream closes on return,
// which flushes the data before Verify opens the path.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string Sha256Hex(std::string_view data) {
  return codec::HexEncode(crypto::Sha256(codec::AsBytes(data)));
}

// Size and digest come from the artifact given, so the result matches it unless a test edits the
// text. The doubled braces are literal braces to fmt. Arguments are inserted without JSON
// escaping, which VersionPattern uses to pass an escape sequence through.
std::string ManifestText(std::string_view artifact, std::string_view component = "tarnvex-network-runtime",
                         std::string_view version = "1.2.3", std::uint64_t sequence = 7,
                         std::string_view goos = "windows", std::string_view goarch = "amd64") {
  return fmt::format(
      R"({{"format":"trevlon-release-v1","component":"{}","version":"{}","sequence":{},"goos":"{}","goarch":"{}","size":{},"sha256":"{}","created_unix":1700000000}})",
      component, version, sequence, goos, goarch, artifact.size(), Sha256Hex(artifact));
}

class ReleaseTest : public ::testing::Test {
 protected:
  // The directory must exist before the files are written, and the paths must be set before Sign
  // uses them.
  void SetUp() override {
    dir_ = root_.Path() + "/rel";
    fs::create_directories(dir_);
    artifact = dir_ + "/artifact";
    manifest = dir_ + "/manifest";
    signature = dir_ + "/signature";
    key = dir_ + "/root";
    WriteFile(artifact, payload);
    WriteFile(key, BuiltInPublicKey());
    Sign(ManifestText(payload));
  }
  // Rewrites manifest and signature together, so a test of a bad field still has a matching
  // signature. Signing must succeed, because the result is dereferenced unchecked.
  void Sign(const std::string& text) {
    WriteFile(manifest, text);
    WriteFile(signature, *testing::SignManifest(text));
  }
  // The defaults equal those of ManifestText, and the minimum of 7 equals its sequence, so the
  // plain call also covers the lowest accepted sequence.
  Result<Manifest> Run(std::string_view component = "tarnvex-network-runtime", std::string_view goos = "windows",
                       std::string_view goarch = "amd64", std::uint64_t min = 7) {
    return Verify(artifact, manifest, signature, key, component, goos, goarch, min);
  }
  // An unexpected success is recorded as a failure and yields an empty string, so the error is
  // never read from a result that holds a manifest.
  std::string Error(Result<Manifest> r) {
    EXPECT_FALSE(r.has_value());
    return r ? "" : r.error().Message();
  }

  platform::testing::TestRoot root_;
  std::string dir_, artifact, manifest, signature, key;
  std::string payload = "runtime bytes\n";
};

TEST(BuiltInKey, IsOnePemBlockOfTheReleaseLabel) {
  const std::string_view k = BuiltInPublicKey();
  EXPECT_EQ(k.size(), 145u);
  EXPECT_TRUE(k.starts_with("-----BEGIN TREVLON RELEASE PUBLIC KEY-----\n"));
  EXPECT_TRUE(k.ends_with("-----END TREVLON RELEASE PUBLIC KEY-----\n"));
}

TEST_F(ReleaseTest, ValidManifestAndArtifactPass) {
  auto m = Run();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->sequence, 7u);
  EXPECT_EQ(m->sha256, Sha256Hex(payload));
  // White space around the object is outside the signed text.
  WriteFile(manifest, "\n  " + ManifestText(payload) + "\r\n\t");
  // The signature from SetUp still applies, because SignedMessage trims the text before it is
  // checked.
  EXPECT_TRUE(Run());
  // A pre-release version passes.
  Sign(ManifestText(payload, "tarnvex-network-runtime", "1.2.3-rc.1"));
  EXPECT_TRUE(Run());
}

TEST_F(ReleaseTest, ManifestFaults) {
  const std::string good = ManifestText(payload);
  // The second case has a wrong format as well as an unknown field, which shows that decoding
  // fails before the format is compared. In the last case the ten characters replaced end just
  // before the value, so the format becomes "Trevlontrevlon-release-v1".
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {good + "{}", "release manifest contains trailing data"},
      {R"({"format":"x","extra":1})", "decode release manifest: json: unknown field \"extra\""},
      {ManifestText(payload, "-runtime"), "release component, version, or platform is invalid"},
      {ManifestText(payload, "tarnvex-network-runtime", "v1.2.3"),
       "release component, version, or platform is invalid"},
      {ManifestText(payload, "tarnvex-network-runtime", "1.2"), "release component, version, or platform is invalid"},
      {ManifestText(payload, "tarnvex-network-runtime", "1.2.3", 0),
       "release sequence and creation time must be positive"},
      {std::string(good).replace(good.find("\"format\":\"trevlon"), 10, "\"format\":\"Trevlon"),
       "unsupported release manifest format"},
  };
  for (const Case& c : cases) {
    Sign(c.text);
    // Only the beginning is compared, so a decoder may add detail after the expected text.
    EXPECT_EQ(Error(Run()).substr(0, c.want.size()), c.want) << c.text;
  }
  std::string upper = good;
  const std::string hex = Sha256Hex(payload);
  std::string up_hex = hex;
  // The cast matters because toupper is undefined for negative char values other than EOF.
  for (char& ch : up_hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper.replace(upper.find(hex), hex.size(), up_hex);
  // The uppercase text names the same digest and is properly signed; it is refused for its
  // spelling alone.
  Sign(upper);
  EXPECT_EQ(Error(Run()), "release SHA-256 is invalid");
}

TEST_F(ReleaseTest, VersionPattern) {
  // Leading zeros are allowed, and a suffix may mix dots and hyphens as long as no two separators
  // meet. The raw string holds a backslash and an n, which JSON decoding turns into a real newline
  // at the end of the version.
  const struct {
    std::string version;
    bool ok;
  } cases[] = {
      {"1.2.3", true},        {"01.20.300", true},   {"1.2.3-rc.1", true},  {"1.2.3-a-b.C9", true},
      {"1.2.3-", false},      {"1.2.3-a.", false},   {"1.2.3-a..b", false}, {"1.2.3--a", false},
      {"1.2.3.4", false},     {"1.2.3+b", false},    {"1.2.", false},       {"1.2.3-\u03b1", false},
      {R"(1.2.3\n)", false},    {"", false},
  };
  for (const auto& c : cases) {
    Sign(ManifestText(payload, "tarnvex-network-runtime", c.version));
    auto r = Run();
    if (c.ok) {
      EXPECT_TRUE(r) << c.version << ": " << r.error().Message();
    } else {
      // Error takes its result by value, so it is moved in; r is not used afterwards.
      EXPECT_EQ(Error(std::move(r)), "release component, version, or platform is invalid") << c.version;
    }
  }
}

// The manifest is untrusted until its signature holds: a version as long as
// the manifest bound allows is judged without deep recursion, even on a
// task with a small stack.
TEST_F(ReleaseTest, LongVersionOnSmallStack) {
  // The version comes to 6 + 7900 * 2 + 1 = 15807 characters, leaving 577 of the 16384 allowed for
  // the rest of the manifest.
  std::string version = "1.2.3-";
  for (int i = 0; i < 7900; ++i) version += "a.";
  version += "a";
  const std::string text = ManifestText(payload, "tarnvex-network-runtime", version);
  // Without this check an oversized text would fail in the bounded read, and the version matcher
  // would never run.
  ASSERT_LE(text.size(), kMaxManifest);
  Sign(text);
  // A thread entry point takes a single pointer, so the job carries the call in and the outcome
  // back out. The assertions then run on the test's own thread.
  struct Job {
    std::function<Result<Manifest>()> run;
    bool ok = false;
    std::string error;
  } job{[this] { return Run(); }};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 256 KiB spread over 15807 characters is about 16 bytes each, too little for a matcher that
  // makes a nested call per character.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  auto r = j->run();
                  j->ok = r.has_value();
                  if (!r) j->error = r.error().Message();
                  return nullptr;
                },
                &job),
            0);
  // The job lives on this stack frame, so the thread must finish before the frame ends, and its
  // results may be read only after the join.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.ok) << job.error;
}

TEST_F(ReleaseTest, ExpectationFaults) {
  // A zero minimum is refused as a missing expectation rather than taken to mean that any sequence
  // will do.
  EXPECT_EQ(Error(Run("tarnvex-network-runtime", "windows", "amd64", 0)),
            "expected component, platform, architecture, and minimum sequence are required");
  EXPECT_EQ(Error(Run("other-component")), "release target does not match the expected component and platform");
  EXPECT_EQ(Error(Run("tarnvex-network-runtime", "darwin")),
            "release target does not match the expected component and platform");
  EXPECT_EQ(Error(Run("tarnvex-network-runtime", "windows", "arm64")),
            "release target does not match the expected component and platform");
  EXPECT_EQ(Error(Run("tarnvex-network-runtime", "windows", "amd64", 8)),
            "release sequence 7 is below required minimum 8");
}

TEST_F(ReleaseTest, SignatureFaults) {
  const std::string good = ManifestText(payload);
  // Changed white space inside the text: same record, different signed bytes.
  WriteFile(manifest, std::string(good).replace(good.find(','), 1, ", "));
  // The manifest still decodes to the same fields and passes those checks, so only the signature
  // can expose the added space.
  EXPECT_EQ(Error(Run()), "release manifest signature is invalid");
  WriteFile(manifest, good);
  // This signature has the right length and encoding but comes from a different key, so it fails
  // in verification rather than in decoding.
  WriteFile(signature, *testing::SignWithOtherKey(good));
  EXPECT_EQ(Error(Run()), "release manifest signature is invalid");
  // Padding makes 88 characters where exactly 86 are accepted, even though the decoder itself
  // needs that padding.
  WriteFile(signature, *testing::SignManifest(good) + "==");
  EXPECT_EQ(Error(Run()), "release signature encoding is invalid");
  WriteFile(signature, "AAAA");
  EXPECT_EQ(Error(Run()), "release signature encoding is invalid");
  // 513 is one byte over kMaxSignature, so the bounded read refuses the file before its encoding
  // is looked at.
  WriteFile(signature, std::string(513, 'A'));
  EXPECT_EQ(Error(Run()), "read release signature: file exceeds size limit");
}

TEST_F(ReleaseTest, PublicKeyFaults) {
  std::string other(BuiltInPublicKey());
  // Both the BEGIN and END lines are renamed, so the block stays well formed and only its label is
  // wrong. The loop ends because the replacement does not contain the searched text.
  for (std::size_t p; (p = other.find("TREVLON RELEASE PUBLIC KEY")) != std::string::npos;) {
    other.replace(p, 26, "PUBLIC KEY");
  }
  WriteFile(key, other);
  EXPECT_EQ(Error(Run()), "release public key PEM is invalid");
  WriteFile(key, std::string(BuiltInPublicKey()) + "junk");
  EXPECT_EQ(Error(Run()), "release public key PEM is invalid");
  // Text before the block and blank lines after it are tolerated, unlike the trailing junk above.
  WriteFile(key, "leading text\n" + std::string(BuiltInPublicKey()) + "\n\n");
  EXPECT_TRUE(Run());
  // A P-256 key under the release label.
  EVP_PKEY* p256 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(p256, nullptr);
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_PUBKEY allocates the buffer itself, so it is released with
  // OPENSSL_free once it has been encoded.
  const int der_len = i2d_PUBKEY(p256, &der);
  EVP_PKEY_free(p256);
  ASSERT_GT(der_len, 0);
  const std::string b64 = codec::Base64Encode(std::span<const std::uint8_t>(der, static_cast<std::size_t>(der_len)));
  OPENSSL_free(der);
  // A P-256 public key encodes to 91 bytes, or 124 base64 characters, split here into PEM lines of
  // 64 and 60.
  const std::string ec = "-----BEGIN TREVLON RELEASE PUBLIC KEY-----\n" + b64.substr(0, 64) + "\n" + b64.substr(64) +
                         "\n-----END TREVLON RELEASE PUBLIC KEY-----\n";
  WriteFile(key, ec);
  EXPECT_EQ(Error(Run()), "release public key is not Ed25519");
}

TEST_F(ReleaseTest, ArtifactFaults) {
  WriteFile(artifact, "runtime bytez\n");  // same size, other digest
  EXPECT_EQ(Error(Run()), "release artifact size or SHA-256 does not match the signed manifest");
  // The file now has 15 bytes against the 14 in the manifest. Both fstat and the hash count see
  // 15, so the mismatch is with the manifest, not a change during hashing.
  WriteFile(artifact, payload + "x");
  EXPECT_EQ(Error(Run()), "release artifact size or SHA-256 does not match the signed manifest");
  fs::remove(artifact);
  EXPECT_TRUE(Error(Run()).starts_with("open release artifact: "));
  // A directory can be opened for reading, so it is the file type check that refuses it.
  fs::create_directory(artifact);
  EXPECT_EQ(Error(Run()), "release artifact must be a bounded regular file");
  fs::remove(artifact);
  ASSERT_EQ(::mkfifo(artifact.c_str(), 0600), 0);  // must not block
  // With no writer on the FIFO, this call returns only because Verify opens the artifact without
  // blocking.
  EXPECT_EQ(Error(Run()), "release artifact must be a bounded regular file");
  fs::remove(artifact);
  // A sparse file past the bound is refused from its size, unread.
  {
    const int fd = ::open(artifact.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Extending by ftruncate sets the size to 1073741825 without writing that much data.
    ASSERT_EQ(::ftruncate(fd, kMaxArtifact + 1), 0);
    ::close(fd);
  }
  EXPECT_EQ(Error(Run()), "release artifact must be a bounded regular file");
}

TEST_F(ReleaseTest, ManifestSizeBound) {
  // Exactly 16384 bytes (padded with white space outside the object) is read.
  std::string text = ManifestText(payload);
  // The spaces lie outside the object, so they count toward the read bound but not toward the
  // signed text, and the signature from SetUp still holds.
  std::string padded = text + std::string(kMaxManifest - text.size(), ' ');
  WriteFile(manifest, padded);
  EXPECT_TRUE(Run());
  // One more space makes 16385 bytes. The bound applies to the file as stored, before trimming.
  WriteFile(manifest, padded + " ");
  EXPECT_EQ(Error(Run()), "read release manifest: file exceeds size limit");
}

TEST(DigestTest, EmptyAndMissing) {
  platform::testing::TestRoot root;
  const std::string p = root.Path() + "/empty";
  WriteFile(p, "");
  // The well-known SHA-256 of no input: the first read returns zero and the hash is finished
  // without any data.
  EXPECT_EQ(*Digest(p), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(Digest(root.Path() + "/missing"));
}

TEST(TrimSpaceTest, UnicodeSpaces) {
  // The text mixes one-byte spaces with a two-byte one in front and a three-byte one behind, so
  // both trimming directions must handle several widths.
  EXPECT_EQ(TrimSpace("\xc2\xa0 {}\t\xe3\x80\x80"), "{}");
  EXPECT_EQ(TrimSpace("{}\xc2\x85"), "{}");
  // U+200B comes directly after U+200A, the end of the accepted range, so this also guards that
  // upper edge.
  EXPECT_EQ(TrimSpace("\xe2\x80\x8b{}"), "\xe2\x80\x8b{}");  // zero-width space is no space
}

}  // namespace
}  // namespace tarnvex::release
