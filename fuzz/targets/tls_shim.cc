// The bridge between the TLS 1.3 handshake and QUIC's CRYPTO streams. The
// first byte picks the part:
//   0: CRYPTO bytes a client sends at the Initial level, fed to a server
//      shim in pieces of (second byte + 1) bytes. A refusal carries an
//      alert; no handshake completes from one flight; data at a level whose
//      keys are unknown is refused.
//   1: a protected TLS record opened with a fixed traffic secret (cipher
//      suite from the second byte). Opening twice with fresh keys gives the
//      same answer, and sealing the opened content and opening it again
//      gives it back.
#include <openssl/ssl.h>

#include "fuzz/fixtures.h"
#include "fuzz/fuzz.h"
#include "internal/quic/record.h"
#include "internal/quic/shim.h"
#include "internal/quic/test_certs.h"

using namespace tarnvex;
using namespace tarnvex::quic;
using namespace tarnvex::quic::detail;

namespace {

struct Sink final : ShimSink {
  Result<void> InstallSecret(Level, bool, const Suite&, std::span<const std::uint8_t>) override { return {}; }
  Result<void> SendHandshake(Level, std::span<const std::uint8_t>) override { return {}; }
  std::vector<std::uint8_t> LocalTransportParams() override { return {1, 2, 3}; }
  Result<void> PeerTransportParams(std::span<const std::uint8_t>) override { return {}; }
};

const std::shared_ptr<TlsContext>& ServerContext() {
  static const std::shared_ptr<TlsContext> ctx = [] {
    static const quic::testing::Peers peers;
    auto c = TlsContext::New(peers.ServerTls(), true);
    if (!c) std::abort();
    return *c;
  }();
  return ctx;
}

void CheckHandshake(std::size_t piece, std::span<const std::uint8_t> bytes) {
  Sink sink;
  auto shim = Shim::New(ServerContext(), &sink);
  TV_FUZZ_CHECK(shim.has_value(), fuzz::Why(shim));
  Result<void> r;
  for (std::size_t off = 0; off < bytes.size() && r; off += piece) {
    r = (*shim)->Receive(Level::kInitial, bytes.subspan(off, std::min(piece, bytes.size() - off)));
  }
  TV_FUZZ_CHECK(!(*shim)->complete());
  if (r) fuzz::NoteAccepted();
  if (!r) TV_FUZZ_CHECK((*shim)->alert() != 0, fuzz::Why(r));
  if (!bytes.empty()) TV_FUZZ_CHECK(!(*shim)->Receive(Level::kApplication, bytes).has_value());
}

RecordKey Key(const Suite& suite) {
  const std::vector<std::uint8_t> secret(suite.hash_len, fuzz::kRecordSecretByte);
  auto key = RecordKey::FromSecret(suite, secret);
  if (!key) std::abort();
  return std::move(*key);
}

void CheckRecord(std::uint8_t which, std::span<const std::uint8_t> record) {
  static constexpr std::uint16_t kSuites[] = {0x1301, 0x1302, 0x1303};
  const Suite* suite = SuiteById(kSuites[which % 3]);
  TV_FUZZ_CHECK(suite != nullptr);
  RecordKey a = Key(*suite), b = Key(*suite);
  std::vector<std::uint8_t> content, again;
  auto type = a.Open(record, content);
  auto type2 = b.Open(record, again);
  TV_FUZZ_CHECK(type.has_value() == type2.has_value());
  if (!type) return;
  fuzz::NoteAccepted();
  TV_FUZZ_CHECK(*type == *type2 && content == again);
  if (content.size() > 16384) return;  // more than one record may carry

  RecordKey sealer = Key(*suite), opener = Key(*suite);
  std::vector<std::uint8_t> sealed, opened;
  auto s = sealer.Seal(*type, content, sealed);
  TV_FUZZ_CHECK(s.has_value(), fuzz::Why(s));
  auto t = opener.Open(sealed, opened);
  TV_FUZZ_CHECK(t.has_value() && *t == *type && opened == content, fuzz::Why(t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::span<const std::uint8_t> rest(data + 2, size - 2);
  if (data[0] % 2 == 0) {
    CheckHandshake(static_cast<std::size_t>(data[1]) + 1, rest);
  } else {
    CheckRecord(data[1], rest);
  }
  return 0;
}
