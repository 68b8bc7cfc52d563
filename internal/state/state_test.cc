/*
 * Tests the state file and its validation rules through the public functions. The helpers build
 * one valid local identity, peer, pairing and delegation, and each rule is tested by breaking one
 * detail of such a valid value and comparing the exact message. The file tests run Save and Load
 * in a fresh temporary folder per test; the table tests call Validate and ValidatePermissions in
 * memory. Generated identities are shared by the whole test process, so keys and digests computed
 * from them agree between calls.
 */
#include "internal/state/state.h"
#include "internal/errors/testing.h"
#include "internal/platform/testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace tarnvex::state {
namespace {

namespace fs = std::filesystem;

using errors::testing::Message;

// The static makes the identity once. A new one per call could differ from the last, and the tests
// compare two separate Minimal() values for equality.
const identity::GeneratedIdentity& LocalId() {
  static const auto id =
      *identity::Generate("owner@example", identity::kRoleAdmin, "tarnvex-owner");
  return id;
}
// Differs from LocalId in role but has the same last argument, so a pairing between the two passes
// the role and namespace rule.
const identity::GeneratedIdentity& PeerId() {
  static const auto id = *identity::Generate("gateway", identity::kRoleAgent, "tarnvex-owner");
  return id;
}

// Rebuilds the map key independently, because the function of this name in state.cc has internal
// linkage and cannot be called from here.
std::string PeerKey() {
  const auto& b = PeerId().bundle;
  return b.role + ":" + b.subject_id + ":" + b.device_instance_id;
}

// A pairing that passes every rule, which the cases then break one at a time. The digest is
// computed from the real bundle, and the roots and targets are already in sorted order.
PairingRecord Pairing() {
  PairingRecord p;
  p.peer = PeerId().bundle;
  auto d = *p.peer.Digest();
  p.peer_bundle_digest.assign(d.begin(), d.end());
  p.status = "paired";
  p.permissions.owner_account = "alice";
  p.permissions.file_roots = {"/srv/a", "/srv/b"};
  p.permissions.tcp_targets = {"10.0.0.1:22", "[2001:db8::1]:443"};
  p.minimum_profile = "standard";
  p.pairing_id = "p-1";
  p.updated_at_unix = 1700000000;
  return p;
}

// A valid active record when stored under id. Both times are 10, the lowest updated value allowed
// here, so 9 is enough to break the order.
DelegationRecord Delegation(const std::string& id) {
  DelegationRecord d;
  d.delegation.grant.version = 1;
  d.delegation.grant.grant_id = id;
  d.status = "active";
  d.accepted_at_unix = 10;
  d.updated_at_unix = 10;
  return d;
}

// The least that Validate accepts. The pairings table is left unset on purpose, to exercise the
// step that fills it in.
Data Minimal() {
  Data d;
  d.schema_version = 2;
  d.local = LocalId().bundle;
  d.secret_ref = "identity-" + LocalId().bundle.keyset_id;
  return d;
}

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::MakeTempDir("tv-state-test-");
    ASSERT_FALSE(dir_.empty());
    // The node folder does not exist yet, so the first Save has to create it.
    store_.Path = dir_ + "/node/state.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Truncating an existing file keeps its mode. After a Save the folder and file are therefore
  // still private, and Load gets past those checks to the contents under test.
  void Write(const std::string& text) {
    fs::create_directories(dir_ + "/node");
    std::ofstream(store_.Path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string Read() {
    std::ifstream in(store_.Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
  Store store_;
};

TEST_F(StateFileTest, SaveWritesIndentedFileWithEmptyPairings) {
  ASSERT_EQ(Message(store_.Save(Minimal())), "ok");
  std::string text = Read();
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 2,\n  \"local\": {\n    \"version\": 1,"))
      << text;
  // The file ends at the closing brace, with no newline after it.
  EXPECT_TRUE(text.ends_with("\n  \"pairings\": {}\n}")) << text.substr(text.size() - 60);
  EXPECT_EQ(text.find("delegations"), std::string::npos);
  EXPECT_EQ(fs::status(dir_ + "/node").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(store_.Path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto back = store_.Load();
  ASSERT_TRUE(back) << back.error().Message();
  Data want = Minimal();
  // Save worked on its own copy and wrote the absent table as {}, so Load returns a present but
  // empty map, which does not equal an unset optional.
  want.pairings.emplace();
  EXPECT_EQ(*back, want);
  // No transaction file is left behind.
  int n = 0;
  // The comparison adds 1 for each name other than state.json.
  for (const auto& e : fs::directory_iterator(dir_ + "/node"))
    n += e.path().filename() != "state.json";
  EXPECT_EQ(n, 0);
}

TEST_F(StateFileTest, RoundTripOfPopulatedTables) {
  Data d = Minimal();
  d.pairings.emplace();
  (*d.pairings)[PeerKey()] = Pairing();
  d.delegations["g-1"] = Delegation("g-1");
  DelegationRecord revoked = Delegation("g-2");
  revoked.status = "revoked";
  // An empty revocation is not enough; it has to name the same grant as the map key, which is set
  // next.
  revoked.revocation.emplace();
  revoked.revocation->revocation.grant_id = "g-2";
  d.delegations["g-2"] = revoked;
  ASSERT_EQ(Message(store_.Save(d)), "ok");
  auto back = store_.Load();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, d);
}

TEST_F(StateFileTest, LoadErrors) {
  // Neither the folder nor the file exists at this point, so the error comes from the folder
  // check.
  auto missing = store_.Load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  // Equal text shows that no path or "read state" prefix was added.
  EXPECT_EQ(missing.error().Message(), errors::FromErrno(ENOENT).Message());

  // Saving first creates the folder and file with private modes, which the later calls to Write
  // keep.
  ASSERT_EQ(Message(store_.Save(Minimal())), "ok");
  const std::string good = Read();

  // Exactly 1 MiB (padded with white space) is read; one byte more is not.
  Write(good + std::string(kMaxStateFile - good.size(), ' '));
  EXPECT_EQ(Message(store_.Load()), "ok");
  Write(good + std::string(kMaxStateFile - good.size() + 1, ' '));
  EXPECT_EQ(Message(store_.Load()), "state file exceeds 1 MiB");

  // Each edit starts again from the good text, so changes do not pile up. Only the first match is
  // replaced, and a text that is not found makes std::string::replace throw instead of passing
  // unnoticed.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    Write(t);
  };
  replace("\"schema_version\": 2", "\"schema_version\": 1");
  auto v1 = store_.Load();
  ASSERT_TRUE(v1) << v1.error().Message();
  // The old version number is accepted and raised during Load.
  EXPECT_EQ(v1->schema_version, 2);
  // Field names are matched without regard to case.
  replace("\"schema_version\": 2", "\"Schema_Version\": 2");
  EXPECT_EQ(Message(store_.Load()), "ok");
  replace("\"schema_version\": 2", "\"schema_version\": 3");
  EXPECT_EQ(Message(store_.Load()), "unsupported or incomplete state");
  // Splits the value in two: secret_ref becomes empty and the rest moves to an unknown x_ref. The
  // unknown name fails in decoding, before Validate could complain about the empty reference.
  replace("\"secret_ref\": \"identity-", "\"secret_ref\": \"\", \"x_ref\": \"");
  EXPECT_TRUE(Message(store_.Load()).starts_with("decode state: ")) << Message(store_.Load());
  // The same empty reference without the unknown name now reaches Validate.
  replace("\"secret_ref\": \"identity-" + LocalId().bundle.keyset_id + "\"",
          "\"secret_ref\": \"\"");
  EXPECT_EQ(Message(store_.Load()), "unsupported or incomplete state");
  // The first match lies in the local bundle, so this shows that unknown names are refused in
  // nested records too.
  replace("\"version\": 1,", "\"version\": 1, \"extra\": 0,");
  EXPECT_TRUE(Message(store_.Load()).starts_with("decode state: ")) << Message(store_.Load());
  // White space after the value was accepted above; a second JSON value is not.
  Write(good + "\n{}");
  EXPECT_EQ(Message(store_.Load()), "state contains trailing data");
  replace("\"subject_id\": \"owner@example\"", "\"subject_id\": \"\"");
  EXPECT_TRUE(Message(store_.Load()).starts_with("invalid local identity: ")) << Message(store_.Load());
}

TEST(ValidateTest, PairingAndDelegationRules) {
  struct Case {
    std::string name;
    std::function<void(Data&)> mutate;
    std::string want;
  };
  // Turns an edit of one pairing into an edit of the whole data. f is captured by value because
  // the returned lambda outlives this call.
  auto pairing = [](std::function<void(PairingRecord&)> f) {
    return [f](Data& d) {
      PairingRecord p = Pairing();
      f(p);
      d.pairings.emplace()[PeerKey()] = p;
    };
  };
  const std::string pk = "invalid pairing " + errors::Quote(PeerKey()) + ": ";
  const auto& peer = PeerId().bundle;
  std::vector<Case> cases = {
      {"valid pairing", pairing([](PairingRecord&) {}), "ok"},
      {"swapped key",
       [&](Data& d) {
         d.pairings.emplace()[peer.role + ":" + peer.device_instance_id + ":" + peer.subject_id] =
             Pairing();
       },
       "invalid pairing " +
           errors::Quote(peer.role + ":" + peer.device_instance_id + ":" + peer.subject_id) +
           ": map key does not match peer identity"},
      {"same role as local",
       [](Data& d) {
         // Making the peer's bundle the local one gives both ends the same role and namespace, so
         // it is the role half of the rule that fails.
         d.local = PeerId().bundle;
         d.pairings.emplace()[PeerKey()] = Pairing();
       },
       pk + "peer role or namespace is incompatible with local identity"},
      {"no pairing id", pairing([](PairingRecord& p) { p.pairing_id.clear(); }),
       pk + "incomplete pairing metadata"},
      {"delegated without issuer",
       pairing([](PairingRecord& p) { p.authorization_kind = "delegation"; }),
       pk + "incomplete delegated pairing metadata"},
      {"delegated pairing", pairing([](PairingRecord& p) {
         // The smallest window that passes, 1 to 2, with a pairing_id that repeats the
         // authorization_id after its prefix.
         p.authorization_kind = "delegation";
         p.authorization_id = "g1";
         p.issuer_subject = "s";
         p.issuer_instance = "i";
         p.not_before_unix = 1;
         p.not_after_unix = 2;
         p.pairing_id = "delegation:g1";
       }),
       "ok"},
      {"other kind", pairing([](PairingRecord& p) { p.authorization_kind = "invite"; }),
       pk + "unknown pairing authorization kind"},
      {"status", pairing([](PairingRecord& p) { p.status = "Paired"; }),
       pk + "unknown pairing status"},
      {"digest", pairing([](PairingRecord& p) { p.peer_bundle_digest[0] ^= 1; }),
       pk + "peer identity digest mismatch"},
      {"short digest", pairing([](PairingRecord& p) { p.peer_bundle_digest.pop_back(); }),
       pk + "peer identity digest mismatch"},
      {"permissions", pairing([](PairingRecord& p) { p.permissions.owner_account = "1user"; }),
       pk + "invalid native Owner account"},
      {"too many pairings",
       [](Data& d) {
         // One more than the limit. The blank records are invalid themselves, so getting the count
         // message shows that the count is checked before any record.
         d.pairings.emplace();
         for (int i = 0; i < 257; ++i) (*d.pairings)[std::to_string(i)] = {};
       },
       "pairing count exceeds limit"},
      {"active with revocation",
       [](Data& d) {
         d.delegations["g"] = Delegation("g");
         // A blank revocation is enough to fail, as an active record may not carry one at all.
         d.delegations["g"].revocation.emplace();
       },
       "invalid delegation \"g\": active delegation contains a revocation"},
      {"revoked without revocation",
       [](Data& d) {
         d.delegations["g"] = Delegation("g");
         d.delegations["g"].status = "revoked";
       },
       "invalid delegation \"g\": revoked delegation is missing its signed revocation"},
      {"grant id differs", [](Data& d) { d.delegations["g"] = Delegation("h"); },
       "invalid delegation \"g\": incomplete delegation metadata"},
      {"updated before accepted",
       [](Data& d) {
         d.delegations["g"] = Delegation("g");
         d.delegations["g"].updated_at_unix = 9;
       },
       "invalid delegation \"g\": incomplete delegation metadata"},
      {"unknown delegation status",
       [](Data& d) {
         d.delegations["g"] = Delegation("g");
         d.delegations["g"].status = "paused";
       },
       "invalid delegation \"g\": unknown delegation status"},
  };
  for (const auto& c : cases) {
    // A fresh value per case keeps one case's change out of the next.
    Data d = Minimal();
    c.mutate(d);
    EXPECT_EQ(Message(Validate(d)), c.want) << c.name;
  }
}

TEST(ValidatePermissionsTest, Table) {
  struct Case {
    std::string name;
    std::function<void(Permission&)> mutate;
    std::string want;
  };
  std::vector<Case> cases = {
      {"empty", [](Permission&) {}, "ok"},
      {"owner 32", [](Permission& p) { p.owner_account = "_" + std::string(31, 'a'); }, "ok"},
      {"owner 33", [](Permission& p) { p.owner_account = std::string(33, 'a'); },
       "invalid native Owner account"},
      {"owner digit first", [](Permission& p) { p.owner_account = "1user"; },
       "invalid native Owner account"},
      {"system", [](Permission& p) { p.owner_account = "NT AUTHORITY\\SYSTEM"; }, "ok"},
      {"17 roots",
       [](Permission& p) {
         // "/r10" sorts before "/r9", so this list is also out of order. The expected message
         // shows that the length limit is checked before the sorting.
         for (int i = 0; i < 17; ++i) p.file_roots.push_back("/r" + std::to_string(i));
       },
       "permission list exceeds limit"},
      {"descending roots",
       [](Permission& p) {
         p.file_roots = {"/b", "/a"};
       },
       "permission lists must be sorted"},
      {"repeated root",
       [](Permission& p) {
         // Equal neighbours count as sorted, so the repeat is caught by the per-entry check and
         // gets that message.
         p.file_roots = {"/a", "/a"};
       },
       "invalid file transfer root"},
      {"trailing slash", [](Permission& p) { p.file_roots = {"/a/"}; },
       "invalid file transfer root"},
      {"dot dot", [](Permission& p) { p.file_roots = {"/a/../b"}; }, "invalid file transfer root"},
      {"slash alone", [](Permission& p) { p.file_roots = {"/"}; }, "invalid file transfer root"},
      {"relative", [](Permission& p) { p.file_roots = {"a"}; }, "invalid file transfer root"},
      {"targets",
       [](Permission& p) {
         // Order is by byte value, and the digit 1 comes before the opening bracket.
         p.tcp_targets = {"10.0.0.1:22", "[::1]:80"};
       },
       "ok"},
      {"port 0", [](Permission& p) { p.tcp_targets = {"10.0.0.1:0"}; }, "invalid exact TCP target"},
      {"leading zero", [](Permission& p) { p.tcp_targets = {"10.0.0.01:80"}; },
       "invalid exact TCP target"},
      {"port leading zero", [](Permission& p) { p.tcp_targets = {"10.0.0.1:080"}; },
       "invalid exact TCP target"},
      {"uncompressed v6", [](Permission& p) { p.tcp_targets = {"[2001:db8:0:0::1]:80"}; },
       "invalid exact TCP target"},
      {"repeated target",
       [](Permission& p) {
         // Passes the sort check as well, and fails on the comparison with the previous entry.
         p.tcp_targets = {"10.0.0.1:1", "10.0.0.1:1"};
       },
       "invalid exact TCP target"},
      {"action", [](Permission& p) { p.privileged_actions = {"restart"}; }, "ok"},
      {"action 65", [](Permission& p) { p.privileged_actions = {std::string(65, 'a')}; },
       "invalid privileged action permission"},
      {"action newline", [](Permission& p) { p.privileged_actions = {"a\nb"}; },
       "invalid privileged action permission"},
  };
  for (const auto& c : cases) {
    Permission p;
    c.mutate(p);
    // The case name is printed on failure, since the loop would otherwise not show which entry
    // broke.
    EXPECT_EQ(Message(ValidatePermissions(p)), c.want) << c.name;
  }
}

TEST_F(StateFileTest, SaveRefusesInvalidDataAndKeepsTheOldFile) {
  // A default Store has an empty path, which is refused before the data is looked at.
  EXPECT_EQ(Message(Store{}.Save(Minimal())), "invalid state path or data");
  ASSERT_EQ(Message(store_.Save(Minimal())), "ok");
  const std::string before = Read();
  Data bad = Minimal();
  bad.secret_ref.clear();
  EXPECT_EQ(Message(store_.Save(bad)), "unsupported or incomplete state");
  // Validation fails before the temporary file is made, so the old contents must be unchanged.
  EXPECT_EQ(Read(), before);
}

}  // namespace
}  // namespace tarnvex::state
