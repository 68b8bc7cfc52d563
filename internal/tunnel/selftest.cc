/*
 * Checks the VPN path end to end inside one process: two fresh identities, a QUIC listener on
 * loopback, and one packet sent through a session and echoed back. SelfTest plays the client on
 * the caller's thread while Serve plays the server on its own. Both work under one shared `limit`,
 * and the server's outcome comes back through a promise. On the way out the limit is ended first,
 * then the server thread is joined, then the listener is closed.
 */
#include "internal/tunnel/selftest.h"

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "internal/identity/bundle.h"
#include "internal/securechannel/config.h"
#include "internal/tunnel/session.h"

namespace tarnvex::vpn {

namespace {

using Clock = std::chrono::steady_clock;

// 26 bytes, so the probe is 46 bytes long with its 20-byte header.
constexpr std::string_view kProbePayload = "Vossel9 hybrid VPN preview";
constexpr std::string_view kNamespace = "vpn-selftest";

// Addresses inside the tunnel, 1 for the client and 2 for the server. They appear in packets and
// policies; the sockets themselves use 127.0.0.1.
codec::IPAddr Addr(std::uint8_t last) {
  return codec::IPAddr::V4({10, 77, 0, last});
}

vpn::Policy ClientPolicy() {
  vpn::Policy p;
  p.local = {*codec::IPPrefix::Make(Addr(1), 32)};
  p.peer = {*codec::IPPrefix::Make(Addr(2), 32)};
  return p;
}

// The server side: accept, receive one packet, echo its payload back, then
// keep the session open until the test's limit ends.
void Serve(const quic::Context& limit, quic::Listener& listener, const SessionConfig& cfg,
           std::promise<Result<void>>& report) {
  // `report` is set exactly once on each path, as a second set_value would throw.
  auto session = Accept(limit, listener, cfg);
  if (!session) {
    report.set_value(errors::Fail(session.error()));
    return;
  }
  auto echo = [&]() -> Result<void> {
    const std::vector<std::uint8_t> in = TV_TRY((*session)->Receive(limit));
    // Skips the 20-byte header that IPv4Packet writes. A shorter packet gives an empty payload,
    // because subspan(20) past its end would be undefined.
    const std::span<const std::uint8_t> payload =
        in.size() >= 20 ? std::span<const std::uint8_t>(in).subspan(20)
                        : std::span<const std::uint8_t>();
    return (*session)->Send(IPv4Packet(Addr(2), Addr(1), payload));
  };
  auto r = echo();
  const bool ok = r.has_value();
  // Reported before the wait below. The client asks for this result before it closes its session,
  // so reporting afterwards would leave both sides waiting for each other.
  report.set_value(std::move(r));
  if (ok) (void)(*session)->connection().Wait(limit);
  (void)(*session)->Close();
}

}  // namespace

// Builds a header without options, followed by the payload. Both addresses must be IPv4, as each
// has four bytes of room, and the payload may have at most 65515 bytes for the total to fit the
// 16-bit length field.
std::vector<std::uint8_t> IPv4Packet(const codec::IPAddr& source, const codec::IPAddr& destination,
                                     std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> p(20 + payload.size());
  const std::size_t total = p.size();
  // Version 4 and a header of 5 words of 4 bytes, which is 20.
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  // 253 is a protocol number set aside for experiments and testing.
  p[9] = 253;
  const auto src = source.Bytes(), dst = destination.Bytes();
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  std::uint32_t sum = 0;
  // Runs after the other header fields are set and while bytes 10 and 11 are still zero, as the
  // checksum requires. Carries above 16 bits are then folded back in. For the 46-byte probe the
  // words add up to 0x9ac8, with nothing to fold, and the complement 0x6537 is stored.
  for (std::size_t i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto checksum = static_cast<std::uint16_t>(~sum);
  p[10] = static_cast<std::uint8_t>(checksum >> 8);
  p[11] = static_cast<std::uint8_t>(checksum);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

Result<SelfTestResult> SelfTest(const quic::Context& ctx) {
  if (ctx.stop.stop_requested()) return errors::Fail(quic::ErrCanceled);
  // The limit: the caller's stop, the release on the way out, and 15 s.
  std::stop_source release;
  // `ctx.stop` is a token and cannot be triggered from here, so a source of its own lets both the
  // caller and the exit path end `limit`.
  std::stop_callback forward(ctx.stop, [&release] { release.request_stop(); });
  const quic::Context limit{release.get_token(),
                            std::min(ctx.deadline, Clock::now() + kSelfTestLimit)};

  identity::GeneratedIdentity client =
      TV_TRY(identity::Generate("vpn-selftest-client", identity::kRoleAdmin, kNamespace));
  identity::GeneratedIdentity server =
      TV_TRY(identity::Generate("vpn-selftest-server", identity::kRoleAgent, kNamespace));
  const quic::TlsConfig tls =
      TV_TRY(securechannel::VPNServerConfig({client.bundle}, server.bundle, server.secrets));
  // Port 0 lets the system pick a free port; Dial gets the real one from listener->Address().
  std::unique_ptr<quic::Listener> listener =
      TV_TRY(quic::Listener::Listen("127.0.0.1:0", tls, quic::QUICConfig()));

  const vpn::Policy client_policy = ClientPolicy();
  const SessionConfig server_cfg{server.bundle, server.secrets, client.bundle,
                                 reversed(client_policy)};
  const SessionConfig client_cfg{client.bundle, client.secrets, server.bundle, client_policy};

  std::promise<Result<void>> report;
  std::future<Result<void>> reported = report.get_future();
  // The thread works on references to `limit`, `listener`, `server_cfg` and `report`, so all four
  // are declared before it and outlive it.
  std::jthread server_task([&] { Serve(limit, *listener, server_cfg, report); });
  // On every way out: end the limit, wait for the server task, close the
  // listener (in that order).
  struct Release {
    std::stop_source& release;
    std::jthread& task;
    std::unique_ptr<quic::Listener>& listener;
    // `on_exit` is declared after `server_task` and so is destroyed before it. The stop has to
    // come before the join, or the join could last until the deadline; the listener closes last
    // because Serve may still be using it.
    ~Release() {
      release.request_stop();
      if (task.joinable()) task.join();
      listener->Close();
    }
  } on_exit{release, server_task, listener};

  auto client_run = [&]() -> Result<SelfTestResult> {
    std::unique_ptr<Session> session = TV_TRY(Dial(limit, listener->Address(), client_cfg));
    const std::vector<std::uint8_t> probe =
        IPv4Packet(Addr(1), Addr(2), codec::AsBytes(kProbePayload));
    // Taken after Dial, so the handshake is not part of the round trip.
    const auto start = Clock::now();
    TV_CHECK(session->Send(probe));
    const std::vector<std::uint8_t> echo = TV_TRY(session->Receive(limit));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    // Sizes are compared first, which keeps the offset of 20 inside `echo`. The headers are left
    // out since the echo carries swapped addresses.
    if (echo.size() != probe.size() ||
        !std::equal(echo.begin() + 20, echo.end(), probe.begin() + 20)) {
      return errors::Fail(errors::New("VPN packet payload mismatch"));
    }
    // Adds the server's own verdict: its Send may have failed even if a matching packet arrived. A
    // future's get() may be called just once.
    TV_CHECK(reported.get());
    SelfTestResult r;
    r.Profile = std::string(kSessionProfile);
    r.Curve = session->Curve();
    r.Transport = "QUIC DATAGRAM / loopback";
    r.RoundTripMicros = elapsed.count();
    // Counts the whole packet with its header, 46 bytes for this probe.
    r.Bytes = static_cast<std::int64_t>(echo.size());
    r.RoutesChanged = false;
    r.Status = "passed";
    (void)session->Close();
    return r;
  };
  return client_run();
}

}  // namespace tarnvex::vpn
