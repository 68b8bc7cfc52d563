// Test support for enrollments run end to end: the invitation server of the
// shared test server identity on loopback, and the VPN server that an
// approved offer points at (203.0.113.10:51820, tunnel address 10.9.0.1).
// Both run in the network namespace of the thread that makes them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/errors/testing.h"
#include "internal/netif/netlink.h"
#include "internal/netif/testing.h"
#include "internal/quic/transport.h"
#include "internal/securechannel/config.h"
#include "internal/enrollment/invitation_service.h"
#include "internal/tunnel/session.h"
#include "internal/profile/testutil.h"

namespace tarnvex::vpn::testing {

// The invitation service of the state folder `dir`, served at `address`
// (a free port of 127.0.0.1 unless given).
struct RunningServer {
  explicit RunningServer(const std::string& dir, const std::string& address = "127.0.0.1:0") {
    auto s = InvitationService::Open(dir, "file", true);
    EXPECT_TRUE(s) << errors::testing::Message(s);
    if (!s) return;
    service = std::move(*s);
    auto l = service->Listen(address);
    EXPECT_TRUE(l) << errors::testing::Message(l);
    if (!l) return;
    listener = std::move(*l);
    thread = std::thread([this] { (void)service->ServeOn(quic::Context{stop.get_token()}, *listener); });
  }
  ~RunningServer() {
    stop.request_stop();
    if (thread.joinable()) thread.join();
  }
  std::unique_ptr<InvitationService> service;
  std::unique_ptr<quic::Listener> listener;
  std::stop_source stop;
  std::thread thread;
};

// Accepts one session of `client`, hands the first packet it receives to the
// test and answers it with "world" from 10.9.0.1:5000.
struct VpnServer {
  explicit VpnServer(const identity::Bundle& client) {
    auto nl = netif::Netlink::Open();
    EXPECT_EQ(errors::testing::Message(nl->AddAddress(1, *netif::IPv4Prefix::Parse("203.0.113.10/32"))), "ok");
    auto tls = securechannel::VPNServerConfig({client}, Server().bundle, Server().secrets);
    EXPECT_TRUE(tls) << errors::testing::Message(tls);
    auto l = quic::Listener::Listen("203.0.113.10:51820", *tls, quic::QUICConfig());
    EXPECT_TRUE(l) << errors::testing::Message(l);
    if (!l) return;
    listener = std::move(*l);
    thread = std::thread([this, client] {
      Policy policy;
      policy.local = {Prefix("10.9.0.1/32")};
      policy.peer = {Prefix("10.9.0.2/32")};
      SessionConfig cfg{Server().bundle, Server().secrets, client, policy};
      auto s = Accept(quic::Context{stop.get_token()}, *listener, cfg);
      if (!s) return;
      session = std::move(*s);
      auto packet = session->Receive(quic::Context{stop.get_token()});
      if (!packet || packet->size() < 28) return;
      const std::uint16_t sport = static_cast<std::uint16_t>((*packet)[20] << 8 | (*packet)[21]);
      {
        std::lock_guard lock(mu);
        received = std::string(packet->begin() + 28, packet->end());
      }
      (void)session->Send(netif::testing::UdpPacket(*netif::IPv4Addr::Parse("10.9.0.1"), 5000,
                                                   *netif::IPv4Addr::Parse("10.9.0.2"), sport, "world"));
    });
  }
  ~VpnServer() {
    stop.request_stop();
    if (thread.joinable()) thread.join();
  }
  std::string Received() {
    std::lock_guard lock(mu);
    return received;
  }
  std::unique_ptr<quic::Listener> listener;
  std::unique_ptr<Session> session;
  std::stop_source stop;
  std::thread thread;
  std::mutex mu;
  std::string received;
};

}  // namespace tarnvex::vpn::testing
