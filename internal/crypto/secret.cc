/*
 * Wipes and compares secret bytes and manages the memory of SecretBuffer. Each buffer is the sole
 * owner of its allocation: copies allocate anew, and moves hand over the pointer and leave the
 * source empty. Assign and Reset are the base for the rest.
 */
#include "internal/crypto/secret.h"

#include <openssl/crypto.h>

#include <cstring>

namespace tarnvex::crypto {

void Wipe(void* p, std::size_t n) {
  // OPENSSL_cleanse is used because a plain memset before a free may be optimized away.
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Lengths are not hidden: a mismatch returns early, and only the contents are compared in
  // constant time.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBuffer::SecretBuffer(std::size_t n) {
  Assign(n);
}

SecretBuffer::SecretBuffer(std::span<const std::uint8_t> from) {
  Assign(from.size());
  if (!from.empty()) std::memcpy(data_, from.data(), from.size());
}

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& o) {
  if (this != &o) {
    Assign(o.size_);
    if (o.size_ != 0) std::memcpy(data_, o.data_, o.size_);
  }
  return *this;
}

SecretBuffer::SecretBuffer(SecretBuffer&& o) noexcept : data_(o.data_), size_(o.size_) {
  o.data_ = nullptr;
  o.size_ = 0;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& o) noexcept {
  if (this != &o) {
    Reset();
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void SecretBuffer::Reset() {
  FreeSecret(data_, size_);  // wipes first
  data_ = nullptr;
  size_ = 0;
}

void SecretBuffer::Assign(std::size_t n) {
  // Old contents are released first, so they cannot be carried over into the new size.
  Reset();
  if (n != 0) {
    data_ = AllocateSecret(n);  // zeros
    size_ = n;
  }
}

}  // namespace tarnvex::crypto
