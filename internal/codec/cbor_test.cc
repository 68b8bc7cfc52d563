/*
 * Pins the writer's exact bytes, its behaviour in a room of fixed size, the canonical map order
 * and the limits of the well-formedness pass. Expected encodings are compared as hex.
 */
#include "internal/codec/cbor.h"

#include <gtest/gtest.h>

#include "internal/codec/encoding.h"

namespace tarnvex::codec {
namespace {

// The values 23/24, 255/256 and 65535/65536 lie on either side of the points where a head grows.
// Negatives shift by one: -24 carries 23 and fits in one byte, -25 carries 24 and does not.
TEST(CBORWriter, ShortestHeads) {
  struct Case {
    std::int64_t v;
    std::string hex;
  } cases[] = {{0, "00"},
               {23, "17"},
               {24, "1818"},
               {255, "18ff"},
               {256, "190100"},
               {65535, "19ffff"},
               {65536, "1a00010000"},
               {-1, "20"},
               {-24, "37"},
               {-25, "3818"},
               {-257, "390100"},
               {INT64_MIN, "3b7fffffffffffffff"},
               {INT64_MAX, "1b7fffffffffffffff"}};
  for (const auto& c : cases) {
    CBORWriter w;
    w.Int(c.v);
    EXPECT_EQ(HexEncode(w.Buffer()), c.hex) << c.v;
  }
  CBORWriter w;
  w.Uint(UINT64_MAX);
  w.Text("a");
  w.Bytes(std::vector<std::uint8_t>{});
  w.Bool(false);
  w.Null();
  EXPECT_EQ(HexEncode(w.Buffer()),
            "1bffffffffffffffff"
            "6161"
            "40"
            "f4"
            "f6");
}

// In the caller's room the writer writes what it would write into its own
// buffer, and never past the room's end; Size() tells a document too long.
TEST(CBORWriter, WritesOnlyIntoTheCallersRoom) {
  // This document takes 41 bytes: 1 + 1 + 32 + 2 + 5. A room of 40 therefore cuts into the last
  // integer, and a room of 1 holds only the map head.
  auto write = [](CBORWriter& w) {
    w.MapHead(2);
    w.Uint(1);
    w.Bytes(std::vector<std::uint8_t>(30, 0xab));
    w.Text("k");
    w.Int(-70000);
  };
  CBORWriter own;
  write(own);
  const std::string want = HexEncode(own.Buffer());
  for (std::size_t room_size : {own.Size() + 1, own.Size(), own.Size() - 1, std::size_t{1}}) {
    // Eight marker bytes follow the room in the same allocation, so a write past its end would
    // change one of them.
    std::vector<std::uint8_t> memory(room_size + 8, 0xee);
    CBORWriter w{std::span(memory).first(room_size)};
    write(w);
    EXPECT_TRUE(w.Buffer().empty());
    EXPECT_EQ(w.Size(), own.Size()) << room_size;
    // Each byte is two hex digits, hence the factor of 2.
    EXPECT_EQ(HexEncode(w.Written()), want.substr(0, 2 * std::min(room_size, own.Size()))) << room_size;
    for (std::size_t i = room_size; i < memory.size(); ++i) EXPECT_EQ(memory[i], 0xee) << room_size << " " << i;
  }
}

TEST(CBORWriter, LengthFirstMapOrder) {
  std::vector<EncodedPair> pairs;
  for (std::string key :
       {"6161", "18ff", "17", "00", "616200", "1818"}) {  // "a", 255, 23, 0, "b", 24
    auto b = *HexDecode(key);
    // Only "616200" has a value after its key: the key is 6162 and the value 00. The others are
    // bare keys, enough to test the order.
    pairs.push_back({b, key == "616200" ? 2u : b.size()});
  }
  CBORWriter w;
  WriteCanonicalMap(w, pairs);
  EXPECT_EQ(HexEncode(w.Buffer()),
            "a6"
            "00"
            "17"
            "1818"
            "18ff"
            "6161"
            "616200");
}

TEST(WellFormed, DepthAndCounts) {
  // Wraps an empty array (80) in levels - 1 arrays of one element (81), so nested(16) is exactly
  // at the limit.
  auto nested = [](int levels) {
    std::string h;
    for (int i = 1; i < levels; ++i) h += "81";
    return *HexDecode(h + "80");
  };
  EXPECT_TRUE(CheckWellFormed(nested(16)));
  EXPECT_EQ(CheckWellFormed(nested(17)).error().Message(), "CBOR nesting exceeds 16 levels");
  EXPECT_TRUE(CheckWellFormed(*HexDecode("f97e00")));  // half-precision NaN
  EXPECT_TRUE(CheckWellFormed(*HexDecode("f820")));    // simple value 32
  EXPECT_EQ(CheckWellFormed(*HexDecode("9f")).error().Message(),
            "indefinite-length CBOR items are not allowed");
  EXPECT_EQ(CheckWellFormed(*HexDecode("d9d9f700")).error().Message(), "CBOR tags are not allowed");
  EXPECT_EQ(CheckWellFormed(*HexDecode("1f")).error().Message(),
            "reserved CBOR additional information 31 (major type 0)");
}

}  // namespace
}  // namespace tarnvex::codec
