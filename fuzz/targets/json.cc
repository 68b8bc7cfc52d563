// JSON: the strict pre-check, the value tree and strict/lenient record
// decoding.
//   - what the pre-check accepts also parses;
//   - a parsed value re-encodes (compact or indented, with or without HTML
//     escaping) to text that parses to the same value, and the compact form
//     passes the pre-check whenever the input did;
//   - a record accepted by the strict or lenient decoder round-trips.
#include "fuzz/fuzz.h"
#include "fuzz/records.h"
#include "internal/codec/json.h"

using namespace tarnvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const auto valid = codec::ValidateJSON(text);
  const auto parsed = codec::JSONValue::Parse(text);
  if (valid) TV_FUZZ_CHECK(parsed.has_value(), fuzz::Why(parsed));

  if (parsed) {
    fuzz::NoteAccepted();
    const codec::JSONOptions forms[] = {{}, {.escape_html = false}, {.indent = "  "}, {.escape_html = false, .indent = "\t"}};
    for (const auto& options : forms) {
      auto encoded = parsed->Encode(options);
      TV_FUZZ_CHECK(encoded.has_value(), fuzz::Why(encoded));
      auto again = codec::JSONValue::Parse(*encoded);
      TV_FUZZ_CHECK(again.has_value(), fuzz::Why(again) + ": " + *encoded);
      TV_FUZZ_CHECK(*again == *parsed, *encoded);
      if (valid && options.indent.empty() && options.escape_html) {
        auto check = codec::ValidateJSON(*encoded);
        TV_FUZZ_CHECK(check.has_value(), fuzz::Why(check) + ": " + *encoded);
      }
    }
  }

  fuzz::AllKinds strict;
  if (codec::DecodeJSON(text, strict)) TV_FUZZ_JSON_ROUND_TRIP(strict);
  fuzz::AllKinds lenient;
  if (codec::DecodeJSON(text, lenient, {.allow_unknown = true})) TV_FUZZ_JSON_ROUND_TRIP(lenient);
  return 0;
}
