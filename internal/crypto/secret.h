// Secret handling: wiping, constant-time comparison and buffers that wipe
// themselves when destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarnvex::crypto {

// Overwrites `n` bytes at `p` with zeros in a way the compiler cannot drop.
void Wipe(void* p, std::size_t n);
inline void Wipe(std::span<std::uint8_t> s) {
  Wipe(s.data(), s.size());
}

// True when a and b have the same length and contents. The time taken depends
// only on the lengths, never on the contents.
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// A fixed-size byte array for secret material, wiped on destruction and when
// moved from.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> from) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  SecretArray(SecretArray&& o) noexcept : bytes_(o.bytes_) { o.Clear(); }
  SecretArray& operator=(SecretArray&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      o.Clear();
    }
    return *this;
  }
  ~SecretArray() { Clear(); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  operator std::span<const std::uint8_t, N>() const { return bytes_; }
  operator std::span<const std::uint8_t>() const { return bytes_; }

  void Clear() { Wipe(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// A variable-size byte buffer for secret material, wiped on destruction and
// when resized or moved from.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t n);
  explicit SecretBuffer(std::span<const std::uint8_t> from);
  SecretBuffer(const SecretBuffer& o) : SecretBuffer(o.span()) {}
  SecretBuffer& operator=(const SecretBuffer& o);
  SecretBuffer(SecretBuffer&& o) noexcept;
  SecretBuffer& operator=(SecretBuffer&& o) noexcept;
  ~SecretBuffer() { Reset(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }

  // Wipes and frees the contents; the buffer is then empty.
  void Reset();
  // Wipes the contents and makes the buffer `n` zero bytes long.
  void Assign(std::size_t n);

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace tarnvex::crypto
