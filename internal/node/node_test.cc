/*
 * Exercises creation and loading of an endpoint against real files: a key store and a state file
 * in a temporary folder. The fixture tests cover the round trip, a refused folder, and each stage
 * at which Load can fail, telling the stages apart by their error texts. The last test needs root
 * and a second account; it checks that ownership and permissions of folder and file decide whether
 * root accepts the state.
 */
#include "internal/node/node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/identity/proof.h"
#include "internal/errors/testing.h"
#include "internal/platform/testing.h"

namespace tarnvex::node {
namespace {

namespace fs = std::filesystem;

using errors::testing::Message;

// Gives each test its own folder, with the key store in a subfolder beside the state file. One key
// store serves all calls in a test, so a secret left by a failed Init would be seen by the checks
// that follow.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::MakeTempDir("tv-node-test-");
    // A fatal check: with an empty dir_ the paths below would start at the file system root.
    ASSERT_FALSE(dir_.empty());
    keys_ = std::make_shared<keystore::FileStore>(dir_ + "/keys");
    path_ = dir_ + "/state.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  Result<Local> InitHere(const std::string& path) {
    return Init(path, keys_, "owner@example", identity::kRoleAdmin, "tarnvex-owner");
  }
  std::string dir_, path_;
  std::shared_ptr<keystore::FileStore> keys_;
};

TEST_F(NodeTest, InitOnceThenLoad) {
  auto first = InitHere(path_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Data.secret_ref, "identity-" + first->Data.local.keyset_id);
  EXPECT_EQ(first->Data.local.role, "admin");

  // The second call meets the file of the first and stops before a new identity is generated; the
  // Load below then still finds the first one.
  EXPECT_EQ(Message(InitHere(path_)), "state already exists; refusing to replace identity");

  auto loaded = Load(path_, keys_);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // Compares the whole state, so a field lost or altered on its way through the file fails here.
  EXPECT_EQ(loaded->Data, first->Data);
  // The loaded secrets sign for the stored bundle.
  auto proof = identity::SignProof("test/ctx", "hello", loaded->Data.local, loaded->Secrets);
  ASSERT_TRUE(proof);
  // Signed with the loaded secrets and verified against the bundle from Init, which ties the two
  // halves together across the reload.
  EXPECT_TRUE(identity::VerifyProof(*proof, "test/ctx", first->Data.local, "hello"));
}

// The refusal comes from the folder check that precedes key generation, so the count of stored
// secrets must be zero because none was put there.
TEST_F(NodeTest, FailedSaveRemovesTheStoredSecret) {
  // A state directory that cannot be made: a link to nowhere.
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), (dir_ + "/blocked").c_str()), 0);
  auto r = InitHere(dir_ + "/blocked/state.json");
  ASSERT_FALSE(r);
  // Refused before anything is stored.
  EXPECT_EQ(r.error().Message(), "state folder " + dir_ + "/blocked is not a folder");
  int secrets = 0;
  // directory_iterator throws on a folder that does not exist, and a key store that was not
  // written to may have none.
  if (fs::exists(keys_->Dir)) {
    for (const auto& e : fs::directory_iterator(keys_->Dir))
      secrets += e.path().filename().string().starts_with("identity-");
  }
  EXPECT_EQ(secrets, 0);
  // The same key store still serves a good path, so the refused attempt left nothing in the way.
  EXPECT_EQ(Message(InitHere(path_)), "ok");
}

// Walks through the stages of Load in order: no state file, no secret, a secret of the wrong
// identity, a secret that does not decode. The state file stays the same after the first stage;
// only what the key store holds under its reference changes.
TEST_F(NodeTest, LoadFailures) {
  auto missing = Load(path_, keys_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);

  auto made = InitHere(path_);
  ASSERT_TRUE(made);
  const std::string ref = made->Data.secret_ref;

  ASSERT_TRUE(keys_->Delete(ref));
  auto gone = Load(path_, keys_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "load identity secret: secret not found");
  // The wrapped error must still match the key store's own, so callers can tell a missing secret
  // from other failures without reading text.
  EXPECT_TRUE(errors::Is(gone.error(), keystore::ErrSecretNotFound()));

  // Another identity's secret under this reference.
  auto other = identity::Generate("other", identity::kRoleAdmin, "tarnvex-owner");
  ASSERT_TRUE(other);
  // Well-formed secrets of a different identity: they pass decoding, and only the comparison with
  // the bundle can refuse them.
  ASSERT_TRUE(keys_->Put(ref, identity::EncodeSecrets(other->secrets)->span()));
  auto swapped = Load(path_, keys_);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().Message().starts_with("local identity key mismatch: "))
      << swapped.error().Message();

  ASSERT_TRUE(keys_->Delete(ref));
  // Three bytes that fail in decoding, hence the other prefix than for the swapped secret above.
  const std::uint8_t junk[] = {1, 2, 3};
  ASSERT_TRUE(keys_->Put(ref, junk));
  auto corrupt = Load(path_, keys_);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().Message().starts_with("decode identity secret: "))
      << corrupt.error().Message();
}

// State made or changed by another account is never trusted: a complete,
// valid endpoint of another account is refused to root, and so is any
// tampering with root's own folder and file; each account's own use works.
TEST(NodeTrust, StateOfAnotherAccountIsRefused) {
  // Only root can change owners and act as a second account, so other runs skip the test.
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "running as another account needs root";
  platform::testing::TestRoot root;
  platform::testing::TestAccount mallory;
  ASSERT_TRUE(mallory.Ok()) << mallory.Error();
  const std::string drop = root.Path() + "/drop";  // anyone may create in it
  ASSERT_EQ(::mkdir(drop.c_str(), 0755), 0);
  // The mode given to mkdir is cut by the umask, so it is set again here. 01777 lets every account
  // create entries, while the sticky bit keeps accounts from removing each other's.
  ASSERT_EQ(::chmod(drop.c_str(), 01777), 0);
  auto init = [](const std::string& dir) {
    return Init(dir + "/state.json", std::make_shared<keystore::FileStore>(dir + "/keys"), "owner@example",
                identity::kRoleAdmin, "tarnvex-owner");
  };
  auto load = [](const std::string& dir) {
    return Load(dir + "/state.json", std::make_shared<keystore::FileStore>(dir + "/keys"));
  };

  // Mallory's endpoint in a folder she made first works for her...
  const std::string theirs = drop + "/state";
  EXPECT_EQ(mallory.Run([&] {
              // The returned number tells the failed step: 1 for making the folder or the
              // endpoint, 2 for loading it.
              if (::mkdir(theirs.c_str(), 0700) != 0 || !init(theirs)) return 1;
              return load(theirs) ? 0 : 2;
            }),
            0);
  // ...and is refused to root, loaded or initialised there.
  auto loaded = load(theirs);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().Message().find("is owned by another account"), std::string::npos)
      << loaded.error().Message();
  // The state file named here does not exist, so the early check for existing state passes and the
  // refusal must come from the folder. The two absent paths below show that neither state nor key
  // store was written.
  auto made = Init(theirs + "/other.json", std::make_shared<keystore::FileStore>(theirs + "/keys2"), "x",
                   identity::kRoleAdmin, "tarnvex-owner");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().Message().find("is owned by another account"), std::string::npos) << Message(made);
  EXPECT_FALSE(fs::exists(theirs + "/other.json"));
  EXPECT_FALSE(fs::exists(theirs + "/keys2"));

  // Root's own endpoint, then each kind of tampering with it.
  const std::string mine = root.Path() + "/mine";
  ASSERT_TRUE(init(mine));
  ASSERT_TRUE(load(mine));
  const std::string file = mine + "/state.json";
  // One way to tamper, its exact reversal, and a part of the message that Load must give. The
  // cases share one endpoint, so an undo that restores too little would spoil the next case.
  struct Case {
    const char* name;
    std::function<void()> tamper, undo;
    const char* refusal;
  };
  const std::string saved = mine + "/saved.json";
  std::vector<Case> cases = {
      {"a link to another account's state",
       [&] {
         // The real file is moved aside, not deleted, so that undo can bring back the same file
         // with its owner and mode.
         fs::rename(file, saved);
         fs::create_symlink(theirs + "/state.json", file);
       },
       [&] {
         fs::remove(file);
         fs::rename(saved, file);
       },
       "read state: open "},
      {"a file owned by another account", [&] { ASSERT_EQ(::chown(file.c_str(), mallory.Uid(), mallory.Gid()), 0); },
       [&] { ASSERT_EQ(::chown(file.c_str(), 0, 0), 0); }, "private file has an unexpected owner"},
      {"a file others may write", [&] { ::chmod(file.c_str(), 0666); }, [&] { ::chmod(file.c_str(), 0600); },
       "private file is accessible to another account"},
      {"a folder others may write", [&] { ::chmod(mine.c_str(), 0777); }, [&] { ::chmod(mine.c_str(), 0700); },
       "is writable by another account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.tamper();
    auto r = load(mine);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.refusal), std::string::npos) << r.error().Message();
    c.undo();
    // Loading works again after the undo, which shows that the tampering alone caused the refusal.
    EXPECT_TRUE(load(mine)) << Message(load(mine));
  }
}

}  // namespace
}  // namespace tarnvex::node
