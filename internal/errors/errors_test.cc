/*
 * Checks that wrapping an error extends its text while the identity and the operating-system
 * numbers beneath it stay reachable, and that quoting and truncating work on characters rather
 * than raw bytes. Twice calls Lookup through TV_TRY, so a failure passes through both Wrapf and
 * the early-return macro before the assertions see it. The tests share one static sentinel,
 * because identity belongs to the error value and not to its message.
 */
#include "internal/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarnvex::errors {
namespace {

const Error kErrNotFound = New("secret not found");

Result<int> Lookup(bool found) {
  if (!found) return Fail(Wrapf(kErrNotFound, "read secret {}", Quote("a\"b")));
  return 7;
}

Result<int> Twice(bool found) {
  int v = TV_TRY(Lookup(found));
  return v * 2;
}

TEST(Errors, WrapKeepsTextAndIdentity) {
  auto r = Twice(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read secret \"a\\\"b\": secret not found");
  EXPECT_TRUE(Is(r.error(), kErrNotFound));
  EXPECT_FALSE(Is(r.error(), New("secret not found")));  // same text, other error
  Error outer = Wrap("load", Wrap("middle", r.error()));
  EXPECT_TRUE(Is(outer, kErrNotFound));
  EXPECT_EQ(outer.Message(), "load: middle: read secret \"a\\\"b\": secret not found");
  EXPECT_EQ(*Twice(true), 14);
}

TEST(Errors, MarkedMatchesWithoutText) {
  Error e = New("pipe is gone").Marked(kErrNotFound);
  // The mark sits one level below the wrapper, so Is has to consult marks along the chain, not
  // just on the outermost error.
  EXPECT_TRUE(Is(Wrap("dial", e), kErrNotFound));
  EXPECT_EQ(e.Message(), "pipe is gone");
}

TEST(Errors, OsNumbersSurviveWrapping) {
  Error e = Wrap("open pipe", PathError("open", "/x", ENOENT));
  EXPECT_EQ(e.Message(), "open pipe: open /x: no such file or directory");
  EXPECT_EQ(e.Errno(), ENOENT);
  EXPECT_EQ(e.WinCode(), 2u);
  EXPECT_EQ(Wrap("svc", New("x").WithWinCode(1060)).WinCode(), 1060u);
  EXPECT_EQ(New("x").WinCode(), 0u);
}

TEST(Errors, QuoteTable) {
  struct Case {
    // With std::string the two-byte case keeps its leading NUL; a plain literal would end there.
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("\x00\x7f", 2), "\"\\x00\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},  // printable CJK stays raw
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Errors, TruncateCountsCharacters) {
  EXPECT_EQ(Truncate("abcdef", 3), "abc");
  // Two three-byte characters stay whole, so a limit of 2 keeps six bytes and drops the x.
  EXPECT_EQ(Truncate("\xe4\xb8\xad\xe6\x96\x87x", 2), "\xe4\xb8\xad\xe6\x96\x87");
  EXPECT_EQ(Truncate("ab", 10), "ab");
  EXPECT_EQ(Truncate("\xff\xffz", 2), "\xff\xff");
}

}  // namespace
}  // namespace tarnvex::errors
