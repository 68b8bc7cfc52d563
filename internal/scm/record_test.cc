/*
 * Checks that registrations and events survive encoding and decoding, that altered registration
 * text is refused, and that the wire reader copes with damaged messages. The registration and wire
 * tests start from one sample entry, which they encode and then compare, edit or corrupt.
 */
#include "internal/scm/record.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/scm/wire.h"

namespace tarnvex::scm {
namespace {

// Nearly every value differs from its default, so a dropped field shows up in the comparison. The
// strings hold quotes, backslashes, angle brackets, multi-byte UTF-8 and control characters to
// exercise escaping. Password stays empty because it is not stored, and a value there would break
// the equality check.
Entry Sample() {
  Entry e;
  e.name = "SolvenorVPNEngine-office";
  e.config.StartType = kStartAutomatic;
  e.config.ErrorControl = kErrorControlNormal;
  e.config.BinaryPathName =
      "\"/r/Program Files/x.exe\" _windows-service --kind engine --profile office";
  e.config.LoadOrderGroup = "grp";
  e.config.TagId = 7;
  e.config.Dependencies = {"a", "b \"q\""};
  e.config.ServiceStartName = "NT SERVICE\\SolvenorVPNEngine-office";
  e.config.DisplayName = "Solvenor <engine> & \xe4\xb8\xad";
  e.config.Description = "line\nbreak\ttab\x01";
  e.config.SidType = kSidTypeUnrestricted;
  e.config.DelayedAutoStart = true;
  e.delete_flag = true;
  return e;
}

TEST(Registration, RoundTripsEveryField) {
  Entry e = Sample();
  std::string text = EncodeRegistration(e);
  EXPECT_EQ(text.back(), '\n');
  auto back = DecodeRegistration(e.name, text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->config, e.config);
  EXPECT_TRUE(back->delete_flag);
}

TEST(Registration, DecodingIsStrict) {
  std::string good = EncodeRegistration(Sample());
  // The searched fragments assume compact JSON without spaces and a field after TagId; the
  // expectation reports a fragment that no longer occurs.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    auto pos = s.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    s.replace(pos, from.size(), to);
    return s;
  };
  const std::string bad[] = {
      replace("\"TagId\":7,", "\"TagId\":7,\"Extra\":1,"),  // unknown field
      replace("\"TagId\":7,", "\"TagId\":\"7\","),          // wrong type
      replace("\"TagId\":7,", "\"TagId\":4294967296,"),     // out of range
      replace("\"TagId\":7,", "\"TagId\":7,\"TagId\":7,"),  // duplicate
      replace("\"StartType\":2", "\"StartType\":02"),       // leading zero
      good + "{}",                                          // trailing data
      good.substr(0, good.size() / 2),                      // truncated
  };
  for (const auto& text : bad) EXPECT_FALSE(DecodeRegistration("x", text)) << text;
}

TEST(EventLine, RoundTrips) {
  Event ev{"2026-01-02T03:04:05.000000000Z",
           "SolvenorVPN-office",
           kEventError,
           1,
           "open isolated service log: \"x\"",
           "S-1-5-18"};
  std::string line = EncodeEvent(ev);
  // The first line feed must also be the last byte, since the log holds one event per line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto back = DecodeEvent(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->message, ev.message);
  EXPECT_EQ(back->source, ev.source);
  EXPECT_EQ(back->id, 1u);
}

// Messages from a peer are read with bounds checks: any bytes give a clean
// refusal or a value.
TEST(Wire, ArbitraryBytesNeverOverrun) {
  wire::Writer w;
  w.Cfg(Sample().config).Stat(Status{});
  std::string good = w.Bytes();
  wire::Reader ok(good);
  ASSERT_TRUE(ok.Cfg());
  ASSERT_TRUE(ok.Stat());
  EXPECT_TRUE(ok.Done());
  // The fixed seed makes each run produce the same inputs.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // The + 1 lets the cut keep anything from zero bytes to the whole message. Up to three bytes
    // are then overwritten, and the results are ignored because either a value or a refusal is
    // acceptable.
    std::string s = good.substr(0, rng() % (good.size() + 1));
    for (int k = 0; k < 3 && !s.empty(); ++k) s[rng() % s.size()] = static_cast<char>(rng());
    wire::Reader r(s);
    (void)r.Cfg();
    (void)r.Stat();
  }
}

}  // namespace
}  // namespace tarnvex::scm
