#include "internal/pqc/keccak.h"

#include <bit>
#include <cstring>

#include "internal/crypto/secret.h"

namespace tarnvex::pqc {

static_assert(std::endian::native == std::endian::little, "lanes are read as little-endian");

namespace {

constexpr std::uint64_t RoundConstant(int round) {
  // The LFSR of the Keccak reference: rc(t) for t = j + 7 * round.
  std::uint64_t rc = 0;
  std::uint8_t lfsr = 1;
  for (int i = 0; i < 7 * round; ++i) {
    lfsr = static_cast<std::uint8_t>((lfsr << 1) ^ ((lfsr & 0x80) ? 0x71 : 0));
  }
  for (int j = 0; j < 7; ++j) {
    if (lfsr & 1) rc |= std::uint64_t{1} << ((1 << j) - 1);
    lfsr = static_cast<std::uint8_t>((lfsr << 1) ^ ((lfsr & 0x80) ? 0x71 : 0));
  }
  return rc;
}

struct Tables {
  std::uint64_t rc[24];
  int rho[25];  // rotation of lane x + 5y
};

constexpr Tables MakeTables() {
  Tables t{};
  for (int r = 0; r < 24; ++r) t.rc[r] = RoundConstant(r);
  t.rho[0] = 0;
  int x = 1, y = 0;
  for (int i = 0; i < 24; ++i) {
    t.rho[x + 5 * y] = ((i + 1) * (i + 2) / 2) % 64;
    int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return t;
}

constexpr Tables kT = MakeTables();
static_assert(kT.rc[0] == 1 && kT.rc[1] == 0x8082 && kT.rc[23] == 0x8000000080008008ULL);
static_assert(kT.rho[1] == 1 && kT.rho[2] == 62 && kT.rho[24] == 14);

inline std::uint64_t Rol(std::uint64_t v, int n) { return std::rotl(v, n); }

}  // namespace

void KeccakF1600(std::uint64_t s[25]) {
  std::uint64_t a[25];
  std::memcpy(a, s, sizeof(a));
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c[5], d[5], b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ Rol(c[(x + 1) % 5], 1);
    // rho and pi: lane (x, y) moves to (y, 2x + 3y).
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      const int x = i % 5, y = i / 5;
      b[y + 5 * ((2 * x + 3 * y) % 5)] = Rol(a[i] ^ d[x], kT.rho[i]);
    }
    // chi
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    }
    a[0] ^= kT.rc[round];
  }
  std::memcpy(s, a, sizeof(a));
}

KeccakSponge::~KeccakSponge() { crypto::Wipe(state_, sizeof(state_)); }

void KeccakSponge::Reset() {
  std::memset(state_, 0, sizeof(state_));
  pos_ = 0;
  squeezing_ = false;
}

void KeccakSponge::Absorb(std::span<const std::uint8_t> data) {
  if (squeezing_) Reset();
  auto* st = reinterpret_cast<std::uint8_t*>(state_);
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    if (pos_ == 0 && n >= rate_) {
      // Whole blocks, a lane at a time.
      for (std::size_t i = 0; i < rate_ / 8; ++i) {
        std::uint64_t lane;
        std::memcpy(&lane, p + 8 * i, 8);
        state_[i] ^= lane;
      }
      KeccakF1600(state_);
      p += rate_;
      n -= rate_;
      continue;
    }
    std::size_t take = rate_ - pos_;
    if (take > n) take = n;
    for (std::size_t i = 0; i < take; ++i) st[pos_ + i] ^= p[i];
    pos_ += take;
    p += take;
    n -= take;
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
  }
}

void KeccakSponge::Finish() {
  auto* st = reinterpret_cast<std::uint8_t*>(state_);
  st[pos_] ^= suffix_;
  st[rate_ - 1] ^= 0x80;
  KeccakF1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::Squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) Finish();
  const auto* st = reinterpret_cast<const std::uint8_t*>(state_);
  std::uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
    std::size_t take = rate_ - pos_;
    if (take > n) take = n;
    std::memcpy(p, st + pos_, take);
    pos_ += take;
    p += take;
    n -= take;
  }
}

void KeccakSponge::SqueezeBlocks(std::span<std::uint8_t> out) {
  if (!squeezing_) Finish();
  const auto* st = reinterpret_cast<const std::uint8_t*>(state_);
  for (std::size_t off = 0; off + rate_ <= out.size(); off += rate_) {
    if (pos_ == rate_) KeccakF1600(state_);
    std::memcpy(out.data() + off, st, rate_);
    pos_ = rate_;
  }
}

void Shake128Hash(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  Shake128 x;
  x.Absorb(in);
  x.Squeeze(out);
}

void Shake256Hash(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  Shake256 x;
  x.Absorb(in);
  x.Squeeze(out);
}

}  // namespace tarnvex::pqc
