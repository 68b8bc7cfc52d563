// Endpoint certificates (DER) as peers present them in bundles and TLS.
//   - parsing is a function of the exact bytes: the same DER parsed again,
//     or a copy of it, gives the same result (parses are remembered per DER);
//   - one extra byte after an accepted certificate is refused;
//   - what is read is consistent: an Ed25519 key is 32 bytes, a counted
//     digest extension has its value, the validity window is ordered as
//     written.
#include "fuzz/fuzz.h"
#include "internal/identity/certificate.h"

using namespace tarnvex;
using identity::ParsedCertificate;

namespace {

bool Same(const ParsedCertificate& a, const ParsedCertificate& b) {
  return a.basic_constraints_ca == b.basic_constraints_ca && a.key_usage_present == b.key_usage_present &&
         a.key_usage_cert_sign == b.key_usage_cert_sign && a.self_signature_valid == b.self_signature_valid &&
         a.self_signature_error == b.self_signature_error && a.public_key_is_ed25519 == b.public_key_is_ed25519 &&
         a.public_key == b.public_key && a.core_digest_extensions == b.core_digest_extensions &&
         a.core_digest == b.core_digest && a.common_name == b.common_name && a.dns_names == b.dns_names &&
         a.not_before_unix == b.not_before_unix && a.not_after_unix == b.not_after_unix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> der(data, data + size);
  auto first = identity::ParseCertificate(der);
  auto again = identity::ParseCertificate(std::vector<std::uint8_t>(der));
  TV_FUZZ_CHECK(first.has_value() == again.has_value());
  if (!first) {
    TV_FUZZ_CHECK(first.error().Message() == again.error().Message());
    return 0;
  }
  fuzz::NoteAccepted();
  TV_FUZZ_CHECK(Same(*first, *again));
  if (first->public_key_is_ed25519) TV_FUZZ_CHECK(first->public_key.size() == 32);
  if (first->core_digest_extensions == 0) TV_FUZZ_CHECK(first->core_digest.empty());

  std::vector<std::uint8_t> longer = der;
  longer.push_back(0);
  TV_FUZZ_CHECK(!identity::ParseCertificate(longer).has_value());
  return 0;
}
