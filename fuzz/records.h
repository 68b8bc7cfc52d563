// A record with a field of every kind the record codec knows, for the JSON
// and CBOR targets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/codec/record.h"

namespace tarnvex::fuzz {

// Used by AllKinds in three positions: as a plain member, as an optional and as a map value.
struct Inner {
  std::string name;
  std::int8_t small = 0;
  std::vector<std::string> tags;
  static codec::FieldList Fields() {
    // Small and tags are left out when empty, so an Inner with small 0 and no tags encodes its
    // name alone.
    return {codec::Field<&Inner::name>("name", 1), codec::Field<&Inner::small>("small", 2).OmitEmpty(),
            codec::Field<&Inner::tags>("tags", 3).OmitEmpty()};
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Enters AllKinds through codec::Embed and not as a named field. Its number 20 does not collide
// with 1 to 16 and 30, which AllKinds uses itself.
struct Flat {
  std::uint16_t port = 0;
  std::string owner;
  static codec::FieldList Fields() {
    return {codec::Field<&Flat::port>("port", 20),
            codec::Field<&Flat::owner>("owner").CBORName("OwnerAccount").OmitEmpty()};
  }
  // Equality makes the type satisfy EqualityComparable in fuzz.h; without it the round-trip checks
  // would compare encoded bytes but not values.
  friend bool operator==(const Flat&, const Flat&) = default;
};

// A new member has to be added in three places: here, in Fields() and in operator==. If it is
// missing from the last, a round trip that loses its value goes unnoticed by the equality check.
struct AllKinds {
  std::string text;
  bool flag = false;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  std::uint64_t u64 = 0;
  std::vector<std::uint8_t> blob;
  // Can be absent or present with no bytes, a difference that blob cannot express.
  codec::Bytes maybe_blob;
  std::vector<std::int16_t> numbers;
  std::optional<std::vector<std::string>> maybe_list;
  std::map<std::string, Inner> table;
  Inner inner;
  std::optional<Inner> maybe_inner;
  codec::Time when;
  codec::IPAddr addr;
  codec::IPPrefix prefix;
  std::vector<codec::IPPrefix> routes;
  Flat flat;
  // This field is marked NoCBOR and cbor_only is marked NoJSON. A value with both set therefore
  // does not come back equal from either codec alone; the round-trip checks suit values that were
  // decoded by the same codec.
  std::string json_only;
  std::uint32_t cbor_only = 0;

  static codec::FieldList Fields() {
    return {codec::Field<&AllKinds::text>("text", 1),
            codec::Field<&AllKinds::flag>("flag", 2).OmitEmpty(),
            codec::Field<&AllKinds::i32>("i32", 3),
            codec::Field<&AllKinds::i64>("i64", 4).OmitEmpty(),
            codec::Field<&AllKinds::u8>("u8", 5),
            codec::Field<&AllKinds::u64>("u64", 6),
            codec::Field<&AllKinds::blob>("blob", 7),
            codec::Field<&AllKinds::maybe_blob>("maybe_blob", 8).OmitEmpty(),
            codec::Field<&AllKinds::numbers>("numbers", 9),
            codec::Field<&AllKinds::maybe_list>("maybe_list", 10).OmitEmpty(),
            codec::Field<&AllKinds::table>("table", 11),
            codec::Field<&AllKinds::inner>("inner", 12),
            codec::Field<&AllKinds::maybe_inner>("maybe_inner", 13).OmitEmpty(),
            codec::Field<&AllKinds::when>("when", 14),
            codec::Field<&AllKinds::addr>("addr", 15),
            codec::Field<&AllKinds::prefix>("prefix", 16).OmitEmptyCBOR(),
            codec::Field<&AllKinds::routes>("routes"),
            codec::Embed<&AllKinds::flat>(),
            codec::Field<&AllKinds::json_only>("json_only").NoCBOR().OmitEmpty(),
            codec::Field<&AllKinds::cbor_only>("cbor_only", 30).NoJSON()};
  }
  // Times compare by instant and by the offset they are shown in.
  friend bool operator==(const AllKinds& a, const AllKinds& b) {
    // Written out by hand because a defaulted operator would compare `when` with ==, while this
    // one needs Identical.
    return a.text == b.text && a.flag == b.flag && a.i32 == b.i32 && a.i64 == b.i64 && a.u8 == b.u8 &&
           a.u64 == b.u64 && a.blob == b.blob && a.maybe_blob == b.maybe_blob && a.numbers == b.numbers &&
           a.maybe_list == b.maybe_list && a.table == b.table && a.inner == b.inner &&
           a.maybe_inner == b.maybe_inner && a.when.Identical(b.when) && a.addr == b.addr &&
           a.prefix == b.prefix && a.routes == b.routes && a.flat == b.flat && a.json_only == b.json_only &&
           a.cbor_only == b.cbor_only;
  }
};

}  // namespace tarnvex::fuzz
