/*
 * Tests ExpandLabel against known outputs and checks that an overlong label is refused.
 */
#include "internal/quic/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnvex::quic::detail {
namespace {

// Turns pairs of hex digits into bytes. A trailing single digit is dropped, and std::stoi throws
// on a pair such as zz.
std::vector<std::uint8_t> Hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(ExpandLabel, KnownValues) {
  struct Case {
    std::uint16_t suite;
    std::string secret, label, context;
    std::size_t length;
    std::string want;
  };
  const std::string initial = "7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44";
  const std::string client = "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea";
  std::string seq;
  // Gives the 48 bytes 00 to 2f, the secret length of the SHA-384 suite.
  for (int i = 0; i < 48; ++i) seq += fmt::format("{:02x}", i);
  const std::vector<Case> cases = {
      // The QUIC Initial keys of RFC 9001 appendix A.1 (SHA-256).
      {0x1301, initial, "client in", "", 32, client},
      {0x1301, client, "quic key", "", 16, "1f369613dd76d5467730efcbe3b1a22d"},
      {0x1301, client, "quic iv", "", 12, "fa044b2f42a3fd3b46fb255c"},
      {0x1301, client, "quic hp", "", 16, "9f50449e04a0e810283a1e9933adedd2"},
      // SHA-384 with a context and an output of several blocks.
      {0x1302, seq, "exporter", "010203", 100,
       "e01a3bcfdb9fde84375395972890452ab0b391695414b5c929c80749966e5231f0d985f0c8140660cf7adcc796a365d915f9eb4524068d53"
       "4679b79f4be665d7bf2a9feda4f0fbae1fc5fc1dd4ab6632f272fb559962a06edc3d5bb1fda72e580300e69d"},
  };
  // The trace adds the label to a failure message, which tells the cases apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = ExpandLabel(*SuiteById(c.suite), Hex(c.secret), c.label, Hex(c.context), c.length);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, Hex(c.want));
  }
  // The prefix makes 250 + 6 = 256 bytes, one more than the one-byte length field can hold; 249
  // would still pass.
  EXPECT_FALSE(ExpandLabel(*SuiteById(0x1301), Hex(client), std::string(250, 'x'), {}, 16));
}

}  // namespace
}  // namespace tarnvex::quic::detail
