/*
 * Checks the hex and base64 codecs, the UTF-8 and case-folding helpers, RFC 3339 times and IP
 * addresses against fixed inputs and expected results. The usual pattern is a table of accepted
 * inputs compared by exact text or bytes, followed by a list of inputs that must be refused. The
 * hex and base64 tests compare failure messages whole, so their wording and byte positions are
 * part of what callers may rely on. The tests share no state beyond one helper that copies text
 * into a byte vector, so they can run in any order.
 */
#include "internal/codec/encoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "internal/codec/ip.h"
#include "internal/codec/time.h"

namespace tarnvex::codec {
namespace {

// The length comes from the view, so zero bytes inside the text are copied as well.
std::vector<std::uint8_t> B(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Hex, RoundTripAndErrors) {
  // The explicit length 3 is needed: a view built from the literal alone would stop at its leading
  // zero byte and be empty.
  EXPECT_EQ(HexEncode(B(std::string_view("\x00\xab\xff", 3))), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), B(std::string_view("\x00\xab\xff", 3)));
  EXPECT_EQ(HexDecode("abc").error().Message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().Message(), "encoding/hex: invalid byte: U+007A 'z'");
  // The message names the first bad byte: "ab" and '0' pass, then 'g' is reported.
  EXPECT_EQ(HexDecode("ab0g").error().Message(), "encoding/hex: invalid byte: U+0067 'g'");
}

TEST(Base64, PaddedAndStrict) {
  // The last row reaches both symbols of the alphabet that are neither letter nor digit: the bytes
  // fb ff split into the six-bit values 62, 63 and 60, which is "+/8".
  struct Case {
    std::string plain, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(B(c.plain)), c.text);
    EXPECT_EQ(*Base64Decode(c.text), B(c.plain)) << c.text;
  }
  // An incomplete quantum is reported at its first character ("Zm9vZ" at 4), while missing padding
  // after a '=' is reported at the end of the text ("Zg=" at 3). Unused bits point at the
  // character that carries them: 'h' is 33, binary 100001, and a one-byte quantum leaves its low
  // four bits unused, so "Zh==" fails at 1.
  struct Bad {
    std::string text;
    int at;
  } bad[] = {{"Zg", 0},   {"Zg=", 3},      {"Zm9vZ", 4}, {"Zm9v\n", 4}, {"Zh==", 1},
             {"Zm9=", 2}, {"Zg==Zg==", 4}, {"Z===", 1},  {"Zm-v", 2},   {"=Zm9", 0}};
  for (const auto& c : bad) {
    auto r = Base64Decode(c.text);
    // Stops the test on an unexpected success, because the next check reads the error.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(c.at))
        << c.text;
  }
}

// The unpadded form, in the caller's memory: as strict as the padded one.
TEST(Base64, UnpaddedInCallersMemory) {
  struct Case {
    std::string plain, text;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8"}, {"foobar!", "Zm9vYmFyIQ"}};
  for (const auto& c : cases) {
    // Filled with '?', which is not in the alphabet, so a position the encoder leaves unwritten
    // shows up in the comparison.
    std::string text(Base64EncodedLen(c.plain.size(), Base64Padding::kUnpadded), '?');
    Base64EncodeTo(B(c.plain), Base64Padding::kUnpadded, text);
    EXPECT_EQ(text, c.text);
    // One byte more than needed, set to 0xee as a guard: it must still be there after decoding,
    // which shows that nothing was written past the promised length.
    std::vector<std::uint8_t> room(Base64DecodedMaxLen(c.text.size()) + 1, 0xee);
    auto n = Base64DecodeTo(c.text, Base64Padding::kUnpadded, room);
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(std::vector<std::uint8_t>(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*n)), B(c.plain));
    // The bound is exact for unpadded text: 10 characters give 10 / 4 * 3 + 2 * 3 / 4 = 7 bytes,
    // the length of "foobar!".
    EXPECT_EQ(*n, Base64DecodedMaxLen(c.text.size())) << c.text;
    EXPECT_EQ(room.back(), 0xee) << c.text;
  }
  struct Bad {
    std::string text;
    int at;
  } bad[] = {{"Z", 0}, {"Zm9vZ", 4}, {"Zg=", 2}, {"Zg==", 2}, {"Zh", 1}, {"Zm9", 2}, {"Zm-v", 2}, {"Zm9v\n", 4}};
  for (const auto& c : bad) {
    std::vector<std::uint8_t> room(Base64DecodedMaxLen(c.text.size()));
    auto r = Base64DecodeTo(c.text, Base64Padding::kUnpadded, room);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(c.at)) << c.text;
  }
}

TEST(UTF8, StrictValidity) {
  EXPECT_TRUE(ValidUTF8("plain \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80"));
  // In order: overlong forms of '/' in two and three bytes, the surrogate U+D800, a value above
  // U+10FFFF, a byte that can never occur, and a sequence cut off after its lead byte.
  for (std::string bad :
       {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\xc3"}) {
    EXPECT_FALSE(ValidUTF8(bad)) << errors::Quote(bad);
  }
}

TEST(CaseFold, SimpleFolding) {
  EXPECT_TRUE(EqualFold("Kelvin", "kelvin"));
  // Equal strings may differ in byte length: three bytes here against one.
  EXPECT_TRUE(EqualFold("\xe2\x84\xaa", "k"));     // KELVIN SIGN
  EXPECT_TRUE(EqualFold("\xc5\xbf", "S"));         // LONG S
  EXPECT_TRUE(EqualFold("\xcf\x82", "\xce\xa3"));  // final sigma, capital sigma
  EXPECT_FALSE(EqualFold("\xc4\xb1", "i"));        // dotless i stays apart
  EXPECT_FALSE(EqualFold("ab", "abc"));
}

TEST(Time, RFC3339) {
  // Formatting drops trailing zeros of the fraction but keeps the offset the text was written
  // with.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2024-01-01T00:00:00.500000000Z", "2024-01-01T00:00:00.5Z"},
      {"2024-01-01T00:00:00.123456789+05:30", "2024-01-01T00:00:00.123456789+05:30"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.1-01:00", "1969-12-31T23:59:59.1-01:00"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().Message();
    EXPECT_EQ(*FormatRFC3339(*t), c.out);
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(*FormatRFC3339(Time()), "0001-01-01T00:00:00Z");
  // 05:30 at offset +05:30 is midnight UTC.
  EXPECT_EQ(ParseRFC3339("2024-01-01T05:30:00+05:30")->Unix(), 1704067200);
  for (std::string bad :
       {"2023-02-29T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00",
        "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.1234567891Z", "2024-01-01T24:00:00Z",
        "2024-01-01T00:00:00+0530", "2024-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  // One second after the last second of year 9999.
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(253402300800)).error().Message(),
            "year outside of range [0,9999]");
}

// The system clock spans about 1678-2262: times outside it give its nearest
// end instead of wrapping around.
TEST(Time, ToSystemClampsToTheClockRange) {
  using Clock = std::chrono::system_clock;
  // These are the largest and smallest 64-bit counts of nanoseconds around 1970, so one nanosecond
  // further is already outside the clock.
  const Time latest = *ParseRFC3339("2262-04-11T23:47:16.854775807Z");
  const Time earliest = *ParseRFC3339("1677-09-21T00:12:43.145224192Z");
  struct Case {
    const char* name;
    Time in;
    Clock::time_point want;
  } cases[] = {
      {"unset", Time(), Clock::time_point::min()},
      {"year 9999", *ParseRFC3339("9999-12-31T23:59:59.999999999Z"), Clock::time_point::max()},
      {"largest seconds", Time::FromUnix(INT64_MAX, 999999999), Clock::time_point::max()},
      {"smallest seconds", Time::FromUnix(INT64_MIN), Clock::time_point::min()},
      {"latest tick", latest, Clock::time_point::max()},
      {"past the latest tick", latest.Add(std::chrono::nanoseconds(1)), Clock::time_point::max()},
      {"earliest tick", earliest, Clock::time_point::min()},
      {"before the earliest tick", earliest.Add(-std::chrono::nanoseconds(1)), Clock::time_point::min()},
      {"epoch", Time::FromUnix(0), Clock::time_point()},
      {"half a second before the epoch", Time::FromUnix(-1, 500000000),
       Clock::time_point(-std::chrono::milliseconds(500))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.in.ToSystem(), c.want) << c.name;
  }
  // Inside the range the conversion loses nothing, down to a single nanosecond before the epoch.
  for (const char* text : {"1678-01-01T00:00:00.000000001Z", "2024-02-29T12:00:00.5Z", "2262-01-01T00:00:00Z"}) {
    const Time t = *ParseRFC3339(text);
    EXPECT_EQ(Time::FromSystem(t.ToSystem()), t) << text;
  }
}

TEST(IP, TextForms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8::", "2001:db8::"},
      {"::", "::"},
      {"::1", "::1"},
      {"0:0:0:0:0:ffff:0102:0304", "::ffff:1.2.3.4"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
  };
  for (const auto& c : cases) {
    auto a = IPAddr::Parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->String(), c.out);
  }
  for (std::string bad : {"", "1.2.3", "1.2.3.256", "01.2.3.4", "1::2::3", ":1", "1:",
                          "1:2:3:4:5:6:7:8:9", "fe80::1%eth0", "12345::", "1:2:3:4:5:6:7::8"}) {
    EXPECT_FALSE(IPAddr::Parse(bad)) << bad;
  }
}

// Host bits survive parsing, text and binary form; only Masked clears them.
TEST(IP, PrefixesAndBinary) {
  auto p = IPPrefix::Parse("10.1.2.3/8");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "10.1.2.3/8");
  EXPECT_EQ(p->Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(p->Contains(*IPAddr::Parse("10.200.0.1")));
  EXPECT_FALSE(p->Contains(*IPAddr::Parse("11.0.0.1")));
  EXPECT_EQ(HexEncode(p->Binary()), "0a01020308");
  EXPECT_EQ(*IPPrefix::FromBytes(p->Binary()), *p);
  EXPECT_EQ(HexEncode(IPPrefix().Binary()), "ff");
  EXPECT_FALSE(IPPrefix::FromBytes(IPPrefix().Binary())->IsValid());
  for (std::string bad : {"10.0.0.0/33", "10.0.0.0", "10.0.0.0/08", "::/129", "10.0.0.0/-1"}) {
    EXPECT_FALSE(IPPrefix::Parse(bad)) << bad;
  }
  EXPECT_FALSE(IPPrefix::FromBytes(std::vector<std::uint8_t>{10, 0, 0, 0, 33}));
  EXPECT_FALSE(IPAddr::FromBytes(std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace tarnvex::codec
