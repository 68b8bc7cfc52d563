// The per-packet route filter: IPv4 datagrams judged by a plain route policy
// and by the policies of a signed network allocation (client and server
// side, expiring or not). The first byte picks the policy (bits 2-3), the
// direction (bit 0) and whether the header checksum is made right first
// (bit 1), so that the rules behind the checksum are reached; bit 4 judges
// an expiring allocation after its end.
//   - the verdict for a packet equals the verdict for a copy of it at
//     another address, and judging does not depend on earlier calls;
//   - the allocation's own rule filter agrees with itself the same way;
//   - a header whose checksum was just computed never fails the checksum.
#include <chrono>

#include "fuzz/fuzz.h"
#include "internal/profile/policy.h"
#include "internal/tunnel/session.h"
#include "internal/profile/testutil.h"

using namespace tarnvex;
using namespace tarnvex::vpn;

namespace {

struct Fixture {
  codec::Time now = codec::Time::Now();
  Policy plain;
  Policy client;
  Policy server;
  Policy expiring;
  codec::Time expiry;

  Fixture() {
    plain.local = {testing::Prefix("10.9.0.2/32")};
    plain.peer = {testing::Prefix("10.20.0.0/24"), testing::Prefix("0.0.0.0/1")};
    client = testing::ClientPolicy(testing::SharedAccess());
    server = reversed(client);
    NetworkSpec spec = testing::Spec();
    expiry = now.Add(std::chrono::hours(1));
    spec.valid_until = expiry;
    expiring = testing::ClientPolicy(testing::SignedAccess(spec));
  }
};

const Fixture& F() {
  static const Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = F();
  const fuzz::Input in(data, size);
  const bool inbound = in.selector & 1;
  const bool reseal = (in.selector & 2) && in.rest.size() >= 20;
  const Policy* policies[] = {&f.plain, &f.client, &f.server, &f.expiring};
  const Policy& policy = *policies[(in.selector >> 2) & 3];
  const codec::Time at = (in.selector & 16) ? f.expiry.Add(std::chrono::seconds(1)) : f.now;

  std::vector<std::uint8_t> packet(in.rest.begin(), in.rest.end());
  if (reseal) testing::Reseal(packet);
  // The same bytes one byte further on, in a buffer of their own.
  std::vector<std::uint8_t> shifted(packet.size() + 1);
  std::copy(packet.begin(), packet.end(), shifted.begin() + 1);
  const std::span<const std::uint8_t> copy(shifted.data() + 1, packet.size());

  const PacketVerdict verdict = policy.JudgeAt(inbound, packet, at);
  TV_FUZZ_CHECK(policy.JudgeAt(inbound, copy, at) == verdict);
  TV_FUZZ_CHECK(policy.JudgeAt(inbound, packet, at) == verdict);
  if (reseal) TV_FUZZ_CHECK(verdict != PacketVerdict::kInvalidChecksum);
  if (verdict == PacketVerdict::kAllowed) fuzz::NoteAccepted();
  TV_FUZZ_CHECK(VerdictResult(verdict).has_value() == (verdict == PacketVerdict::kAllowed));

  if (policy.access) {
    const PacketVerdict rules = policy.access->JudgePacketAt(packet, at);
    TV_FUZZ_CHECK(policy.access->JudgePacketAt(copy, at) == rules);
  }
  return 0;
}
