// Throughput of the record codecs on a record shaped like an identity bundle.
#include <benchmark/benchmark.h>

#include "internal/codec/record.h"

namespace tarnvex::codec {
namespace {

// Times marshalling, unmarshalling, JSON encoding, and JSON validation followed by decoding, all
// on one sample record. The structs describe themselves through Fields(), which ties members to a
// name and a number for the codec. The decoding benchmarks encode the sample once before their
// loop, so only decoding is timed.
struct PublicKey {
  std::string algorithm;
  Bytes key;
  static FieldList Fields() {
    return {Field<&PublicKey::algorithm>("algorithm", 1), Field<&PublicKey::key>("key", 2)};
  }
};

struct Bundle {
  std::uint32_t version = 1;
  std::string subject;
  std::string role;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  // Absent and present but empty are two different states of this list.
  std::optional<std::vector<PublicKey>> keys;
  Bytes certificate;
  std::vector<std::string> names;
  static FieldList Fields() {
    return {Field<&Bundle::version>("version", 1),
            Field<&Bundle::subject>("subject", 2),
            Field<&Bundle::role>("role", 3),
            Field<&Bundle::not_before>("not_before", 4),
            Field<&Bundle::not_after>("not_after", 5),
            Field<&Bundle::keys>("keys", 6),
            Field<&Bundle::certificate>("certificate", 7),
            Field<&Bundle::names>("names", 8).OmitEmpty()};
  }
};

Bundle Sample() {
  Bundle b;
  b.subject = "client-7f3a9c";
  b.role = "admin";
  b.not_before = 1700000000;
  b.not_after = 1800000000;
  // The lengths are those of real Ed25519 and ML-DSA-65 public keys, while the contents are
  // filler. With the 400-byte certificate the raw byte fields come to 32 + 1952 + 400 = 2384
  // bytes.
  b.keys = std::vector<PublicKey>{{"ed25519", std::vector<std::uint8_t>(32, 1)},
                                  {"ml-dsa-65", std::vector<std::uint8_t>(1952, 2)}};
  b.certificate = std::vector<std::uint8_t>(400, 3);
  b.names = {"a.example", "b.example"};
  return b;
}

void BM_Marshal(benchmark::State& state) {
  Bundle b = Sample();
  for (auto _ : state) benchmark::DoNotOptimize(Marshal(b));
}
BENCHMARK(BM_Marshal);

void BM_Unmarshal(benchmark::State& state) {
  auto bytes = *Marshal(Sample());
  for (auto _ : state) {
    // A new record in each pass keeps the decoder from reusing storage left by the last one;
    // building and destroying it is part of the time.
    Bundle b;
    benchmark::DoNotOptimize(Unmarshal(bytes, b));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Unmarshal);

void BM_EncodeJSON(benchmark::State& state) {
  Bundle b = Sample();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeJSON(b));
}
BENCHMARK(BM_EncodeJSON);

void BM_ValidateAndDecodeJSON(benchmark::State& state) {
  auto text = *EncodeJSON(Sample());
  for (auto _ : state) {
    Bundle b;
    benchmark::DoNotOptimize(ValidateJSON(text));
    benchmark::DoNotOptimize(DecodeJSON(text, b));
  }
  // The text is counted once per pass although two calls take it, so the rate is that of
  // validation and decoding together.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidateAndDecodeJSON);

}  // namespace
}  // namespace tarnvex::codec

BENCHMARK_MAIN();
