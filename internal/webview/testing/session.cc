#include "internal/webview/testing/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include "internal/platform/testing.h"

extern char** environ;

namespace tarnvex::webview::testing {

namespace {

std::vector<pid_t> g_children;
std::string g_home;

// The children of `pid`, in every thread's list.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks_path = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(tasks_path.c_str());
  if (tasks == nullptr) return out;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks_path + "/" + e->d_name + "/children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  closedir(tasks);
  return out;
}

// Whether `pid` is stopped, or gone.
bool StoppedOrGone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state == 'T' || state == 't' || state == 'Z' || state == 'X';
}

// Ends every process below this one: each is held still before its
// children are read, so that none starts another unseen, then all are
// killed and waited for, whoever reaps them (the toolkit may watch some).
void EndEveryProcessBelow() {
  std::vector<pid_t> below = ChildrenOf(getpid());
  std::vector<int> pidfds;
  for (std::size_t i = 0; i < below.size(); ++i) {
    const pid_t pid = below[i];
    pidfds.push_back(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (kill(pid, SIGSTOP) != 0) continue;
    while (!StoppedOrGone(pid)) sched_yield();
    for (pid_t child : ChildrenOf(pid)) below.push_back(child);
  }
  for (pid_t pid : below) kill(pid, SIGKILL);
  for (std::size_t i = 0; i < below.size(); ++i) {
    if (pidfds[i] >= 0) {
      pollfd pfd{pidfds[i], POLLIN, 0};
      while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
      }
      close(pidfds[i]);
    }
    waitpid(below[i], nullptr, WNOHANG);
  }
}

void StopChildren() {
  // The session bus goes away with its daemon: that must not end this
  // process (GDBus raises SIGTERM when its shared connection closes).
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
  for (pid_t pid : g_children) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  g_children.clear();
  // The web engine's processes, this process's own and those of the
  // programs it ran, write into the session's home (caches) until they end,
  // and would make it again after its removal: every process below this
  // one ends first, then the home goes.
  EndEveryProcessBelow();
  if (!g_home.empty()) platform::testing::RemoveFolder(g_home);
}

// Spawns argv with the write end of a pipe at descriptor 3 and reads one
// line from it (the program's report that it is ready).
std::string SpawnAndReadLine(std::vector<std::string> argv, pid_t* pid_out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The server dies with the test
    // process, even when that one crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (fds[1] == 3) {
      fcntl(3, F_SETFD, 0);
    } else {
      dup2(fds[1], 3);
    }
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execve(args[0], args.data(), environ);
    _exit(127);
  }
  close(fds[1]);
  close(devnull);
  if (pid < 0) {
    close(fds[0]);
    return "";
  }
  g_children.push_back(pid);
  *pid_out = pid;
  // Until the line comes or the program ends (or closes its end): on a
  // busy machine a start takes what it takes, and a test that hangs here
  // ends at the test's own limit.
  std::string line;
  while (line.find('\n') == std::string::npos) {
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  auto nl = line.find('\n');
  return nl == std::string::npos ? "" : line.substr(0, nl);
}

std::string Start() {
  if (access("/usr/bin/Xvfb", X_OK) != 0) return "Xvfb is not installed (package xvfb)";
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) return "dbus-daemon is not installed (package dbus)";
  // Removed by StopChildren, after the processes that use it.
  g_home = platform::testing::MakeTempDir("tv-webview-home-");
  if (g_home.empty()) return "no temporary folder for the session's home";
  const std::string& home = g_home;
  std::atexit(StopChildren);
  for (const char* sub : {"/run", "/cache", "/data", "/config"}) mkdir((home + sub).c_str(), 0700);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("GTK_USE_PORTAL", "0", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);

  pid_t pid = 0;
  std::string display = SpawnAndReadLine(
      {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}, &pid);
  if (display.empty()) return "Xvfb did not start";
  setenv("DISPLAY", (":" + display).c_str(), 1);

  // A bus with no activatable services: nothing starts behind the test's back.
  std::string config = home + "/bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:tmpdir="
                        << home
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  std::string address = SpawnAndReadLine(
      {"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=3"}, &pid);
  if (address.empty()) return "dbus-daemon did not start";
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  if (!gtk_init_check(nullptr, nullptr)) return "GTK cannot open the Xvfb display";
  return "";
}

}  // namespace

std::string EnsureDesktopSession() {
  static std::once_flag once;
  static std::string result;
  std::call_once(once, [] { result = Start(); });
  return result;
}

bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

void RunOnMain(std::function<void()> fn) {
  std::promise<void> finished;
  auto future = finished.get_future();
  struct Job {
    std::function<void()> fn;
    std::promise<void>* finished;
  };
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        job->fn();
        job->finished->set_value();
        delete job;
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(fn), &finished});
  future.wait();
}

bool UnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

std::string TempDir(const std::string& prefix) { return platform::testing::ProcessTempDir(prefix); }

}  // namespace tarnvex::webview::testing

// The toolkit, the web engine and the libraries under them keep caches for
// the process's lifetime that the leak checker reports at exit; they are
// theirs, not this program's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libcairo.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libgdk_pixbuf-2.0.so\n"
         "leak:libayatana-appindicator3.so\n"
         "leak:libdbusmenu-glib.so\n"
         "leak:libdbusmenu-gtk3.so\n"
         "leak:libX11.so\n"
         "leak:libEGL\n"
         "leak:libGLX\n"
         "leak:libgallium\n";
}
