/*
 * Tests entries alone, then entries against an allocation, then whole signed catalogues and their
 * replacement. The helpers build entries that are valid by default and catalogues that are
 * properly signed, so each case can break one rule and expect that rule's message. Because
 * verification stops at the first failure, the expected text also shows which stage refused.
 * Signing does not check content, which is what lets faulty catalogues carry a good proof.
 */
#include "internal/profile/resource_catalog.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/profile/decode.h"
#include "internal/profile/testutil.h"

namespace tarnvex::vpn {
namespace {

using namespace testing;

// The server fingerprint that catalogues are pinned to in these tests; the function below gives
// the client's.
std::string S() {
  return identity::BundleFingerprint(Server().bundle);
}
std::string C() {
  return identity::BundleFingerprint(Client().bundle);
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string ID(int i) {
  // Room for 32 hex digits and the terminator. Adding one makes ID(0) end in 1, and distinct small
  // indexes give distinct lower-case ids of the 16-byte length that entries require.
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i + 1);
  return buf;
}

ResourceEntry Web(std::string url, std::uint16_t port = 8443, std::string address = "10.1.2.3") {
  return {ID(0), "Portal", "web", "", std::move(address), port, std::move(url)};
}

TEST(ResourceEntry, Validation) {
  // The long URL has 22 characters before its 1010 letters, 1032 in all and over the 1024 limit.
  // The label cases use a three-byte character: 80 of them take 240 bytes and still pass, which
  // shows that code points are counted. The mapped and IPv6 targets parse as addresses and are
  // refused later than the host name, hence their different message.
  struct Case {
    const char* name;
    ResourceEntry entry;
    std::string want;
  } cases[] = {
      {"web", Web("https://10.1.2.3:8443/app"), "ok"},
      {"web, upper-case scheme", Web("HTTPS://10.1.2.3:8443/app"), "ok"},
      {"web, implicit 443", Web("https://10.1.2.3/app"), "web URL port differs from resource port"},
      {"web, implicit 80", Web("http://10.1.2.3/", 80), "ok"},
      {"web, empty port", Web("https://10.1.2.3:/app", 443), "ok"},
      {"web, query", Web("https://10.1.2.3:8443/app?x=1"),
       "web URL must match the exact resource IPv4 address without credentials or query"},
      {"web, fragment", Web("https://10.1.2.3:8443/app#top"),
       "web URL must match the exact resource IPv4 address without credentials or query"},
      {"web, user", Web("https://admin@10.1.2.3:8443/app"),
       "web URL must match the exact resource IPv4 address without credentials or query"},
      {"web, host name", Web("https://portal.example:8443/app"),
       "web URL must match the exact resource IPv4 address without credentials or query"},
      {"web, another address", Web("https://10.1.2.4:8443/app"),
       "web URL must match the exact resource IPv4 address without credentials or query"},
      {"web, prefix target", Web("https://10.1.2.0:8443/app", 8443, "10.1.2.0/24"),
       "web URL must match the exact resource IPv4 address without credentials or query"},
      {"web, other scheme", Web("ftp://10.1.2.3:8443/"),
       "web URL must match the exact resource IPv4 address without credentials or query"},
      {"web, opaque", Web("https:10.1.2.3:8443"),
       "web URL must match the exact resource IPv4 address without credentials or query"},
      {"web, backslash", Web("https://10.1.2.3:8443\\app"),
       "web URL must match the exact resource IPv4 address without credentials or query"},
      {"web, line feed", Web("https://10.1.2.3:8443/a\nb"),
       "web URL must match the exact resource IPv4 address without credentials or query"},
      {"web, bad escape", Web("https://10.1.2.3:8443/%zz"),
       "web URL must match the exact resource IPv4 address without credentials or query"},
      {"web, long", Web("https://10.1.2.3:8443/" + std::string(1010, 'a')),
       "web URL must match the exact resource IPv4 address without credentials or query"},
      {"web, port with leading zeros", Web("https://10.1.2.3:0008443/app"), "ok"},
      {"web, port 65536", Web("https://10.1.2.3:65536/app"), "invalid web URL port"},
      {"web, port 99999999", Web("https://10.1.2.3:99999999/app"), "invalid web URL port"},
      {"web without port", Web("https://10.1.2.3/", 0), "resource port is required"},
      {"tcp prefix", {ID(0), "Net", "tcp", "Ops", "10.0.0.0/24", 22, ""}, "ok"},
      {"udp prefix", {ID(0), "Net", "udp", "", "10.0.0.0/24", 53, ""}, "ok"},
      {"icmp prefix", {ID(0), "Net", "icmp", "", "10.0.0.0/24", 0, ""}, "ok"},
      {"network prefix", {ID(0), "Net", "network", "", "10.0.0.0/24", 0, ""}, "ok"},
      {"host bits", {ID(0), "Net", "tcp", "", "10.0.0.5/24", 22, ""}, "invalid resource target"},
      {"zero base", {ID(0), "Net", "icmp", "", "0.0.0.0/8", 0, ""}, "invalid resource target"},
      {"multicast", {ID(0), "Net", "udp", "", "239.1.1.1", 5000, ""}, "invalid resource target"},
      {"mapped", {ID(0), "Net", "udp", "", "::ffff:10.1.1.1", 5000, ""}, "invalid resource target"},
      {"ipv6", {ID(0), "Net", "udp", "", "fd00::1", 5000, ""}, "invalid resource target"},
      {"host name",
       {ID(0), "Net", "udp", "", "db.example", 5000, ""},
       "resource requires an IPv4 target"},
      {"icmp with port",
       {ID(0), "Net", "icmp", "", "10.0.0.1", 7, ""},
       "resource port must be empty"},
      {"unknown type", {ID(0), "Net", "sctp", "", "10.0.0.1", 7, ""}, "unknown resource type"},
      {"url on tcp",
       {ID(0), "Net", "tcp", "", "10.0.0.1", 22, "http://10.0.0.1:22/"},
       "only web resources may carry a URL"},
      {"upper-case id",
       {std::string(32, 'A'), "Net", "tcp", "", "10.0.0.1", 22, ""},
       "invalid resource label"},
      {"80 Chinese", {ID(0), Repeat("资", 80), "tcp", Repeat("组", 40), "10.0.0.1", 22, ""}, "ok"},
      {"81 Chinese",
       {ID(0), Repeat("资", 81), "tcp", "", "10.0.0.1", 22, ""},
       "invalid resource label"},
      {"41 in group",
       {ID(0), "Net", "tcp", Repeat("组", 41), "10.0.0.1", 22, ""},
       "invalid resource label"},
      {"leading space", {ID(0), " Net", "tcp", "", "10.0.0.1", 22, ""}, "invalid resource label"},
      {"ideographic space at end",
       {ID(0), "Net\u3000", "tcp", "", "10.0.0.1", 22, ""},
       "invalid resource label"},
      {"tab inside", {ID(0), "N\tet", "tcp", "", "10.0.0.1", 22, ""}, "invalid resource label"},
      {"C1 control inside",
       {ID(0), "N\u0085et", "tcp", "", "10.0.0.1", 22, ""},
       "invalid resource label"},
      {"space inside", {ID(0), "My Net", "tcp", "", "10.0.0.1", 22, ""}, "ok"},
      {"invalid UTF-8", {ID(0), "N\xfft", "tcp", "", "10.0.0.1", 22, ""}, "invalid resource label"},
      {"empty name", {ID(0), "", "tcp", "", "10.0.0.1", 22, ""}, "invalid resource label"},
  };
  // The helper's text for a success is "ok", so accepted and refused entries share one comparison.
  for (const auto& c : cases) EXPECT_EQ(Message(c.entry.Validate()), c.want) << c.name;
}

TEST(ResourceEntry, AllowedByTheAllocation) {
  const codec::Time now = codec::Time::Now();
  const NetworkSpec spec =
      Spec();  // tcp 10.20.0.10 443, 8000-8080; udp 10.20.0.0/24 53; icmp 10.20.0.0/24
  struct Case {
    const char* name;
    ResourceEntry entry;
    bool want;
  } cases[] = {
      {"tcp service", {ID(0), "A", "tcp", "", "10.20.0.10", 443, ""}, true},
      {"tcp service, range end", {ID(0), "A", "tcp", "", "10.20.0.10", 8080, ""}, true},
      {"tcp port not covered", {ID(0), "A", "tcp", "", "10.20.0.10", 22, ""}, false},
      {"web as tcp", {ID(0), "A", "web", "", "10.20.0.10", 8000, "http://10.20.0.10:8000/"}, true},
      {"web on an unserved port",
       {ID(0), "A", "web", "", "10.20.0.10", 8443, "https://10.20.0.10:8443/"},
       false},
      {"udp on the whole route", {ID(0), "A", "udp", "", "10.20.0.0/24", 53, ""}, true},
      {"udp wider than the rule", {ID(0), "A", "udp", "", "10.20.0.0/23", 53, ""}, false},
      {"icmp, no port check", {ID(0), "A", "icmp", "", "10.20.0.7", 0, ""}, true},
      {"network is never allowed", {ID(0), "A", "network", "", "10.20.0.0/24", 0, ""}, false},
      {"outside the routes", {ID(0), "A", "icmp", "", "10.30.0.1", 0, ""}, false},
      {"route without rules", {ID(0), "A", "icmp", "", "192.168.50.1", 0, ""}, false},
      {"invalid entry", {ID(0), "", "icmp", "", "10.20.0.7", 0, ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ResourceAllowed(now, c.entry, spec), c.want) << c.name;
  NetworkSpec expired = spec;
  // The end of validity is exclusive: an allocation ending at the very instant asked about no
  // longer allows an entry that passed above.
  expired.valid_until = now;
  EXPECT_FALSE(ResourceAllowed(now, cases[0].entry, expired));
}

ResourceCatalog Catalog(std::uint64_t revision, std::vector<ResourceEntry> entries) {
  ResourceCatalog c;
  c.schema = std::string(kResourceCatalogSchema);
  c.network_id = std::string(kNetworkID);
  c.client_fingerprint = C();
  c.revision = revision;
  c.issued_at = codec::Time::Now();
  c.entries = std::move(entries);
  // A signing failure is reported here, so it is not mistaken for a verification failure in the
  // calling test.
  EXPECT_EQ(Message(c.Sign(Server().bundle, Server().secrets)), "ok");
  return c;
}

std::vector<ResourceEntry> Entries(int n) {
  std::vector<ResourceEntry> out;
  // Entries differ just in id and name; all point at a TCP service that the fixture allocation
  // allows.
  for (int i = 0; i < n; ++i)
    out.push_back({ID(i), "Service " + std::to_string(i), "tcp", "Ops", "10.20.0.10", 443, ""});
  return out;
}

TEST(ResourceCatalog, Verify) {
  auto entries33 = Entries(33);
  auto duplicate = Entries(2);
  // Both entries remain valid on their own, so the refusal can only come from the repeated id.
  duplicate[1].id = duplicate[0].id;
  auto invalid = Entries(1);
  // A TCP entry without a port fails its own validation, although the catalogue around it is
  // correctly signed.
  invalid[0].port = 0;
  std::vector<ResourceEntry> big;
  // Each entry holds 240 bytes of name, 120 of group and 319 of URL, so 32 of them bring 21,728
  // bytes before ids, keys, bundle and proof. Together these pass the 28,672 bound while the entry
  // count and each single entry stay within their limits.
  for (int i = 0; i < 32; ++i) {
    big.push_back({ID(i), Repeat("资", 80), "web", Repeat("组", 40), "10.20.0.10", 443,
                   "https://10.20.0.10/" + std::string(300, 'p')});
  }
  struct Case {
    const char* name;
    ResourceCatalog catalog;
    std::string want;
  } cases[] = {
      {"32 entries", Catalog(1, Entries(32)), "ok"},
      {"empty", Catalog(1, {}), "ok"},
      {"33 entries", Catalog(1, entries33), "resource catalog identity or scope mismatch"},
      {"revision 0", Catalog(0, {}), "resource catalog identity or scope mismatch"},
      {"repeated id", Catalog(1, duplicate), "invalid catalog resource"},
      {"invalid entry", Catalog(1, invalid), "invalid catalog resource"},
      {"over the transport bound", Catalog(1, big), "resource catalog exceeds transport bound"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Message(c.catalog.Verify(S(), C(), kNetworkID)), c.want) << c.name;

  const ResourceCatalog ok = Catalog(3, Entries(2));
  // The catalogue's own proof is good; it is refused because the caller expects a different
  // server.
  EXPECT_EQ(Message(ok.Verify(identity::BundleFingerprint(OtherServer().bundle), C(), kNetworkID)),
            "resource catalog identity or scope mismatch");
  // The value is well-formed hex of the right length, so the comparison with the catalogue refuses
  // it and not the format test. The network id below works the same way.
  EXPECT_EQ(Message(ok.Verify(S(), std::string(64, 'e'), kNetworkID)),
            "resource catalog identity or scope mismatch");
  EXPECT_EQ(Message(ok.Verify(S(), C(), std::string(32, 'f'))),
            "resource catalog identity or scope mismatch");
  ResourceCatalog future = ok;
  // One second past the tolerated skew. The change also spoils the signature, but the scope test
  // runs first and gives the message.
  future.issued_at = codec::Time::Now().Add(std::chrono::seconds(61));
  EXPECT_EQ(Message(future.Verify(S(), C(), kNetworkID)),
            "resource catalog identity or scope mismatch");

  // The JSON round trip verifies; one flipped byte in a name does not.
  const std::string json = *codec::EncodeJSON(ok);
  ResourceCatalog back;
  ASSERT_EQ(Message(DecodeEnrollment(json, back)), "ok");
  EXPECT_EQ(Message(back.Verify(S(), C(), kNetworkID)), "ok");
  std::string flipped = json;
  // Offset 8 is the digit in "Service 1". The name becomes "Service 7", still a valid label, so
  // the entry checks pass and the proof has to catch the change.
  flipped[flipped.find("Service 1") + 8] = '7';
  ASSERT_EQ(Message(DecodeEnrollment(flipped, back)), "ok");
  EXPECT_EQ(Message(back.Verify(S(), C(), kNetworkID)), "invalid Ed25519 proof");

  ResourceCatalog other = Catalog(3, Entries(2));
  // The same server signs the same kind of record under another domain string. The proof then does
  // not count for a catalogue, even though the keys are the right ones.
  ASSERT_TRUE(
      identity::SignRecord(other, "solvenor/policy-release/v1", Server().bundle, Server().secrets));
  EXPECT_EQ(Message(other.Verify(S(), C(), kNetworkID)),
            "proof does not satisfy dual-required policy");

  // Entries outside the current allocation.
  auto with_network = Entries(2);
  // The first two entries are allowed, so the reported id shows that the check goes past them and
  // names the entry that failed.
  with_network.push_back({ID(9), "Whole net", "network", "", "10.20.0.0/24", 0, ""});
  EXPECT_EQ(Message(CheckResourcesAllowed(Catalog(3, with_network), Spec(), codec::Time::Now())),
            "resource is outside the current signed access: " + ID(9));
  EXPECT_EQ(Message(CheckResourcesAllowed(ok, Spec(), codec::Time::Now())), "ok");
}

TEST(ResourceCatalog, ReplacementRule) {
  // The baseline for the cases below, at revision 4. A higher revision may change the content
  // freely, even to fewer entries, while an equal one must match in full.
  const ResourceCatalog stored = Catalog(4, Entries(2));
  auto renamed = Entries(2);
  renamed[1].name = "Renamed";
  struct Case {
    const char* name;
    ResourceCatalog next;
    std::string want;
  } cases[] = {
      {"identical", stored, "ok"},
      {"higher revision", Catalog(5, Entries(1)), "ok"},
      {"same revision, one name changed", Catalog(4, renamed),
       "catalog rollback or same-revision substitution refused"},
      {"same revision, signed again", Catalog(4, Entries(2)),
       "catalog rollback or same-revision substitution refused"},
      {"lower revision", Catalog(3, Entries(2)),
       "catalog rollback or same-revision substitution refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(CheckCatalogProgress(S(), C(), kNetworkID, stored, c.next)), c.want)
        << c.name;
  }
  ResourceCatalog tampered = stored;
  // Port 8000 keeps the entry valid, so the altered stored catalogue reaches the proof check and
  // fails there. The replacement is intact but is not accepted, because the stored side has to
  // verify first.
  tampered.entries[0].port = 8000;
  EXPECT_EQ(Message(CheckCatalogProgress(S(), C(), kNetworkID, tampered, stored)),
            "invalid Ed25519 proof");
}

}  // namespace
}  // namespace tarnvex::vpn
