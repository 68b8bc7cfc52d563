// Random edits of encoded input for the robustness tests of decoders.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvex::codec::testing {

struct MutationStyle {
  // Pieces that mean something to the format under test ("{", "::", "%3A"...).
  std::vector<std::string> pieces;
  int max_edits = 3;
  std::size_t max_erase = 16;  // an erased run is 1..max_erase bytes
  std::size_t max_copy = 32;   // a repeated run is 0..max_copy-1 bytes
  // Empty: the last kind of edit cuts the input short; otherwise it replaces
  // one byte with a byte from here.
  std::string_view alphabet;
};

// One to style.max_edits edits of `s`: flip a byte, insert a piece, erase a
// run, repeat a run, or cut / replace as the style says.
inline std::string Mutate(std::string s, std::mt19937& rng, const MutationStyle& style) {
  const int edits = 1 + static_cast<int>(rng() % static_cast<unsigned>(style.max_edits));
  for (int e = 0; e < edits; ++e) {
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (pos < s.size()) s[pos] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(pos, style.pieces[rng() % style.pieces.size()]);
        break;
      case 2:
        s.erase(pos, 1 + rng() % style.max_erase);
        break;
      case 3:
        s.insert(pos, s.substr(pos, rng() % style.max_copy));
        break;
      default:
        if (style.alphabet.empty()) {
          s.resize(pos);
        } else if (pos < s.size()) {
          s[pos] = style.alphabet[rng() % style.alphabet.size()];
        }
        break;
    }
  }
  return s;
}

}  // namespace tarnvex::codec::testing
