// Writes seed inputs for the fuzz targets: valid documents made with the
// project's own encoders, signed with freshly generated identities, so that
// fuzzing starts past the signature and structure checks.
//
//   fuzz_seeds OUT_DIR [TARGET...]
//
// writes OUT_DIR/<target>/seed-<name> for every target (or the ones named);
// an input a target must refuse is written under its own name, "refused-...".
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>

#include "fuzz/fixtures.h"
#include "fuzz/fuzz.h"
#include "fuzz/records.h"
#include "internal/accessupdate/accessupdate.h"
#include "internal/audit/audit.h"
#include "internal/ovpnclient/testcert.h"
#include "internal/quic/record.h"
#include "internal/quic/shim.h"
#include "internal/quic/test_certs.h"
#include "internal/release/release.h"
#include "internal/scm/record.h"
#include "internal/scm/wire.h"
#include "internal/profile/decode.h"
#include "internal/enrollment/invitation_code.h"
#include "internal/tunnel/packet_pipe.h"
#include "internal/profile/policy_release.h"
#include "internal/profile/resource_catalog.h"
#include "internal/wgclient/config.h"
#include "internal/codec/record.h"
#include "internal/identity/bundle.h"
#include "internal/identity/proof.h"
#include "internal/protocol/frame.h"
#include "internal/state/state.h"
#include "internal/profile/network_access.h"
#include "internal/profile/policy.h"
#include "internal/tunnel/session.h"
#include "internal/profile/testutil.h"

using namespace tarnvex;
namespace vt = tarnvex::vpn::testing;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Seeds = std::map<std::string, Bytes>;

// Ends the run with status 1. Files already written for earlier targets stay in place.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fuzz_seeds: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result or ends the program with "what: message", so the generators below need no error
// paths and do not write a seed from a failed step.
template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}

void MustOk(Result<void> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
}

// Copies the characters without a terminating zero byte, so the seed has exactly the length of the
// text.
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// A selector byte followed by the document.
Bytes With(std::uint8_t selector, std::span<const std::uint8_t> doc) {
  Bytes out{selector};
  out.insert(out.end(), doc.begin(), doc.end());
  return out;
}
// Lets JSON and other text be given directly; the bytes are the same as in the overload above.
Bytes With(std::uint8_t selector, std::string_view doc) { return With(selector, codec::AsBytes(doc)); }

// Gives the default form without indentation, which callers also sign or hash as text.
template <class T>
std::string Json(const T& v) {
  return Must(codec::EncodeJSON(v), "encode JSON");
}
template <class T>
Bytes Cbor(const T& v) {
  return Must(codec::Marshal(v), "encode CBOR");
}

// Fills all members of AllKinds, with several at the edge of their type: 32767 is the largest
// int16, -128 the smallest int8 and ~0 the largest uint64. A new member of the record should get a
// value here too, or the "record" seeds will carry only its default.
fuzz::AllKinds Everything() {
  fuzz::AllKinds v;
  // Mixes a character outside ASCII with <, & and >, which some JSON encoders escape.
  v.text = "héllo <&>";
  v.flag = true;
  v.i32 = -7;
  // This is -1099511627776, which does not fit in 32 bits.
  v.i64 = -(std::int64_t{1} << 40);
  v.u8 = 200;
  v.u64 = ~std::uint64_t{0};
  v.blob = {0, 1, 2, 0xff};
  // Present but empty, which must stay distinct from absent.
  v.maybe_blob.emplace();
  v.numbers = {-1, 0, 32767};
  v.maybe_list.emplace();
  v.table["b"] = {"bee", 3, {"x"}};
  // Small is 0 and tags is empty, so both fields are omitted from this entry, unlike in the entry
  // for "b".
  v.table["a"] = {"ay", 0, {}};
  v.inner = {"in", -128, {"t1", "t2"}};
  v.maybe_inner = fuzz::Inner{"opt", 1, {}};
  // Carries a fraction and an offset other than UTC. AllKinds compares times with Identical, so a
  // codec that kept the instant but lost the +05:30 would fail the comparison.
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

// The first byte selects what the rest is decoded as, so its numbers must stay in step with the
// target. Bundles appear under both 1 and 6.
Seeds CborSeeds() {
  const auto& server = vt::Server();
  // Signed over a fixed text and then reused in the delegation and the revocation. Those two seeds
  // are therefore well-formed records whose proof does not cover their own content.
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

// Builds one stream: a zero selector byte, then each payload after its length in four bytes,
// highest first. A payload of 300 bytes, for example, is preceded by 00 00 01 2c.
Bytes Framed(std::initializer_list<Bytes> payloads) {
  Bytes out{0};
  for (const Bytes& p : payloads) {
    const auto n = static_cast<std::uint32_t>(p.size());
    // Each cast keeps the low eight bits of the shifted length; the braces would reject the
    // narrowing without it.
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
  // The order matters to a reader that decodes by position: hello, proof, then the closing text.
  Bytes three = Framed({Cbor(hello), Cbor(proof), Cbor(std::string("finished"))});
  // Byte 0 is the selector, so this copy differs from the first seed in how it is read and not in
  // its frames.
  Bytes split = three;
  split[0] = 3;  // three bytes a read
  return {{"handshake", three}, {"short-reads", split}};
}

// Four ways to write an identifier: a short one, one with five numbers after the 80, one with a
// lowercase prefix, a hexadecimal authority and leading zeros, and a two-letter alias. 4294967295
// is the largest value 32 bits can hold.
Seeds SidSeeds() {
  return {{"system", Text("S-1-5-18")},
          {"service", Text("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464")},
          {"hex-authority", Text("s-1-0x00000000000F-0021-4294967295")},
          {"abbreviation", Text("BA")}};
}

// Between them the strings cover owner and group parts, rights by name and by hexadecimal mask,
// allow and deny entries, and an object entry with its extra field.
Seeds SddlSeeds() {
  return {{"protected", Text("O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;S-1-5-11)")},
          {"deny", Text("D:(D;IO;GA;;;WD)(A;ID;FRFX;;;S-1-5-21-1-2-3-1001)")},
          {"object", Text("D:AR(OA;CI;RC;guid;;AU)")}};
}

Seeds PacketSeeds() {
  Seeds s;
  // The default PacketSpec serves as the TCP packet, and the others change only the fields they
  // name. Protocol 17 is UDP and 1 is ICMP.
  const vt::PacketSpec tcp, udp{.protocol = 17, .dst_port = 53}, icmp{.protocol = 1};
  vt::PacketSpec reply = tcp;
  // Swapping both addresses and both ports turns the packet into the answer to tcp, so it belongs
  // to the same flow when sent inbound.
  std::swap(reply.src, reply.dst);
  std::swap(reply.src_port, reply.dst_port);
  const vt::PacketSpec options{.options = 4, .payload = 10};
  // In the IPv4 flags and offset field, 0x2000 is "more fragments" at offset 0, so this is a first
  // fragment.
  const vt::PacketSpec fragment{.frag = 0x2000};
  const vt::PacketSpec plain{.dst = "10.20.0.99", .protocol = 47};
  // Selector: bit 0 inbound, bit 1 reseal, bits 2-3 policy, bit 4 after expiry.
  s["plain-out"] = With(0 << 2, vt::Packet(plain));
  s["client-tcp"] = With(1 << 2, vt::Packet(tcp));
  s["client-udp"] = With(1 << 2, vt::Packet(udp));
  s["client-icmp"] = With(1 << 2, vt::Packet(icmp));
  // The selector is 4 + 1 = 5: policy 1, inbound.
  s["client-reply"] = With((1 << 2) | 1, vt::Packet(reply));
  s["server-in"] = With((2 << 2) | 1, vt::Packet(tcp));
  // Refused by the rules behind the checksum: options, and an expired allocation.
  s["refused-client-options"] = With((1 << 2) | 2, vt::Packet(options));
  // The selector is 12 + 16 = 28: policy 3, outbound, judged after expiry.
  s["refused-expired"] = With((3 << 2) | 16, vt::Packet(fragment));
  return s;
}

// Identities valid for twenty years from a day ago, so that the seeds they
// sign keep verifying now and at fuzz::kClock.
const identity::GeneratedIdentity& Lasting(const char* subject, std::string_view role) {
  // Keeps one identity per subject for the whole run, so an access, a release and a catalogue made
  // by different generators agree on keys and fingerprints. The role is not part of the key: a
  // later call with the same subject and another role gets the first identity back.
  static std::map<std::string, identity::GeneratedIdentity> made;
  auto it = made.find(subject);
  if (it == made.end()) {
    auto id = identity::Generate(subject, role, vpn::kIdentityNamespace, std::chrono::hours(24 * 365 * 20),
                                 codec::Time::Now().Add(-std::chrono::hours(24)));
    it = made.emplace(subject, Must(std::move(id), "generate identity")).first;
  }
  // The reference stays valid when another subject is added, since a std::map does not move its
  // elements.
  return it->second;
}
// The two subjects must differ, or both functions would return the same identity from the cache.
const identity::GeneratedIdentity& LastingServer() { return Lasting("vpn-server", identity::kRoleAgent); }
const identity::GeneratedIdentity& LastingClient() { return Lasting("vpn-client", identity::kRoleAdmin); }

// The allocation of the client's profile, signed by LastingServer().
vpn::NetworkAccess LastingAccess() {
  vpn::NetworkAccess access = vt::UnsignedAccess();
  // Ties the allocation to LastingClient(); seeds that embed it must use the same fingerprint. It
  // is set before signing, so that the signature is made over the final record.
  access.client_fingerprint = identity::BundleFingerprint(LastingClient().bundle);
  MustOk(access.Sign(LastingServer().bundle, LastingServer().secrets), "sign access");
  return access;
}

// The selector picks the record type: 0 for a policy, 1 for a spec, 2 for a signed access. The
// refused seed is written by hand, with a null local list and an empty peer list.
Seeds RoutePolicySeeds() {
  vpn::Policy policy;
  policy.local = {vt::Prefix("10.9.0.2/32")};
  policy.peer = {vt::Prefix("10.20.0.0/24"), vt::Prefix("192.168.50.0/24")};
  return {{"policy", With(0, Json(policy))},
          {"refused-policy-empty", With(0, std::string_view(R"({"local":null,"allowed_ips":[]})"))},
          {"spec", With(1, Json(vt::Spec()))},
          {"access", With(2, Json(LastingAccess()))}};
}

// Both kinds of record name the same network and client and are signed by the same server.
// Selector 0 is a release in either state, and selector 1 is a catalogue.
Seeds SignedRecordSeeds() {
  const auto& server = LastingServer();
  const std::string client = identity::BundleFingerprint(LastingClient().bundle);
  vpn::PolicyRelease active;
  active.schema = std::string(vpn::kPolicyReleaseSchema);
  active.network_id = std::string(vt::kNetworkID);
  active.client_fingerprint = client;
  active.revision = 5;
  active.state = std::string(vpn::kReleaseActive);
  // Lies five seconds before the generator's clock, so the time is not in the future when the seed
  // is used.
  active.issued_at = codec::Time::Now().Add(-std::chrono::seconds(5));
  active.access = LastingAccess();
  MustOk(active.Sign(server.bundle, server.secrets), "sign release");
  // Starts as a copy that still carries the signature of the active release. It must be signed
  // again after the revision, state and access have changed.
  vpn::PolicyRelease revoked = active;
  revoked.revision = 6;
  revoked.state = std::string(vpn::kReleaseRevoked);
  revoked.access.reset();
  MustOk(revoked.Sign(server.bundle, server.secrets), "sign release");
  vpn::ResourceCatalog catalog;
  catalog.schema = std::string(vpn::kResourceCatalogSchema);
  catalog.network_id = std::string(vt::kNetworkID);
  catalog.client_fingerprint = client;
  catalog.revision = 5;
  catalog.issued_at = codec::Time::Now().Add(-std::chrono::seconds(5));
  // One entry names a single address and has a URL; the other names a whole prefix and leaves two
  // of its texts empty.
  catalog.entries = {{std::string(32, 'a'), "Intranet", "web", "Office", "10.20.0.10", 443, "https://10.20.0.10/"},
                     {std::string(32, 'b'), "DNS", "udp", "", "10.20.0.0/24", 53, ""}};
  MustOk(catalog.Sign(server.bundle, server.secrets), "sign catalogue");
  return {{"release-active", With(0, Json(active))},
          {"release-revoked", With(0, Json(revoked))},
          {"catalogue", With(1, Json(catalog))}};
}

// An invitation code that pins the lasting server's certificate (selector 0);
// the other enrollment seeds are written by hand.
Seeds EnrollmentSeeds() {
  vpn::Invitation invitation;
  invitation.schema = std::string(vpn::kInvitationSchema);
  invitation.id = "0123456789abcdef0123456789abcdef";
  invitation.token = std::string(64, '7');
  invitation.address = "203.0.113.7:4433";
  // The fingerprint and the certificate below both come from the same bundle, so the two ways of
  // naming the server agree.
  invitation.server_fingerprint = identity::BundleFingerprint(LastingServer().bundle);
  invitation.certificate = LastingServer().bundle.certificate_der;
  return {{"code", With(0, invitation.Code())}};
}

// Judged at fuzz::kClock by the target.
Seeds RuntimeConfigSeeds() {
  // Both seeds start from the same client profile. The first gets its rights from a signed access;
  // the second drops that access and states its peer address and expiry directly.
  vpn::RuntimeConfig network = vt::ClientProfile();
  // Must be the fingerprint that LastingAccess() signs as the client, so both are taken from
  // LastingClient().
  network.local_identity = identity::BundleFingerprint(LastingClient().bundle);
  network.network_access = LastingAccess();
  vpn::RuntimeConfig plain = vt::ClientProfile();
  plain.version = 1;
  plain.network_access.reset();
  plain.authorization.clear();
  plain.local_identity.clear();
  plain.peer_ip = vt::Addr("10.9.0.1");
  // One hour after the fixed clock, which is 2030-01-01T01:00:00Z, so the profile is still valid
  // when it is judged.
  plain.expires_at = fuzz::kClock.Add(std::chrono::hours(1));
  return {{"network-client", Text(Json(network))}, {"plain-client", Text(Json(plain))}};
}

// Makes one state with a paired peer and one with none. Both have the pairings table present, as
// emplace() turns the absent optional into an empty map.
Seeds StateFileSeeds() {
  const auto& server = vt::Server();
  state::Data d;
  d.schema_version = state::kSchemaVersion;
  d.local = vt::Client().bundle;
  d.secret_ref = "tarnvex/identity";
  d.pairings.emplace();
  state::PairingRecord p;
  p.peer = server.bundle;
  // Computed from the same bundle that is stored as the peer, so the record is consistent with
  // itself.
  auto digest = Must(server.bundle.Digest(), "digest");
  p.peer_bundle_digest.assign(digest.begin(), digest.end());
  p.status = std::string(state::kPairingPaired);
  p.permissions.diagnostic = true;
  p.minimum_profile = "standard";
  p.pairing_id = std::string(32, 'c');
  p.updated_at_unix = 1900000000;
  // The table key is role, subject and device instance of the peer, joined by colons. It is built
  // from the stored bundle, so key and record name the same device.
  const auto& b = server.bundle;
  (*d.pairings)[b.role + ":" + b.subject_id + ":" + b.device_instance_id] = p;
  state::Data empty;
  empty.schema_version = state::kSchemaVersion;
  empty.local = vt::Client().bundle;
  empty.secret_ref = "tarnvex/identity";
  empty.pairings.emplace();
  // Indented by two spaces, unlike the seeds made with Json().
  return {{"paired", Text(Must(codec::EncodeJSON(d, {.indent = "  "}), "state"))},
          {"empty", Text(Must(codec::EncodeJSON(empty, {.indent = "  "}), "state"))}};
}

// A secret store that returns the same seed for whatever name is asked. The seed comes from the
// fixture byte, so a target that uses the same fixture can verify the logs made here.
class FixedSeed final : public audit::SecretStore {
 public:
  Result<std::optional<std::vector<std::uint8_t>>> Get(std::string_view) const override {
    const auto& seed = fuzz::FixedKey(fuzz::kAuditSeedByte).Seed();
    return std::vector<std::uint8_t>(seed.data(), seed.data() + seed.size());
  }
  // Always fails, so the fixed seed cannot be replaced through the store.
  Result<void> Put(std::string_view, std::span<const std::uint8_t>) const override {
    return errors::Fail(errors::New("fixed seed"));
  }
};

// A file that cannot be opened gives an empty string and no error.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Writes real logs into the scratch folder and reads them back as seeds. The first pass gives
// "line" and "live"; the second, with a small segment limit, gives "rotated".
Seeds AuditSeeds() {
  static FixedSeed store;
  audit::Event e;
  e.Type = "vpn-session";
  e.ActorSubject = "alice";
  e.ActorInstance = "laptop";
  e.AgentSubject = "gateway";
  e.AgentInstance = "gw-1";
  e.Result = "started";
  e.Resource = "10.20.0.10:443";
  Seeds s;
  for (int rotated = 0; rotated < 2; ++rotated) {
    // Each pass has its own folder, so the archives of the rotated log do not mix with the live
    // one.
    const std::string dir = fuzz::ScratchDir() + "/audit-seed-" + std::to_string(rotated);
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/audit.log";
    auto w = Must(audit::OpenWriterWithStore(path, &store, "seed"), "open audit log");
    // Lowers the limit so that a handful of events is enough for the log to rotate.
    if (rotated) w.SetSegmentLimitForTesting(1200);
    for (int i = 0; i < 4; ++i) {
      e.Bytes = i * 100;
      MustOk(w.Record(e), "record audit event");
    }
    // The writer is still open here, so the seed holds what Record() has already put into the
    // file.
    std::string input = Slurp(path);
    if (rotated) {
      // The parts are joined by NUL bytes in a fixed order: current log, head file, then archives
      // 1, 2 and so on up to the first number that does not exist.
      input += '\0' + Slurp(audit::headPath(path));
      for (std::uint64_t k = 1; std::filesystem::exists(audit::archivePath(path, k)); ++k) {
        input += '\0' + Slurp(audit::archivePath(path, k));
      }
    }
    // Cuts at the first newline, leaving a single entry without its line end.
    if (!rotated) s["line"] = Text(input.substr(0, input.find('\n')));
    s[rotated ? "rotated" : "live"] = Text(input);
  }
  return s;
}

// Takes the one entry from the full set; at() throws if that name is ever changed in AuditSeeds().
Seeds AuditLineSeeds() { return {{"entry", AuditSeeds().at("line")}}; }
Seeds AuditLogSeeds() {
  Seeds s = AuditSeeds();
  s.erase("line");
  return s;
}

// Gives 64 hexadecimal characters for the 32 bytes of the digest.
std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return codec::HexEncode(std::span<const std::uint8_t>(d, sizeof d));
}

// Size and digest are computed from the artifact passed in, so the manifest matches it by
// construction. The update channel passes its JSON payload as the artifact.
std::string ManifestFor(std::string_view artifact, std::string_view version, std::uint64_t sequence) {
  release::Manifest m;
  m.format = std::string(release::kManifestFormat);
  m.component = std::string(accessupdate::kRuntimeComponent);
  m.version = std::string(version);
  m.sequence = sequence;
  m.goos = "windows";
  m.goarch = "amd64";
  m.size = static_cast<std::int64_t>(artifact.size());
  m.sha256 = Sha256Hex(artifact);
  // The same instant as fuzz::kClock, 2030-01-01T00:00:00Z.
  m.created_unix = 1893456000;
  return Json(m);
}

Seeds ReleaseManifestSeeds() {
  const std::string artifact = "MZ fuzz artifact";
  const std::string manifest = ManifestFor(artifact, "1.4.2", 12);
  // Three parts separated by NUL: manifest, signature, artifact. The signature covers the exact
  // manifest text, so the same string must be both signed and written. The separator is a char;
  // the literal "\0" would append nothing.
  std::string input = manifest + '\0' + fuzz::SignRelease(manifest) + '\0' + artifact;
  return {{"signed", Text(input)}};
}

// The two seeds differ in their kind and in the selector, 0 for the runtime and 1 for the client.
// Schema, version and address are the same for both.
Seeds UpdateChannelSeeds() {
  Seeds s;
  for (bool runtime : {true, false}) {
    accessupdate::Channel ch;
    ch.schema = std::string(accessupdate::kRuntimeSchema);
    ch.version = "1.4.2";
    ch.sequence = 12;
    ch.goos = "windows";
    ch.goarch = "amd64";
    ch.kind = runtime ? "runtime-binary" : "windows-setup";
    ch.url = "https://" + std::string(accessupdate::UpdateHost()) + "/updates/access/runtime-core.exe";
    ch.size = 4096;
    ch.sha256 = std::string(64, 'e');
    // Encoded once and then used for both the manifest's digest and the envelope. The chain runs
    // from the signature to the manifest text, and from the manifest's digest to these bytes, so a
    // change to either text breaks it.
    const std::string payload = Json(ch);
    const std::string manifest = ManifestFor(payload, ch.version, ch.sequence);
    accessupdate::Envelope env{codec::Base64Encode(codec::AsBytes(payload)),
                               codec::Base64Encode(codec::AsBytes(manifest)), fuzz::SignRelease(manifest)};
    s[runtime ? "runtime" : "client"] = With(runtime ? 0 : 1, Json(env));
  }
  return s;
}

// Makes a key of the right length, 32 equal bytes or 44 base64 characters.
std::string WgKey(std::uint8_t fill) { return codec::Base64Encode(Bytes(32, fill)); }

Seeds WireguardSeeds() {
  wgclient::Config c;
  c.private_key = WgKey(1);
  c.address = vt::Prefix("10.8.0.2/24");
  c.mtu = 1420;
  c.dns = {"10.8.0.1"};
  wgclient::Peer p;
  p.public_key = WgKey(2);
  p.preshared_key = WgKey(3);
  p.endpoint = "203.0.113.5:51820";
  p.allowed_ips = {vt::Prefix("10.9.0.0/24"), vt::Prefix("192.168.10.0/24")};
  p.keepalive = 25;
  c.peers = {p};
  // Copied once the first profile is complete, then changed: a bracketed IPv6 endpoint, no
  // preshared key and a listen port of its own.
  wgclient::Config v6 = c;
  v6.peers[0].endpoint = "[2001:db8::5]:51820";
  v6.peers[0].preshared_key.clear();
  v6.listen_port = 51000;
  return {{"profile", Text(Json(c))}, {"ipv6-endpoint", Text(Json(v6))}};
}

Seeds OvpnSeeds() {
  namespace ot = tarnvex::ovpnclient::testing;
  auto key = ot::NewKey("EC", "P-256");
  // Valid from 2020-01-01 to 2040-01-01 UTC. The fixed dates do not move with the day of
  // generation, but the key is new on each run.
  const std::string cert = ot::CertPEM(key.get(), 1577836800, 2208988800);
  const std::string blocks =
      "<ca>\n" + cert + "</ca>\n<cert>\n" + cert + "</cert>\n<key>\n" + ot::KeyPEM(key.get(), true) + "</key>\n";
  // The remote line has no port. The second seed adds a remote with port and protocol, a route
  // through vpn_gateway and a comment, and puts the inline blocks last.
  const std::string head =
      "client\ndev tun\nremote vpn.example.net\nremote-cert-tls server\nroute-nopull\n"
      "route 10.0.0.0 255.0.0.0\n";
  return {{"profile", Text(head + blocks)},
          {"tcp", Text(head + "proto tcp-client\nremote 192.0.2.1 443 tcp-client\n"
                              "route 172.16.0.0 255.240.0.0 vpn_gateway\n# comment\n" + blocks)}};
}

// Selector 0 carries a pipe name, in which the doubled backslashes stand for single ones. Selector
// 1 carries two lines, each with its own newline: the authentication record and then the
// device-ready line.
Seeds PipeSeeds() {
  vpn::windowsAuthenticated hello{std::string(64, 'a'), "authenticated", "office", "X25519MLKEM768",
                                  std::string(32, '1'), "S-1-5-80-1-2-3-4-5"};
  return {{"name", With(0, std::string_view("\\\\.\\pipe\\trevlon-vpn-office.packets"))},
          {"lines", With(1, Json(hello) + "\n" + vpn::deviceReadyLine("tarnvex-office") + "\n")}};
}

Seeds ScmWireSeeds() {
  scm::Entry entry;
  entry.name = "svc";
  // The inner quotes keep the path with its spaces apart from the arguments that follow it.
  entry.config.BinaryPathName = "\"C:\\Program Files\\TarnVex\\tarnvex.exe\" service --profile office";
  entry.config.Dependencies = {"Tcpip", "Dhcp"};
  entry.config.ServiceStartName = "NT SERVICE\\tarnvex-office";
  entry.config.DisplayName = "TarnVex office";
  entry.config.Description = "VPN profile";
  entry.config.DelayedAutoStart = true;
  scm::Event event{"2026-01-02T03:04:05Z", "tarnvex", scm::kEventError, 7, "profile failed", "S-1-5-18"};
  scm::wire::Writer w;
  // The order of these calls must match the plan in the selector. The value 36 * 3 + 2 is 110,
  // which still fits in one byte; dividing by 3 gives back the plan 36 and the remainder 2.
  w.Cfg(entry.config).Stat(scm::Status{}).Strs({"a", "b"}).U8(3).Str("office");
  // Plan bits for fields 0..2: Cfg (0), Stat (1), Strs (2), then U8+Str (3)
  // on the fourth field, which reuses the first pair: 0b10'01'00 = 36, and the
  // selector multiplies the plan by 3 and adds 2.
  return {{"registration", With(0, scm::EncodeRegistration(entry))},
          {"event", With(1, scm::EncodeEvent(event))},
          {"wire", With(36 * 3 + 2, w.Bytes())}};
}

// Raw DER without a selector: the certificate of an identity bundle and one made for a TLS test
// server.
Seeds CertSeeds() {
  const auto& server = vt::Server();
  const auto tls = quic::testing::MakeIdentity("server.test");
  return {{"endpoint", server.bundle.certificate_der}, {"tls", tls.cert}};
}

// Stands in for the transport under the TLS shim. It keeps the handshake bytes sent at the initial
// level and accepts everything else without using it, so Start() can run without a connection.
struct CaptureSink final : quic::detail::ShimSink {
  Bytes initial;
  Result<void> InstallSecret(quic::detail::Level, bool, const quic::detail::Suite&,
                             std::span<const std::uint8_t>) override {
    return {};
  }
  Result<void> SendHandshake(quic::detail::Level level, std::span<const std::uint8_t> data) override {
    if (level == quic::detail::Level::kInitial) initial.insert(initial.end(), data.begin(), data.end());
    return {};
  }
  std::vector<std::uint8_t> LocalTransportParams() override { return {1, 2, 3}; }
  Result<void> PeerTransportParams(std::span<const std::uint8_t>) override { return {}; }
};

// The first byte chooses the kind of input: 0 for handshake bytes fed in pieces, 1 for a protected
// record. The client hello is a real one, captured from a shim that was only started.
Seeds TlsShimSeeds() {
  using namespace tarnvex::quic::detail;
  static const quic::testing::Peers peers;
  // Declared before the shim, which holds a pointer to it, so it is destroyed after the shim.
  CaptureSink sink;
  auto ctx = Must(TlsContext::New(peers.ClientTls(), false), "client context");
  auto shim = Must(Shim::New(ctx, &sink), "client shim");
  MustOk(shim->Start(), "client hello");
  // The second byte is one less than the piece size: 0xff means 256 bytes, as 99 below means 100.
  Bytes hello = {0, 0xff};
  hello.insert(hello.end(), sink.initial.begin(), sink.initial.end());
  Bytes pieces = hello;
  pieces[1] = 99;  // 100-byte pieces
  Seeds s{{"client-hello", hello}, {"client-hello-pieces", pieces}};
  const std::uint16_t ids[] = {0x1301, 0x1302, 0x1303};
  for (std::uint8_t i = 0; i < 3; ++i) {
    const Suite* suite = SuiteById(ids[i]);
    // The secret is as long as the hash of the suite and made of the shared fixture byte, so the
    // target can derive the same key from the suite alone.
    auto key = Must(RecordKey::FromSecret(*suite, Bytes(suite->hash_len, fuzz::kRecordSecretByte)), "key");
    // The second byte is the index into ids, not the suite number, so the order of that array must
    // match the target's.
    Bytes record = {1, i};
    const std::string_view content = "handshake bytes";
    // The buffer already holds the two leading bytes when Seal receives it. In TLS, 22 is the
    // content type of handshake data.
    MustOk(key.Seal(22, codec::AsBytes(content), record), "seal");
    s["record-" + std::to_string(i)] = record;
  }
  return s;
}

// Each key is both the name accepted on the command line and the folder written under OUT_DIR. A
// new generator has to be added here to run at all.
const std::map<std::string, std::function<Seeds()>>& Generators() {
  static const std::map<std::string, std::function<Seeds()>> g = {
      {"json", JsonSeeds},     {"cbor", CborSeeds},       {"frame", FrameSeeds},
      {"sid", SidSeeds},       {"sddl", SddlSeeds},       {"packet", PacketSeeds},
      {"route_policy", RoutePolicySeeds}, {"signed_records", SignedRecordSeeds},
      {"enrollment", EnrollmentSeeds},
      {"runtime_config", RuntimeConfigSeeds}, {"state_file", StateFileSeeds},
      {"audit_line", AuditLineSeeds}, {"audit_log", AuditLogSeeds},           {"release_manifest", ReleaseManifestSeeds},
      {"update_channel", UpdateChannelSeeds}, {"wireguard_profile", WireguardSeeds},
      {"ovpn_profile", OvpnSeeds},     {"pipe", PipeSeeds},
      {"scm_wire", ScmWireSeeds},      {"cert", CertSeeds},
      {"tls_shim", TlsShimSeeds},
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
  // With OUT_DIR alone the range is empty, and the names of all generators are filled in below.
  std::vector<std::string> wanted(argv + 2, argv + argc);
  if (wanted.empty()) {
    for (const auto& [name, gen] : Generators()) wanted.push_back(name);
  }
  for (const std::string& target : wanted) {
    auto it = Generators().find(target);
    // Names are checked as they are reached, so an unknown one stops the run after the targets
    // before it have been written.
    if (it == Generators().end()) Die("no seed generator for " + target);
    const auto dir = out / target;
    std::filesystem::create_directories(dir);
    const Seeds seeds = it->second();
    for (const auto& [name, bytes] : seeds) {
      // The prefix decides how replay.cc judges the file: it fails when the decoder does not
      // accept a "seed-" input, and makes no such demand of other names.
      const auto file = dir / (name.starts_with("refused-") ? name : "seed-" + name);
      // Replaces a file of the same name, but files from seeds that have since been renamed or
      // removed stay in the folder.
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!f) Die("cannot write " + file.string());
    }
    std::printf("%s: %zu inputs\n", target.c_str(), seeds.size());
  }
  return 0;
}
