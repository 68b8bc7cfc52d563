// TLS 1.3 record protection (RFC 8446 section 5) for the bridge between
// OpenSSL's record layer and QUIC's CRYPTO frames. Internal to the package.
#pragma once

#include <cstdint>
#include <string_view>
#include <span>
#include <vector>

#include "internal/crypto/secret.h"
#include "internal/errors/errors.h"

namespace tarnvex::quic::detail {

// The three TLS 1.3 cipher suites, by their protocol code.
struct Suite {
  std::uint16_t id = 0;        // 0x1301, 0x1302 or 0x1303
  const char* cipher = "";     // OpenSSL AEAD name
  const char* digest = "";     // OpenSSL digest name
  std::size_t key_len = 0;
  std::size_t hash_len = 0;
};

// The suite for `id`, or nullptr when it is not a TLS 1.3 AEAD suite we speak.
const Suite* SuiteById(std::uint16_t id);

// HKDF-Expand-Label(secret, label, context, length) of RFC 8446 section 7.1
// ("tls13 " is prepended to the label).
Result<std::vector<std::uint8_t>> ExpandLabel(const Suite& suite, std::span<const std::uint8_t> secret,
                                              std::string_view label, std::span<const std::uint8_t> context,
                                              std::size_t length);

// One direction of record protection with one traffic secret.
class RecordKey {
 public:
  RecordKey() = default;
  RecordKey(const RecordKey&) = delete;
  RecordKey& operator=(const RecordKey&) = delete;
  RecordKey(RecordKey&& other) noexcept;
  RecordKey& operator=(RecordKey&& other) noexcept;
  ~RecordKey();

  static Result<RecordKey> FromSecret(const Suite& suite, std::span<const std::uint8_t> secret);

  bool valid() const { return suite_ != nullptr; }

  // Appends one protected record (header included) carrying `content` of
  // inner type `type` to `out`. `content` must not exceed 16384 bytes.
  Result<void> Seal(std::uint8_t type, std::span<const std::uint8_t> content, std::vector<std::uint8_t>& out);
  // Opens the protected record `record` (header included); returns the inner
  // content type and leaves the content in `out`.
  Result<std::uint8_t> Open(std::span<const std::uint8_t> record, std::vector<std::uint8_t>& out);

 private:
  void Wipe();
  const Suite* suite_ = nullptr;
  crypto::SecretArray<32> key_;
  crypto::SecretArray<12> iv_;
  std::uint64_t seq_ = 0;
};

}  // namespace tarnvex::quic::detail
