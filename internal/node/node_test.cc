#include "internal/node/node.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/identity/proof.h"
#include "internal/errors/testing.h"

namespace tarnvex::node {
namespace {

namespace fs = std::filesystem;

using errors::testing::Message;

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/node-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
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

  EXPECT_EQ(Message(InitHere(path_)), "state already exists; refusing to replace identity");

  auto loaded = Load(path_, keys_);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Data, first->Data);
  // The loaded secrets sign for the stored bundle.
  auto proof = identity::SignProof("test/ctx", "hello", loaded->Data.local, loaded->Secrets);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(identity::VerifyProof(*proof, "test/ctx", first->Data.local, "hello"));
}

TEST_F(NodeTest, FailedSaveRemovesTheStoredSecret) {
  // A state directory that cannot be made: a link to nowhere.
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), (dir_ + "/blocked").c_str()), 0);
  auto r = InitHere(dir_ + "/blocked/state.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("protect state directory: ")) << r.error().Message();
  int secrets = 0;
  if (fs::exists(keys_->Dir)) {
    for (const auto& e : fs::directory_iterator(keys_->Dir))
      secrets += e.path().filename().string().starts_with("identity-");
  }
  EXPECT_EQ(secrets, 0);
  EXPECT_EQ(Message(InitHere(path_)), "ok");
}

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
  EXPECT_TRUE(errors::Is(gone.error(), keystore::ErrSecretNotFound()));

  // Another identity's secret under this reference.
  auto other = identity::Generate("other", identity::kRoleAdmin, "tarnvex-owner");
  ASSERT_TRUE(other);
  ASSERT_TRUE(keys_->Put(ref, identity::EncodeSecrets(other->secrets)->span()));
  auto swapped = Load(path_, keys_);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().Message().starts_with("local identity key mismatch: "))
      << swapped.error().Message();

  ASSERT_TRUE(keys_->Delete(ref));
  const std::uint8_t junk[] = {1, 2, 3};
  ASSERT_TRUE(keys_->Put(ref, junk));
  auto corrupt = Load(path_, keys_);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().Message().starts_with("decode identity secret: "))
      << corrupt.error().Message();
}

}  // namespace
}  // namespace tarnvex::node
