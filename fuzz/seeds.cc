// Writes seed inputs for the fuzz targets: valid documents made with the
// project's own encoders, signed with freshly generated identities, so that
// fuzzing starts past the signature and structure checks.
//
//   fuzz_seeds OUT_DIR [TARGET...]
//
// writes OUT_DIR/<target>/seed-<name> for every target (or the ones named).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fuzz/records.h"
#include "internal/codec/record.h"
#include "internal/identity/bundle.h"
#include "internal/identity/proof.h"
#include "internal/protocol/frame.h"
#include "internal/state/state.h"
#include "internal/vpn/network_access.h"
#include "internal/vpn/policy.h"
#include "internal/vpn/session.h"
#include "internal/vpn/testutil.h"

using namespace tarnvex;
namespace vt = tarnvex::vpn::testing;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Seeds = std::map<std::string, Bytes>;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fuzz_seeds: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// A selector byte followed by the document.
Bytes With(std::uint8_t selector, std::span<const std::uint8_t> doc) {
  Bytes out{selector};
  out.insert(out.end(), doc.begin(), doc.end());
  return out;
}
Bytes With(std::uint8_t selector, std::string_view doc) { return With(selector, codec::AsBytes(doc)); }

template <class T>
std::string Json(const T& v) {
  return Must(codec::EncodeJSON(v), "encode JSON");
}
template <class T>
Bytes Cbor(const T& v) {
  return Must(codec::Marshal(v), "encode CBOR");
}

fuzz::AllKinds Everything() {
  fuzz::AllKinds v;
  v.text = "héllo <&>";
  v.flag = true;
  v.i32 = -7;
  v.i64 = -(std::int64_t{1} << 40);
  v.u8 = 200;
  v.u64 = ~std::uint64_t{0};
  v.blob = {0, 1, 2, 0xff};
  v.maybe_blob.emplace();
  v.numbers = {-1, 0, 32767};
  v.maybe_list.emplace();
  v.table["b"] = {"bee", 3, {"x"}};
  v.table["a"] = {"ay", 0, {}};
  v.inner = {"in", -128, {"t1", "t2"}};
  v.maybe_inner = fuzz::Inner{"opt", 1, {}};
  v.when = Must(codec::ParseRFC3339("2031-02-03T04:05:06.789+05:30"), "time");
  v.addr = vt::Addr("2001:db8::1");
  v.prefix = vt::Prefix("10.1.2.3/16");
  v.routes = {vt::Prefix("0.0.0.0/0"), vt::Prefix("fd00::/8")};
  v.flat = {443, "S-1-5-18"};
  v.json_only = "json";
  v.cbor_only = 77;
  return v;
}

Seeds JsonSeeds() {
  return {
      {"record", Text(Json(Everything()))},
      {"empty-record", Text(Json(fuzz::AllKinds{}))},
      {"values", Text(R"([null,true,false,0,-1.5e+10,"\u00e9\ud83d\ude00\n",{"a":[{}],"B":{"c":""}}])")},
      {"nested", Text(R"({"a":{"b":{"c":{"d":[[[[1]]]]}}}})")},
  };
}

Seeds CborSeeds() {
  const auto& server = vt::Server();
  identity::ProofSet proof =
      Must(identity::SignProof("fuzz/seed/v1", std::string_view("message"), server.bundle, server.secrets),
           "sign proof");
  state::SignedDelegation delegation;
  delegation.grant.version = 1;
  delegation.grant.grant_id = std::string(32, 'a');
  delegation.grant.issuer = server.bundle;
  delegation.grant.delegate = vt::Client().bundle;
  delegation.grant.agent = server.bundle;
  delegation.grant.permissions.diagnostic = true;
  delegation.grant.permissions.file_roots = {"C:\\data"};
  delegation.grant.not_after_unix = 2000000000;
  delegation.proof = proof;
  state::SignedDelegationRevocation revocation;
  revocation.revocation = {1, std::string(32, 'a'), Bytes(32, 7), 1900000000, "lost"};
  revocation.proof = proof;
  return {
      {"record", With(0, Cbor(Everything()))},
      {"bundle", With(1, Cbor(server.bundle))},
      {"secrets", With(2, Cbor(server.secrets))},
      {"proof", With(3, Cbor(proof))},
      {"delegation", With(4, Cbor(delegation))},
      {"revocation", With(5, Cbor(revocation))},
      {"bundle-validated", With(6, Cbor(vt::Client().bundle))},
  };
}

Bytes Framed(std::initializer_list<Bytes> payloads) {
  Bytes out{0};
  for (const Bytes& p : payloads) {
    const auto n = static_cast<std::uint32_t>(p.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

Seeds FrameSeeds() {
  const auto& server = vt::Server();
  vpn::Hello hello{"office", Bytes(32, 1), Bytes(32, 2)};
  identity::ProofSet proof = Must(
      identity::SignProof("fuzz/seed/v1", std::string_view("binding"), server.bundle, server.secrets), "sign");
  Bytes three = Framed({Cbor(hello), Cbor(proof), Cbor(std::string("finished"))});
  Bytes split = three;
  split[0] = 3;  // three bytes a read
  return {{"handshake", three}, {"short-reads", split}};
}

Seeds SidSeeds() {
  return {{"system", Text("S-1-5-18")},
          {"service", Text("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464")},
          {"hex-authority", Text("s-1-0x00000000000F-0021-4294967295")},
          {"abbreviation", Text("BA")}};
}

Seeds SddlSeeds() {
  return {{"protected", Text("O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;S-1-5-11)")},
          {"deny", Text("D:(D;IO;GA;;;WD)(A;ID;FRFX;;;S-1-5-21-1-2-3-1001)")},
          {"object", Text("D:AR(OA;CI;RC;guid;;AU)")}};
}

Seeds PacketSeeds() {
  Seeds s;
  const vt::PacketSpec tcp, udp{.protocol = 17, .dst_port = 53}, icmp{.protocol = 1};
  vt::PacketSpec reply = tcp;
  std::swap(reply.src, reply.dst);
  std::swap(reply.src_port, reply.dst_port);
  const vt::PacketSpec options{.options = 4, .payload = 10};
  const vt::PacketSpec fragment{.frag = 0x2000};
  const vt::PacketSpec plain{.dst = "10.20.0.99", .protocol = 47};
  // Selector: bit 0 inbound, bit 1 reseal, bits 2-3 policy, bit 4 after expiry.
  s["plain-out"] = With(0 << 2, vt::Packet(plain));
  s["client-tcp"] = With(1 << 2, vt::Packet(tcp));
  s["client-udp"] = With(1 << 2, vt::Packet(udp));
  s["client-icmp"] = With(1 << 2, vt::Packet(icmp));
  s["client-reply"] = With((1 << 2) | 1, vt::Packet(reply));
  s["client-options"] = With((1 << 2) | 2, vt::Packet(options));
  s["server-in"] = With((2 << 2) | 1, vt::Packet(tcp));
  s["expired"] = With((3 << 2) | 16, vt::Packet(fragment));
  return s;
}

Seeds RoutePolicySeeds() {
  vpn::Policy policy;
  policy.local = {vt::Prefix("10.9.0.2/32")};
  policy.peer = {vt::Prefix("10.20.0.0/24"), vt::Prefix("192.168.50.0/24")};
  return {{"policy", With(0, Json(policy))},
          {"policy-empty", With(0, std::string_view(R"({"local":null,"allowed_ips":[]})"))},
          {"spec", With(1, Json(vt::Spec()))},
          {"access", With(2, Json(vt::SharedAccess()))}};
}

const std::map<std::string, std::function<Seeds()>>& Generators() {
  static const std::map<std::string, std::function<Seeds()>> g = {
      {"json", JsonSeeds},     {"cbor", CborSeeds},       {"frame", FrameSeeds},
      {"sid", SidSeeds},       {"sddl", SddlSeeds},       {"packet", PacketSeeds},
      {"route_policy", RoutePolicySeeds},
  };
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUT_DIR [TARGET...]\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::vector<std::string> wanted(argv + 2, argv + argc);
  if (wanted.empty()) {
    for (const auto& [name, gen] : Generators()) wanted.push_back(name);
  }
  for (const std::string& target : wanted) {
    auto it = Generators().find(target);
    if (it == Generators().end()) Die("no seed generator for " + target);
    const auto dir = out / target;
    std::filesystem::create_directories(dir);
    const Seeds seeds = it->second();
    for (const auto& [name, bytes] : seeds) {
      std::ofstream f(dir / ("seed-" + name), std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!f) Die("cannot write " + (dir / name).string());
    }
    std::printf("%s: %zu seeds\n", target.c_str(), seeds.size());
  }
  return 0;
}
