/*
 * Checks the descriptor code in two ways: ParseSddl on plain strings, and applying and reading
 * back on real files, with stat as an independent view of the result. The file tests set owners to
 * fixed uids and skip themselves without root. Expected masks are those that a mode and POSIX ACL
 * can express, so they can differ from the rights that were applied.
 */
#include "internal/platform/security.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/platform/accounts.h"
#include "internal/platform/fileops.h"
#include "internal/platform/testing.h"

namespace tarnvex::platform {
namespace {

using testing::TestRoot;

TEST(Sddl, ParsesTheSubsetInUse) {
  auto sd = ParseSddl("O:S-1-5-21-1-2-3-1000D:P(A;;GA;;;SY)(A;;GA;;;S-1-5-21-1-2-3-1000)(A;;GRGWRC;;;S-1-5-80-1-2-3-4-5)");
  ASSERT_TRUE(sd) << sd.error().Message();
  EXPECT_EQ(sd->owner->String(), "S-1-5-21-1-2-3-1000");
  EXPECT_FALSE(sd->group);
  EXPECT_TRUE(sd->has_dacl);
  EXPECT_TRUE(sd->protected_dacl);
  ASSERT_EQ(sd->dacl.size(), 3u);
  EXPECT_EQ(sd->dacl[0].sid.String(), "S-1-5-18");
  EXPECT_EQ(sd->dacl[0].mask, kGenericAll);
  EXPECT_EQ(sd->dacl[2].mask, kGenericRead | kGenericWrite | kReadControl);

  // WD is Everyone here because it stands in the SID field; in the rights field the same letters
  // mean kWriteDac.
  auto inherit = ParseSddl("D:P(A;OICI;FA;;;SY)(D;;0x10;;;WD)(A;IO;0x1f01ff;;;CO)");
  ASSERT_TRUE(inherit);
  EXPECT_FALSE(inherit->owner);
  EXPECT_EQ(inherit->dacl[0].flags, kObjectInherit | kContainerInherit);
  EXPECT_EQ(inherit->dacl[0].mask, kFileAllAccess);
  EXPECT_EQ(inherit->dacl[1].type, AceType::kDeny);
  EXPECT_EQ(inherit->dacl[2].flags, kInheritOnly);

  // Each string breaks one rule, in order: unknown section, empty SID, repeated owner, missing
  // parenthesis, five fields instead of six, unknown type, unknown flag, unknown right, malformed
  // SID, repeated D section.
  for (const char* bad : {"X:SY", "O:", "O:SYO:SY", "D:P(A;;GA;;;SY", "D:P(A;;GA;;SY)", "D:P(Q;;GA;;;SY)",
                          "D:P(A;XX;GA;;;SY)", "D:P(A;;ZZ;;;SY)", "D:P(A;;GA;;;S-1-5)", "D:PD:P"}) {
    auto r = ParseSddl(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid security descriptor string") << bad;
  }
}

// The entries of a descriptor that are not inherit-only, as "SID=mask".
std::vector<std::string> Effective(const SecurityDescriptor& sd) {
  std::vector<std::string> out;
  for (const Ace& a : sd.dacl) {
    if (!(a.flags & kInheritOnly)) out.push_back(fmt::format("{}={:#x}", a.sid.String(), a.mask));
  }
  return out;
}

TEST(FileSecurity, AppliesAndReadsBack) {
  if (!testing::IsRoot()) GTEST_SKIP() << "changing owners needs root";
  TestRoot root;
  const std::string user = SidForUid(1000)->String();
  const std::string client = SidForUid(1001)->String();
  const std::string path = root.Path() + "/private.json";
  ASSERT_TRUE(WriteFileOnce(path, "{}", {.mode = 0644}));
  // SY adds no entry. The file starts without x, so FA gives the owner 6, and GR gives the client
  // a named entry with 4. Group and other get 0, and the computed mask is 4, hence the mode 0640
  // below.
  auto sd = ParseSddl("O:" + user + "D:P(A;;FA;;;SY)(A;;FA;;;" + user + ")(A;;GR;;;" + client + ")");
  ASSERT_TRUE(sd);
  auto applied = ApplySecurity(path, *sd);
  ASSERT_TRUE(applied) << applied.error().Message();

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  // Full access on a data file is read and write; the group class is the mask.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  auto back = ReadSecurity(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->owner->String(), user);
  // This is 0x0012019F, less than the FA that was applied. The owner's entry adds kReadControl and
  // kWriteDac and reads back as 0x0016019F.
  const std::uint32_t rw = kFileGenericRead | kSynchronize | kFileWriteData | kFileAppendData | kFileWriteEa |
                           kFileWriteAttributes;
  EXPECT_EQ(Effective(*back),
            (std::vector<std::string>{fmt::format("{}={:#x}", user, rw | kReadControl | kWriteDac),
                                      fmt::format("{}={:#x}", client, kFileGenericRead)}));

  // An owner's entry is reported even when it grants nothing: the owner can
  // always give itself access.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // On a file with a mask, chmod writes the group bits into the mask. The client's entry still
  // holds 4, but 4 & 0 = 0, so it is no longer reported.
  back = ReadSecurity(path);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->dacl.size(), 1u);
  EXPECT_EQ(back->dacl[0].mask, kReadControl | kWriteDac);

  // Links are refused, not followed.
  ASSERT_EQ(::symlink(path.c_str(), (root.Path() + "/link").c_str()), 0);
  EXPECT_EQ(ReadSecurity(root.Path() + "/link").error().Errno(), ELOOP);
  EXPECT_EQ(ApplySecurity(root.Path() + "/link", *sd).error().Errno(), ELOOP);
  // What a file's access list cannot say is refused.
  EXPECT_FALSE(ApplySecurity(path, *ParseSddl("D:P(D;;FA;;;WD)")));
  EXPECT_FALSE(ApplySecurity(path, *ParseSddl("D:P(A;;FA;;;S-1-5-21-9-9-9-1000)")));
}

TEST(FileSecurity, FoldersInheritAndStickyFoldersOnlyAdd) {
  if (!testing::IsRoot()) GTEST_SKIP() << "changing owners needs root";
  TestRoot root;
  const std::string user = SidForUid(1000)->String();
  const std::string dir = root.Path() + "/state";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The access list holds just the owner with 7, so the mode is 0700. The default ACL gets 7 for
  // the owner entry and again for uid 1000 by name, so this user keeps access to files that others
  // create inside.
  ASSERT_TRUE(ApplySecurity(dir, *ParseSddl("O:" + user + "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + user + ")")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto back = ReadSecurity(dir);
  ASSERT_TRUE(back);
  // Inheritable entries come back as inherit-only ones (creator owner).
  bool creator = false;
  for (const Ace& a : back->dacl) {
    if ((a.flags & kInheritOnly) && a.sid.String() == "S-1-3-0") creator = true;
  }
  EXPECT_TRUE(creator);

  // Everyone may add to a sticky world-writable folder but not delete.
  const std::string tmp = root.Path() + "/drop";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0), 0);
  // chmod is not subject to the umask, which could strip bits from a mode given to mkdir.
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  back = ReadSecurity(tmp);
  ASSERT_TRUE(back);
  std::uint32_t others = 0;
  for (const Ace& a : back->dacl) {
    if (a.sid.String() == "S-1-5-11") others = a.mask;
  }
  EXPECT_TRUE(others & kFileWriteData);
  EXPECT_FALSE(others & (kFileDeleteChild | kFileWriteAttributes));
  // Without the sticky bit, w on a folder also allows removing entries that belong to others, so
  // the same permissions now read back with kFileDeleteChild.
  ASSERT_EQ(::chmod(tmp.c_str(), 0777), 0);
  back = ReadSecurity(tmp);
  for (const Ace& a : back->dacl) {
    if (a.sid.String() == "S-1-5-11") others = a.mask;
  }
  EXPECT_TRUE(others & kFileDeleteChild);
}

TEST(FileSecurity, CreateOnceCarriesTheFinalSecurity) {
  if (!testing::IsRoot()) GTEST_SKIP() << "changing owners needs root";
  TestRoot root;
  const std::string user = SidForUid(1000)->String();
  auto sd = *ParseSddl("O:" + user + "D:P(A;;FA;;;SY)(A;;FA;;;" + user + ")");
  // An executable keeps its execute right under full access.
  const std::string exe = root.Path() + "/runtime.exe";
  // 0750 has x bits, so FA maps to 7 for the owner. The group's former 5 becomes 0 because the
  // descriptor has no entry for it.
  ASSERT_TRUE(WriteFileOnce(exe, "#!/bin/sh\n", {.mode = 0750, .security = &sd}));
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace tarnvex::platform
