// Enrollment requests and connection offers: the whole round trip through
// real state directories, tampering, size bounds and every refusal in order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/codec/record.h"
#include "internal/enrollment/connection_offer.h"
#include "internal/enrollment/enrollment_request.h"
#include "internal/profile/testutil.h"
#include "internal/platform/testing.h"

namespace tarnvex::vpn {
namespace {

namespace fs = std::filesystem;
using testing::Client;
using testing::Message;
using testing::OtherServer;
using testing::Server;
using testing::SharedAccess;

// Exercises enrollment from real state directories down to single field rules. The helpers below
// build baseline documents that agree with one another in nonce, fingerprints and tunnel
// addresses; most tests change one thing in such a baseline and compare the exact text from
// Message, which is "ok" on success. Expected texts that belong to a lower layer are obtained by
// calling that layer, so they follow its wording. The time is usually read once per test and
// passed on, which makes expiry limits testable to the nanosecond.
constexpr std::chrono::nanoseconds kNanosecond{1};

// A request of Client(), signed.
EnrollmentRequest SignedRequest(std::string nonce = "00112233445566778899aabbccddeeff") {
  EnrollmentRequest r;
  r.schema = "solvenor.vpn-request/v1";
  r.nonce = std::move(nonce);
  r.client = Client().bundle;
  // Signed last, when all other fields are final. A non-fatal check is used because the fatal
  // gtest macros cannot appear in a function that returns a value.
  EXPECT_EQ(Message(identity::SignRecord(r, kEnrollmentRequestDomain, r.client, Client().secrets)),
            "ok");
  return r;
}

// An unsigned version-1 offer of Server() for SignedRequest(), expiring a
// day after `now`.
ConnectionOffer OfferV1(const codec::Time& now) {
  ConnectionOffer o;
  o.schema = "solvenor.vpn-offer/v1";
  o.profile = "tarnvex-v1-x25519mlkem768-ed25519-mldsa65";
  // Must equal the default nonce of SignedRequest(): the parser compares the two, so a request
  // made with another nonce does not fit this offer.
  o.request_nonce = "00112233445566778899aabbccddeeff";
  o.client_fingerprint = BundleFingerprint(Client().bundle);
  o.server = Server().bundle;
  o.address = "203.0.113.10:51820";
  o.client_ip = "10.9.0.2";
  o.server_ip = "172.16.0.1";
  o.expires_at = now.Add(std::chrono::hours(24));
  return o;
}

// The same as a version 2 offer carrying SharedAccess().
ConnectionOffer OfferV2(const codec::Time& now) {
  ConnectionOffer o = OfferV1(now);
  o.schema = "solvenor.vpn-offer/v2";
  o.network_access = SharedAccess();
  o.policy_endpoint = "203.0.113.10:8443";
  return o;
}

// Takes the offer by value, so the proof lands in the copy and the caller's offer stays unsigned.
// The domain comes from the offer itself, and `by` may differ from `o.server` to produce an offer
// signed by the wrong server.
std::string Signed(ConnectionOffer o, const identity::GeneratedIdentity& by = Server()) {
  EXPECT_EQ(Message(identity::SignRecord(o, o.Domain(), by.bundle, by.secrets)), "ok");
  return *codec::EncodeJSON(o);
}

// Gives every test its own temporary tree. The client and server directories are just names at
// first; creating them is left to the calls under test, so a test can also use one that holds no
// identity yet.
class EnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = platform::testing::MakeTempDir("tv-enroll-");
    // Stops before the two paths are built, since with an empty base they would be "/client" and
    // "/server" at the filesystem root.
    ASSERT_FALSE(base_.empty());
    client_dir_ = base_ + "/client";
    server_dir_ = base_ + "/server";
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string base_, client_dir_, server_dir_;
};

// Follows one enrollment through both sides: the client makes a request, the server answers with
// an offer, the client reads it back, and each side derives its runtime profile from the same
// offer. The steps depend on each other, hence the fatal checks before a result is dereferenced.
TEST_F(EnrollmentTest, RequestOfferAndProfileRoundTrip) {
  auto request = NewEnrollmentRequest(client_dir_, "file", "office");
  ASSERT_TRUE(request) << Message(request);
  EXPECT_TRUE(fs::exists(client_dir_ + "/state.json"));
  EXPECT_TRUE(fs::exists(client_dir_ + "/public.cbor"));
  // The bundle of a client identity carries the role name "admin", although the functions here
  // speak of a "client".
  EXPECT_EQ(request->client.role, "admin");
  EXPECT_TRUE(identity::ValidHex(request->nonce, 16));

  // The identity is kept; every request has its own nonce.
  auto again = NewEnrollmentRequest(client_dir_, "file", "office");
  ASSERT_TRUE(again) << Message(again);
  EXPECT_EQ(again->client, request->client);
  EXPECT_NE(again->nonce, request->nonce);
  auto local = PublicLocalBundle(client_dir_);
  ASSERT_TRUE(local) << Message(local);
  // The bundle read from the state file alone must be the one the request carried, because the
  // server's offer is tied to that fingerprint.
  EXPECT_EQ(*local, request->client);

  const std::string client_fp = BundleFingerprint(request->client);
  auto parsed = ParseEnrollmentRequest(*codec::EncodeJSON(*request), client_fp);
  ASSERT_TRUE(parsed) << Message(parsed);
  EXPECT_EQ(*parsed, *request);

  auto server =
      InitEndpoint(server_dir_, "server", "gateway", "file", server_dir_ + "/public.cbor");
  ASSERT_TRUE(server) << Message(server);
  auto offer = IssueConnectionOffer(server_dir_, "file", "203.0.113.10:51820", "10.9.0.2", *request,
                                    "10.9.0.1");
  ASSERT_TRUE(offer) << Message(offer);
  // Issuing without a network access gives a version 1 offer.
  EXPECT_EQ(offer->schema, "solvenor.vpn-offer/v1");
  // The expiry is written in UTC, whatever the time zone of the host.
  EXPECT_EQ(offer->expires_at.Offset(), 0);
  const auto ahead = offer->expires_at.ToSystem() - std::chrono::system_clock::now();
  // The offer lives for seven days. The clock is read after issuing, so the remaining time is at
  // most 168 hours and slightly less in practice; the minute of slack covers a slow run.
  EXPECT_GT(ahead, std::chrono::hours(24 * 7) - std::chrono::minutes(1));
  EXPECT_LE(ahead, std::chrono::hours(24 * 7));

  const std::string json = *codec::EncodeJSON(*offer);
  auto back = ParseConnectionOffer(json, BundleFingerprint(*server), *request);
  ASSERT_TRUE(back) << Message(back);
  EXPECT_EQ(*back, *offer);

  auto client_config = EnrollmentRuntime("client", client_dir_, "file", base_ + "/server.cbor",
                                         *back, request->client, 61001, 61001);
  ASSERT_TRUE(client_config) << Message(client_config);
  // An offer without network access yields a version 2 profile; one with it yields version 3, as
  // NetworkProfileBothSides checks.
  EXPECT_EQ(client_config->version, 2);
  EXPECT_EQ(client_config->address, "203.0.113.10:51820");
  EXPECT_EQ(client_config->local_ip.String(), "10.9.0.2");
  EXPECT_EQ(client_config->peer_ip.String(), "10.9.0.1");
  EXPECT_EQ(client_config->local_identity, client_fp);
  EXPECT_EQ(client_config->authorization, "owner-pinned");
  EXPECT_EQ(client_config->session_seconds, 600);
  // The offer's seven-day limit is not carried into the profile: it bounds how long the offer may
  // be accepted, not how long the resulting profile holds.
  EXPECT_TRUE(client_config->expires_at.IsZero());
  // The runtime profile loads the identity the request came from.
  auto endpoint = loadEndpoint(*client_config);
  ASSERT_TRUE(endpoint) << Message(endpoint);

  auto server_config = EnrollmentRuntime("server", server_dir_, "file", base_ + "/client.cbor",
                                         *back, *server, 61002, 61002);
  ASSERT_TRUE(server_config) << Message(server_config);
  EXPECT_EQ(server_config->address, "0.0.0.0:51820");
  EXPECT_EQ(server_config->local_ip.String(), "10.9.0.1");
  EXPECT_EQ(server_config->peer_ip.String(), "10.9.0.2");
}

TEST_F(EnrollmentTest, IssueRefusals) {
  auto request = NewEnrollmentRequest(client_dir_, "file", "office");
  ASSERT_TRUE(request) << Message(request);
  // Not yet a server.
  auto none = IssueConnectionOffer(server_dir_, "file", "203.0.113.10:51820", "10.9.0.2", *request,
                                   "10.9.0.1");
  EXPECT_FALSE(none);
  // A client identity does not sign offers.
  EXPECT_EQ(Message(IssueConnectionOffer(client_dir_, "file", "203.0.113.10:51820", "10.9.0.2",
                                         *request, "10.9.0.1")),
            "VPN endpoint identity has the wrong namespace or role");
  // Initialized here and not earlier, because the first refusal above needs a server directory
  // without an identity.
  ASSERT_TRUE(InitEndpoint(server_dir_, "server", "gateway", "file", server_dir_ + "/p.cbor"));
  EnrollmentRequest tampered = *request;
  // Swaps the first digit for a different hex digit, for example '3' for 'a' or 'a' for 'b'. The
  // nonce stays well formed, so the proof is what fails.
  tampered.nonce[0] = tampered.nonce[0] == 'a' ? 'b' : 'a';
  // The issuer has to pass on the proof error unchanged, so the expected text is taken from
  // verifying the same tampered record directly.
  EXPECT_EQ(Message(IssueConnectionOffer(server_dir_, "file", "203.0.113.10:51820", "10.9.0.2",
                                         tampered, "10.9.0.1")),
            Message(identity::VerifyRecord(tampered, kEnrollmentRequestDomain, tampered.client)));
  EXPECT_EQ(Message(IssueConnectionOffer(server_dir_, "file", "127.0.0.1:51820", "10.9.0.2",
                                         *request, "10.9.0.1")),
            "server endpoint must be a literal IP and UDP port >= 1024");

  // Allocations are never signed here, but the inputs are checked first.
  const codec::IPAddr tunnel = testing::Addr("172.16.0.1");
  NetworkSpec bad_spec = testing::Spec();
  bad_spec.schema = "other";
  const std::string spec_error = Message(bad_spec.Validate(codec::Time::Now()));
  // Guards the comparison below: if the changed schema were accepted, the expected text would be
  // "ok" and the case would no longer test a refusal.
  ASSERT_NE(spec_error, "ok");
  // The four calls below each spoil a different input: the client identity, the spec, the signing
  // directory, and finally nothing. Only the last gets as far as the platform refusal, which shows
  // that the input checks come before it.
  EXPECT_EQ(Message(IssueNetworkAccess(server_dir_, "file", base_ + "/alloc", tunnel,
                                       Server().bundle, testing::Spec())),
            "invalid network client identity");
  EXPECT_EQ(Message(IssueNetworkAccess(server_dir_, "file", base_ + "/alloc", tunnel,
                                       request->client, bad_spec)),
            spec_error);
  EXPECT_EQ(Message(IssueNetworkAccess(client_dir_, "file", base_ + "/alloc", tunnel,
                                       request->client, testing::Spec())),
            "VPN endpoint identity has the wrong namespace or role");
  EXPECT_EQ(Message(IssueNetworkAccess(server_dir_, "file", base_ + "/alloc", tunnel,
                                       request->client, testing::Spec())),
            "network allocation requires a Linux/macOS server");
  // None of the refused calls may leave an allocation directory behind.
  EXPECT_FALSE(fs::exists(base_ + "/alloc"));
}

TEST(EnrollmentRequestTest, Rules) {
  const codec::Time now = codec::Time::Now();
  const std::string fp = BundleFingerprint(Client().bundle);
  // Applies the change and then signs again, so a refusal comes from the changed field and not
  // from a stale proof. The key is Client()'s even when the case replaces `r.client`; such a case
  // is still refused with the rules' text, which shows that the rules run before the proof check.
  auto with = [](std::function<void(EnrollmentRequest&)> change) {
    EnrollmentRequest r = SignedRequest();
    change(r);
    EXPECT_EQ(Message(identity::SignRecord(r, kEnrollmentRequestDomain, Client().bundle,
                                           Client().secrets)),
              "ok");
    return *codec::EncodeJSON(r);
  };
  const std::string invalid = "client request or independently confirmed fingerprint is invalid";
  std::string upper_fp = fp;
  for (char& c : upper_fp) c = static_cast<char>(std::toupper(c));
  struct Case {
    // An empty `want` marks a case that must be refused with some text other than `invalid`.
    std::string name, json, fingerprint, want;
  };
  // A nonce is 16 bytes, so 32 hex digits; 30 and 34 are the nearest whole-byte lengths on either
  // side. Letter case is treated differently in the two hex values: an upper-case nonce is
  // accepted, while the fingerprint must match in its exact lower-case form.
  std::vector<Case> cases = {
      {"valid", with([](auto&) {}), fp, "ok"},
      {"upper-case nonce", with([](auto& r) { r.nonce = "00112233445566778899AABBCCDDEEFF"; }), fp,
       "ok"},
      {"30 digits", with([](auto& r) { r.nonce.resize(30); }), fp, invalid},
      {"34 digits", with([](auto& r) { r.nonce += "00"; }), fp, invalid},
      {"not hex", with([](auto& r) { r.nonce[5] = 'g'; }), fp, invalid},
      {"schema", with([](auto& r) { r.schema = "solvenor.vpn-request/v2"; }), fp, invalid},
      {"server identity", with([](auto& r) { r.client = Server().bundle; }),
       BundleFingerprint(Server().bundle), invalid},
      {"other namespace", with([](auto& r) { r.client.namespace_ = "other"; }), fp, invalid},
      {"upper-case fingerprint", with([](auto&) {}), upper_fp, invalid},
      {"short fingerprint", with([](auto&) {}), fp.substr(1), invalid},
      {"other fingerprint", with([](auto&) {}), BundleFingerprint(Server().bundle), invalid},
      {"signed by another",
       [&] {
         EnrollmentRequest r = SignedRequest();
         // The old proof is dropped and `r.client` left alone, so every field rule holds and the
         // foreign signature is the one thing wrong.
         r.proof = {};
         EXPECT_TRUE(
             identity::SignRecord(r, kEnrollmentRequestDomain, Server().bundle, Server().secrets));
         return *codec::EncodeJSON(r);
       }(),
       fp, ""},
      {"undeclared member", R"({"schema":"x","extra":1})", fp, ""},
      // The JSON pre-check already refuses a second value.
      {"trailing object", with([](auto&) {}) + "\n{}", fp, "invalid or oversized enrollment JSON"},
      {"trailing new lines", with([](auto&) {}) + "\n\n", fp, "ok"},
  };
  for (const auto& c : cases) {
    auto got = ParseEnrollmentRequestAt(c.json, c.fingerprint, now);
    if (c.want.empty()) {
      // The layer below speaks for itself; none of this Part's texts.
      EXPECT_FALSE(got) << c.name;
      EXPECT_NE(Message(got), invalid) << c.name;
    } else {
      EXPECT_EQ(Message(got), c.want) << c.name;
    }
  }
}

TEST(EnrollmentRequestTest, DocumentSizeBound) {
  const std::string json = *codec::EncodeJSON(SignedRequest());
  const std::string fp = BundleFingerprint(Client().bundle);
  // Keeps the unsigned subtraction below from wrapping around to a huge padding length.
  ASSERT_LT(json.size(), 65536u);
  // White space after the document counts towards its size. Padded to exactly 65536 bytes it is
  // accepted, and one more space makes 65537 and is refused.
  std::string at_limit = json + std::string(65536 - json.size(), ' ');
  EXPECT_EQ(Message(ParseEnrollmentRequest(at_limit, fp)), "ok");
  EXPECT_EQ(Message(ParseEnrollmentRequest(at_limit + " ", fp)),
            "invalid or oversized enrollment JSON");
  ConnectionOffer offer;
  const codec::Time now = codec::Time::Now();
  // Offers share the limit and the error text: padding with new lines to 65536 bytes passes, to
  // 65537 fails.
  std::string offer_json = Signed(OfferV2(now));
  EXPECT_EQ(
      Message(ParseConnectionOfferAt(offer_json + std::string(65536 - offer_json.size(), '\n'),
                                     BundleFingerprint(Server().bundle), SignedRequest(), now)),
      "ok");
  EXPECT_EQ(
      Message(ParseConnectionOfferAt(offer_json + std::string(65537 - offer_json.size(), '\n'),
                                     BundleFingerprint(Server().bundle), SignedRequest(), now)),
      "invalid or oversized enrollment JSON");
}

// Alphanumeric bytes of a signed document changed one at a time: every byte
// outside long strings, and every eleventh inside the key, certificate and
// signature blobs. Each changed document is refused, or still reads as the
// very same record (a base64 tail whose changed bits carry nothing).
template <class R, class Parse>
void EveryByteTampered(const std::string& json, const R& original, Parse parse) {
  // Marks the bytes of long strings. Every tampered copy costs a full parse with its proof check,
  // so trying each byte of the large blobs would dominate the run time.
  std::vector<bool> in_blob(json.size(), false);
  // Walks the quotes in pairs, opening then closing. This relies on the document having no escaped
  // quotes inside its strings; one would shift the pairing for the rest of the text.
  for (std::size_t open = json.find('"'); open != std::string::npos;) {
    std::size_t close = json.find('"', open + 1);
    if (close == std::string::npos) break;
    if (close - open > 200) std::fill(in_blob.begin() + open, in_blob.begin() + close, true);
    open = json.find('"', close + 1);
  }
  int refused = 0;
  for (std::size_t i = 0; i < json.size(); ++i) {
    // The sampling goes by position in the whole document, not within the blob, so a change in an
    // earlier field's length moves which blob bytes are tried.
    if (in_blob[i] && i % 11 != 0) continue;
    char c = json[i];
    char d;
    // Each character moves to its successor within its own class, with '9' wrapping to '0' and 'z'
    // to 'a'. Quotes, braces and other punctuation are skipped, so string boundaries survive and
    // the damage reaches the values and member names.
    if (c >= '0' && c <= '9') {
      d = c == '9' ? '0' : static_cast<char>(c + 1);
    } else if (c >= 'a' && c <= 'z') {
      d = c == 'z' ? 'a' : static_cast<char>(c + 1);
    } else if (c >= 'A' && c <= 'Z') {
      d = c == 'Z' ? 'A' : static_cast<char>(c + 1);
    } else {
      continue;
    }
    std::string t = json;
    t[i] = d;
    auto got = parse(t);
    if (!got) {
      ++refused;
    } else {
      // The message shows up to 30 bytes before the changed one, enough to tell which member it
      // belongs to.
      EXPECT_EQ(*got, original) << "byte " << i << ": " << t.substr(i > 30 ? i - 30 : 0, 60);
    }
  }
  // Without this floor the test would also pass if the parser accepted nearly everything as equal
  // or if hardly a byte had been tried.
  EXPECT_GT(refused, 100);
}

TEST(EnrollmentTamperTest, AnySignedByteFailsTheProof) {
  const codec::Time now = codec::Time::Now();
  const EnrollmentRequest request = SignedRequest();
  const std::string fp = BundleFingerprint(Client().bundle);
  EveryByteTampered(*codec::EncodeJSON(request), request,
                    [&](const std::string& t) { return ParseEnrollmentRequestAt(t, fp, now); });
  ConnectionOffer offer = OfferV2(now);
  const std::string json = Signed(offer);
  // Signed() worked on a copy, so `offer` still has no proof. Decoding the signed text back into
  // it gives the complete record that accepted copies are compared with.
  ASSERT_TRUE(codec::DecodeJSON(json, offer));
  EveryByteTampered(json, offer, [&](const std::string& t) {
    return ParseConnectionOfferAt(t, BundleFingerprint(Server().bundle), request, now);
  });
}

// Checks the rules in the order they apply; the numbered groups in the table follow that order.
// The offers are unsigned and the valid ones still give "ok", so validateOfferAt does not look at
// the offer's own proof, which is left to the parser.
TEST(ConnectionOfferTest, ValidationRules) {
  const codec::Time now = codec::Time::Now();
  using Change = std::function<void(ConnectionOffer&)>;
  // The flag selects the baseline, false for OfferV1 and true for OfferV2, and the function then
  // alters it.
  auto v1 = [](Change c) { return std::pair<bool, Change>{false, std::move(c)}; };
  auto v2 = [](Change c) { return std::pair<bool, Change>{true, std::move(c)}; };
  const std::string policy = "invalid policy delivery endpoint";
  const std::string expired = "invalid, expired or downgraded server offer";
  const std::string endpoint = "server endpoint must be a literal IP and UDP port >= 1024";
  const std::string ipv4 = "this release requires IPv4 virtual addresses";
  const std::string unbound = "network offer does not bind its signed access and endpoints";
  const std::string downgrade = "network offer downgrade rejected";
  NetworkAccess other_client = testing::UnsignedAccess();
  other_client.client_ip = testing::Addr("10.9.0.3");
  ASSERT_TRUE(other_client.Sign(Server().bundle, Server().secrets));
  // Also validly signed, but by a server other than the one named in the offer.
  NetworkAccess foreign = testing::UnsignedAccess();
  foreign.server = OtherServer().bundle;
  ASSERT_TRUE(foreign.Sign(OtherServer().bundle, OtherServer().secrets));
  // The reverse case: all bindings match the offer, but the revision was changed after signing, so
  // the signature no longer covers the contents.
  NetworkAccess forged = SharedAccess();
  forged.spec.revision = 6;
  auto ip_error = Message(codec::IPAddr::Parse("10.9.0"));
  ASSERT_NE(ip_error, "ok");
  // The refusal of equal tunnel addresses comes from the route policy, so its text is taken from a
  // policy whose local and peer routes are the same /32 prefix.
  auto same_ips = [&] {
    Policy p;
    p.local = {testing::Prefix("10.9.0.2/32")};
    p.peer = {testing::Prefix("10.9.0.2/32")};
    return Message(p.ValidateAt(now));
  }();

  struct Case {
    std::string name;
    std::pair<bool, Change> offer;
    std::string want;
  };
  // The expiry must lie after `now` and at most 604860 seconds ahead, which is seven days (604800)
  // plus one minute; one nanosecond past either edge flips the result. A seven-day offer from a
  // server whose clock runs up to a minute ahead therefore still passes. Cases with two faults,
  // such as the bad policy endpoint that is also expired, pin down which check comes first.
  std::vector<Case> cases = {
      {"version 1", v1([](auto&) {}), "ok"},
      {"version 2", v2([](auto&) {}), "ok"},
      {"version 2 without endpoint", v2([](auto& o) { o.policy_endpoint.clear(); }), "ok"},
      // 1: the policy endpoint comes first and needs an allocation.
      {"endpoint on version 1", v1([](auto& o) { o.policy_endpoint = "203.0.113.10:8443"; }),
       policy},
      {"endpoint before expiry",
       v1([&](auto& o) { o.policy_endpoint = "203.0.113.10:8443", o.expires_at = now; }), policy},
      {"endpoint loopback", v2([](auto& o) { o.policy_endpoint = "127.0.0.1:8443"; }), policy},
      {"endpoint low port", v2([](auto& o) { o.policy_endpoint = "203.0.113.10:1023"; }), policy},
      {"endpoint name", v2([](auto& o) { o.policy_endpoint = "vpn.example:8443"; }), policy},
      // 2: schema, profile, server identity, expiry window.
      {"schema", v1([](auto& o) { o.schema = "solvenor.vpn-offer/v3"; }), expired},
      {"profile", v1([](auto& o) { o.profile = "tarnvex-v0"; }), expired},
      {"client as server", v1([](auto& o) { o.server = Client().bundle; }), expired},
      {"server namespace", v1([](auto& o) { o.server.namespace_ = "other"; }), expired},
      {"expires now", v1([&](auto& o) { o.expires_at = now; }), expired},
      {"expires just after now", v1([&](auto& o) { o.expires_at = now.Add(kNanosecond); }), "ok"},
      {"latest expiry", v1([&](auto& o) { o.expires_at = now.Add(std::chrono::seconds(604860)); }),
       "ok"},
      {"past latest expiry",
       v1([&](auto& o) { o.expires_at = now.Add(std::chrono::seconds(604860) + kNanosecond); }),
       expired},
      {"unset expiry", v1([](auto& o) { o.expires_at = {}; }), expired},
      // 3: the server's UDP endpoint.
      {"loopback", v1([](auto& o) { o.address = "127.0.0.1:51820"; }), endpoint},
      {"mapped loopback", v1([](auto& o) { o.address = "[::ffff:127.0.0.1]:51820"; }), endpoint},
      {"v6 loopback", v1([](auto& o) { o.address = "[::1]:51820"; }), endpoint},
      {"port 1023", v1([](auto& o) { o.address = "10.0.0.1:1023"; }), endpoint},
      {"port 1024", v1([](auto& o) { o.address = "10.0.0.1:1024"; }), "ok"},
      {"v6", v1([](auto& o) { o.address = "[2001:db8::1]:4433"; }), "ok"},
      {"mapped private", v1([](auto& o) { o.address = "[::ffff:10.0.0.1]:4433"; }), "ok"},
      {"v6 unbracketed", v1([](auto& o) { o.address = "2001:db8::1:4433"; }), endpoint},
      {"unspecified", v1([](auto& o) { o.address = "0.0.0.0:4433"; }), endpoint},
      {"broadcast", v1([](auto& o) { o.address = "255.255.255.255:4433"; }), endpoint},
      {"link-local", v1([](auto& o) { o.address = "169.254.1.1:4433"; }), endpoint},
      {"v6 link-local", v1([](auto& o) { o.address = "[fe80::1]:4433"; }), endpoint},
      {"multicast", v1([](auto& o) { o.address = "224.0.0.1:4433"; }), endpoint},
      {"host name", v1([](auto& o) { o.address = "vpn.example:4433"; }), endpoint},
      {"no port", v1([](auto& o) { o.address = "203.0.113.10"; }), endpoint},
      // 4, 5: virtual addresses.
      {"client address text", v1([](auto& o) { o.client_ip = "10.9.0"; }), ip_error},
      {"server address text", v1([](auto& o) { o.server_ip = "10.9.0"; }), ip_error},
      {"mapped client", v1([](auto& o) { o.client_ip = "::ffff:10.8.0.2"; }), ipv4},
      {"v6 server", v1([](auto& o) { o.server_ip = "2001:db8::1"; }), ipv4},
      // 6: versions and the allocation's binding.
      {"version 1 with access", v1([](auto& o) { o.network_access = SharedAccess(); }), downgrade},
      {"version 2 without access",
       v2([](auto& o) { o.network_access.reset(), o.policy_endpoint.clear(); }), unbound},
      {"access of another client address", v2([&](auto& o) { o.network_access = other_client; }),
       unbound},
      {"access of another tunnel server", v2([](auto& o) { o.server_ip = "172.16.0.2"; }), unbound},
      {"access of another client",
       v2([](auto& o) { o.client_fingerprint = BundleFingerprint(Server().bundle); }), unbound},
      {"access of another server", v2([&](auto& o) { o.network_access = foreign; }), unbound},
      {"access not signed", v2([&](auto& o) { o.network_access = forged; }), unbound},
      // 7: the route policy of the two addresses.
      {"same addresses", v1([](auto& o) { o.server_ip = o.client_ip; }), same_ips},
  };
  for (const auto& c : cases) {
    // A new baseline for every case, so no change carries over to the next.
    ConnectionOffer o = c.offer.first ? OfferV2(now) : OfferV1(now);
    c.offer.second(o);
    EXPECT_EQ(Message(validateOfferAt(o, now)), c.want) << c.name;
  }
}

TEST(ConnectionOfferTest, PinsAndProof) {
  const codec::Time now = codec::Time::Now();
  const EnrollmentRequest request = SignedRequest();
  const std::string pin = BundleFingerprint(Server().bundle);
  const std::string mismatch =
      "server pin or target client does not match; confirm fingerprint outside the "
      "configuration file";
  std::string upper_pin = pin;
  for (char& c : upper_pin) c = static_cast<char>(std::toupper(c));
  // An offer whose proof does not hold at all.
  ConnectionOffer broken = OfferV1(now);
  // Fills in the descriptive parts of the proof but no signatures, so verification must fail.
  broken.proof.policy = "classical+pqc-required";
  broken.proof.context = "solvenor/vpn/connection-offer/v1";
  const std::string broken_json = *codec::EncodeJSON(broken);
  const std::string proof_error =
      Message(identity::VerifyRecord(broken, broken.Domain(), broken.server));
  ASSERT_NE(proof_error, "ok");
  // Expired and without a valid proof at once: getting the expiry text shows that the validation
  // rules run before the proof check.
  ConnectionOffer expired = broken;
  expired.expires_at = now;
  // The signature itself is genuine, but it was made under the version 1 domain while the contents
  // say version 2. A proof must not carry over from one version to the other.
  ConnectionOffer wrong_domain = OfferV2(now);
  ASSERT_TRUE(
      identity::SignRecord(wrong_domain, kOfferDomainV1, Server().bundle, Server().secrets));

  struct Case {
    std::string name, json, pin;
    EnrollmentRequest request;
    std::string want;
  };
  // The mismatch cases reuse the offer with the broken proof on purpose: were the proof checked
  // first, they would report `proof_error` instead. The pin is compared exactly, so an upper-case
  // copy or its first 63 digits do not match.
  std::vector<Case> cases = {
      {"version 1", Signed(OfferV1(now)), pin, request, "ok"},
      {"version 2", Signed(OfferV2(now)), pin, request, "ok"},
      // Refused before the proof is looked at.
      {"upper-case pin", broken_json, upper_pin, request, mismatch},
      {"other server's pin", broken_json, BundleFingerprint(OtherServer().bundle), request,
       mismatch},
      {"short pin", broken_json, pin.substr(0, 63), request, mismatch},
      {"another request", broken_json, pin, SignedRequest("ffeeddccbbaa99887766554433221100"),
       mismatch},
      {"expired", *codec::EncodeJSON(expired), pin, request,
       "invalid, expired or downgraded server offer"},
      // Then the proof.
      {"proof", broken_json, pin, request, proof_error},
      {"signed by another server", Signed(OfferV1(now), OtherServer()), pin, request, ""},
      {"version 2 under the version 1 domain", *codec::EncodeJSON(wrong_domain), pin, request, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseConnectionOfferAt(c.json, c.pin, c.request, now);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name;
      EXPECT_NE(Message(got), mismatch) << c.name;
    } else {
      EXPECT_EQ(Message(got), c.want) << c.name;
    }
  }
}

TEST(ConnectionOfferTest, NetworkProfileBothSides) {
  const codec::Time now = codec::Time::Now();
  ConnectionOffer offer = OfferV2(now);
  // The state paths are plain text here and the test creates none of them, so building a profile
  // does not need the directories to exist.
  auto client = EnrollmentRuntimeAt("client", "/var/lib/tarnvex/home", "file",
                                    "/var/lib/tarnvex/home/server.cbor", offer, Client().bundle,
                                    61001, 61001, now);
  ASSERT_TRUE(client) << Message(client);
  EXPECT_EQ(client->version, 3);
  EXPECT_EQ(client->policy_endpoint, "203.0.113.10:8443");
  ASSERT_TRUE(client->network_access);
  EXPECT_EQ(*client->network_access, SharedAccess());
  EXPECT_FALSE(client->policy_delivery);

  auto server = EnrollmentRuntimeAt("server", "/var/lib/tarnvex/server", "file",
                                    "/var/lib/tarnvex/server/client.cbor", offer, Server().bundle,
                                    61002, 61002, now);
  ASSERT_TRUE(server) << Message(server);
  // The two sides mirror each other: the server turns policy delivery on and has no policy
  // endpoint, while the client keeps the endpoint from the offer and leaves delivery off.
  EXPECT_TRUE(server->policy_delivery);
  EXPECT_TRUE(server->policy_endpoint.empty());
  EXPECT_EQ(server->address, "0.0.0.0:51820");

  // A configuration the profile rules refuse comes back as their refusal.
  auto relative = EnrollmentRuntimeAt("client", "relative/home", "file", "/p", offer,
                                      Client().bundle, 61001, 61001, now);
  EXPECT_FALSE(relative);
}

}  // namespace
}  // namespace tarnvex::vpn
