#include "internal/accessupdate/jobs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/accessupdate/testing.h"
#include "internal/codec/encoding.h"
#include "internal/crypto/hash.h"
#include "internal/platform/fileops.h"
#include "internal/platform/folders.h"
#include "internal/platform/testing.h"

extern char** environ;

namespace tarnvex::accessupdate {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, std::string_view data) { std::ofstream(path) << data; }

// A private configuration folder per test.
class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = ::getenv("XDG_CONFIG_HOME");
    if (old) old_config_ = old;
    ::setenv("XDG_CONFIG_HOME", (root_.Path() + "/config").c_str(), 1);
  }
  void TearDown() override {
    if (old_config_) {
      ::setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  // A job folder holding a signed client channel for `setup` and the job record.
  std::string ReadyJob(std::string_view setup, std::int64_t pid, std::uint64_t sequence = 35) {
    const std::string dir = *MakeJob();
    channel_.schema = std::string(kClientSchema);
    channel_.version = "0.3.0";
    channel_.sequence = sequence;
    channel_.goos = "windows";
    channel_.goarch = "amd64";
    channel_.kind = "windows-setup";
    channel_.url = Origin() + "/updates/access/setup.exe";
    channel_.sha256 = codec::HexEncode(crypto::Sha256(codec::AsBytes(setup)));
    channel_.size = static_cast<std::int64_t>(setup.size());
    EXPECT_TRUE(writeJSONText(dir + "/channel.json", testing::SignedChannel(channel_, kClientComponent)));
    WriteFile(dir + "/setup.exe", setup);
    EXPECT_TRUE(Secure(dir + "/setup.exe", false));
    Job job;
    job.pid = pid;
    job.target = InstallFolder();
    job.minimum = Sequence();
    job.previous_sha256 = std::string(64, 'a');
    EXPECT_TRUE(WriteJSON(dir + "/job.json", job));
    return dir;
  }

  // The elevated side run directly as root with `input` as its standard
  // input, from a child that `caller` prepares first (its umask, limits,
  // signals, descriptors): its exit status (-1 when it did not end within
  // a minute, or a signal ended it) and what it said on standard error.
  // `started` gets what it said on standard output.
  std::pair<int, std::string> Elevated(const std::string& dir, int input, const std::function<void()>& caller = {},
                                       std::string* started = nullptr,
                                       const std::function<void(pid_t)>& meanwhile = {}) {
    int err[2], out[2];
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string runner = TV_SETUP_RUNNER, flag(kSetupFlag), folder = dir;
    char* argv[] = {runner.data(), flag.data(), folder.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::dup2(input, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(126);
      if (caller) caller();
      ::execve(argv[0], argv, environ);
      ::_exit(127);
    }
    // The test's bound, far past every deadline of the elevated side.
    const pid_t watchdog = ::fork();
    if (watchdog == 0) {
      for (const int fd : {err[0], err[1], out[0], out[1]}) ::close(fd);
      ::sleep(60);
      ::kill(pid, SIGKILL);
      ::_exit(0);
    }
    ::close(err[1]);
    ::close(out[1]);
    std::string said, reported;
    std::thread reader([&] {
      char buf[512];
      for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) reported.append(buf, static_cast<std::size_t>(n));
    });
    if (meanwhile) meanwhile(pid);
    char buf[512];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::kill(watchdog, SIGKILL);
    ::waitpid(watchdog, nullptr, 0);
    reader.join();
    ::close(out[0]);
    if (started) *started = reported;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
  }
  std::pair<int, std::string> Elevated(const std::string& dir, std::string_view program) {
    const int fd = ::memfd_create("program", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, program.data(), program.size()), static_cast<ssize_t>(program.size()));
    auto r = Elevated(dir, fd);
    ::close(fd);
    return r;
  }

  platform::testing::TestRoot root_;
  std::optional<std::string> old_config_;
  Channel channel_;
};

TEST_F(JobsTest, JobFoldersArePrivateAndValidated) {
  auto dir = MakeJob();
  ASSERT_TRUE(dir) << dir.error().Message();
  const std::string root = *RootDir();
  EXPECT_EQ(fs::path(*dir).parent_path(), root);
  EXPECT_TRUE(ValidateJob(*dir));
  fs::create_directories(root + "/other");
  const std::string invalid = "invalid update job";
  for (const std::string& bad : {*dir + "/", root + "/other", *dir + "/job-x", root + "/./" +
                                 fs::path(*dir).filename().string(), std::string("/tmp/job-x")}) {
    auto r = ValidateJob(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), invalid) << bad;
  }
  // Access for anyone else is refused; a link in place of the folder too.
  ASSERT_EQ(::chmod(dir->c_str(), 0755), 0);
  EXPECT_EQ(ValidateJob(*dir).error().Message(), "broad update ACL");
  ASSERT_TRUE(Secure(*dir, true));
  EXPECT_TRUE(ValidateJob(*dir));
  const std::string link = root + "/job-link";
  fs::create_directory_symlink(*dir, link);
  EXPECT_EQ(ValidateJob(link).error().Message(), "update stage is a link");
}

TEST_F(JobsTest, WriteJSONReplacesInOneStep) {
  const std::string dir = *MakeJob();
  const std::string path = dir + "/transaction.json";
  Transaction t;
  t.state = "installer-started";
  ASSERT_TRUE(WriteJSON(path, t));
  EXPECT_EQ(ReadAll(path), R"({"state":"installer-started","target":"","backup":"","previous":"","candidate":""})"
                           "\n");
  EXPECT_TRUE(Private(path));
  EXPECT_EQ(ResultState(dir), "installer-started");
  // A move that cannot happen (the target is a folder) keeps the old
  // record elsewhere untouched and leaves no temporary file.
  fs::create_directory(dir + "/blocked");
  WriteFile(dir + "/blocked/x", "x");
  EXPECT_FALSE(WriteJSON(dir + "/blocked", t));
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_FALSE(e.path().filename().string().starts_with(".record-"));
  EXPECT_EQ(ResultState(dir), "installer-started");
  EXPECT_EQ(ResultState(dir + "/"), "");
}

TEST_F(JobsTest, ReadJobRefusals) {
  const std::string dir = ReadyJob("setup", 4242);
  auto ok = ReadJob(dir);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->first.pid, 4242);
  EXPECT_EQ(ok->second.sequence, 35u);

  const std::string job = ReadAll(dir + "/job.json");
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {std::string(kMaxJobRecord + 1, ' '), "oversized update job"},
      {R"({"pid":1,"target":"","minimum":34,"previous_sha256":""})", "invalid update process"},
      {R"({"pid":0,"target":"","minimum":34,"previous_sha256":""})", "invalid update process"},
      {R"({"pid":50,"target":"","minimum":0,"previous_sha256":""})", "invalid update process"},
      {R"({"pid":50,"target":"","minimum":1,"previous_sha256":""} {})", "trailing update metadata"},
      // The floor is the greater of the job's minimum and the helper's own.
      {R"({"pid":50,"target":"","minimum":36,"previous_sha256":""})",
       "release sequence 35 is below required minimum 36"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(writeJSONText(dir + "/job.json", c.text));
    auto r = ReadJob(dir);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }
  ASSERT_TRUE(writeJSONText(dir + "/job.json", job.substr(0, job.size() - 1)));
  EXPECT_TRUE(ReadJob(dir));
  WriteFile(dir + "/setup.exe", "setuq");
  EXPECT_EQ(ReadJob(dir).error().Message(), "update artifact changed");

  const std::string old = ReadyJob("setup", 4242, Sequence() - 1);
  EXPECT_EQ(ReadJob(old).error().Message(), fmt::format("release sequence {} is below required minimum {}",
                                                        Sequence() - 1, Sequence()));
}

TEST_F(JobsTest, AliveAndInstallTarget) {
  EXPECT_TRUE(alive(::getpid()));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // An ended child that is not reaped yet has ended all the same.
  for (int i = 0; i < 2000 && alive(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(alive(child));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(alive(child));
  EXPECT_FALSE(alive(std::int64_t{1} << 40));

  EXPECT_EQ(*AppTarget(InstallExecutable()), InstallFolder());
  std::string other_case = InstallExecutable();
  other_case[other_case.size() - 5] = 'E';
  for (const std::string& exe : {other_case, platform::ProgramFiles() + "/Other/SolvenorVPN.exe"}) {
    EXPECT_EQ(AppTarget(exe).error().Message(), "请先使用客户端安装向导，再安装在线更新") << exe;
  }
  Job job;
  job.target = InstallFolder() + "/";
  EXPECT_EQ(validateInstall("", job, Channel{}).error().Message(), "unexpected Windows installation");
  EXPECT_EQ(Acknowledge(ReadyJob("setup", 4242)).error().Message(),
            "Windows completes updates through the system installer");
}

TEST_F(JobsTest, HelperWaitsForTheClientThenStartsTheVerifiedSetup) {
  ASSERT_TRUE(platform::testing::IsRoot());
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t client = ::fork();
  if (client == 0) {
    // The "client": runs until the test closes the pipe.
    ::close(gate[1]);
    char c;
    (void)::read(gate[0], &c, 1);
    ::_exit(0);
  }
  ::close(gate[0]);
  const std::string ran = root_.Path() + "/setup-ran";
  const std::string dir = ReadyJob("#!/bin/sh\necho installed > " + ran + "\n", client);
  // The installed program, whose elevated side runs the setup program.
  fs::create_directories(InstallFolder());
  fs::copy_file(TV_SETUP_RUNNER, InstallExecutable());

  Result<void> helper;
  std::thread t([&] { helper = RunHelper(dir); });
  // The marker is created before its word is written: wait for the word.
  for (int i = 0; i < 4000 && ReadAll(dir + "/helper-ready") != "ready"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ReadAll(dir + "/helper-ready"), "ready");
  EXPECT_FALSE(fs::exists(dir + "/transaction.json"));  // still waiting for the client
  ::close(gate[1]);
  ::waitpid(client, nullptr, 0);
  t.join();
  ASSERT_TRUE(helper) << helper.error().Message();
  EXPECT_EQ(ResultState(dir), "installer-started");
  // The shell creates the file before it writes the line: wait for the line.
  for (int i = 0; i < 4000 && ReadAll(ran) != "installed\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ReadAll(ran), "installed\n");
}

// The setup program swapped in the job folder after the last check, right
// before the elevated start: what starts are the verified bytes all the same,
// and from nothing the user can write.
TEST_F(JobsTest, ElevationStartsTheVerifiedBytes) {
  const std::string setup = "#!/bin/sh\necho verified\n";
  const std::string swapped = "#!/bin/sh\necho swapped!\n";
  ASSERT_EQ(setup.size(), swapped.size());
  const std::string dir = ReadyJob(setup, 4242);
  struct Started {
    std::string program, cwd, bytes;
  } started;
  SetElevationStartForTesting([&](const std::string& program, const std::string& cwd, int) -> Result<void> {
    // The user's last chance: both a rewrite in place and a new file.
    WriteFile(dir + "/setup.exe", swapped);
    WriteFile(dir + "/setup.new", swapped);
    fs::rename(dir + "/setup.new", dir + "/setup.exe");
    started = {program, cwd, ReadAll(program)};
    // Nothing can change the started bytes any more.
    const int w = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
    if (w >= 0) {
      EXPECT_LT(::write(w, "x", 1), 0) << program;
      ::close(w);
    }
    return {};
  });
  auto job = ReadJob(dir);
  ASSERT_TRUE(job) << job.error().Message();
  auto r = install(dir, job->first, job->second);
  SetElevationStartForTesting(nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(started.bytes, setup) << started.program;
  EXPECT_FALSE(started.program.starts_with(dir)) << started.program;
  EXPECT_EQ(started.cwd, dir);
  EXPECT_EQ(ReadAll(dir + "/setup.exe"), swapped);
  EXPECT_EQ(ResultState(dir), "installer-started");
}

// pkexec closes every descriptor above 2 and starts the program in the
// target account's home folder: the setup program still starts from its
// sealed copy, in a folder of its own.
TEST_F(JobsTest, ElevatedSetupStartsThroughAnAskerThatClosesDescriptors) {
  const std::string home = root_.Path() + "/home";
  fs::create_directory(home);
  const std::string asker = root_.Path() + "/asker";
  WriteFile(asker, "#!/bin/bash\n"
                   "while [ \"${1#--}\" != \"$1\" ]; do shift; done\n"
                   "for fd in $(ls /proc/$$/fd); do\n"
                   "  if [ \"$fd\" -gt 2 ] && [ \"$fd\" != 255 ]; then eval \"exec $fd>&-\"; fi\n"
                   "done\n"
                   "cd " + home + " && exec \"$@\"\n");
  fs::permissions(asker, fs::perms(0755));
  const std::string ran_in = root_.Path() + "/ran-in";
  const std::string dir = ReadyJob("#!/bin/sh\npwd >" + ran_in + "\n", 4242);
  SetElevationStartForTesting([&](const std::string&, const std::string& cwd, int fd) {
    return StartElevated(fd, cwd, {asker, "--disable-internal-agent"}, TV_SETUP_RUNNER);
  });
  auto job = ReadJob(dir);
  ASSERT_TRUE(job) << job.error().Message();
  auto r = install(dir, job->first, job->second);
  SetElevationStartForTesting(nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  for (int i = 0; i < 6000 && !ReadAll(ran_in).ends_with("\n"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ReadAll(ran_in).starts_with("/tmp/corvane-access-setup.")) << ReadAll(ran_in);
}

// What reaches the elevated side decides nothing: a program that is not the
// signed setup program of the job's channel is refused there, before it
// runs; the signed one runs.
TEST_F(JobsTest, TheElevatedSideRunsOnlyTheSignedSetupProgram) {
  const std::string ran = root_.Path() + "/setup-ran", other_ran = root_.Path() + "/other-ran";
  const std::string setup = "#!/bin/sh\necho signed > " + ran + "\n";
  const std::string dir = ReadyJob(setup, 4242);
  // Started through an asker that records how the elevated side ended; a
  // refused program is a failed start.
  int runs = 0;
  auto elevated = [&](const std::string& bytes, bool starts) {
    const std::string status = root_.Path() + "/status-" + std::to_string(++runs);
    const int fd = ::memfd_create("program", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::fchmod(fd, 0700);
    auto start = StartElevated(fd, dir, {"/bin/sh", "-c", "\"$@\"; echo $? >\"$0\"", status}, TV_SETUP_RUNNER);
    EXPECT_EQ(static_cast<bool>(start), starts);
    ::close(fd);
    for (int i = 0; i < 6000 && !ReadAll(status).ends_with("\n"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ReadAll(status);
  };
  const struct {
    const char* what;
    std::string bytes;
  } others[] = {
      {"another program", "#!/bin/sh\necho other > " + other_ran + "\n"},
      {"the signed program with more after it", setup + "echo other > " + other_ran + "\n"},
      {"the same size, other bytes", "#!/bin/sh\necho xxxxxx > " + other_ran + "\n"},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.what);
    EXPECT_EQ(elevated(other.bytes, false), "1\n");
    EXPECT_FALSE(fs::exists(other_ran));
  }
  EXPECT_EQ(elevated(setup, true), "0\n");
  EXPECT_EQ(ReadAll(ran), "signed\n");
}

// The job folder is its user's: the elevated side reads it once, never
// through a link the user may flip (here already pointing at a root-only
// folder with a signed channel in it), and runs the setup program in a new
// folder that only root can write, removed when the program ends.
TEST_F(JobsTest, TheSetupRunsInAFolderOfRootsNeverOneTheUserPicks) {
  ASSERT_TRUE(platform::testing::IsRoot());
  platform::testing::TestAccount user;
  ASSERT_TRUE(user.Ok()) << user.Error();
  const std::string report = root_.Path() + "/ran-in";
  const std::string setup = "#!/bin/sh\n{ pwd; stat -c '%u %a' .; } >" + report + "\n";
  const std::string signed_job = ReadyJob(setup, 4242);
  // The user's own folder with the job in it.
  const std::string mine = root_.Path() + "/user";
  fs::create_directories(mine + "/job-1");
  fs::copy_file(signed_job + "/channel.json", mine + "/job-1/channel.json");
  for (const std::string& p : {mine, mine + "/job-1", mine + "/job-1/channel.json"}) {
    ASSERT_EQ(::chown(p.c_str(), user.Uid(), user.Gid()), 0);
  }
  auto [status, said] = Elevated(mine + "/job-1", setup);
  ASSERT_EQ(status, 0) << said;
  const std::string ran_in = ReadAll(report);
  const std::string folder = ran_in.substr(0, ran_in.find('\n'));
  EXPECT_TRUE(folder.starts_with("/tmp/corvane-access-setup.")) << ran_in;
  EXPECT_EQ(ran_in.substr(ran_in.find('\n') + 1), "0 700\n");
  EXPECT_FALSE(fs::exists(folder));

  // The job folder a link of the user's to a root-only folder.
  const std::string theirs = root_.Path() + "/root-only";
  fs::create_directory(theirs, root_.Path());
  fs::permissions(theirs, fs::perms::owner_all);
  fs::copy_file(signed_job + "/channel.json", theirs + "/channel.json");
  const std::string link = mine + "/job-2";
  fs::create_directory_symlink(theirs, link);
  ASSERT_EQ(::lchown(link.c_str(), user.Uid(), user.Gid()), 0);
  fs::remove(report);
  std::tie(status, said) = Elevated(link, setup);
  EXPECT_EQ(status, 1);
  EXPECT_NE(said.find("elevated client setup: open " + link), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(report)) << ReadAll(report);
}

// The installed release's own setup program is no update: the elevated side
// runs only a newer release's.
TEST_F(JobsTest, TheElevatedSideRefusesTheInstalledRelease) {
  const std::string report = root_.Path() + "/ran";
  const std::string setup = "#!/bin/sh\necho ran >" + report + "\n";
  for (const std::uint64_t sequence : {Sequence() - 1, Sequence()}) {
    auto [status, said] = Elevated(ReadyJob(setup, 4242, sequence), setup);
    EXPECT_EQ(status, 1) << sequence;
    EXPECT_EQ(said, fmt::format("elevated client setup: release sequence {} is below required minimum {}\n",
                                sequence, Sequence() + 1));
  }
  EXPECT_FALSE(fs::exists(report));
  auto [status, said] = Elevated(ReadyJob(setup, 4242, Sequence() + 1), setup);
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(ReadAll(report), "ran\n");
}

// A requester that keeps its end of the input open without sending the
// program does not keep a root process waiting: the elevated side gives up
// after its deadline and says so.
TEST_F(JobsTest, TheElevatedSideWaitsForItsInputOnlyUntilItsDeadline) {
  ASSERT_TRUE(platform::testing::IsRoot());
  platform::testing::TestAccount user;
  ASSERT_TRUE(user.Ok()) << user.Error();
  const std::string report = root_.Path() + "/ran";
  const std::string setup = "#!/bin/sh\necho ran >" + report + "\n";
  const std::string dir = ReadyJob(setup, 4242);
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  // Half the program sent; the rest never comes, and the user's process
  // holds the pipe open.
  ASSERT_EQ(::write(input[1], setup.data(), setup.size() / 2), static_cast<ssize_t>(setup.size() / 2));
  const pid_t holder = user.Exec({"/bin/sleep", "600"}, {{1, input[1]}});
  ::close(input[1]);
  // The test's bound: far past the deadline, so only a runner that never
  // gives up meets it.
  const pid_t watchdog = ::fork();
  if (watchdog == 0) {
    ::sleep(40);
    ::kill(holder, SIGKILL);
    ::_exit(0);
  }
  auto [status, said] = Elevated(dir, input[0]);
  ::close(input[0]);
  ::kill(watchdog, SIGKILL);
  ::waitpid(watchdog, nullptr, 0);
  const bool holder_alive = ::kill(holder, 0) == 0;
  ::kill(holder, SIGKILL);
  platform::testing::Wait(holder);
  EXPECT_TRUE(holder_alive) << "the runner ended only when the holder was killed";
  EXPECT_EQ(status, 1);
  EXPECT_EQ(said, "elevated client setup: the setup program did not arrive within 10 s; nothing was run\n");
  EXPECT_FALSE(fs::exists(report));
}

// An elevation that ends before its runner started the setup program is a
// failure of the helper, whatever status the asking program ended with: the
// job records no start, and the error names the cause.
TEST_F(JobsTest, AnElevationThatDidNotRunIsAFailure) {
  ASSERT_TRUE(platform::testing::IsRoot());
  const std::string ran = root_.Path() + "/setup-ran";
  const std::string setup = "#!/bin/sh\necho ran >" + ran + "\n";
  // A client that has ended already.
  const pid_t client = ::fork();
  if (client == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(client, nullptr, 0), client);
  const std::string kFailed = "客户端安装授权未完成，客户端未更改: ";
  const struct {
    const char* what;
    std::string asker;  // the asking program's script
    std::string want;
  } cases[] = {
      {"a dismissed prompt",
       "echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
       "elevation declined (Error executing command as another user: Request dismissed)"},
      {"no authentication agent",
       "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
       "no authentication agent could be started; the administrator confirmation was not shown "
       "(Error executing command as another user: No authentication agent found.)"},
      {"no text agent either",
       "echo \"Error creating textual authentication agent: Error opening current controlling terminal for the "
       "process (\\`/dev/tty'): No such device or address\" >&2; exit 127",
       "no authentication agent could be started; the administrator confirmation was not shown "
       "(Error creating textual authentication agent: Error opening current controlling terminal for the process "
       "(`/dev/tty'): No such device or address)"},
      {"not authorized",
       "printf 'Error executing command as another user: Not authorized\n\nThis incident has been reported.\n' >&2; "
       "exit 127",
       "elevation refused (Error executing command as another user: Not authorized)"},
      {"the asking program killed", "kill -9 $$", "the elevation ended by signal 9 before the setup program started"},
      {"the runner's refusal: another program",
       "while [ \"${1#--}\" != \"$1\" ]; do shift; done; exec \"$@\" </dev/null",
       "the elevation ended with exit status 1 before the setup program started (elevated client setup: not the "
       "signed setup program; nothing was run)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = ReadyJob(setup, client);
    const std::string asker = root_.Path() + "/asker";
    WriteFile(asker, "#!/bin/bash\n" + c.asker + "\n");
    fs::permissions(asker, fs::perms(0755));
    SetElevationStartForTesting([&](const std::string&, const std::string& cwd, int fd) {
      return StartElevated(fd, cwd, {asker, "--disable-internal-agent"}, TV_SETUP_RUNNER);
    });
    auto helped = RunHelper(dir);
    SetElevationStartForTesting(nullptr);
    ASSERT_FALSE(helped);
    EXPECT_EQ(helped.error().Message(), kFailed + c.want);
    EXPECT_EQ(ResultState(dir), "");
    EXPECT_FALSE(fs::exists(dir + "/transaction.json"));
  }
  EXPECT_FALSE(fs::exists(ran));
}

// Whatever state its caller leaves, the setup program starts afresh: umask,
// limits, signal handling, session and descriptors are the system's, and the
// caller's terminal ending its run (^C to the caller's process group) ends
// neither the program nor the removal of its folder.
TEST_F(JobsTest, TheSetupStartsAfreshWhateverItsCallersState) {
  ASSERT_TRUE(platform::testing::IsRoot());
  const std::string report = root_.Path() + "/state", go = root_.Path() + "/go", done = root_.Path() + "/done";
  const std::string setup = "#!/bin/sh\n"
                            "{ umask; ulimit -n; ulimit -f; grep -E '^Sig(Blk|Ign)' /proc/$$/status;\n"
                            "  echo \"$$ $(cut -d' ' -f6 /proc/$$/stat)\"; readlink /proc/$$/fd/2; pwd;\n"
                            "  ls -l /proc/$$/fd; } >" + report + ".part\n"
                            "mv " + report + ".part " + report + "\n"
                            "while [ ! -e " + go + " ]; do sleep 0.05; done\n"
                            "echo done >" + done + "\n";
  const std::string dir = ReadyJob(setup, 4242);
  const std::string leak = root_.Path() + "/leaked-descriptor";
  WriteFile(leak, "");
  const int program = ::memfd_create("program", MFD_CLOEXEC);
  ASSERT_EQ(::write(program, setup.data(), setup.size()), static_cast<ssize_t>(setup.size()));
  // Its hard limits too, when root here may raise them again (a container
  // may withhold that right).
  std::string caps = ReadAll("/proc/self/status");
  caps = caps.substr(caps.find("CapEff:\t") + 8, 16);
  const bool may_raise = (std::stoull(caps, nullptr, 16) >> CAP_SYS_RESOURCE) & 1;
  rlimit files{}, size{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &size), 0);
  files.rlim_cur = 64;
  size.rlim_cur = 100 << 10;
  if (may_raise) {
    files.rlim_max = files.rlim_cur;
    size.rlim_max = size.rlim_cur;
  }
  auto caller = [&] {
    ::setpgid(0, 0);
    ::umask(0);
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::setrlimit(RLIMIT_FSIZE, &size);
    ::signal(SIGTERM, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    const int fd = ::open(leak.c_str(), O_RDONLY);
    if (fd >= 0) ::dup2(fd, 9);
  };
  std::string started;
  auto [status, said] = Elevated(dir, program, caller, &started, [&](pid_t runner) {
    // The terminal's ^C while the setup program runs.
    for (int i = 0; i < 6000 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(-runner, SIGINT);
    WriteFile(go, "");
  });
  ::close(program);
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(started, kSetupStarted);
  EXPECT_EQ(ReadAll(done), "done\n");
  std::istringstream seen(ReadAll(report));
  std::string umask, open_files, file_size, blocked, ignored, session, stderr_is, folder, fds;
  std::getline(seen, umask);
  std::getline(seen, open_files);
  std::getline(seen, file_size);
  std::getline(seen, blocked);
  std::getline(seen, ignored);
  std::getline(seen, session);
  std::getline(seen, stderr_is);
  std::getline(seen, folder);
  fds.assign(std::istreambuf_iterator<char>(seen), {});
  rlimit system_files{}, system_size{};
  ASSERT_EQ(::prlimit(1, RLIMIT_NOFILE, nullptr, &system_files), 0);
  ASSERT_EQ(::prlimit(1, RLIMIT_FSIZE, nullptr, &system_size), 0);
  EXPECT_EQ(umask, "0022");
  EXPECT_EQ(open_files, std::to_string(std::min<rlim_t>({system_files.rlim_cur, 1024, files.rlim_max})));
  const rlim_t want_size = std::min(system_size.rlim_cur, size.rlim_max);
  EXPECT_EQ(file_size, want_size == RLIM_INFINITY ? "unlimited" : std::to_string(want_size / 512));
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  EXPECT_EQ(ignored, "SigIgn:\t0000000000000000");
  EXPECT_EQ(session.substr(0, session.find(' ')), session.substr(session.find(' ') + 1)) << "not its own session";
  EXPECT_EQ(stderr_is, "/dev/null");
  EXPECT_EQ(fds.find("leaked-descriptor"), std::string::npos) << fds;
  EXPECT_TRUE(folder.starts_with("/tmp/corvane-access-setup.")) << folder;
  EXPECT_FALSE(fs::exists(folder)) << "the folder stayed after the run";
}

// A folder of this kind that a killed run left is removed by the next run;
// one a live run holds, another account's, a link and its target are not.
TEST_F(JobsTest, TheNextRunRemovesTheFolderAKilledRunLeft) {
  ASSERT_TRUE(platform::testing::IsRoot());
  platform::testing::TestAccount user;
  ASSERT_TRUE(user.Ok()) << user.Error();
  std::vector<std::string> made;
  struct Cleanup {
    std::vector<std::string>& paths;
    ~Cleanup() {
      for (const std::string& p : paths) {
        std::error_code ignored;
        fs::remove_all(p, ignored);
      }
    }
  } cleanup{made};
  auto folder = [&](uid_t owner) {
    std::string path = "/tmp/corvane-access-setup.XXXXXX";
    EXPECT_NE(::mkdtemp(path.data()), nullptr);
    made.push_back(path);
    EXPECT_EQ(::chown(path.c_str(), owner, owner == 0 ? 0 : user.Gid()), 0);
    WriteFile(path + "/left", "x");
    return path;
  };
  const std::string left = folder(0), live = folder(0), theirs = folder(user.Uid());
  const platform::UniqueFd held(::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0);
  // A link of this kind's name to a folder of root's with the same mode.
  const std::string target = root_.Path() + "/target";
  fs::create_directory(target);
  fs::permissions(target, fs::perms::owner_all);
  WriteFile(target + "/kept", "x");
  std::string link = "/tmp/corvane-access-setup.XXXXXX";
  {
    std::string placeholder = link;
    ASSERT_NE(::mkdtemp(placeholder.data()), nullptr);
    ASSERT_EQ(::rmdir(placeholder.c_str()), 0);
    link = placeholder;
  }
  fs::create_directory_symlink(target, link);
  made.push_back(link);

  const std::string ran = root_.Path() + "/ran";
  const std::string setup = "#!/bin/sh\necho ran >" + ran + "\n";
  auto [status, said] = Elevated(ReadyJob(setup, 4242), setup);
  ASSERT_EQ(status, 0) << said;
  EXPECT_EQ(ReadAll(ran), "ran\n");
  EXPECT_FALSE(fs::exists(left)) << "the killed run's folder stayed";
  EXPECT_TRUE(fs::exists(live + "/left"));
  EXPECT_TRUE(fs::exists(theirs + "/left"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target + "/kept"));
}

// Standard input a pipe whose writer went away before the elevated side
// opens it afresh: that open does not wait for a writer that never comes,
// and the deadline covers it.
TEST_F(JobsTest, TheElevatedSideOpensItsInputWithinItsDeadline) {
  ASSERT_TRUE(platform::testing::IsRoot());
  const std::string report = root_.Path() + "/ran";
  const std::string dir = ReadyJob("#!/bin/sh\necho ran >" + report + "\n", 4242);
  const std::string fifo = root_.Path() + "/input";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int input = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(input, 0);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ::close(writer);
  auto [status, said] = Elevated(dir, input);
  ::close(input);
  EXPECT_EQ(status, 1) << "-1: still waiting after a minute";
  EXPECT_EQ(said, "elevated client setup: the setup program did not arrive within 10 s; nothing was run\n");
  EXPECT_FALSE(fs::exists(report));
}

TEST_F(JobsTest, HelperRefusals) {
  // An abort marker that is there first still lets the helper report ready.
  const std::string dir = ReadyJob("setup", ::getpid());
  ASSERT_TRUE(WriteMarker(dir + "/helper-abort", "cancelled"));
  auto r = RunHelper(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "update installation was cancelled");
  EXPECT_EQ(ReadAll(dir + "/helper-ready"), "ready");
  EXPECT_FALSE(fs::exists(dir + "/transaction.json"));

  // A setup program changed after the download is never started.
  const std::string changed = ReadyJob("setup", ::getpid());
  WriteFile(changed + "/setup.exe", "setuq");
  EXPECT_EQ(RunHelper(changed).error().Message(), "update artifact changed");
  EXPECT_FALSE(fs::exists(changed + "/helper-ready"));
}

}  // namespace
}  // namespace tarnvex::accessupdate
