#include "internal/scm/cmdline.h"

#include <gtest/gtest.h>

namespace tarnvex::scm {
namespace {

TEST(SplitCommandLine, WindowsRules) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"("C:\Program Files\X\x.exe" _windows-service --kind engine --profile office)",
       {R"(C:\Program Files\X\x.exe)", "_windows-service", "--kind", "engine", "--profile",
        "office"}},
      {"/opt/x/run.exe", {"/opt/x/run.exe"}},
      {"  prog   a\tb  ", {"prog", "a", "b"}},
      // The program name takes no escapes: a backslash before its closing quote is kept.
      {R"("C:\dir\" next)", {R"(C:\dir\)", "next"}},
      {R"(p "a b" c)", {"p", "a b", "c"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},      // 2n+1 backslashes: n and a literal quote
      {R"(p "a\\" b)", {"p", R"(a\)", "b"}},  // 2n backslashes: n, and the quote closes
      {R"(p a\b\\c)", {"p", R"(a\b\\c)"}},    // backslashes before other characters are literal
      {R"(p "")", {"p", ""}},                 // an empty quoted argument counts
      {R"(p "a""b c)",
       {"p", R"(a"b)", "c"}},  // a doubled quote inside quotes: a quote, quoting ends
      {R"(p "unterminated arg)", {"p", "unterminated arg"}},
      {R"(p a"b c"d)", {"p", "ab cd"}},
  };
  for (const auto& c : cases) {
    auto got = SplitCommandLine(c.line);
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST(SplitCommandLine, RefusesEmptyAndNul) {
  for (std::string line : {std::string(), std::string(" \t "), std::string("a\0b", 3)}) {
    EXPECT_FALSE(SplitCommandLine(line)) << errors::Quote(line);
  }
}

}  // namespace
}  // namespace tarnvex::scm
