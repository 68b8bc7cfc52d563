/*
 * Gives each test a network namespace, builds the IPv4 packets it sends, and runs programs and
 * pings for it. SetUp remembers the thread's namespace before leaving it, and TearDown goes back
 * there. UdpPacket and EchoRequest fill in what IPv4Packet has laid out, Quiet chains Spawn and
 * WaitExit, and PingFrom does its work on the thread that InNetns moves into a named namespace.
 */
#include "internal/netif/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

extern char** environ;

namespace tarnvex::netif::testing {

namespace {

// The Internet checksum of `bytes` (RFC 1071).
std::uint16_t Checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += std::uint32_t{bytes[i]} << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void Put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}

}  // namespace

void NamespaceTest::SetUp() {
  // Opened before unshare, since this descriptor is the way back. It goes through thread-self
  // because a namespace belongs to a thread, and unshare moves only the calling one.
  home_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (::unshare(CLONE_NEWNET) != 0) {
    GTEST_SKIP() << "cannot create a network namespace (" << std::strerror(errno)
                 << "); these tests need root or CAP_SYS_ADMIN";
  }
  // By now the thread has already moved; GoogleTest runs TearDown after a skip too, and that takes
  // it back.
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
  // The default setting applies to interfaces created later, so it has to be written before a test
  // makes its device.
  std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
  // A socket stays in the namespace it was created in, so the handle is opened only after the
  // move.
  auto nl = Netlink::Open();
  ASSERT_TRUE(nl) << nl.error().Message();
  nl_.emplace(std::move(*nl));
}

void NamespaceTest::TearDown() {
  nl_.reset();
  if (home_ns_ >= 0) {
    EXPECT_EQ(::setns(home_ns_, CLONE_NEWNET), 0) << std::strerror(errno);
    ::close(home_ns_);
    home_ns_ = -1;
  }
}

sockaddr_in SockAddr(IPv4Addr addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, addr.bytes.data(), 4);
  return sa;
}

int UdpSocket(IPv4Addr addr, std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A function that returns a value cannot use ASSERT, so a failure is recorded and the descriptor
  // is returned even when it is -1.
  EXPECT_GE(s, 0) << std::strerror(errno);
  sockaddr_in sa = SockAddr(addr, port);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << std::strerror(errno);
  return s;
}

void SendTo(int sock, IPv4Addr addr, std::uint16_t port, std::string_view payload) {
  sockaddr_in sa = SockAddr(addr, port);
  EXPECT_EQ(::sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)),
            static_cast<ssize_t>(payload.size()))
      << std::strerror(errno);
}

bool WaitReadable(int sock) {
  pollfd pfd{sock, POLLIN, 0};
  // A timeout (0) and an error (-1) both give false. An error condition on the socket counts as
  // readable, because poll reports it unasked.
  return ::poll(&pfd, 1, 10000) == 1;
}

std::vector<std::uint8_t> IPv4Packet(std::size_t size, std::uint8_t proto, IPv4Addr src, IPv4Addr dst) {
  std::vector<std::uint8_t> p(size);
  p[0] = 0x45;
  Put16(&p[2], static_cast<std::uint16_t>(size));
  p[8] = 64;
  p[9] = proto;
  std::copy(src.bytes.begin(), src.bytes.end(), p.begin() + 12);
  std::copy(dst.bytes.begin(), dst.bytes.end(), p.begin() + 16);
  // Comes last, while the checksum field is still zero from the vector's initialisation. Later
  // changes to the first 20 bytes would make it wrong; the builders below write only from byte 20
  // on.
  Put16(&p[10], Checksum(std::span(p).first(20)));
  return p;
}

std::vector<std::uint8_t> UdpPacket(IPv4Addr src, std::uint16_t sport, IPv4Addr dst, std::uint16_t dport,
                                    std::string_view payload) {
  auto p = IPv4Packet(28 + payload.size(), IPPROTO_UDP, src, dst);
  Put16(&p[20], sport);
  Put16(&p[22], dport);
  Put16(&p[24], static_cast<std::uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

std::vector<std::uint8_t> EchoRequest(IPv4Addr src, IPv4Addr dst, std::uint16_t id, std::string_view payload) {
  auto p = IPv4Packet(28 + payload.size(), IPPROTO_ICMP, src, dst);
  p[20] = 8;  // echo request, code 0
  Put16(&p[24], id);
  Put16(&p[26], 1);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  // Covers the ICMP header and payload, so it follows the identifier, sequence number and text.
  Put16(&p[22], Checksum(std::span(p).subspan(20)));
  return p;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  // A file that cannot be opened gives an empty string, the same as an empty first line.
  return s;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            const std::vector<std::string>& env) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), env.begin(), env.end());
  std::vector<char*> envp, argv;
  // Pointers are taken only once the list is complete: growing it would move the strings and leave
  // earlier pointers dangling.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // The pid is unspecified after a failure, so it is set to -1 again, which WaitExit accepts. The
  // path is not searched for in PATH.
  if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  // The check on `pid` matters because waitpid takes -1 or 0 to mean one of several children, so a
  // failed Spawn could otherwise collect another process's status.
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Quiet(const std::vector<std::string>& args) { return WaitExit(Spawn(args)) == 0; }

void InNetns(const std::string& ns, const std::function<void()>& fn) {
  // setns changes only this new thread, so the caller never has to switch back. Joining at once
  // keeps the captured references valid. A failed ASSERT leaves just the lambda: `fn` is not run
  // and InNetns returns normally.
  std::thread([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << ns;
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << ns;
    ::close(fd);
    fn();
  }).join();
}

bool PingFrom(const std::string& ns, const std::string& dst, std::chrono::milliseconds wait) {
  bool answered = false;
  InNetns(ns, [&] {
    int s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (::inet_pton(AF_INET, dst.c_str(), &to.sin_addr) != 1) {
      ::close(s);
      return;
    }
    // Only the low 16 bits fit the ICMP field: pid 70000 becomes 4464.
    const auto ident = static_cast<std::uint16_t>(::getpid());
    std::uint8_t pkt[16] = {8, 0, 0, 0, 0, 0, 0, 1, 't', 'a', 'r', 'n', 'v', 'e', 'x', '!'};
    Put16(pkt + 4, ident);
    // After the identifier, which it covers, and with its own two bytes still zero.
    Put16(pkt + 2, Checksum(pkt));
    ::sendto(s, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!answered && std::chrono::steady_clock::now() < end) {
      pollfd p{s, POLLIN, 0};
      // Short waits let the loop look at the deadline again, so it is overrun by about 100 ms at
      // most.
      if (::poll(&p, 1, 100) <= 0) continue;
      std::uint8_t buf[1500];
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      // A raw IPv4 socket delivers the IP header as well: 20 bytes at least, plus 8 of ICMP. The
      // check after the next line repeats this for a header with options.
      if (n < 28) continue;
      std::size_t ihl = (buf[0] & 0x0f) * 4u;
      if (ihl + 8 > static_cast<std::size_t>(n)) continue;
      // Type 0 is an echo reply. The socket may also receive other ICMP traffic, even our own
      // request (type 8) when the address is local, so the type and both identifier bytes must
      // match.
      answered = buf[ihl] == 0 && buf[ihl + 4] == pkt[4] && buf[ihl + 5] == pkt[5];
    }
    ::close(s);
  });
  return answered;
}

}  // namespace tarnvex::netif::testing
