/*
 * Exercises the mapping between accounts, ids and SIDs, the virtual account registry, the process
 * token and the folder paths against a throwaway platform root. Each test builds its own TestRoot
 * before the first call, because the machine SID, the registry and the folders all depend on the
 * current root. Mappings are checked in both directions, and refusals are checked by Windows error
 * 1332 where the cause matters. The tests that allocate accounts or switch ids skip themselves
 * unless run as root.
 */
#include "internal/platform/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/platform/fileops.h"
#include "internal/platform/folders.h"
#include "internal/platform/testing.h"

namespace tarnvex::platform {
namespace {

using testing::TestRoot;

// Flattens a result to text so that a failed lookup shows its message in the comparison output
// instead of dereferencing an empty result.
std::string S(const Result<Sid>& sid) { return sid ? sid->String() : "error: " + sid.error().Message(); }

TEST(Accounts, WellKnownAndUserMapping) {
  TestRoot root;
  EXPECT_EQ(S(SidForUid(0)), "S-1-5-18");
  EXPECT_EQ(S(SidForGid(0)), "S-1-5-32-544");
  EXPECT_EQ(*UidForSid(*ParseSid("SY")), 0u);
  EXPECT_EQ(*GidForSid(*ParseSid("BA")), 0u);

  // A user SID is the domain's parts plus the uid: 21, A, B, C, 1000, hence five. The size is
  // asserted first because the later comparison walks the domain's parts over this vector.
  Sid user = *SidForUid(1000);
  Sid domain = MachineDomainSid();
  ASSERT_EQ(user.sub.size(), 5u);
  EXPECT_EQ(user.sub[0], 21u);
  EXPECT_EQ(user.sub.back(), 1000u);
  EXPECT_TRUE(std::equal(domain.sub.begin(), domain.sub.end(), user.sub.begin()));
  EXPECT_EQ(*UidForSid(user), 1000u);
  EXPECT_EQ(S(SidForGid(4242)), "S-1-22-2-4242");
  EXPECT_EQ(*GidForSid(*ParseSid("S-1-22-2-4242")), 4242u);

  // Not accounts of this machine.
  for (const char* text : {"S-1-5-11", "S-1-1-0", "S-1-5-21-1-2-3-1000", "S-1-5-80-1-2-3-4-5"}) {
    // The last two texts have the shape of a user and of a service account, but name a foreign
    // domain and an unregistered service, so shape alone must not be enough.
    auto uid = UidForSid(*ParseSid(text));
    ASSERT_FALSE(uid) << text;
    EXPECT_EQ(uid.error().WinCode(), 1332u);
  }
  // The user rid 0 would be LocalSystem under another name.
  Sid zero = domain;
  zero.sub.push_back(0);
  EXPECT_FALSE(UidForSid(zero));

  // Another root is another machine.
  std::string first = domain.String();
  // The first SID was saved as text before this line, since MachineDomainSid answers for the root
  // in force at the time of the call.
  TestRoot other;
  EXPECT_NE(MachineDomainSid().String(), first);
}

TEST(Accounts, LookupNames) {
  TestRoot root;
  struct Case {
    const char* name;
    std::string want;
  };
  // "root" must give the LocalSystem SID and not a user SID ending in 0. The "nobody" cases need a
  // host where that user has uid 65534.
  for (const Case& c : {
           Case{"SYSTEM", "S-1-5-18"},
           Case{"nt authority\\system", "S-1-5-18"},
           Case{"LocalSystem", "S-1-5-18"},
           Case{"BUILTIN\\Administrators", "S-1-5-32-544"},
           Case{"NT AUTHORITY\\Authenticated Users", "S-1-5-11"},
           Case{"root", "S-1-5-18"},
           Case{"nobody", SidForUid(65534)->String()},
           Case{".\\nobody", SidForUid(65534)->String()},
       }) {
    EXPECT_EQ(S(LookupAccountName(c.name)), c.want) << c.name;
  }
  // "OTHERHOST\nobody" names an existing user under the wrong host, so the qualifier may not
  // simply be dropped.
  for (const char* name : {"", "no-such-user-tv", "OTHERHOST\\nobody", "NT SERVICE\\NotRegistered", "BUILTIN\\"}) {
    auto sid = LookupAccountName(name);
    ASSERT_FALSE(sid) << name;
    EXPECT_EQ(sid.error().WinCode(), 1332u) << name;
  }
  EXPECT_EQ(*LookupAccountSid(*ParseSid("SY")), "NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(*LookupAccountSid(*SidForUid(65534)), "nobody");
}

TEST(Accounts, VirtualAccountsAreAllocatedOnceAndKept) {
  if (!testing::IsRoot()) GTEST_SKIP() << "allocating virtual accounts needs root";
  TestRoot root;
  auto engine = AllocateVirtualAccount("SolvenorVPNEngine-office");
  ASSERT_TRUE(engine) << engine.error().Message();
  // The literal can be fixed because the SID is derived from the service name alone, whatever the
  // root or the allocated uid.
  EXPECT_EQ(engine->sid.String(), "S-1-5-80-3373818216-1310044701-3160366460-754122606-1465056276");
  EXPECT_GE(engine->uid, kVirtualAccountFirstId);
  EXPECT_LE(engine->uid, kVirtualAccountLastId);
  auto other = AllocateVirtualAccount("SolvenorVPNBootstrap-office");
  ASSERT_TRUE(other);
  EXPECT_NE(other->uid, engine->uid);

  // The account's ids map both ways, and its name resolves while registered.
  EXPECT_EQ(*SidForUid(engine->uid), engine->sid);
  EXPECT_EQ(*SidForGid(engine->gid), engine->sid);
  EXPECT_EQ(*UidForSid(engine->sid), engine->uid);
  EXPECT_EQ(*LookupAccountName("NT SERVICE\\solvenorvpnengine-office"), engine->sid);
  EXPECT_EQ(*LookupAccountSid(engine->sid), "NT SERVICE\\SolvenorVPNEngine-office");
  // A user SID cannot claim a virtual account's uid.
  Sid alias = MachineDomainSid();
  alias.sub.push_back(engine->uid);
  EXPECT_FALSE(UidForSid(alias));

  // Unregistered: the name no longer resolves; the ids stay with the SID.
  ASSERT_TRUE(SetVirtualAccountRegistered("SolvenorVPNEngine-office", false));
  EXPECT_EQ(LookupAccountName("NT SERVICE\\SolvenorVPNEngine-office").error().WinCode(), 1332u);
  EXPECT_EQ(*SidForUid(engine->uid), engine->sid);
  // Allocating under another spelling must find the kept record: same uid, registered again, and
  // still the spelling of the first registration.
  auto again = AllocateVirtualAccount("SOLVENORVPNENGINE-OFFICE");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->uid, engine->uid);
  EXPECT_TRUE(again->registered);
  EXPECT_EQ(again->service, "SolvenorVPNEngine-office");

  // A registry that someone else could have written is not believed.
  ASSERT_EQ(::chmod(VirtualAccountRegistryPath().c_str(), 0666), 0);
  // The account was registered again above, so only the file mode can make this fail. The uid
  // lookup must fail too, not fall back to a user SID.
  EXPECT_FALSE(LookupAccountName("NT SERVICE\\SolvenorVPNEngine-office"));
  EXPECT_FALSE(SidForUid(engine->uid));
}

TEST(Accounts, ProcessToken) {
  if (!testing::IsRoot()) GTEST_SKIP() << "switching accounts needs root";
  TestRoot root;
  EXPECT_EQ(S(ProcessUserSid()), "S-1-5-18");
  EXPECT_TRUE(ProcessIsAdministrator());
  const std::string nobody = SidForUid(65534)->String();
  // The callback folds both checks into its return value, 0 meaning that both held.
  EXPECT_EQ(testing::RunAs(65534, 65534, [&] {
              return (S(ProcessUserSid()) == nobody && !ProcessIsAdministrator()) ? 0 : 1;
            }),
            0);
  // Group 0 alone counts as Administrators.
  EXPECT_EQ(testing::RunAs(65534, 0, [&] { return ProcessIsAdministrator() ? 0 : 1; }), 0);
}

TEST(Folders, KnownFoldersFollowTheRoot) {
  TestRoot root;
  EXPECT_EQ(Root(), root.Path());
  EXPECT_EQ(ProgramFiles(), root.Path() + "/Program Files");
  EXPECT_EQ(ProgramData(), root.Path() + "/ProgramData");
  EXPECT_EQ(WindowsDir(), root.Path() + "/Windows");
  EXPECT_EQ(PipeDir(), root.Path() + "/pipe");
}

}  // namespace
}  // namespace tarnvex::platform
