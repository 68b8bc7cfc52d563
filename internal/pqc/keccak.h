// Keccak-f[1600] and the SHA-3 family (SHA3-256, SHA3-512, SHAKE128,
// SHAKE256) with incremental absorbing and squeezing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnvex::pqc {

// The permutation, in place, on 25 little-endian lanes.
void KeccakF1600(std::uint64_t state[25]);

// Four independent permutations at once; lane i of state k is s[i][k].
void KeccakF1600x4(std::uint64_t s[25][4]);

// Four sponges of one kind run side by side, each fed one short input (all of
// the same length, shorter than the rate): for sampling several polynomials
// from seeds at once. Wiped on destruction.
class KeccakX4 {
 public:
  KeccakX4(std::size_t rate, std::uint8_t suffix,
           const std::array<std::span<const std::uint8_t>, 4>& in);
  KeccakX4(const KeccakX4&) = delete;
  KeccakX4& operator=(const KeccakX4&) = delete;
  ~KeccakX4();
  // Writes the next `rate` bytes of output of sponge k to out[k].
  void SqueezeBlock(const std::array<std::uint8_t*, 4>& out);

 private:
  alignas(32) std::uint64_t s_[25][4];
  std::size_t rate_;
};

// A Keccak sponge with a given rate (bytes) and domain-separation suffix.
// Absorb any number of times, then Squeeze any number of times: the first
// Squeeze pads and ends the absorbing. Absorbing after squeezing starts a new
// message (the state is reset first). The state is wiped on destruction.
class KeccakSponge {
 public:
  KeccakSponge(std::size_t rate, std::uint8_t suffix) : rate_(rate), suffix_(suffix) { Reset(); }
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;
  ~KeccakSponge();

  void Reset();
  void Absorb(std::span<const std::uint8_t> data);
  void AbsorbByte(std::uint8_t b) { Absorb(std::span<const std::uint8_t>(&b, 1)); }
  void Squeeze(std::span<std::uint8_t> out);
  // Squeezes whole blocks of `rate()` bytes (out.size() must be a multiple of
  // the rate) straight from a fresh permutation; only valid while the output
  // read so far is a whole number of blocks.
  void SqueezeBlocks(std::span<std::uint8_t> out);
  std::size_t rate() const { return rate_; }

 private:
  void Finish();
  std::uint64_t state_[25];
  std::size_t rate_;
  std::size_t pos_ = 0;  // absorb position, or squeeze position within the block
  std::uint8_t suffix_;
  bool squeezing_ = false;
};

class Shake128 : public KeccakSponge {
 public:
  static constexpr std::size_t kRate = 168;
  Shake128() : KeccakSponge(kRate, 0x1f) {}
};

class Shake256 : public KeccakSponge {
 public:
  static constexpr std::size_t kRate = 136;
  Shake256() : KeccakSponge(kRate, 0x1f) {}
};

template <std::size_t Bits>
class Sha3 : public KeccakSponge {
 public:
  static constexpr std::size_t kSize = Bits / 8;
  static constexpr std::size_t kRate = 200 - 2 * kSize;
  using Digest = std::array<std::uint8_t, kSize>;
  Sha3() : KeccakSponge(kRate, 0x06) {}
  // The digest of everything absorbed; the hasher then starts over.
  Digest Final() {
    Digest d;
    Squeeze(d);
    Reset();
    return d;
  }
  static Digest Hash(std::span<const std::uint8_t> data) {
    Sha3 h;
    h.Absorb(data);
    return h.Final();
  }
};
using Sha3_256 = Sha3<256>;
using Sha3_512 = Sha3<512>;

// One-shot XOF helpers.
void Shake128Hash(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
void Shake256Hash(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

}  // namespace tarnvex::pqc
