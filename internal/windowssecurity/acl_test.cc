/*
 * Exercises the access-list setters and the private-file functions against real files, as root so
 * that owners can be changed and calls repeated as uid 1000. Results are judged by error text, by
 * stat and by reading the access list back. RunAs gives back an exit code, so where the message
 * matters it returns through a pipe.
 */
#include "internal/windowssecurity/acl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/platform/accounts.h"
#include "internal/platform/fileops.h"
#include "internal/platform/security.h"
#include "internal/platform/testing.h"
#include "internal/windowssecurity/private.h"

namespace tarnvex::windowssecurity {
namespace {

using platform::testing::RunAs;
using platform::testing::TestRoot;

// Success becomes the empty string, so one comparison covers both the outcome and the exact
// message.
std::string Text(const Result<void>& r) { return r ? "" : r.error().Message(); }

// The SIDs of the entries that are not inherit-only.
std::vector<std::string> Granted(const std::string& path) {
  std::vector<std::string> out;
  auto sd = platform::ReadSecurity(path);
  // A failed read yields a one-element list with the error text, which cannot pass for an empty or
  // matching list.
  if (!sd) return {"error: " + sd.error().Message()};
  for (const auto& a : sd->dacl) {
    if (!(a.flags & platform::kInheritOnly)) out.push_back(a.sid.String());
  }
  return out;
}

TEST(Acl, SetWindowsACLReplacesOnlyTheAccessList) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "changing owners needs root";
  TestRoot root;
  const std::string file = root.Path() + "/f";
  ASSERT_TRUE(platform::WriteFileOnce(file, "x", {.mode = 0666}));
  ASSERT_EQ(::chown(file.c_str(), 1000, 1000), 0);
  const std::string user = platform::SidForUid(1000)->String();
  // The string names SY as owner while the file belongs to uid 1000, so the stat below shows
  // whether the owner part was dropped.
  ASSERT_EQ(Text(setWindowsACL(file, "O:SYD:P(A;;FA;;;SY)(A;;FR;;;" + user + ")")), "");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);  // owner untouched
  // FR for the owner comes out as 0400; nothing is left for group and others of the 0666 given at
  // creation.
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_EQ(Granted(file), std::vector<std::string>{user});

  auto no_dacl = setWindowsACL(file, "O:SY");
  ASSERT_FALSE(no_dacl);
  EXPECT_EQ(no_dacl.error().WinCode(), 4312u);
  EXPECT_EQ(Text(setWindowsACL(file, "D:P(A;;FA;;;SY")), "invalid security descriptor string");
}

TEST(Acl, ProtectEndpointDirectory) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "running as another account needs root";
  TestRoot root;
  const std::string link_text = "VPN identity directory must not be a link";
  const std::string dir = root.Path() + "/state";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chown(dir.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::symlink(dir.c_str(), (root.Path() + "/link").c_str()), 0);
  ASSERT_TRUE(platform::WriteFileOnce(root.Path() + "/file", "x"));
  // The link leads to a folder of uid 1000 and this call runs as root, so following it would give
  // the "owned by another account" text instead.
  EXPECT_EQ(Text(protectEndpointDirectory(root.Path() + "/link")), link_text);
  EXPECT_EQ(Text(protectEndpointDirectory(root.Path() + "/file")), link_text);
  EXPECT_EQ(Text(protectEndpointDirectory(root.Path() + "/missing")), link_text);

  // Must run as uid 1000, the folder's owner: root would be refused, as a folder passes only if
  // the caller or root owns it.
  EXPECT_EQ(RunAs(1000, 1000, [&] { return protectEndpointDirectory(dir) ? 0 : 1; }), 0);
  const std::string user = platform::SidForUid(1000)->String();
  EXPECT_EQ(Granted(dir), std::vector<std::string>{user});
  // Files made inside, even by LocalSystem, inherit access for the user and
  // nobody else.
  ASSERT_TRUE(platform::WriteFileOnce(dir + "/inside", "x", {.mode = 0666}));
  EXPECT_EQ(Granted(dir + "/inside"), (std::vector<std::string>{"S-1-5-18", user}));
}

TEST(PrivateFiles, CreatedPrivateAndRefusedWhenNot) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "running as another account needs root";
  TestRoot root;
  const std::string dir = root.Path() + "/home";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), 1000, 1000), 0);
  const std::string file = dir + "/settings.json";

  // Created by the user: owned by it, nobody else admitted, readable back.
  EXPECT_EQ(RunAs(1000, 1000,
                  [&] {
                    ::umask(0);
                    // Each step has its own exit code, so a failure names the step. The umask is
                    // cleared first so that it cannot be what produces the 0600 checked below.
                    if (!CreatePrivateFile(file, "{\"a\":1}")) return 1;
                    if (CreatePrivateFile(file, "{}")) return 2;  // never replaced
                    if (!ReplacePrivateFile(file, "{\"a\":2}")) return 3;
                    auto r = ReadPrivateFile(file, 1024);
                    return (r && *r == "{\"a\":2}") ? 0 : 4;
                  }),
            0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Checked as the user, every fault is refused.
  auto check_as_user = [&](const std::string& path) {
    // Runs the read as uid 1000 and returns its error text, empty on success.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    int code = RunAs(1000, 1000, [&] {
      auto r = ReadPrivateFile(path, 1024);
      std::string text = r ? "" : r.error().Message();
      (void)!::write(fds[1], text.data(), text.size());
      return 0;
    });
    ::close(fds[1]);
    char buf[512];
    // The write end is closed by now, so an empty message makes this read return 0 instead of
    // blocking.
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    EXPECT_EQ(code, 0);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  const std::string user = platform::SidForUid(1000)->String();
  const std::string other = platform::SidForUid(1001)->String();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
    std::string want;
  };
  // Order matters: files are named by index, and the link case, fifth in the list, expects "case4"
  // in its text. The other-owner case sets 0644 so that uid 1000 can still open the file and the
  // owner check is what refuses it.
  const std::vector<Case> cases = {
      {"intact", [](auto&) {}, ""},
      {"other owner",
       [](auto& p) {
         (void)!::chown(p.c_str(), 1001, 1000);
         ::chmod(p.c_str(), 0644);
       },
       "private file has an unexpected owner"},
      {"extra entry",
       [&](auto& p) {
         ASSERT_TRUE(platform::ApplySecurity(
             p, *platform::ParseSddl("D:P(A;;FA;;;" + user + ")(A;;FR;;;" + other + ")")));
       },
       "private file is accessible to another account"},
      {"group readable", [](auto& p) { ::chmod(p.c_str(), 0640); }, "private file is accessible to another account"},
      {"link",
       [&](auto& p) {
         ::rename(p.c_str(), (p + ".real").c_str());
         ::symlink((p + ".real").c_str(), p.c_str());
       },
       "open " + dir + "/case4: too many levels of symbolic links"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir + "/case" + std::to_string(n++);
    ASSERT_EQ(RunAs(1000, 1000, [&] { return CreatePrivateFile(path, "{}") ? 0 : 1; }), 0);
    c.spoil(path);
    EXPECT_EQ(check_as_user(path), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarnvex::windowssecurity
