#include "internal/webview/instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <set>

#include "internal/platform/testing.h"
#include "internal/webview/testing/session.h"

extern char** environ;

namespace tarnvex::webview {
namespace {

using namespace std::chrono_literals;

int RunHelper(std::vector<std::string> args) {
  args.insert(args.begin(), TV_WEBVIEW_HELPER);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Shown {
  std::promise<void> promise;
  std::future<void> future = promise.get_future();
  std::atomic<int> count{0};
  std::function<void()> Callback() {
    return [this] {
      if (count++ == 0) promise.set_value();
    };
  }
};

// Runs `body` in a forked process that then ends as a failed test does;
// what `body` said, once that process has ended ("" if it could not run).
std::string SaidByAnEndedTestProcess(const std::function<std::string()>& body) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  const pid_t test = fork();
  if (test == 0) {
    close(out[0]);
    const std::string said = body();
    (void)!write(out[1], said.data(), said.size());
    std::exit(1);  // as a failed test ends
  }
  close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; test > 0 && (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  if (test < 0 || waitpid(test, nullptr, 0) != test) return "";
  return said;
}

// A test's folders go when its process ends, failed or not.
TEST(TempDir, GoesWhenTheTestProcessEnds) {
  const std::string dir = SaidByAnEndedTestProcess([] { return testing::TempDir("tv-tempdir-test-"); });
  ASSERT_FALSE(dir.empty());
  struct stat st {};
  const bool left = lstat(dir.c_str(), &st) == 0;
  if (left) rmdir(dir.c_str());
  EXPECT_FALSE(left) << dir << " was left";
}

// This process's children now, in every thread's list.
std::set<pid_t> ChildrenOfThisProcess() {
  std::set<pid_t> out;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
    for (pid_t pid; in >> pid;) out.insert(pid);
  }
  closedir(tasks);
  return out;
}

// The desktop session's home goes too, and only after every process below
// the test that writes into it: the web engine's processes keep caches
// there, the test's own and those of the programs it ran, and would make
// it again after an early removal.
TEST(TempDir, TheDesktopSessionsHomeGoesAfterEveryProcessThatUsedIt) {
  // What the test process leaves running comes to this one.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string said = SaidByAnEndedTestProcess([] {
    std::string said = testing::EnsureDesktopSession();
    if (!said.empty()) {
      said = "skip: " + said;
    } else {
      GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      GtkWidget* view = webkit_web_view_new();
      gtk_container_add(GTK_CONTAINER(window), view);
      gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
      gtk_widget_show_all(window);
      static bool loaded = false;
      g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) loaded = true;
                       }),
                       nullptr);
      webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                                "<body style='background:#35b'><p style='transform:rotate(3deg)'>home</p></body>",
                                nullptr);
      testing::SpinUntil([] { return loaded; }, 60s);
      // A program the test runs, whose own child writes into the home
      // again and again (as a desktop program's web engine does).
      pid_t program = 0;
      const char* writer[] = {"/bin/sh", "-c",
                              "(while :; do mkdir -p \"$HOME/cache/again\"; sleep 0.05; done) & wait", nullptr};
      const bool ran = posix_spawn(&program, writer[0], nullptr, nullptr, const_cast<char**>(writer), environ) == 0;
      said = !loaded ? "the page did not load" : !ran ? "cannot run /bin/sh" : std::string(std::getenv("HOME"));
    }
    return said;
  });
  // Whatever the ended test process left running, this one ends and reaps
  // (what ended with it comes here to be reaped too).
  std::vector<std::string> left;
  for (pid_t pid : ChildrenOfThisProcess()) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z')
      left.push_back(line.substr(open + 1, close - open - 1));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  if (said.starts_with("skip: ")) GTEST_SKIP() << said;
  ASSERT_TRUE(said.starts_with("/")) << said;
  EXPECT_TRUE(left.empty()) << "still running when the test process had ended: " << ::testing::PrintToString(left);
  struct stat st {};
  const bool there = lstat(said.c_str(), &st) == 0;
  if (there) platform::testing::RemoveFolder(said);
  EXPECT_FALSE(there) << said << " was left";
}

TEST(InstanceLock, ASecondInstanceIsRefusedAndTheFirstIsShown) {
  std::string dir = testing::TempDir("tv-instance-");
  Shown shown;
  auto first = InstanceLock::Acquire("tv-desktop", shown.Callback(), dir);
  ASSERT_TRUE(first) << first.error().Message();

  // Another process.
  EXPECT_EQ(RunHelper({"lock", dir, "tv-desktop"}), 3);
  ASSERT_EQ(shown.future.wait_for(10s), std::future_status::ready);

  // Another open of the lock in this process is refused the same way.
  auto second = InstanceLock::Acquire("tv-desktop", nullptr, dir);
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ErrAlreadyRunning));

  // Another id is independent.
  EXPECT_EQ(RunHelper({"lock", dir, "tv-other"}), 0);

  first->reset();
  EXPECT_EQ(RunHelper({"lock", dir, "tv-desktop"}), 0);
  auto again = InstanceLock::Acquire("tv-desktop", nullptr, dir);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST(InstanceLock, RefusesBadIdsAndUnsafeDirectories) {
  for (const char* id : {"", ".hidden", "a/b", "../up", "a b"}) {
    EXPECT_FALSE(InstanceLock::Acquire(id, nullptr, testing::TempDir("tv-instance-"))) << id;
  }
  std::string open_dir = testing::TempDir("tv-instance-");
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  std::string saved = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  std::string id = "tv-link-" + std::to_string(getpid());
  if (geteuid() == 0) {
    // Without a private runtime folder the lock lives in the user's own home:
    // what another account made first in a shared folder does not matter,
    // and a link planted in the home is refused.
    platform::testing::TestAccount mallory;
    std::string homes = testing::TempDir("tv-instance-");
    ASSERT_EQ(chmod(homes.c_str(), 0755), 0);
    platform::testing::TestAccount alice(homes + "/alice");
    ASSERT_TRUE(mallory.Ok() && alice.Ok()) << mallory.Error() << alice.Error();
    std::string old_place = "/tmp/" + id + "-" + std::to_string(alice.Uid());
    ASSERT_EQ(mallory.Run([&] { return mkdir(old_place.c_str(), 0777) == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(alice.Run([&] {
                setenv("XDG_RUNTIME_DIR", open_dir.c_str(), 1);  // shared: not used
                auto dir = DefaultInstanceDir(id);
                if (!dir || *dir != homes + "/alice/.cache/" + id) return 1;
                struct stat st {};
                if (lstat(dir->c_str(), &st) != 0 || (st.st_mode & 0777) != 0700) return 2;
                auto lock = InstanceLock::Acquire(id, nullptr);
                if (!lock) return 3;
                lock->reset();
                unlink((*dir + "/" + id + ".lock").c_str());
                rmdir(dir->c_str());
                if (symlink(open_dir.c_str(), dir->c_str()) != 0) return 4;
                return DefaultInstanceDir(id) ? 5 : 0;
              }),
              0);
    rmdir(old_place.c_str());
  }

  setenv("XDG_RUNTIME_DIR", testing::TempDir("tv-instance-").c_str(), 1);
  auto runtime = DefaultInstanceDir(id);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(*runtime, std::getenv("XDG_RUNTIME_DIR"));
  if (saved.empty()) {
    unsetenv("XDG_RUNTIME_DIR");
  } else {
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  }
}

}  // namespace
}  // namespace tarnvex::webview
