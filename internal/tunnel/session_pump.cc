// Pump over a VPN session.
#include "internal/netif/tun.h"
#include "internal/protocol/stream.h"
#include "internal/tunnel/pump.h"
#include "internal/tunnel/session.h"

namespace tarnvex::vpn {

namespace {

// The session as the pump sees it: its policy refusals and its clean end
// carry the sentinels the pump tests.
class SessionSide final : public PacketSession {
 public:
  // Borrows the session for the adapter's lifetime and owns nothing, so the session must outlive
  // it; Close through the adapter closes the caller's own session.
  explicit SessionSide(Session& s) : s_(s) {}
  Result<void> Send(std::span<const std::uint8_t> packet) override {
    auto r = s_.Send(packet);
    // Only a refusal by the session's policy that does not yet match the netif sentinel gets the
    // extra mark. Any other send error passes through with its identity unchanged, as does one
    // that already matches.
    if (!r && errors::Is(r.error(), ErrOutsidePolicy()) && !errors::Is(r.error(), netif::ErrOutsidePolicy()))
      return errors::Fail(r.error().Marked(netif::ErrOutsidePolicy()));
    return r;
  }
  Result<std::vector<std::uint8_t>> Receive(const quic::Context& ctx) override {
    auto r = s_.Receive(ctx);
    // A clean end is translated and nothing else: a timeout or a lifetime that ran out must stay
    // distinguishable from an end of stream.
    if (!r && errors::Is(r.error(), ErrEndOfStream()) && !errors::Is(r.error(), protocol::ErrEOF()))
      return errors::Fail(r.error().Marked(protocol::ErrEOF()));
    return r;
  }
  Result<std::size_t> ReceiveInto(std::span<std::uint8_t> buf, const quic::Context& ctx) override {
    auto r = s_.Receive(buf, ctx);
    if (!r && errors::Is(r.error(), ErrEndOfStream()) && !errors::Is(r.error(), protocol::ErrEOF()))
      return errors::Fail(r.error().Marked(protocol::ErrEOF()));
    return r;
  }
  Result<void> SendBatch(std::span<const std::span<const std::uint8_t>> packets) override {
    return s_.SendBatch(packets);
  }
  Result<void> ReceiveBatch(std::span<std::uint8_t> buf, std::vector<std::size_t>& sizes,
                            const quic::Context& ctx) override {
    auto r = s_.ReceiveBatch(buf, sizes, ctx);
    if (!r && errors::Is(r.error(), ErrEndOfStream()) && !errors::Is(r.error(), protocol::ErrEOF()))
      return errors::Fail(r.error().Marked(protocol::ErrEOF()));
    return r;
  }
  Result<void> Close() override { return s_.Close(); }
  void SetReceiveSink(PacketSink sink) override {
    s_.SetReceiveSink(std::move(sink));
  }

 private:
  Session& s_;
};

}  // namespace

Result<void> Pump(const quic::Context& ctx, Session& session, PacketDevice& device) {
  SessionSide side(session);
  // The adapter lives on this stack frame, so the inner call must be finished with it when it
  // returns. The cast spells out which overload is meant: the one for a PacketSession, not this
  // one again.
  return Pump(ctx, static_cast<PacketSession&>(side), device);
}

}  // namespace tarnvex::vpn
