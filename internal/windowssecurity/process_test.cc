/*
 * Tests the decision function with plain booleans, account lookup by name, and the identity
 * checks, largely inside child processes that run under a chosen uid and gid. The children keep
 * identity changes out of the test process and send their error text back through a pipe. Cases
 * that need an allocated service account or another uid run only as root.
 */
#include "internal/windowssecurity/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "internal/platform/accounts.h"
#include "internal/platform/testing.h"

namespace tarnvex::windowssecurity {
namespace {

using platform::testing::RunAs;
using platform::testing::StartAs;
using platform::testing::TestRoot;
using platform::testing::Wait;

// Runs `body` in a child under uid/gid and returns the error text it
// produced ("" for success).
std::string ChildResult(uid_t uid, gid_t gid, const std::function<Result<void>()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe";
  pid_t pid = StartAs(uid, gid, [&] {
    ::close(fds[0]);
    auto r = body();
    std::string text = r ? "" : r.error().Message();
    (void)!::write(fds[1], text.data(), text.size());
    // Exit code 0 even when body fails: the text carries the result, and a non-zero code means the
    // child itself broke.
    return 0;
  });
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until end of file, which comes only because the parent has closed its own write end.
  // Draining before Wait keeps a child with a long text from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (Wait(pid) != 0) return "child failed";
  return out;
}

TEST(Process, RejectPrivilegedProcessDecision) {
  EXPECT_TRUE(rejectPrivilegedProcess("engine", false, false));
  for (auto [admin, system] : {std::pair{true, false}, {false, true}, {true, true}}) {
    auto r = rejectPrivilegedProcess("engine", admin, system);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "engine refuses Administrator or LocalSystem execution");
  }
}

TEST(Process, ResolveAccountSID) {
  TestRoot root;
  EXPECT_EQ(ResolveAccountSID("").error().Message(), "Windows account name is required");
  // Has to run before the account is allocated below, while the name is still unknown.
  auto missing = ResolveAccountSID("NT SERVICE\\SolvenorVPNEngine-office");
  ASSERT_FALSE(missing);
  // The backslash is doubled by the quoting, so the one in the name shows as two in the message.
  EXPECT_EQ(missing.error().Message(),
            "resolve Windows account \"NT SERVICE\\\\SolvenorVPNEngine-office\": No mapping between account "
            "names and security IDs was done.");
  EXPECT_EQ(missing.error().WinCode(), 1332u);
  EXPECT_EQ(*ResolveAccountSID("NT AUTHORITY\\SYSTEM"), "S-1-5-18");
  if (!platform::testing::IsRoot()) return;
  ASSERT_TRUE(platform::AllocateVirtualAccount("SolvenorVPNEngine-office"));
  EXPECT_EQ(*ResolveAccountSID("NT SERVICE\\SolvenorVPNEngine-office"),
            "S-1-5-80-3373818216-1310044701-3160366460-754122606-1465056276");
}

TEST(Process, PrivilegeAndIdentityChecks) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "running as other accounts needs root";
  TestRoot root;
  auto engine = platform::AllocateVirtualAccount("SolvenorVPNEngine-office");
  ASSERT_TRUE(engine);
  const std::string engine_sid = engine->sid.String();
  std::string lower = engine_sid;
  lower[0] = 's';
  // substr(8) drops "S-1-5-80", so only the leading zeros differ from the real SID.
  const std::string padded = "S-1-5-0080" + engine_sid.substr(8);
  const std::string refused = "engine refuses Administrator or LocalSystem execution";
  const std::string not_me = "engine is not running as its configured service identity";

  // The test process is root, whose SID is LocalSystem's; "SY" below is the short name of the same
  // account.
  EXPECT_EQ(*CurrentUserSID(), "S-1-5-18");
  EXPECT_EQ(RequireUnprivilegedProcess("engine").error().Message(), refused);
  EXPECT_TRUE(RequireCurrentUser("SY", "engine"));
  EXPECT_EQ(RequireCurrentUser(engine_sid, "engine").error().Message(), not_me);
  EXPECT_EQ(RequireCurrentUser("S-1-5", "engine").error().Message(),
            "configured Windows service account has an invalid SID");

  const uid_t uid = engine->uid;
  const gid_t gid = engine->gid;
  // The service account itself: unprivileged, and its SID in any accepted
  // spelling names it.
  EXPECT_EQ(ChildResult(uid, gid, [] { return RequireUnprivilegedProcess("engine"); }), "");
  EXPECT_EQ(ChildResult(uid, gid, [&] { return RequireCurrentUser(lower, "engine"); }), "");
  EXPECT_EQ(ChildResult(uid, gid, [&] { return RequireCurrentUser(padded, "engine"); }), "");
  EXPECT_EQ(ChildResult(uid, gid, [] { return RequireCurrentUser("SY", "engine"); }), not_me);
  // A mismatching SID is returned as the error text, so a failure shows what was read.
  EXPECT_EQ(ChildResult(uid, gid, [&]() -> Result<void> {
              auto sid = CurrentUserSID();
              if (!sid) return errors::Fail(sid.error());
              if (*sid != engine_sid) return errors::Fail(errors::New(*sid));
              return {};
            }),
            "");
  // Group 0, or a saved root uid to switch back to, is privilege.
  EXPECT_EQ(ChildResult(uid, 0, [] { return RequireUnprivilegedProcess("engine"); }), refused);
  // The child starts as root because it must set its ids itself. Its effective uid is then the
  // engine's, so the SID matches and only the comparison with the real and saved uid refuses.
  // TV_CHECK returns there, so the next case asks for the privilege check alone.
  EXPECT_EQ(ChildResult(0, gid,
                        [&]() -> Result<void> {
                          if (::setresuid(0, uid, 0) != 0) return errors::Fail(errors::New("setresuid"));
                          TV_CHECK(RequireCurrentUser(engine_sid, "engine"));
                          return RequireUnprivilegedProcess("engine");
                        }),
            not_me);
  EXPECT_EQ(ChildResult(0, gid,
                        [&]() -> Result<void> {
                          if (::setresuid(0, uid, 0) != 0) return errors::Fail(errors::New("setresuid"));
                          return RequireUnprivilegedProcess("engine");
                        }),
            refused);
}

}  // namespace
}  // namespace tarnvex::windowssecurity
