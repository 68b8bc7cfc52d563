// Security descriptor strings (owner, group and access list).
//   - a parsed descriptor printed back as a descriptor string parses to the
//     same owner, group, flags and entries.
#include <fmt/format.h>

#include "fuzz/fuzz.h"
#include "internal/platform/security.h"

using namespace tarnvex;
using platform::Ace;
using platform::AceType;
using platform::SecurityDescriptor;

namespace {

// Writes only the parts that are present, with type and flags as SDDL letters and the mask as a
// number. An allow entry with container inherit and mask 31 becomes (A;CI;0x1f;;;SID).
std::string Print(const SecurityDescriptor& sd) {
  std::string out;
  if (sd.owner) out += "O:" + sd.owner->String();
  if (sd.group) out += "G:" + sd.group->String();
  // A list that is present but empty still prints "D:", which keeps it distinct from an absent
  // one; Same compares has_dacl too.
  if (sd.has_dacl) {
    out += "D:";
    if (sd.protected_dacl) out += "P";
    for (const Ace& ace : sd.dacl) {
      out += '(';
      out += ace.type == AceType::kAllow ? "A" : ace.type == AceType::kDeny ? "D" : "AU";
      out += ';';
      static constexpr std::pair<std::uint8_t, const char*> kFlags[] = {
          {platform::kObjectInherit, "OI"},   {platform::kContainerInherit, "CI"},
          {platform::kNoPropagateInherit, "NP"}, {platform::kInheritOnly, "IO"},
          {platform::kInherited, "ID"}};
      for (const auto& [bit, name] : kFlags) {
        // Flag names are joined without a separator, in table order, so equal flags give equal
        // text.
        if (ace.flags & bit) out += name;
      }
      // The two empty fields before the SID are the object GUIDs.
      out += fmt::format(";0x{:x};;;{})", ace.mask, ace.sid.String());
    }
  }
  return out;
}

// Entries are compared by position, so a reordered list differs. The size check comes first and
// keeps b.dacl[i] in range.
bool Same(const SecurityDescriptor& a, const SecurityDescriptor& b) {
  if (a.owner != b.owner || a.group != b.group || a.has_dacl != b.has_dacl ||
      a.protected_dacl != b.protected_dacl || a.dacl.size() != b.dacl.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.dacl.size(); ++i) {
    const Ace &x = a.dacl[i], &y = b.dacl[i];
    if (x.type != y.type || x.flags != y.flags || x.mask != y.mask || !(x.sid == y.sid)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sd = platform::ParseSddl(fuzz::AsText(data, size));
  if (!sd) return 0;
  fuzz::NoteAccepted();
  const std::string printed = Print(*sd);
  auto again = platform::ParseSddl(printed);
  TV_FUZZ_CHECK(again.has_value(), printed);
  TV_FUZZ_CHECK(Same(*sd, *again), printed);
  // Printing must settle after one pass, whatever spelling the input used.
  TV_FUZZ_CHECK(Print(*again) == printed, printed);
  return 0;
}
