/*
 * Checks how kernel names are derived, which long names are accepted, and that the compiled-in
 * artifact digest matches the file on disk. The name tests share one 32-character profile name to
 * build long inputs. The artifact test reads the file at the path the build recorded, so it needs
 * that file to be present when it runs.
 */
#include "internal/netif/name.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <set>
#include <sstream>

#include "internal/netif/artifact.h"

namespace tarnvex::netif {
namespace {

const std::string kProfile32 = "p0123456789-abcdefghijklmnopqrst";

TEST(KernelNameTest, ShortDeterministicAndMadeOfSafeCharacters) {
  ASSERT_EQ(kProfile32.size(), 32u);
  struct Case {
    std::string long_name;
    std::string prefix;
  };
  // The cases cover a 41-byte name, a one-character name, one with no letters or digits that falls
  // back to "tv", and the longest accepted length in upper case.
  for (const Case& c : std::vector<Case>{{"Solvenor-a", "solv-"},
                                         {"Solvenor-" + kProfile32, "solv-"},
                                         {"Corvane-Prepare-" + kProfile32, "corv-"},
                                         {"x", "x-"},
                                         {"--", "tv-"},
                                         {std::string(127, 'Z'), "zzzz-"}}) {
    SCOPED_TRACE(c.long_name);
    std::string k = KernelName(c.long_name);
    EXPECT_EQ(k.size(), kMaxKernelNameLen);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(k.rfind(c.prefix, 0), 0u) << k;
    EXPECT_EQ(k.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos) << k;
    EXPECT_EQ(KernelName(c.long_name), k);
  }
}

TEST(KernelNameTest, LongNamesSharingAPrefixGetDistinctNames) {
  std::set<std::string> seen;
  // The third and fourth names differ only in their last character, t against u.
  std::vector<std::string> names = {"Solvenor-office", "Solvenor-office2", "Solvenor-" + kProfile32,
                                    "Solvenor-" + kProfile32.substr(0, 31) + "u", "Corvane-Prepare-office"};
  // These 2000 names all start with "solv-" once shortened, so only the ten hex digits after it
  // can tell them apart.
  for (int i = 0; i < 2000; ++i) names.push_back("Solvenor-" + kProfile32.substr(0, 26) + std::to_string(i));
  for (const auto& n : names) EXPECT_TRUE(seen.insert(KernelName(n)).second) << n;
}

TEST(LongNameTest, Validation) {
  for (std::string ok : {std::string("Solvenor-") + kProfile32, std::string("a"), std::string(127, 'a')}) {
    EXPECT_TRUE(ValidateLongName(ok)) << ok;
  }
  // 0x7f is the first value above '~', and the explicit length 3 keeps the NUL and the b inside
  // the last string.
  for (std::string bad : {std::string(), std::string(128, 'a'), std::string("a/b"), std::string("a b"),
                          std::string("a:b"), std::string("."), std::string(".."), std::string("a\x7f"),
                          std::string("caf\xc3\xa9"), std::string("a\0b", 3)}) {
    auto r = ValidateLongName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid interface name " + errors::Quote(bad));
  }
}

TEST(ArtifactTest, DigestIsTheSha256OfTheFileTheBuildMade) {
  std::string path(WintunArtifactPath());
  EXPECT_TRUE(path.ends_with("/wintun.dll")) << path;
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  ASSERT_FALSE(data.empty());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
  std::string hex;
  // Two digits per byte keep leading zeros, so 32 digest bytes give 64 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  EXPECT_EQ(WintunArtifactDigest(), hex);
  EXPECT_EQ(WintunArtifactDigest().size(), 64u);
}

}  // namespace
}  // namespace tarnvex::netif
