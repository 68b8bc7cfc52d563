#include "internal/codec/encoding.h"

#include <gtest/gtest.h>

#include "internal/codec/ip.h"
#include "internal/codec/time.h"

namespace tarnvex::codec {
namespace {

std::vector<std::uint8_t> B(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(HexEncode(B(std::string_view("\x00\xab\xff", 3))), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), B(std::string_view("\x00\xab\xff", 3)));
  EXPECT_EQ(HexDecode("abc").error().Message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().Message(), "encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(HexDecode("ab0g").error().Message(), "encoding/hex: invalid byte: U+0067 'g'");
}

TEST(Base64, PaddedAndStrict) {
  struct Case {
    std::string plain, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(B(c.plain)), c.text);
    EXPECT_EQ(*Base64Decode(c.text), B(c.plain)) << c.text;
  }
  struct Bad {
    std::string text;
    int at;
  } bad[] = {{"Zg", 0},   {"Zg=", 3},      {"Zm9vZ", 4}, {"Zm9v\n", 4}, {"Zh==", 1},
             {"Zm9=", 2}, {"Zg==Zg==", 4}, {"Z===", 1},  {"Zm-v", 2},   {"=Zm9", 0}};
  for (const auto& c : bad) {
    auto r = Base64Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(c.at))
        << c.text;
  }
}

TEST(UTF8, StrictValidity) {
  EXPECT_TRUE(ValidUTF8("plain \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80"));
  for (std::string bad :
       {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\xc3"}) {
    EXPECT_FALSE(ValidUTF8(bad)) << errors::Quote(bad);
  }
}

TEST(CaseFold, SimpleFolding) {
  EXPECT_TRUE(EqualFold("Kelvin", "kelvin"));
  EXPECT_TRUE(EqualFold("\xe2\x84\xaa", "k"));     // KELVIN SIGN
  EXPECT_TRUE(EqualFold("\xc5\xbf", "S"));         // LONG S
  EXPECT_TRUE(EqualFold("\xcf\x82", "\xce\xa3"));  // final sigma, capital sigma
  EXPECT_FALSE(EqualFold("\xc4\xb1", "i"));        // dotless i stays apart
  EXPECT_FALSE(EqualFold("ab", "abc"));
}

TEST(Time, RFC3339) {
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
  EXPECT_EQ(ParseRFC3339("2024-01-01T05:30:00+05:30")->Unix(), 1704067200);
  for (std::string bad :
       {"2023-02-29T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00",
        "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.1234567891Z", "2024-01-01T24:00:00Z",
        "2024-01-01T00:00:00+0530", "2024-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(253402300800)).error().Message(),
            "year outside of range [0,9999]");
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
