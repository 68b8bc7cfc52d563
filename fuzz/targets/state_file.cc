// The node state file ("state.json"), read from disk as the engine reads it.
//   - a file that loads, saved again, loads to an equal value;
//   - loading validated it: validating the loaded value changes nothing.
#include "fuzz/fuzz.h"
#include "internal/state/state.h"

using namespace tarnvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const state::Store in{fuzz::WriteScratch("state.json", fuzz::AsText(data, size))};
  auto loaded = in.Load();
  if (!loaded) return 0;
  fuzz::NoteAccepted();
  state::Data checked = *loaded;
  TV_FUZZ_CHECK(state::Validate(checked).has_value());
  TV_FUZZ_CHECK(checked == *loaded);

  const state::Store out{fuzz::ScratchDir() + "/saved/state.json"};
  auto saved = out.Save(*loaded);
  TV_FUZZ_CHECK(saved.has_value(), fuzz::Why(saved));
  auto again = out.Load();
  TV_FUZZ_CHECK(again.has_value(), fuzz::Why(again));
  TV_FUZZ_CHECK(*again == *loaded);
  return 0;
}
