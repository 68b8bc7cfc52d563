// Whole audit logs (live file, rotation head and segments) as the writer
// walks them before it appends. The input is the live file, the rotation
// head and the segments in order, separated by NUL bytes, signed (when
// valid) with a fixed fuzzing seed. Every input is real file work, so this
// target runs far slower than the others.
//   - when the writer accepts the files and appends an entry, a fresh writer
//     over a copy of the result accepts it too and appends again.
#include <atomic>
#include <filesystem>

#include "fuzz/fixtures.h"
#include "fuzz/fuzz.h"
#include "internal/audit/audit.h"

using namespace tarnvex;

namespace {

class FixedSeed final : public audit::SecretStore {
 public:
  Result<std::optional<std::vector<std::uint8_t>>> Get(std::string_view) const override {
    const auto& seed = fuzz::FixedKey(fuzz::kAuditSeedByte).Seed();
    return std::vector<std::uint8_t>(seed.data(), seed.data() + seed.size());
  }
  Result<void> Put(std::string_view, std::span<const std::uint8_t>) const override {
    return errors::Fail(errors::New("fixed seed"));
  }
};

audit::Event SampleEvent() {
  audit::Event e;
  e.Type = "vpn-session";
  e.ActorSubject = "fuzz";
  e.ActorInstance = "1";
  e.AgentSubject = "fuzz";
  e.AgentInstance = "2";
  e.Result = "completed";
  return e;
}

// Every file of the log at `path`.
std::vector<std::filesystem::path> LogFiles(const std::string& path) {
  std::vector<std::filesystem::path> out;
  const std::string base = std::filesystem::path(path).filename().string();
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
    const std::string name = e.path().filename().string();
    if (name == base || name.starts_with(base + ".")) out.push_back(e.path());
  }
  return out;
}

void CheckLog(std::string_view input) {
  static FixedSeed store;
  static std::atomic<std::uint64_t> counter{0};
  const std::string dir = fuzz::ScratchDir() + "/audit-" + std::to_string(counter++);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/audit.log";
  const auto parts = fuzz::SplitNul(input);
  fuzz::WriteScratch(dir.substr(fuzz::ScratchDir().size() + 1) + "/audit.log", parts[0]);
  if (parts.size() > 1) fuzz::WriteScratch(dir.substr(fuzz::ScratchDir().size() + 1) + "/audit.log.rotation.json", parts[1]);
  for (std::size_t i = 2; i < parts.size() && i < 6; ++i) {
    const std::string seg = audit::archivePath(path, i - 1);
    fuzz::WriteScratch(seg.substr(fuzz::ScratchDir().size() + 1), parts[i]);
  }

  auto writer = audit::OpenWriterWithStore(path, &store, "fuzz");
  TV_FUZZ_CHECK(writer.has_value(), fuzz::Why(writer));
  if (writer->Record(SampleEvent())) {
    fuzz::NoteAccepted();
    const std::string copy_dir = dir + "-copy";
    std::filesystem::create_directories(copy_dir);
    for (const auto& f : LogFiles(path)) {
      if (f.filename().string().ends_with(".lock")) continue;
      std::filesystem::copy_file(f, copy_dir / f.filename());
    }
    auto fresh = audit::OpenWriterWithStore(copy_dir + "/audit.log", &store, "fuzz");
    TV_FUZZ_CHECK(fresh.has_value(), fuzz::Why(fresh));
    auto again = fresh->Record(SampleEvent());
    TV_FUZZ_CHECK(again.has_value(), fuzz::Why(again));
    std::filesystem::remove_all(copy_dir);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckLog(fuzz::AsText(data, size));
  return 0;
}
