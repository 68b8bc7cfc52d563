// Test support: what tests make outside themselves (folders under the
// temporary folder, accounts, network namespaces) carries the mark of the
// test process that made it, so that what a killed test left is told from
// what a live one uses, and removed by the next run.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/testing.h"

extern char** environ;

namespace tarnvex::platform::testing {

namespace {

// The process id and start time (clock ticks after boot) of /proc/PID/stat;
// nullopt when there is no such process. The id is read from /proc too: a
// process in a pid namespace of its own has another id there than getpid()
// says, and /proc is the machine's.
struct ProcessStart {
  pid_t pid = 0;
  unsigned long long start = 0;
};

std::optional<ProcessStart> ReadStart(const std::string& which) {
  std::ifstream in("/proc/" + which + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold anything.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessStart out;
  out.pid = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  // Fields 3 .. 21, then the start time (22).
  for (int i = 3; i <= 21; ++i) rest >> field;
  if (!(rest >> out.start)) return std::nullopt;
  return out;
}

std::string Mark(const ProcessStart& p) { return "p" + std::to_string(p.pid) + "t" + std::to_string(p.start); }

// Marks are taken once, at start, so that a child forked by a test marks what
// it makes with the test's mark (it lives as long as the test needs it).
const std::string& ProcessMark() {
  static const std::string mark = [] {
    auto self = ReadStart("self");
    if (!self) std::abort();
    return Mark(*self);
  }();
  return mark;
}
[[maybe_unused]] const std::string& g_mark_at_start = ProcessMark();

std::string TempBase() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
}

// Removes `name` in the folder `dir` (a descriptor) and everything under it,
// never following a link: a tree another account could write into (a home,
// a shared folder) is taken apart below descriptors opened with O_NOFOLLOW.
void RemoveAt(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return;
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (DIR* d = ::fdopendir(fd)) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    for (const auto& n : names) RemoveAt(::dirfd(d), n.c_str());
    ::closedir(d);
  } else {
    ::close(fd);
  }
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

void RemovePath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return;
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  RemoveAt(dir, path.c_str() + slash + 1);
  ::close(dir);
}

// The folders of ProcessTempDir, each with the process that made it (a
// forked child's copy of the list must not remove its parent's folders).
struct ProcessFolders {
  std::mutex mu;
  std::vector<std::pair<pid_t, std::string>> folders;
  ~ProcessFolders() {
    for (const auto& [maker, path] : folders) {
      if (maker == ::getpid()) RemovePath(path);
    }
  }
};

ProcessFolders& TheProcessFolders() {
  static ProcessFolders folders;
  return folders;
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> CommandLine(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

bool Under(const std::string& path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
    return path == f || path.starts_with(f + "/");
  });
}

}  // namespace

const std::string& OwnerMark() { return ProcessMark(); }

std::string MarkOf(pid_t pid) {
  auto p = ReadStart(std::to_string(pid));
  return p ? Mark(*p) : "";
}

bool LeftBehind(std::string_view name) {
  static const std::regex marked("^tv[a-z0-9-]*?p([0-9]{1,10})t([0-9]{1,20})([-x.][A-Za-z0-9._-]*)?$");
  std::cmatch m;
  if (!std::regex_match(name.data(), name.data() + name.size(), m, marked)) return false;
  auto owner = ReadStart(m[1].str());
  return !owner || std::to_string(owner->start) != m[2].str();
}

std::string MakeTempDir(const std::string& prefix) {
  std::string templ = TempBase() + "/" + prefix + OwnerMark() + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return "";
  return templ;
}

TempFolder::TempFolder(const std::string& prefix) : path_(MakeTempDir(prefix)), maker_(::getpid()) {}

TempFolder::~TempFolder() {
  if (!path_.empty() && maker_ == ::getpid()) RemovePath(path_);
}

std::string ProcessTempDir(const std::string& prefix) {
  std::string path = MakeTempDir(prefix);
  if (path.empty()) return path;
  auto& list = TheProcessFolders();
  std::lock_guard lock(list.mu);
  list.folders.emplace_back(::getpid(), path);
  return path;
}

void RemoveFolder(const std::string& path) { RemovePath(path); }

std::vector<std::string> SweepLeftovers() {
  std::vector<std::string> done;
  // Folders and files a dead test made under the temporary folders.
  std::vector<std::string> folders;
  std::set<std::string> bases = {"/tmp", TempBase()};
  for (const auto& base : bases) {
    DIR* d = ::opendir(base.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      if (LeftBehind(e->d_name)) folders.push_back(base + "/" + e->d_name);
    }
    ::closedir(d);
  }
  // Network namespaces a dead test made, by the inode of their name.
  std::map<std::string, ino_t> namespaces;
  if (DIR* d = ::opendir("/run/netns")) {
    while (dirent* e = ::readdir(d)) {
      struct stat st {};
      if (LeftBehind(e->d_name) && ::stat(("/run/netns/" + std::string(e->d_name)).c_str(), &st) == 0) {
        namespaces[e->d_name] = st.st_ino;
      }
    }
    ::closedir(d);
  }
  // Accounts a dead test made.
  std::map<std::string, uid_t> accounts;
  {
    std::ifstream in("/etc/passwd");
    for (std::string line; std::getline(in, line);) {
      const std::string name = line.substr(0, line.find(':'));
      if (!LeftBehind(name)) continue;
      if (struct passwd* pw = ::getpwnam(name.c_str())) accounts[name] = pw->pw_uid;
    }
  }
  // Processes of theirs: one that runs a program from such a folder or was
  // given one (a service manager's root), one in such a namespace, or one
  // that runs as such an account. Each is held by a descriptor, and checked
  // again once held, so that a signal never reaches a later holder of its id.
  std::set<ino_t> dead_ns;
  for (const auto& [name, ino] : namespaces) dead_ns.insert(ino);
  std::set<uid_t> dead_uids;
  for (const auto& [name, uid] : accounts) dead_uids.insert(uid);
  auto leftover = [&](const std::string& pid) -> std::string {
    if (Under(ReadLink("/proc/" + pid + "/exe"), folders)) return "runs a program from a killed test's folder";
    for (const auto& a : CommandLine(pid)) {
      if (Under(a, folders)) return "names a killed test's folder";
    }
    // A service process, and whatever it started, has its platform root in
    // its environment.
    {
      std::ifstream in("/proc/" + pid + "/environ", std::ios::binary);
      for (std::string v; std::getline(in, v, '\0');) {
        if (v.starts_with("TVX_PLATFORM_ROOT=") && Under(v.substr(18), folders))
          return "runs in a killed test's platform root";
      }
    }
    struct stat st {};
    if (!dead_ns.empty() && ::stat(("/proc/" + pid + "/ns/net").c_str(), &st) == 0 && dead_ns.count(st.st_ino))
      return "runs in a killed test's network namespace";
    if (!dead_uids.empty() && ::stat(("/proc/" + pid).c_str(), &st) == 0 && dead_uids.count(st.st_uid))
      return "runs as a killed test's account";
    return "";
  };
  std::vector<int> held;
  const auto self = ReadStart("self");
  const std::string me = self ? std::to_string(self->pid) : "";
  if (!folders.empty() || !dead_ns.empty() || !dead_uids.empty()) {
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d)) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (pid == me) continue;
        if (leftover(pid).empty()) continue;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(pid.c_str()), 0));
        if (fd < 0) continue;
        const std::string why = leftover(pid);
        if (why.empty()) {
          ::close(fd);
          continue;
        }
        const auto args = CommandLine(pid);
        done.push_back("stopped process " + pid + " (" + (args.empty() ? "?" : args[0]) + "): it " + why);
        held.push_back(fd);
      }
      ::closedir(d);
    }
  }
  // A service manager stops its services when asked to end: asked first,
  // killed when it has not ended within a minute.
  auto signal_all = [&](int sig) {
    for (int fd : held) ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
  };
  auto wait_all = [&](std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int fd : held) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    }
  };
  if (!held.empty()) {
    signal_all(SIGTERM);
    wait_all(std::chrono::seconds(60));
    signal_all(SIGKILL);
    wait_all(std::chrono::seconds(10));
    for (int fd : held) ::close(fd);
  }
  for (const auto& [name, ino] : namespaces) {
    RunQuiet({"/usr/sbin/ip", "netns", "delete", name});
    done.push_back("deleted network namespace " + name);
  }
  // Other tests add and remove accounts meanwhile: the account files' lock
  // may be busy for a moment.
  for (const auto& [name, uid] : accounts) {
    for (int i = 0; i < 10 && ::getpwnam(name.c_str()) != nullptr; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100 * i));
      RunQuiet({"/usr/sbin/userdel", "--force", name});
    }
    done.push_back((::getpwnam(name.c_str()) == nullptr ? "deleted account " : "could not delete account ") + name);
  }
  for (const auto& f : folders) {
    RemovePath(f);
    done.push_back("removed " + f);
  }
  return done;
}

}  // namespace tarnvex::platform::testing
