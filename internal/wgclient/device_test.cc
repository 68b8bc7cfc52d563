// The device text handed to a real userspace WireGuard device: the test makes
// its own network namespace, starts the device there (it creates its TUN
// adapter inside the namespace), configures it over the device's local
// configuration socket and reads the configuration back.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/testing.h"
#include "internal/wgclient/config.h"

// Checks that configuration text built by UAPI survives a round trip through a running device: it
// is sent with a set request, read back with a get request and compared field by field. Netns and
// Device tie the namespace and the process to the test's scope, and the namespace must exist
// before the process can join it. Connect, Request and Lines form the client side, from socket to
// raw reply to key and value pairs. Whatever the machine cannot provide leads to a skip, while a
// wrong reply from a started device fails the test.
extern char** environ;

namespace tarnvex::wgclient {
namespace {

constexpr const char* kDevice = "/usr/bin/wireguard-go";
constexpr const char* kIp = "/usr/sbin/ip";

// Runs a program to its end and returns its exit code, or -1 when it could not be spawned or was
// ended by a signal. The first argument must be a full path because posix_spawn does not search
// PATH. The argv pointers refer to the strings in args, which outlive the call.
int RunQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A network namespace of this test, deleted on every way out.
class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {
    ok_ = RunQuiet({kIp, "netns", "add", name_}) == 0;
  }
  // Deletes only what the constructor added. If the add failed, for instance because the name was
  // already taken, the existing namespace is left alone.
  ~Netns() {
    if (ok_) RunQuiet({kIp, "netns", "delete", name_});
  }
  bool ok() const { return ok_; }
  std::string path() const { return "/run/netns/" + name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// The device process, running inside the namespace with logging silenced
// (its logs could otherwise carry key material); stopped on every way out.
class Device {
 public:
  Device(const std::string& netns_path, const std::string& ifname) {
    std::string env_log = "LOG_LEVEL=silent";
    std::string env_fg = "WG_PROCESS_FOREGROUND=1";
    // This array is the child's entire environment; nothing is inherited from the test process. It
    // and argv are built before the fork, so the child allocates no memory between fork and exec.
    std::vector<char*> envp = {env_log.data(), env_fg.data(), nullptr};
    std::string prog = kDevice, flag = "-f", name = ifname;
    std::vector<char*> argv = {prog.data(), flag.data(), name.data(), nullptr};
    int nsfd = open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      // The namespace must be joined before the exec, because the program creates its adapter in
      // whichever network namespace it starts in. The mount namespace stays the same, so the test
      // can still reach the socket by its path.
      if (setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      // _exit ends the child without running the exit handlers and buffer flushes copied from the
      // test process.
      _exit(127);
    }
    close(nsfd);
  }
  // Waits without a time limit after SIGTERM, so the process has ended and been reaped when the
  // destructor returns.
  ~Device() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // False once the process has ended.
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has just reaped the process, so its id may be reused. Clearing it keeps the
      // destructor from signalling or waiting for it again.
      pid_ = -1;
      return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
};

int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // Limits each read to 5 seconds, so a device that stops answering ends the loop in Request
  // instead of hanging the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One request of the configuration protocol: the operation line, the body
// and the closing blank line; the reply runs up to its own blank line.
std::string Request(const std::string& socket_path, const std::string& operation,
                    const std::string& body) {
  int fd = Connect(socket_path);
  if (fd < 0) return "";
  // The body must be empty or end with a newline for the last one to form the blank line: "get=1"
  // with an empty body becomes "get=1\n\n".
  std::string request = operation + "\n" + body + "\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return "";
  }
  std::string reply;
  char buf[4096];
  // The whole reply is searched each time because the two newlines may arrive in separate reads.
  // On a timeout or early close the partial text is returned, and the caller's comparisons then
  // fail.
  while (reply.find("\n\n") == std::string::npos && reply.size() < (1 << 20)) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return reply;
}

// Splits each line at its first '=' and stops at the blank line, so "errno=0\n\n" gives the single
// pair errno and 0. Order and repeated keys are kept, which a peer with several allowed_ip lines
// needs.
std::vector<std::pair<std::string, std::string>> Lines(const std::string& reply) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < reply.size()) {
    std::size_t end = reply.find('\n', start);
    if (end == std::string::npos || end == start) break;
    std::string line = reply.substr(start, end - start);
    auto eq = line.find('=');
    out.emplace_back(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

TEST(Device, AcceptsTheDeviceText) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace and a TUN adapter";
  if (access(kDevice, X_OK) != 0) GTEST_SKIP() << kDevice << " is not installed";
  if (access(kIp, X_OK) != 0) GTEST_SKIP() << kIp << " is not installed";
  const std::string tag = fmt::format(
      "{:08x}",
      static_cast<unsigned>(getpid()) ^
          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  Netns netns("tvwg-dev-" + platform::testing::OwnerMark());
  if (!netns.ok()) GTEST_SKIP() << "the kernel refused a new network namespace";
  const std::string ifname = "tvwg" + tag;  // 12 bytes, inside the 15-byte limit
  const std::string socket_path = "/run/wireguard/" + ifname + ".sock";
  // Declared after netns so that it is destroyed first: the process is stopped before its
  // namespace is deleted.
  Device device(netns.path(), ifname);
  bool ready = false;
  // Tries for about 10 seconds (1000 pauses of 10 ms), but gives up at once if the process has
  // ended.
  for (int i = 0; i < 1000 && device.Running(); ++i) {
    int fd = Connect(socket_path);
    if (fd >= 0) {
      close(fd);
      ready = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ready)
    GTEST_SKIP()
        << "the WireGuard device did not start here (no TUN adapter in a network namespace?)";

  Config c;
  c.private_key = "QEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEA=";  // already clamped, so it reads
                                                                   // back unchanged
  c.address = *codec::IPPrefix::Parse("10.8.0.2/24");
  c.mtu = 1420;
  Peer first;
  first.public_key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  first.endpoint = "198.51.100.7:51820";
  first.allowed_ips = {*codec::IPPrefix::Parse("10.1.2.3/16"),
                       *codec::IPPrefix::Parse("192.168.50.9/24")};
  Peer second;
  second.public_key = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
  second.preshared_key = "BAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=";
  second.endpoint = "203.0.113.4:4500";
  second.keepalive = 25;
  second.allowed_ips = {*codec::IPPrefix::Parse("172.16.0.0/12")};
  c.peers = {first, second};
  auto text = UAPI(c);
  ASSERT_TRUE(text) << text.error().Message();

  EXPECT_EQ(Request(socket_path, "set=1", *text), "errno=0\n\n");

  // Read back: per peer, its key, endpoint, keepalive, pre-shared key and the
  // masked allowed IPs.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> peers;
  std::string own_key, current, errno_line;
  for (const auto& [k, v] : Lines(Request(socket_path, "get=1", ""))) {
    if (k == "private_key") own_key = v;
    if (k == "errno") errno_line = v;
    if (k == "public_key") current = v;
    // A peer's lines follow its public_key, so current names the peer they belong to. Lines before
    // the first peer are not filed under one; the closing errno line lands under the last peer,
    // where no check looks at it.
    if (!current.empty() && k != "public_key") peers[current][k].push_back(v);
  }
  EXPECT_EQ(errno_line, "0");
  EXPECT_EQ(own_key, *key(c.private_key));
  ASSERT_EQ(peers.size(), 2u);
  auto& p1 = peers[*key(first.public_key)];
  EXPECT_EQ(p1["endpoint"], std::vector<std::string>{"198.51.100.7:51820"});
  EXPECT_EQ(p1["allowed_ip"], (std::vector<std::string>{"10.1.0.0/16", "192.168.50.0/24"}));
  EXPECT_EQ(p1["persistent_keepalive_interval"], std::vector<std::string>{"0"});
  auto& p2 = peers[*key(second.public_key)];
  EXPECT_EQ(p2["endpoint"], std::vector<std::string>{"203.0.113.4:4500"});
  EXPECT_EQ(p2["allowed_ip"], std::vector<std::string>{"172.16.0.0/12"});
  EXPECT_EQ(p2["persistent_keepalive_interval"], std::vector<std::string>{"25"});
  EXPECT_EQ(p2["preshared_key"], std::vector<std::string>{*key(second.preshared_key)});

  // Applying the text again replaces peers and routes instead of adding.
  c.peers = {first};
  c.peers[0].allowed_ips = {*codec::IPPrefix::Parse("10.20.0.0/16")};
  EXPECT_EQ(Request(socket_path, "set=1", *UAPI(c)), "errno=0\n\n");
  std::vector<std::string> keys, routes;
  for (const auto& [k, v] : Lines(Request(socket_path, "get=1", ""))) {
    if (k == "public_key") keys.push_back(v);
    if (k == "allowed_ip") routes.push_back(v);
  }
  EXPECT_EQ(keys, std::vector<std::string>{*key(first.public_key)});
  EXPECT_EQ(routes, std::vector<std::string>{"10.20.0.0/16"});
}

}  // namespace
}  // namespace tarnvex::wgclient
