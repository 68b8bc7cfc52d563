/*
 * Checks the command-line flag parser at three levels: the value parsers alone, the accepted ways
 * of writing flags, and the errors with the text they leave behind. Each test walks a table of
 * inputs with the wanted results, so a new case is usually one more row. The value tables mark
 * input that must be refused with an empty optional. The flag tables build a new FlagSet for each
 * row, because parsed values live in the set's own storage and a row has to start from the
 * defaults.
 */
#include "cmd/tarnvex/flags.h"

#include <gtest/gtest.h>

namespace tarnvex::cmd {
namespace {

using namespace std::chrono_literals;

TEST(Flags, ValueParsers) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  // A Result tests as true when it holds a value, even false or 0, so this expects an error and
  // not a parsed false.
  for (std::string_view bad : {"", "yes", "tRue", "2"}) EXPECT_FALSE(ParseBool(bad)) << bad;

  // A leading 0 selects octal: 017 is 8 + 7 = 15, while 08 fails because 8 is no octal digit. The
  // last row is one above INT64_MAX, yet the same digits with a minus sign are INT64_MIN and fit.
  struct IntCase {
    std::string_view text;
    std::optional<std::int64_t> want;
  } ints[] = {
      {"42", 42},         {"-42", -42},     {"+7", 7},     {"0x1F", 31},  {"0X1f", 31},
      {"0o17", 15},       {"017", 15},      {"0b101", 5},  {"0", 0},      {"0x_1F", 31},
      {"1_000", {}},      {"0x1__F", {}},   {"0x", {}},    {"08", {}},    {"", {}},
      {"12a", {}},        {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},  {"9223372036854775808", {}},
  };
  for (const auto& c : ints) {
    auto got = ParseInt(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }

  // Unsigned values take no sign and reach 2^64-1.
  struct UintCase {
    std::string_view text;
    std::optional<std::uint64_t> want;
  } uints[] = {
      {"4294967295", 4294967295u}, {"0x10", 16}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", {}}, {"-1", {}}, {"+1", {}}, {"", {}},
  };
  for (const auto& c : uints) {
    auto got = ParseUint(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }

  // Only zero may stand without a unit, hence 0 passes and 10 does not. 3000000h is 1.08e19 ns,
  // above the int64 limit of about 9.22e18, and must fail rather than wrap.
  struct DurCase {
    std::string_view text;
    std::optional<std::chrono::nanoseconds> want;
  } durs[] = {
      {"30m", 30min},   {"1h30m", 90min}, {"0", 0ns},       {"-1.5h", -90min}, {"300ms", 300ms},
      {"2us", 2us},     {"1.5s", 1500ms}, {".5s", 500ms},   {"1h0m0s", 1h},    {"10", {}},
      {"", {}},         {"1d", {}},       {"m", {}},        {"1.s", 1s},       {"3000000h", {}},
  };
  for (const auto& c : durs) {
    auto got = ParseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  EXPECT_EQ(FormatDuration(30min), "30m0s");
  EXPECT_EQ(FormatDuration(90min + 1500ms), "1h30m1.5s");
}

TEST(Flags, ParseForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool json;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-config", "a"}, "a", false, {}},
      {{"--config=a", "-json"}, "a", true, {}},
      {{"-json=false", "--config", "-x"}, "-x", false, {}},  // a value may start with a dash
      {{"-json", "word", "-config", "a"}, "", true, {"word", "-config", "a"}},
      {{"--", "-json"}, "", false, {"-json"}},
      {{"-", "-json"}, "", false, {"-", "-json"}},  // a lone dash is a positional argument
      {{"-json=T", "-config="}, "", true, {}},
  };
  for (const auto& c : cases) {
    FlagSet fs("t");
    // These references point into fs, so they show the parsed values after Parse and must not
    // outlive it.
    std::string& config = fs.String("config", "", "");
    bool& json = fs.Bool("json", false, "");
    ASSERT_TRUE(fs.Parse(c.args)) << c.args[0];
    EXPECT_EQ(config, c.config) << c.args[0];
    EXPECT_EQ(json, c.json) << c.args[0];
    EXPECT_EQ(fs.Args(), c.rest) << c.args[0];
  }
}

TEST(Flags, ParseErrorsListTheFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"-wait", "10"}, "invalid value \"10\" for flag -wait: parse error"},
      {{"-count", "0x"}, "invalid value \"0x\" for flag -count: parse error"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::string diag;
    FlagSet fs("demo", &diag);
    fs.String("config", "", "the file");
    fs.Bool("json", false, "output JSON");
    fs.Duration("wait", 30min, "how long");
    fs.Int("count", 0, "how many");
    auto r = fs.Parse(c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(diag, c.want + "\n" + fs.Usage());
  }
  std::string diag;
  FlagSet fs("demo", &diag);
  fs.Duration("wait", 30min, "how long");
  fs.String("mode", "platform", "where");
  for (std::string h : {"-h", "--help"}) {
    // Both spellings run on one set and one string, so the text of the first has to go before the
    // second is compared.
    diag.clear();
    auto r = fs.Parse(std::vector<std::string>{h});
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrHelp()));
    // The entry for mode comes before wait although it was defined later, because the list is
    // sorted by name.
    EXPECT_EQ(diag, "Usage of demo:\n  -mode string\n    \twhere (default \"platform\")\n"
                    "  -wait duration\n    \thow long (default 30m0s)\n");
  }
}

}  // namespace
}  // namespace tarnvex::cmd
