// Security identifiers as they arrive in profiles, pipes and descriptors.
//   - a parsed SID prints in canonical form, and that text parses to the
//     same SID and prints identically;
//   - CanonicalSid agrees with ParseSid + String;
//   - a service account SID derived from any name prints and reparses.
#include "fuzz/fuzz.h"
#include "internal/platform/sid.h"

using namespace tarnvex;

namespace {

void CheckPrinted(const platform::Sid& sid) {
  const std::string text = sid.String();
  auto again = platform::ParseSid(text);
  TV_FUZZ_CHECK(again.has_value(), text);
  TV_FUZZ_CHECK(*again == sid, text);
  TV_FUZZ_CHECK(again->String() == text, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto sid = platform::ParseSid(text);
  auto canonical = platform::CanonicalSid(text);
  TV_FUZZ_CHECK(sid.has_value() == canonical.has_value());
  if (sid) {
    fuzz::NoteAccepted();
    TV_FUZZ_CHECK(sid->sub.size() <= platform::kMaxSubAuthorities);
    TV_FUZZ_CHECK(sid->authority < (std::uint64_t{1} << 48));
    TV_FUZZ_CHECK(*canonical == sid->String());
    CheckPrinted(*sid);
  }
  if (auto service = platform::VirtualServiceSid(text)) CheckPrinted(*service);
  return 0;
}
