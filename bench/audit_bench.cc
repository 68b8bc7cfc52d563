// Cost of one Record on a log that already holds N entries: a re-hash of the
// verified prefix plus the full check of what is new.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "internal/audit/audit.h"

namespace tarnvex::audit {
namespace {

// Measures what one more Record costs once a log already has content. BM_Record opens a writer in
// a fresh temporary directory, with its secrets kept in an in-memory store, fills the log untimed
// and then times further Records. The writer is given the store's address, so the store is
// declared first and outlives it.
class MemoryStore : public SecretStore {
 public:
  Result<std::optional<std::vector<std::uint8_t>>> Get(std::string_view ref) const override {
    auto it = items_.find(std::string(ref));
    if (it == items_.end()) return std::optional<std::vector<std::uint8_t>>();
    return std::optional<std::vector<std::uint8_t>>(it->second);
  }
  Result<void> Put(std::string_view ref, std::span<const std::uint8_t> value) const override {
    items_.emplace(std::string(ref), std::vector<std::uint8_t>(value.begin(), value.end()));
    return {};
  }
  // Mutable because the interface makes Put const, yet it has to insert here.
  mutable std::map<std::string, std::vector<std::uint8_t>> items_;
};

void BM_Record(benchmark::State& state) {
  char tmpl[] = "/tmp/audit-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  MemoryStore store;
  auto w = *OpenWriterWithStore(dir + "/audit.jsonl", &store, "bench");
  Event e;
  e.Type = "vpn-session";
  e.SessionID = "session";
  e.ActorSubject = "user";
  e.ActorInstance = "instance";
  e.AgentSubject = "tarnvex";
  e.AgentInstance = "engine";
  e.Result = "completed";
  for (int64_t i = 0; i < state.range(0); ++i) (void)w.Record(e);
  // Timed passes append as well, so the log keeps growing: with Arg(10) the first pass works on 10
  // entries and the next on 11.
  for (auto _ : state) {
    if (!w.Record(e)) state.SkipWithError("record failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Record)->Arg(10)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnvex::audit

BENCHMARK_MAIN();
