// Secret handling: wiping, constant-time comparison and buffers that wipe
// themselves when destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tarnvex::crypto {

// Overwrites `n` bytes at `p` with zeros in a way the compiler cannot drop.
void Wipe(void* p, std::size_t n);
inline void Wipe(std::span<std::uint8_t> s) {
  Wipe(s.data(), s.size());
}

// True when a and b have the same length and contents. The time taken depends
// only on the lengths, never on the contents.
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Memory for secret material: zeroed, kept out of core dumps and, as far as
// the locked-memory limit allows, out of swap. Safe to use from any thread;
// cheap for small sizes. Throws std::bad_alloc when no memory is left.
std::uint8_t* AllocateSecret(std::size_t n);
// Wipes the `n` bytes at `p` (from AllocateSecret(n)) and gives them back.
void FreeSecret(std::uint8_t* p, std::size_t n) noexcept;

// Has the cryptographic library keep the private parts of its key objects in
// a heap for secrets of its own (kept out of core dumps, locked where the
// limit allows, wiped when freed) rather than in ordinary memory, where it
// can: a key it makes or duplicates, not one it is given as raw bytes (see
// NewLibraryEd25519Key). A program that holds keys calls it once at its
// start, before it makes any key; false when the heap could not be made.
bool KeepLibraryKeysInSecretMemory();

// A fixed-size byte array for secret material, in memory from AllocateSecret,
// wiped on destruction and when moved from.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() : bytes_(AllocateSecret(N)) {}
  explicit SecretArray(std::span<const std::uint8_t, N> from) : SecretArray() { CopyFrom(from.data()); }
  SecretArray(const SecretArray& o) : SecretArray() { CopyFrom(o.bytes_); }
  SecretArray& operator=(const SecretArray& o) {
    if (this != &o) CopyFrom(o.bytes_);
    return *this;
  }
  SecretArray(SecretArray&& o) noexcept : SecretArray() {
    CopyFrom(o.bytes_);
    o.Clear();
  }
  SecretArray& operator=(SecretArray&& o) noexcept {
    if (this != &o) {
      CopyFrom(o.bytes_);
      o.Clear();
    }
    return *this;
  }
  ~SecretArray() { FreeSecret(bytes_, N); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_; }
  const std::uint8_t* data() const { return bytes_; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes_, N); }
  std::span<const std::uint8_t, N> span() const { return std::span<const std::uint8_t, N>(bytes_, N); }
  operator std::span<const std::uint8_t, N>() const { return span(); }
  operator std::span<const std::uint8_t>() const { return span(); }

  void Clear() { Wipe(bytes_, N); }

 private:
  void CopyFrom(const std::uint8_t* from) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
  }

  std::uint8_t* bytes_;
};

// An allocator of memory from AllocateSecret, for containers of secrets.
// Memory given back is wiped first, also when a vector grows.
template <class T>
struct SecretAllocator {
  using value_type = T;
  SecretAllocator() = default;
  template <class U>
  SecretAllocator(const SecretAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return reinterpret_cast<T*>(AllocateSecret(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { FreeSecret(reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)); }
  template <class U>
  friend bool operator==(const SecretAllocator&, const SecretAllocator<U>&) {
    return true;
  }
};

// A growable byte vector for secret material.
using SecretBytes = std::vector<std::uint8_t, SecretAllocator<std::uint8_t>>;

// A variable-size byte buffer for secret material, in memory from
// AllocateSecret, wiped on destruction and when resized or moved from.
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
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }

  // Wipes and frees the contents; the buffer is then empty.
  void Reset();
  // Wipes the contents and makes the buffer `n` zero bytes long.
  void Assign(std::size_t n);

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tarnvex::crypto
