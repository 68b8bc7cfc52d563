// Speed of the post-quantum primitives: ML-DSA-65 and ML-KEM-768.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "internal/pqc/keccak.h"
#include "internal/pqc/mldsa65.h"
#include "internal/pqc/mlkem768.h"

namespace {

using namespace tarnvex::pqc;

// Times the signature and key encapsulation operations and the bare Keccak permutation. Fixed
// seeds give the same keys in every run, and whatever an operation needs is prepared before its
// loop. A failed operation aborts the process, so it never shows up as a fast result.
std::array<std::uint8_t, 32> Seed(std::uint8_t v) {
  std::array<std::uint8_t, 32> s{};
  s.fill(v);
  return s;
}

const std::array<std::uint8_t, 32> kMessage = Seed(0x42);

void BM_MlDsa65_KeyGen(benchmark::State& state) {
  // Wraps from 255 to 0, so the loop cycles through 256 seeds. Key generation samples by
  // rejection, so its work varies slightly with the seed.
  std::uint8_t i = 0;
  for (auto _ : state) {
    auto kp = mldsa65::KeyGen(Seed(i++));
    benchmark::DoNotOptimize(kp.pk.data());
  }
}
BENCHMARK(BM_MlDsa65_KeyGen);

void BM_MlDsa65_Sign(benchmark::State& state) {
  auto kp = mldsa65::KeyGen(Seed(1));
  for (auto _ : state) {
    // ML-DSA repeats its signing attempt until a candidate meets the norm bounds, so the cost of a
    // signature is not constant.
    auto sig = mldsa65::Sign(kp.sk, kMessage, {});
    if (!sig) std::abort();
    benchmark::DoNotOptimize(sig->data());
  }
}
BENCHMARK(BM_MlDsa65_Sign);

void BM_MlDsa65_Verify(benchmark::State& state) {
  auto kp = mldsa65::KeyGen(Seed(1));
  auto sig = mldsa65::Sign(kp.sk, kMessage, {});
  if (!sig) std::abort();
  for (auto _ : state) {
    // Testing the result also keeps the compiler from discarding the call.
    if (!mldsa65::Verify(kp.pk, kMessage, *sig, {})) std::abort();
  }
}
BENCHMARK(BM_MlDsa65_Verify);

void BM_MlKem768_KeyGen(benchmark::State& state) {
  auto z = Seed(9);
  std::uint8_t i = 0;
  for (auto _ : state) {
    auto kp = mlkem768::KeyGen(Seed(i++), z);
    benchmark::DoNotOptimize(kp.ek.data());
  }
}
BENCHMARK(BM_MlKem768_KeyGen);

// Encapsulation and decapsulation with a key prepared once, as a library key
// object is used.
void BM_MlKem768_Encaps(benchmark::State& state) {
  auto kp = mlkem768::KeyGen(Seed(1), Seed(2));
  // Parsed once outside the loop; the gap to BM_MlKem768_EncapsFromBytes shows what a caller gains
  // by keeping the key object.
  auto pk = mlkem768::PublicKey::Parse(kp.ek);
  if (!pk) std::abort();
  for (auto _ : state) {
    auto enc = pk->Encapsulate();
    if (!enc) std::abort();
    benchmark::DoNotOptimize(enc->ciphertext.data());
  }
}
BENCHMARK(BM_MlKem768_Encaps);

void BM_MlKem768_Decaps(benchmark::State& state) {
  auto kp = mlkem768::KeyGen(Seed(1), Seed(2));
  auto sk = mlkem768::PrivateKey::Parse(kp.dk);
  // Made for the same key pair. ML-KEM answers a well-formed ciphertext meant for another key with
  // a pseudorandom secret instead of an error, so the check in the loop does not prove that both
  // sides agree.
  auto enc = mlkem768::Encapsulate(kp.ek);
  if (!sk || !enc) std::abort();
  for (auto _ : state) {
    auto k = sk->Decapsulate(enc->ciphertext);
    if (!k) std::abort();
    benchmark::DoNotOptimize(k->data());
  }
}
BENCHMARK(BM_MlKem768_Decaps);

// The same from the encoded keys each time (checks and preparation included).
void BM_MlKem768_EncapsFromBytes(benchmark::State& state) {
  auto kp = mlkem768::KeyGen(Seed(1), Seed(2));
  for (auto _ : state) {
    auto enc = mlkem768::Encapsulate(kp.ek);
    if (!enc) std::abort();
    benchmark::DoNotOptimize(enc->ciphertext.data());
  }
}
BENCHMARK(BM_MlKem768_EncapsFromBytes);

void BM_MlKem768_DecapsFromBytes(benchmark::State& state) {
  auto kp = mlkem768::KeyGen(Seed(1), Seed(2));
  auto enc = mlkem768::Encapsulate(kp.ek);
  if (!enc) std::abort();
  for (auto _ : state) {
    auto k = mlkem768::Decapsulate(kp.dk, enc->ciphertext);
    if (!k) std::abort();
    benchmark::DoNotOptimize(k->data());
  }
}
BENCHMARK(BM_MlKem768_DecapsFromBytes);

void BM_KeccakF1600(benchmark::State& state) {
  // 25 lanes of 64 bits form the 1600-bit state. Each pass permutes the output of the one before,
  // so passes cannot overlap and the figure is a latency.
  std::uint64_t s[25] = {};
  for (auto _ : state) {
    KeccakF1600(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeccakF1600);

}  // namespace

BENCHMARK_MAIN();
