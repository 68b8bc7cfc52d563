// Test support for code that sets up interfaces: a GoogleTest fixture that
// runs each test in a network namespace of its own, and builders and sockets
// for the packets those tests send through a device.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/netif/ipv4.h"
#include "internal/netif/netlink.h"

namespace tarnvex::netif::testing {

// Each test runs in a fresh network namespace (IPv6 off, so that no router
// solicitations or reports reach the devices) with a Netlink handle in nl_;
// the thread returns to its first namespace afterwards. Skipped with a clear
// message where the kernel refuses a namespace or has no TUN device.
class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::optional<Netlink> nl_;

 private:
  int home_ns_ = -1;
};

// Reads one packet, closing the device when none comes within a generous
// bound so that a failing test ends instead of hanging.
template <class Device>
Result<std::size_t> ReadBounded(Device& dev, std::span<std::uint8_t> buf) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) (void)dev.Close();
  });
  auto r = dev.Read(buf);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  return r;
}

sockaddr_in SockAddr(IPv4Addr addr, std::uint16_t port);
// A UDP socket bound to addr:port (port 0: any); the caller closes it.
int UdpSocket(IPv4Addr addr, std::uint16_t port);
void SendTo(int sock, IPv4Addr addr, std::uint16_t port, std::string_view payload);
// True once `sock` is readable, waiting at most 10 s.
bool WaitReadable(int sock);

// An IPv4 packet of `size` bytes (at least 20) with a valid header checksum
// and zeros after the header.
std::vector<std::uint8_t> IPv4Packet(std::size_t size, std::uint8_t proto, IPv4Addr src, IPv4Addr dst);
// A UDP datagram in an IPv4 packet (UDP checksum left out, as IPv4 allows).
std::vector<std::uint8_t> UdpPacket(IPv4Addr src, std::uint16_t sport, IPv4Addr dst, std::uint16_t dport,
                                    std::string_view payload);
// An ICMP echo request with identifier `id` and sequence number 1.
std::vector<std::uint8_t> EchoRequest(IPv4Addr src, IPv4Addr dst, std::uint16_t id, std::string_view payload);

// The first line of a (proc) file.
std::string ReadText(const std::string& path);

// Starts `args` (a full path first) with our environment plus `env`, standard
// input from /dev/null and output to the given files; -1 if it cannot start.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out = "/dev/null",
            const std::string& err = "/dev/null", const std::vector<std::string>& env = {});
// The exit status of `pid` once it ends (128 + signal when killed); -1 when it
// is not our child.
int WaitExit(pid_t pid);
// True when `args` runs and exits 0.
bool Quiet(const std::vector<std::string>& args);

// Runs `fn` on a thread of its own inside the named network namespace
// (/run/netns/<ns>).
void InNetns(const std::string& ns, const std::function<void()>& fn);
// One ICMP echo from inside `ns` to `dst`, true when answered within `wait`.
bool PingFrom(const std::string& ns, const std::string& dst, std::chrono::milliseconds wait);

}  // namespace tarnvex::netif::testing
