/*
 * Checks the path walk on real trees and the entry rules on parsed SDDL strings. The tree test
 * starts each case from the same root-owned folder and file, changes at most one aspect and
 * compares the error text, with "" for success. The walk goes up to "/", so the passing cases also
 * depend on the folders above the test root. Two of the trees serve again afterwards, for a link
 * higher up and for an unprivileged caller.
 */
#include "internal/windowssecurity/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "internal/platform/accounts.h"
#include "internal/platform/fileops.h"
#include "internal/platform/security.h"
#include "internal/platform/testing.h"

namespace tarnvex::windowssecurity {
namespace {

using platform::testing::TestRoot;

std::string Text(const Result<void>& r) { return r ? "" : r.error().Message(); }

TEST(TrustedSystemPath, RefusesPathsNotAbsoluteAndClean) {
  for (const char* path : {"", "relative/tarnvex.exe", "/opt//x", "/opt/x/", "/opt/./x", "/opt/../opt/x", "/.",
                           "./x"}) {
    EXPECT_EQ(Text(TrustedSystemPath(path)), "invalid installed path") << path;
  }
  // The explicit length 8 keeps the NUL and the "b" in the view; the path counts as clean and
  // fails with EINVAL in the step after.
  EXPECT_EQ(TrustedSystemPath(std::string_view("/opt/a\0b", 8)).error().Errno(), EINVAL);
}

TEST(TrustedSystemPath, ComponentTable) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "building root-owned trees needs root";
  TestRoot root;
  const std::string user = platform::SidForUid(1000)->String();
  const std::string writable = "installed file writable by non-administrator";
  const std::string linked = "installed path missing or linked";

  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& file)> setup;
    std::string want;
  };
  // Group and sticky bit matter: 0775 passes with group 0 but not with group 1000, and 01777
  // passes where 0777 does not. Later checks refer to case0 and case6 (the file owned by uid 1000)
  // by index, so new cases belong at the end.
  const std::vector<Case> cases = {
      {"clean tree", [](auto&, auto&) {}, ""},
      {"file readable by everyone", [](auto&, auto& f) { ::chmod(f.c_str(), 0644); }, ""},
      {"folder writable by Administrators", [](auto& d, auto&) { ::chmod(d.c_str(), 0775); }, ""},
      {"sticky world-writable folder", [](auto& d, auto&) { ::chmod(d.c_str(), 01777); }, ""},
      {"missing file", [](auto&, auto& f) { ::unlink(f.c_str()); }, linked},
      {"file is a link",
       [](auto& d, auto& f) {
         ::unlink(f.c_str());
         ::symlink((d + "/../other").c_str(), f.c_str());
       },
       linked},
      {"file owned by a user", [](auto&, auto& f) { (void)!::chown(f.c_str(), 1000, 0); }, writable},
      {"folder owned by a user", [](auto& d, auto&) { (void)!::chown(d.c_str(), 1000, 0); }, writable},
      {"world-writable folder", [](auto& d, auto&) { ::chmod(d.c_str(), 0777); }, writable},
      {"group-writable folder of another group",
       [](auto& d, auto&) {
         (void)!::chown(d.c_str(), 0, 1000);
         ::chmod(d.c_str(), 0775);
       },
       writable},
      {"world-writable file", [](auto&, auto& f) { ::chmod(f.c_str(), 0666); }, writable},
      {"ACL lets a user write the file",
       [&](auto&, auto& f) {
         ASSERT_TRUE(platform::ApplySecurity(f, *platform::ParseSddl("D:P(A;;FA;;;SY)(A;;GRGW;;;" + user + ")")));
       },
       writable},
      {"ACL lets a user change the folder",
       [&](auto& d, auto&) {
         ASSERT_TRUE(platform::ApplySecurity(d, *platform::ParseSddl("D:P(A;;FA;;;SY)(A;;GA;;;" + user + ")")));
       },
       writable},
      {"ACL lets a user write only new files",
       [&](auto& d, auto&) {
         // The user's full access is inherit-only, so it does not count on the folder itself, and
         // the file already exists when the list is set.
         ASSERT_TRUE(platform::ApplySecurity(
             d, *platform::ParseSddl("D:P(A;;FA;;;SY)(A;;GRGX;;;AU)(A;OICIIO;GA;;;" + user + ")")));
       },
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = root.Path() + "/Program Files/case" + std::to_string(n++);
    // All cases share this folder: the first makes it and the rest get EEXIST.
    ASSERT_EQ(::mkdir((root.Path() + "/Program Files").c_str(), 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string file = dir + "/tarnvex.exe";
    ASSERT_TRUE(platform::WriteFileOnce(file, "x", {.mode = 0755}));
    c.setup(dir, file);
    EXPECT_EQ(Text(TrustedSystemPath(file)), c.want) << c.name;
  }
  // A link anywhere on the path counts, not only at its end.
  const std::string alias = root.Path() + "/alias";
  ASSERT_EQ(::symlink((root.Path() + "/Program Files").c_str(), alias.c_str()), 0);
  // O_NOFOLLOW guards only the last component, so the file and case0 open through the link and
  // pass; the walk refuses once it has shortened the path to the alias itself.
  EXPECT_EQ(Text(TrustedSystemPath(alias + "/case0/tarnvex.exe")), linked);

  // An unprivileged caller (the desktop) reaches the same verdicts.
  const std::string good = root.Path() + "/Program Files/case0/tarnvex.exe";
  const std::string bad = root.Path() + "/Program Files/case6/tarnvex.exe";
  EXPECT_EQ(platform::testing::RunAs(65534, 65534,
                                     [&] { return (TrustedSystemPath(good) && !TrustedSystemPath(bad)) ? 0 : 1; }),
            0);
}

TEST(TrustedSystemPath, EntryRules) {
  auto sd = [](std::string_view sddl) { return *platform::ParseSddl(sddl); };
  struct Case {
    const char* sddl;
    bool directory;
    std::string want;
  };
  const std::string writable = "installed file writable by non-administrator";
  // The two masks differ in the bits 0x6: AU holding 0x6 passes on a folder (0x6 & 0x500D0150 is
  // 0) and fails on a file (0x6 & 0x500D0156 is 0x6). WD in the rights field is write-DAC, as the
  // trustee it is Everyone. The XA row grants only read yet is refused, because its type is
  // neither allow nor deny. In the last row the list admits only SY, and the owner alone causes
  // the refusal.
  for (const Case& c : std::vector<Case>{
           {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)",
            false, ""},
           {"O:BAD:P(A;;FA;;;SY)(D;;FA;;;WD)(A;;FR;;;AU)", false, ""},
           {"O:SYD:P(A;;0x6;;;AU)", true, ""},
           {"O:SYD:P(A;;0x6;;;AU)", false, writable},
           {"O:SYD:P(A;;0x40;;;AU)", true, writable},
           {"O:SYD:P(A;;WD;;;AU)", true, writable},
           {"O:SYD:P(A;OICIIO;GA;;;AU)", true, ""},
           {"O:SYD:P(XA;;FR;;;AU)", false, "unverifiable installed ACE"},
           {"O:SY", false, "installed path has no DACL"},
           {"O:S-1-5-21-1-2-3-1000D:P(A;;FR;;;SY)", false, writable},
       }) {
    EXPECT_EQ(Text(checkInstalledSecurity(sd(c.sddl), c.directory)), c.want) << c.sddl;
  }
}

}  // namespace
}  // namespace tarnvex::windowssecurity
