/*
 * Checks both stores against real files, modes, owners and links, mostly by comparing the full
 * text of the error, with "ok" standing for success. The file store cases run under a fresh
 * temporary directory, while the vault cases need root, because they change owners and act as
 * other accounts. Within a case the steps build on each other: a good item is stored first, then
 * one property at a time is spoiled and usually restored, so that each refusal has a single cause.
 * Code run as another account reports back through a small exit number, where 0 means that every
 * step held.
 */
#include "internal/keystore/keystore.h"

#include <dirent.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/codec/encoding.h"
#include "internal/platform/security.h"
#include "internal/platform/accounts.h"
#include "internal/platform/fileops.h"
#include "internal/platform/testing.h"
#include "internal/errors/testing.h"

namespace tarnvex::keystore {
namespace {

namespace fs = std::filesystem;

using errors::testing::Message;

// The fill byte marks which write a value came from; where only the size matters the default is
// enough.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t fill = 0x5a) {
  return std::vector<std::uint8_t>(n, fill);
}

std::string Text(const crypto::SecretBuffer& b) {
  return std::string(codec::AsText(b.span()));
}

// Truncating an existing file keeps its inode, and with it the owner and mode that Put gave it.
// Tests rely on this to spoil only the content of a stored item. The stream is a temporary, so the
// data is flushed and the file closed before the function returns.
void WriteRaw(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The length limit is tested on both sides, 128 and 129 bytes. The two bytes c3 a9 are one UTF-8
// character, and the message must quote them together rather than cut the character in half; a
// single quote is shown escaped.
TEST(ValidateRefTest, Table) {
  struct Case {
    std::string ref;
    std::string want;
  } cases[] = {
      {std::string(128, 'a'), "ok"},
      {"identity-0123abcdef.X_y", "ok"},
      {std::string(129, 'a'), "invalid secret reference length"},
      {"", "invalid secret reference length"},
      {"a b", "invalid character ' ' in secret reference"},
      {"a/b", "invalid character '/' in secret reference"},
      {"caf\xc3\xa9", "invalid character '\xc3\xa9' in secret reference"},
      {"a'b", "invalid character '\\'' in secret reference"},
  };
  for (const auto& c : cases) EXPECT_EQ(Message(ValidateRef(c.ref)), c.want) << c.ref;
}

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = platform::testing::MakeTempDir("tv-keystore-test-");
    ASSERT_FALSE(base_.empty());
    // Neither "state" nor "keys" exists yet, so the first Put has to create the whole path.
    store_.Dir = base_ + "/state/keys";
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string base_;
  FileStore store_;
};

TEST_F(FileStoreTest, PutGetDeleteAndSizes) {
  // 65536 bytes is exactly kMaxFileSecret, so it must be accepted; 65537 below is the first size
  // refused, and an empty value is refused with the same message.
  ASSERT_EQ(Message(store_.Put("big", Bytes(65536))), "ok");
  auto got = store_.Get("big");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 65536u);

  EXPECT_EQ(Message(store_.Put("x", Bytes(65537))), "invalid secret size");
  EXPECT_EQ(Message(store_.Put("x", {})), "invalid secret size");
  EXPECT_EQ(Message(store_.Put("bad ref", Bytes(1))), "invalid character ' ' in secret reference");
  // A default-constructed store has an empty Dir, which must be reported instead of being taken as
  // a path.
  EXPECT_EQ(Message(FileStore{}.Put("x", Bytes(1))), "empty key store directory");

  // The store directory and the file are private.
  struct stat st {};
  ASSERT_EQ(::stat(store_.Dir.c_str(), &st), 0);
  // For the directory only the group and other bits must be clear; the file below must have
  // exactly mode 0600.
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(::stat((store_.Dir + "/big.private.cbor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(Message(store_.Delete("big")), "ok");
  EXPECT_TRUE(errors::Is(store_.Get("big").error(), ErrSecretNotFound()));
  auto del = store_.Delete("never");
  ASSERT_FALSE(del);
  EXPECT_TRUE(errors::Is(del.error(), ErrSecretNotFound()));
  EXPECT_EQ(del.error().Message(), "secret not found");
}

TEST_F(FileStoreTest, NeverOverwritesAndLeavesNoTemporaryFiles) {
  ASSERT_EQ(Message(store_.Put("identity-1", Bytes(10, 1))), "ok");
  // The second value differs in both length and fill (20 bytes of 2 against 10 bytes of 1), so
  // even a partial overwrite would show in the Get below.
  auto again = store_.Put("identity-1", Bytes(20, 2));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("commit secret: ")) << again.error().Message();
  EXPECT_EQ(Text(*store_.Get("identity-1")), std::string(10, '\x01'));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store_.Dir)) names.push_back(e.path().filename());
  // Listing the directory after one successful and one failed Put proves that neither left a
  // temporary behind: the single secret file is all there is.
  EXPECT_EQ(names, std::vector<std::string>{"identity-1.private.cbor"});
}

TEST_F(FileStoreTest, ProtectionChecks) {
  ASSERT_EQ(Message(store_.Put("s", Bytes(8))), "ok");
  const std::string file = store_.Dir + "/s.private.cbor";

  // A file that Administrators may read is refused.
  auto admin = *platform::ParseSddl("D:P(A;;FA;;;SY)(A;;FR;;;BA)");
  ASSERT_EQ(Message(platform::ApplySecurity(file, admin)), "ok");
  EXPECT_EQ(Message(store_.Get("s")),
            "secret \"s\" protection: secret is accessible to another identity");

  // So is one whose owner is another account.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // Puts back an access list with LocalSystem alone, so that the next refusal can come only from
  // the changed owner.
  ASSERT_EQ(Message(platform::ApplySecurity(file, *platform::ParseSddl("D:P(A;;FA;;;SY)"))), "ok");
  if (platform::testing::IsRoot()) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Message(store_.Get("s")), "secret \"s\" protection: secret has an unexpected owner");
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  }
  // Confirms that the file is acceptable again; without this, the directory check below could fail
  // for a reason left over from the steps above.
  ASSERT_EQ(Message(store_.Get("s")), "ok");

  // A directory that others may list is refused.
  ASSERT_EQ(::chmod(store_.Dir.c_str(), 0705), 0);
  EXPECT_EQ(Message(store_.Get("s")),
            "key store directory protection: secret is accessible to another identity");
  ASSERT_EQ(::chmod(store_.Dir.c_str(), 0700), 0);

  // A secret replaced by a link.
  ASSERT_EQ(::rename(file.c_str(), (store_.Dir + "/real").c_str()), 0);
  ASSERT_EQ(::symlink("real", file.c_str()), 0);
  EXPECT_EQ(Message(store_.Get("s")), "stored secret must be a regular file");

  // A store directory that is a link.
  FileStore linked{base_ + "/linked"};
  ASSERT_EQ(::symlink(store_.Dir.c_str(), linked.Dir.c_str()), 0);
  // The same Get gives two answers. While no file "t" exists the result is "secret not found",
  // even though the directory is a link; once "t" is stored through the real path, the linked
  // directory is refused. Callers can thus see "not found" before any complaint about the
  // directory.
  EXPECT_EQ(Message(linked.Get("t")), "secret not found");
  ASSERT_EQ(Message(store_.Put("t", Bytes(3))), "ok");
  EXPECT_EQ(Message(linked.Get("t")),
            "key store directory protection: key store path must not be a reparse point");
  EXPECT_EQ(Message(linked.Put("u", Bytes(3))),
            "protect key store directory: key store path is not a directory");

  // An empty or oversized file.
  WriteRaw(store_.Dir + "/t.private.cbor", "");
  EXPECT_EQ(Message(store_.Get("t")), "stored secret has invalid size");
  WriteRaw(store_.Dir + "/t.private.cbor", std::string(65537, 'x'));
  EXPECT_EQ(Message(store_.Get("t")), "stored secret has invalid size");
}

class PlatformStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so root_ stays null only when nothing will use
    // it.
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "the vault root is created by root";
    root_ = std::make_unique<platform::testing::TestRoot>();
  }
  // Works for the running account, which is root in these tests. Called from code running as
  // another account, it would name that account's folder instead. VaultDir must succeed, since its
  // result is dereferenced unchecked.
  std::string ItemPath(std::string_view ref) {
    return *PlatformStore::VaultDir() + "/" + PlatformStore::Target(ref);
  }

  std::unique_ptr<platform::testing::TestRoot> root_;
  PlatformStore store_;
};

TEST_F(PlatformStoreTest, PutGetDeleteAndSizes) {
  // The limit is on the encoded text: 1920 bytes are 640 groups of three, giving 640 * 4 = 2560
  // characters, exactly kMaxPlatformBlob. One byte more needs two further characters, 2562, and is
  // refused.
  ASSERT_EQ(Message(store_.Put("wg-1", Bytes(1920))), "ok");
  EXPECT_EQ(Message(store_.Put("wg-2", Bytes(1921))), "invalid secret size");
  EXPECT_EQ(Message(store_.Put("wg-2", {})), "invalid secret size");
  auto got = store_.Get("wg-1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 1920u);

  // One private file per target, holding the unpadded base64 text.
  struct stat st {};
  ASSERT_EQ(::lstat(ItemPath("wg-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(PlatformStore::VaultDir()->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The byte 0xff is padded with zero bits to 111111 110000, that is 63 and 48, which standard
  // base64 writes as "/" and "w". This pins both the alphabet and the absence of "==" at the end.
  ASSERT_EQ(Message(store_.Put("short", Bytes(1, 0xff))), "ok");
  std::ifstream in(ItemPath("short"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "/w");

  EXPECT_EQ(Message(store_.Delete("wg-1")), "ok");
  EXPECT_TRUE(errors::Is(store_.Get("wg-1").error(), ErrSecretNotFound()));
  EXPECT_TRUE(errors::Is(store_.Delete("wg-1").error(), ErrSecretNotFound()));
}

TEST_F(PlatformStoreTest, NeverOverwrites) {
  ASSERT_EQ(Message(store_.Put("id", Bytes(4, 1))), "ok");
  EXPECT_EQ(Message(store_.Put("id", Bytes(4, 2))), "secret \"id\" already exists");
  EXPECT_EQ(Text(*store_.Get("id")), std::string(4, '\x01'));
}

// A write killed between its temporary's creation and its link leaves the
// temporary; the next write removes it, but not one a live writer holds.
TEST_F(PlatformStoreTest, AWriteRemovesTheTemporariesOfDeadWriters) {
  // This first Put also creates the vault folder that the hand-written temporaries below go into.
  ASSERT_EQ(Message(store_.Put("a", Bytes(4, 1))), "ok");
  const std::string dir = *PlatformStore::VaultDir();
  WriteRaw(dir + "/.item-dead01", "AQEBAQ");
  WriteRaw(dir + "/.item-live01", "AgICAg");
  // A flock belongs to the open file, not to the process, so this lock also conflicts with a
  // separate open made by the store in this same process. The descriptor must stay open until
  // after the Put, since closing it would release the lock and make the item look dead.
  platform::UniqueFd live(::open((dir + "/.item-live01").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.Get(), LOCK_EX), 0);
  ASSERT_EQ(Message(store_.Put("b", Bytes(4, 2))), "ok");
  EXPECT_FALSE(fs::exists(dir + "/.item-dead01"));
  EXPECT_TRUE(fs::exists(dir + "/.item-live01"));
  EXPECT_EQ(Text(*store_.Get("b")), std::string(4, '\x02'));
}

// Root removes the temporaries another account's killed writes left in that
// account's vault, never one a live writer holds, and only in a vault that
// account owns.
TEST_F(PlatformStoreTest, RootRemovesTheDeadTemporariesOfAnAccountsVault) {
  platform::testing::TestAccount account;
  ASSERT_TRUE(account.Ok()) << account.Error();
  const std::string sid = platform::SidForUid(account.Uid())->String();
  EXPECT_EQ(Message(PlatformStore::RemoveDeadTemporaries(sid)), "ok");  // no vault yet
  ASSERT_EQ(Message(PlatformStore::PrepareAccountVault(account.Uid(), account.Gid())), "ok");
  const std::string dir = PlatformStore::VaultRoot() + "/" + sid;
  WriteRaw(dir + "/.item-dead01", "AQEBAQ");
  WriteRaw(dir + "/.item-live01", "AgICAg");
  platform::UniqueFd live(::open((dir + "/.item-live01").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.Get(), LOCK_EX), 0);
  EXPECT_EQ(Message(PlatformStore::RemoveDeadTemporaries(sid)), "ok");
  EXPECT_FALSE(fs::exists(dir + "/.item-dead01"));
  EXPECT_TRUE(fs::exists(dir + "/.item-live01"));

  // The folder keeps the name of the account's SID but now belongs to root. Even though root is
  // the caller, the sweep must refuse the folder and leave its files untouched.
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  WriteRaw(dir + "/.item-dead02", "AQEBAQ");
  EXPECT_EQ(Message(PlatformStore::RemoveDeadTemporaries(sid)), "credential vault is not private to its account");
  EXPECT_TRUE(fs::exists(dir + "/.item-dead02"));
}

TEST_F(PlatformStoreTest, RefusesForeignLinkedAndCorruptItems) {
  ASSERT_EQ(Message(store_.Put("a", Bytes(4))), "ok");
  const std::string item = ItemPath("a");

  // Each text breaks one rule of the stored form: padding, a character outside the alphabet, and
  // 2561 characters, one over kMaxPlatformBlob.
  WriteRaw(item, "AAAAAA==");  // padded
  EXPECT_EQ(Message(store_.Get("a")), "Windows Credential Manager item is corrupt");
  WriteRaw(item, "AA!A");
  EXPECT_EQ(Message(store_.Get("a")), "Windows Credential Manager item is corrupt");
  WriteRaw(item, std::string(2561, 'A'));
  EXPECT_EQ(Message(store_.Get("a")), "Windows Credential Manager item is corrupt");

  // Restores a well-formed item, four characters for three bytes, so that the owner and then the
  // mode are what Get objects to.
  WriteRaw(item, "AAAA");
  ASSERT_EQ(::chown(item.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Message(store_.Get("a")),
            "read secret from Windows Credential Manager: credential item has an unexpected owner");
  ASSERT_EQ(::chown(item.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(item.c_str(), 0644), 0);
  EXPECT_EQ(Message(store_.Get("a")),
            "read secret from Windows Credential Manager: credential item is accessible to another "
            "account");

  ASSERT_EQ(::unlink(item.c_str()), 0);
  ASSERT_EQ(::symlink("/etc/hostname", item.c_str()), 0);
  auto linked = store_.Get("a");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(
      linked.error().Message().starts_with("read secret from Windows Credential Manager: "));
  // ELOOP is what open reports for a final link when told not to follow it. The test requires that
  // system error to survive under the added message prefix.
  EXPECT_EQ(linked.error().Errno(), ELOOP);
}

TEST_F(PlatformStoreTest, VaultIsPrivateToItsAccount) {
  const std::string homes = root_->Path() + "/home";
  ASSERT_EQ(::mkdir(homes.c_str(), 0755), 0);
  platform::testing::TestAccount alice(homes + "/alice");
  ASSERT_TRUE(alice.Ok()) << alice.Error();
  // An ordinary account's vault works before root ever used the vault.
  auto own_use = [&] {
    PlatformStore own;
    auto got = own.Get("mine");
    if (got || !errors::Is(got.error(), ErrSecretNotFound())) return 2;
    if (!own.Put("mine", Bytes(2, 9))) return 3;
    auto back = own.Get("mine");
    if (!back || back->size() != 2) return 4;
    return 0;
  };
  EXPECT_EQ(alice.Run(own_use), 0);
  // The vault of an ordinary account lies in its home folder, so using it must not create the
  // shared root.
  EXPECT_FALSE(fs::exists(PlatformStore::VaultRoot()));

  // Root stores 16 bytes under the reference that the other account used for 2 bytes, so the size
  // alone tells which vault answered. The item path is worked out here, as root, before the switch
  // of account.
  ASSERT_EQ(Message(store_.Put("mine", Bytes(16, 7))), "ok");
  const std::string item = ItemPath("mine");
  EXPECT_EQ(alice.Run([&] {
              // The root account's item cannot be opened from another account.
              int fd = ::open(item.c_str(), O_RDONLY);
              if (fd >= 0 || errno != EACCES) return 1;
              PlatformStore own;
              auto back = own.Get("mine");
              return back && back->size() == 2 ? 0 : 5;
            }),
            0);
  EXPECT_EQ(Text(*store_.Get("mine")), std::string(16, '\x07'));
}

// No account can make another account's vault folder first: the vault root
// is closed to all but root, and a folder made first while an older root
// was open to all is moved aside, never used.
TEST_F(PlatformStoreTest, VaultFoldersAreMadeOnlyByRoot) {
  platform::testing::TestAccount mallory;
  ASSERT_TRUE(mallory.Ok()) << mallory.Error();
  auto service = platform::AllocateVirtualAccount("vault-svc");
  ASSERT_TRUE(service) << service.error().Message();
  const std::string vault_root = PlatformStore::VaultRoot();
  const std::string system_dir = vault_root + "/S-1-5-18";
  const std::string service_dir = vault_root + "/" + service->sid.String();
  // Returns how many of the two folders could not be made, so 2 means both attempts were refused
  // and 0 means both folders were planted. The planted item is well-formed and has mode 0600, so a
  // store using that folder would not answer "not found" for "id".
  auto squat = [&] {
    int failures = 0;
    for (const auto& dir : {system_dir, service_dir}) {
      if (::mkdir(dir.c_str(), 0700) != 0) {
        ++failures;
        continue;
      }
      // A planted item the victim must never read.
      std::ofstream(dir + "/" + PlatformStore::Target("id")) << "AAAA";
      ::chmod((dir + "/" + PlatformStore::Target("id")).c_str(), 0600);
    }
    return failures;
  };

  ASSERT_EQ(Message(store_.Put("root-secret", Bytes(4, 1))), "ok");
  struct stat st {};
  ASSERT_EQ(::lstat(vault_root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Root's folder already exists after the Put, and the service's folder cannot be created because
  // the vault root is writable by root alone.
  EXPECT_EQ(mallory.Run(squat), 2);  // both refused

  // A vault root left open to all by an older layout, squatted meanwhile.
  ASSERT_EQ(::chmod(vault_root.c_str(), 01777), 0);
  // Moves root's real folder out of the way; otherwise its name would be taken and the planting
  // could not succeed.
  ASSERT_EQ(::rename(system_dir.c_str(), (vault_root + "/old").c_str()), 0);
  EXPECT_EQ(mallory.Run(squat), 0);
  // This one Put must close the vault root again to 0755, set the planted folder aside and create
  // a root-owned one. The checks below cover each of these, with "id" not found because the
  // planted item went with its folder.
  ASSERT_EQ(Message(store_.Put("again", Bytes(4, 2))), "ok");
  EXPECT_TRUE(errors::Is(store_.Get("id").error(), ErrSecretNotFound()));
  ASSERT_EQ(::lstat(vault_root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(system_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // The service manager prepares a service account's folder the same way.
  ASSERT_TRUE(PlatformStore::PrepareAccountVault(service->uid, service->gid));
  ASSERT_EQ(::lstat(service_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, service->uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(platform::testing::RunAs(service->uid, service->gid,
                                     [&] {
                                       PlatformStore own;
                                       auto planted = own.Get("id");
                                       if (planted || !errors::Is(planted.error(), ErrSecretNotFound())) return 1;
                                       if (!own.Put("svc", Bytes(3, 3))) return 2;
                                       auto back = own.Get("svc");
                                       return back && back->size() == 3 ? 0 : 3;
                                     }),
            0);
}

// A folder planted under the name of an account's vault, with the name it
// would be set aside under taken as well (a non-empty folder, a file), is
// set aside under a fresh name: the vault stays usable.
TEST_F(PlatformStoreTest, PlantedSetAsideNamesDoNotBlockAVault) {
  platform::testing::TestAccount mallory;
  ASSERT_TRUE(mallory.Ok()) << mallory.Error();
  auto service = platform::AllocateVirtualAccount("vault-aside");
  ASSERT_TRUE(service) << service.error().Message();
  const std::string vault_root = PlatformStore::VaultRoot();
  // No Put has run in this test, so the vault root must be made by hand before its mode can be
  // opened.
  ASSERT_TRUE(platform::MkdirAll(vault_root, 0755));
  const std::string dir = vault_root + "/" + service->sid.String();
  // The two rounds differ because rename fails in different ways: a folder cannot be moved onto a
  // non-empty folder, nor onto a file.
  for (bool as_file : {false, true}) {
    SCOPED_TRACE(as_file ? "the set-aside name a file" : "the set-aside name a non-empty folder");
    ASSERT_EQ(::chmod(vault_root.c_str(), 01777), 0);  // as an older layout left it
    ASSERT_EQ(mallory.Run([&] {
                struct stat st {};
                if (::mkdir(dir.c_str(), 0700) != 0 || ::lstat(dir.c_str(), &st) != 0) return 1;
                // The name depends on the inode of the planted folder, which is why the folder is
                // made and examined first. With inode 4711 the name taken is "<dir>.refused-4711".
                const std::string aside = fmt::format("{}.refused-{}", dir, st.st_ino);
                if (as_file) {
                  std::ofstream(aside) << "x";
                } else {
                  if (::mkdir(aside.c_str(), 0755) != 0) return 2;
                  // The file inside matters: rename may replace an empty folder, and then the name
                  // would not be blocked at all.
                  std::ofstream(aside + "/keep") << "x";
                }
                return 0;
              }),
              0);
    ASSERT_EQ(Message(PlatformStore::PrepareAccountVault(service->uid, service->gid)), "ok");
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, service->uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(platform::testing::RunAs(service->uid, service->gid,
                                       [&] {
                                         PlatformStore own;
                                         if (!own.Put("svc", Bytes(3, 3))) return 1;
                                         auto back = own.Get("svc");
                                         if (!back || back->size() != 3) return 2;
                                         return own.Delete("svc") ? 0 : 3;
                                       }),
              0);
    // Frees the vault's name so that the next round can plant a folder there again; the suffix
    // differs per round so that the two moves do not collide.
    ASSERT_EQ(::rename(dir.c_str(), (dir + "-gone-" + (as_file ? "2" : "1")).c_str()), 0);
  }
}

}  // namespace
}  // namespace tarnvex::keystore
