/*
 * Pins down the textual rules of CleanPath and IsCleanAbsolute with tables of inputs, then checks
 * that Root and UserConfigDir apply that cleaning to their environment settings.
 */
#include "internal/platform/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/platform/testing.h"

namespace tarnvex::platform {
namespace {

TEST(CleanPath, LexicalForms) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           // Only this entry names its type; the element type of the whole braced list is deduced
           // from it.
           Case{"", "."},
           {".", "."},
           {"./", "."},
           {"/", "/"},
           {"//", "/"},
           {"/.", "/"},
           {"/..", "/"},
           {"/../a", "/a"},
           {"/a/", "/a"},
           {"/a//b/./c/", "/a/b/c"},
           {"/a/b/../c", "/a/c"},
           {"a/b/..", "a"},
           {"a/../..", ".."},
           {"../../a", "../../a"},
           {"..a/.b/...", "..a/.b/..."},
           {"a\\b/..\\c", "a\\b/..\\c"},  // a backslash is an ordinary character
       }) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
}

TEST(CleanPath, IsCleanAbsolute) {
  for (const char* p : {"/", "/a", "/a/b c/...", "/a\\..\\b"}) EXPECT_TRUE(IsCleanAbsolute(p)) << p;
  // "/a/.." and "/.." are absolute but clean to "/", so they fail for differing from their clean
  // form, not for being relative.
  for (const char* p : {"", ".", "a", "a/b", "//", "/a/", "/a//b", "/./a", "/a/..", "/.."}) {
    EXPECT_FALSE(IsCleanAbsolute(p)) << p;
  }
}

TEST(Folders, SettingsAreCleaned) {
  testing::TestRoot root;
  ::setenv(kRootEnv, (root.Path() + "//./").c_str(), 1);
  EXPECT_EQ(Root(), root.Path());

  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied before the first setenv, which may invalidate the text that getenv returned; afterwards
  // xdg is only compared with null.
  const std::string saved = xdg != nullptr ? xdg : "";
  ::setenv("XDG_CONFIG_HOME", "/home/u//cfg/", 1);
  EXPECT_EQ(UserConfigDir().value_or("error"), "/home/u/cfg");
  ::setenv("XDG_CONFIG_HOME", "cfg", 1);
  // A relative setting must fail even when HOME could supply a folder.
  EXPECT_FALSE(UserConfigDir());
  if (xdg != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace tarnvex::platform
