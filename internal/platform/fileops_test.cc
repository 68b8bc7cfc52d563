/*
 * Exercises the file helpers on real files, each test under a TestRoot of its own: bounded reads,
 * folder creation, create-once writes, moves, removal of temporaries, locks and atomic
 * replacement. States are set up with raw system calls or with the helpers themselves, and the
 * tests then look at both the reported errno and what is left on disk, since a refused call must
 * also leave existing content alone. The last test forks a writer and kills it, so the parent can
 * judge the result only by the file that remains.
 */
#include "internal/platform/fileops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/platform/testing.h"

namespace tarnvex::platform {
namespace {

using testing::TestRoot;

TEST(FileOps, BoundedReadsTakeOnlyRegularFilesWithinTheBound) {
  TestRoot root;
  const std::string file = root.Path() + "/f";
  ASSERT_TRUE(WriteFileOnce(file, std::string(100, 'x')));
  EXPECT_EQ(ReadFileBounded(file, 100)->size(), 100u);
  // The bound is inclusive: 100 bytes pass with a bound of 100, while 99 makes the read fail
  // outright instead of returning the first 99 bytes.
  auto big = ReadFileBounded(file, 99);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Errno(), EFBIG);

  const std::string link = root.Path() + "/link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  // The target is a regular file of 100 bytes, well within the bound, so it is the link itself
  // that gets refused.
  EXPECT_EQ(ReadFileBounded(link, 1000).error().Errno(), ELOOP);

  // A FIFO with no writer would block a plain open; here it is refused.
  const std::string fifo = root.Path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = ReadFileBounded(fifo, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), fifo + " is not a regular file");
  EXPECT_FALSE(ReadFileBounded(root.Path(), 1000));
  EXPECT_EQ(ReadFileBounded(root.Path() + "/missing", 1000).error().WinCode(), 2u);
}

TEST(FileOps, MkdirAllCreatesMissingParentsOnly) {
  TestRoot root;
  const std::string deep = root.Path() + "/a/b/c";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  struct stat st {};
  ASSERT_EQ(::stat((root.Path() + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(MkdirAll(deep, 0700));  // existing is fine
  EXPECT_TRUE(MkdirAll(root.Path() + "/a//d/", 0700));

  ASSERT_TRUE(WriteFileOnce(root.Path() + "/file", "x"));
  // A plain mkdir reports EEXIST for an existing file just as for a folder. MkdirAll has to tell
  // the two apart and answer ENOTDIR, whether the file is the last element or stands where a
  // parent should be.
  for (const std::string& p : {root.Path() + "/file", root.Path() + "/file/sub"}) {
    auto r = MkdirAll(p, 0700);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Errno(), ENOTDIR) << p;
  }
}

TEST(FileOps, CreateOnceAndNoReplaceMoveNeverClobber) {
  TestRoot root;
  const std::string a = root.Path() + "/a";
  const std::string b = root.Path() + "/b";
  ::umask(077);
  // Under a umask of 077 a file opened with mode 0644 would end up as 0600, so finding 0644 below
  // shows that the umask did not cut the mode down.
  ASSERT_TRUE(WriteFileOnce(a, "first", {.mode = 0644}));
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // exact, whatever the umask
  ::umask(022);
  EXPECT_EQ(WriteFileOnce(a, "second").error().Errno(), EEXIST);
  EXPECT_EQ(*ReadFileBounded(a, 100), "first");

  // A dangling link in the way is not followed to create its target.
  const std::string target = root.Path() + "/target";
  const std::string trap = root.Path() + "/trap";
  ASSERT_EQ(::symlink(target.c_str(), trap.c_str()), 0);
  EXPECT_EQ(WriteFileOnce(trap, "x").error().Errno(), EEXIST);
  EXPECT_NE(::access(target.c_str(), F_OK), 0);

  ASSERT_TRUE(WriteFileOnce(b, "other"));
  // A refused move must leave both names as they were: a keeps its content, and b must still be
  // there for the move to c.
  EXPECT_EQ(MoveNoReplace(b, a).error().Errno(), EEXIST);
  EXPECT_EQ(*ReadFileBounded(a, 100), "first");
  ASSERT_TRUE(MoveNoReplace(b, root.Path() + "/c"));
  EXPECT_EQ(*ReadFileBounded(root.Path() + "/c", 100), "other");
  ASSERT_TRUE(MoveReplace(root.Path() + "/c", a));
  EXPECT_EQ(*ReadFileBounded(a, 100), "other");
}

// Only the writer's own leftovers go: files named with its prefix and more;
// the prefix alone, other names, folders and links (not their targets) stay.
TEST(FileOps, RemoveTemporariesTakesOnlyTheWritersOwnFiles) {
  TestRoot root;
  const std::string d = root.Path() + "/state";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  const std::string outside = root.Path() + "/outside";
  ASSERT_TRUE(WriteFileOnce(outside, "kept"));
  for (const char* name : {".request.json.tmp-0123", ".request.json.tmp-", "request.json", ".invitation.json.tmp-1"})
    ASSERT_TRUE(WriteFileOnce(d + "/" + name, "x")) << name;
  ASSERT_EQ(::mkdir((d + "/.request.json.tmp-dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (d + "/.request.json.tmp-link").c_str()), 0);

  RemoveTemporaries(d, ".request.json.tmp-");
  EXPECT_NE(::access((d + "/.request.json.tmp-0123").c_str(), F_OK), 0);
  for (const char* name : {".request.json.tmp-", "request.json", ".invitation.json.tmp-1", ".request.json.tmp-dir"})
    EXPECT_EQ(::access((d + "/" + name).c_str(), F_OK), 0) << name;
  struct stat st {};
  // lstat asks about the link itself, where access would follow it and report on the target
  // instead.
  EXPECT_EQ(::lstat((d + "/.request.json.tmp-link").c_str(), &st), 0);
  EXPECT_EQ(*ReadFileBounded(outside, 100), "kept");
  RemoveTemporaries(root.Path() + "/missing", ".x");  // nothing to do
}

TEST(FileOps, LocksExcludeOtherDescriptorsOfTheSameProcess) {
  TestRoot root;
  const std::string path = root.Path() + "/lock";
  auto first = FileLock::Acquire(path, false);
  ASSERT_TRUE(first);
  // The second descriptor belongs to the same process, so this needs a lock tied to the open file;
  // a classic fcntl record lock belongs to the process and would not conflict here.
  auto second = FileLock::Acquire(path, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Errno(), EWOULDBLOCK);
  first->Unlock();
  EXPECT_TRUE(FileLock::Acquire(path, false));
}

// A writer replacing a file over and over is killed at arbitrary points;
// the file always holds one whole version.
TEST(FileOps, AtomicReplaceIsNeverTorn) {
  TestRoot root;
  const std::string path = root.Path() + "/state.json";
  constexpr std::size_t kSize = 1 << 20;
  // Round 0 may kill its child before any replacement is complete, so a whole version has to exist
  // beforehand.
  ASSERT_TRUE(WriteFileAtomic(path, std::string(kSize, 'a')));
  for (int round = 0; round < 8; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(progress[0]);
      for (int i = 0;; ++i) {
        // Report before each write, so the kill lands inside one.
        if (::write(progress[1], "x", 1) != 1) ::_exit(1);
        // Each version is one letter repeated, running from 'b' to 'u' and round again, so
        // neighbouring versions differ and a mix of two shows in the content.
        if (!WriteFileAtomic(path, std::string(kSize, static_cast<char>('b' + i % 20)))) ::_exit(2);
      }
    }
    ::close(progress[1]);
    char c;
    // Byte i + 1 is sent only after i writes are complete, so round 0 kills around the first write
    // and round 7 after at least seven whole ones. The parent has closed its own write end, so a
    // child that exits early gives end of file and a failed assertion, not a hang.
    for (int i = 0; i <= round; ++i) ASSERT_EQ(::read(progress[0], &c, 1), 1);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(progress[0]);
    // With the bound at exactly kSize, a file that is too long fails here and one that is too
    // short fails the size check.
    auto content = ReadFileBounded(path, kSize);
    ASSERT_TRUE(content) << content.error().Message();
    ASSERT_EQ(content->size(), kSize);
    EXPECT_EQ(content->find_first_not_of((*content)[0]), std::string::npos) << "round " << round;
  }
}

}  // namespace
}  // namespace tarnvex::platform
