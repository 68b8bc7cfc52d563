// Records: declare the fields once, get canonical CBOR, strict CBOR
// decoding, JSON encoding and strict or lenient JSON decoding from it.
//
//   struct PublicKey {
//     std::string algorithm;
//     codec::Bytes key;                    // absent (null) unless set
//     static codec::FieldList Fields() {
//       return {codec::Field<&PublicKey::algorithm>("algorithm", 1),
//               codec::Field<&PublicKey::key>("key", 2).OmitEmpty()};
//     }
//   };
//   struct Bundle {
//     std::uint32_t version = 0;
//     std::string subject;
//     std::optional<std::vector<PublicKey>> keys;  // null vs [] kept apart
//     codec::Time not_after;
//     NetworkSpec spec;                     // flattened into Bundle's members
//     std::string owner;
//     static codec::FieldList Fields() {
//       return {codec::Field<&Bundle::version>("version", 1),
//               codec::Field<&Bundle::subject>("subject", 2),
//               codec::Field<&Bundle::keys>("keys", 3).OmitEmpty(),
//               codec::Field<&Bundle::not_after>("not_after", 4),
//               codec::Embed<&Bundle::spec>(),
//               codec::Field<&Bundle::owner>("owner").CBORName("OwnerAccount")};
//     }
//   };
//
//   codec::Marshal(bundle)         -> Result<std::vector<uint8_t>>, canonical CBOR
//   codec::Unmarshal(bytes, bundle) -> Result<void>, strict CBOR
//   codec::EncodeJSON(bundle)      -> Result<std::string>, canonical compact JSON
//   codec::DecodeJSON(text, bundle) -> Result<void>, unknown members refused
//   codec::DecodeJSON(text, bundle, {.allow_unknown = true})   lenient files
//   A GCC 12 quirk: assign an optional list with .emplace(...) rather than
//   "= std::vector<...>{}" where -Wmaybe-uninitialized misfires.
//
// Readers with their own message for what follows the value:
//   codec::JSONReader r(text);
//   TV_CHECK(codec::ReadJSON(r, bundle));
//   if (!r.AtEnd()) return errors::Fail(errors::New("trailing ... data"));
// Writing a record inside a larger document: codec::WriteJSON(writer, bundle).
//
// Field<&R::m>(json_name, cbor_key = none):
//   json_name  the JSON member name, matched exactly, else ignoring case;
//   cbor_key   the CBOR integer key; without one the CBOR key is the text of
//              .CBORName(...) when given, else json_name.
//   .OmitEmpty()       leave the field out of JSON and CBOR when it is empty
//   .OmitEmptyCBOR()   leave it out of CBOR only
//   .NoJSON() / .NoCBOR()   the field exists in one form only
// Embed<&R::m>(): the fields of record m are written as R's own.
//
// Field types and their forms (JSON | CBOR):
//   std::string                 string | text string
//   bool                        true/false | f4/f5
//   int8..int64, uint8..uint64  number | integer, range checked on decode
//   std::vector<uint8_t>        base64 string | byte string; empty is written null
//   codec::Bytes = std::optional<std::vector<uint8_t>>
//                               null when absent, "" / 0x40 when present and empty
//   std::vector<T>              array; empty is written null (a list never set)
//   std::optional<std::vector<T>>  null when absent, [] when present and empty
//   std::map<std::string, T>    object with sorted members | map, text keys;
//                               empty is written null (use std::optional to keep {})
//   a record                    object | map (never left out)
//   std::optional<Record>       null when absent
//   codec::Time                 RFC 3339 string | integer Unix seconds, null unset
//   codec::IPAddr, IPPrefix     string ("" unset) | byte string (see ip.h)
//   codec::JSONValue            any JSON (JSON only)
// Empty, for omit-when-empty: 0, false, "", an absent or empty list, bytes or
// map, an absent optional. A record value and a time are never empty; an
// unset IP address is empty in CBOR (it would be a zero-length byte string).
// null (and CBOR undefined) decode to the empty value of any field.
//
// Other types join by specialising codec::Value<T> (see the ones below).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "internal/codec/cbor.h"
#include "internal/codec/encoding.h"
#include "internal/codec/ip.h"
#include "internal/codec/json.h"
#include "internal/codec/time.h"
#include "internal/errors/errors.h"

namespace tarnvex::codec {

using Bytes = std::optional<std::vector<std::uint8_t>>;

// How one C++ type is written and read. A specialisation provides:
//   static std::string_view Name();                       type name for messages
//   static void WriteJSON(JSONWriter&, const T&);
//   static Result<void> ReadJSON(JSONReader&, T&);        never sees null
//   static void WriteCBOR(CBORWriter&, const T&);
//   static Result<void> ReadCBOR(CBORReader&, T&);        never sees null
//   static bool EmptyJSON(const T&), EmptyCBOR(const T&); for omit-when-empty
template <class T, class Enable = void>
struct Value;

class RecordInfo;

// One declared field, produced by Field<> or Embed<>.
struct FieldSpec {
  std::string_view json;
  std::int64_t key = -1;
  std::string_view cbor_name;
  bool omit_json = false;
  bool omit_cbor = false;
  bool no_json = false;
  bool no_cbor = false;
  bool embed = false;
  void* (*member)(void*) = nullptr;
  const RecordInfo& (*embedded)() = nullptr;
  void (*write_json)(JSONWriter&, const void*) = nullptr;
  Result<void> (*read_json)(JSONReader&, void*) = nullptr;
  void (*write_cbor)(CBORWriter&, const void*) = nullptr;
  Result<void> (*read_cbor)(CBORReader&, void*) = nullptr;
  bool (*empty_json)(const void*) = nullptr;
  bool (*empty_cbor)(const void*) = nullptr;

  FieldSpec OmitEmpty() const {
    FieldSpec f = *this;
    f.omit_json = f.omit_cbor = true;
    return f;
  }
  FieldSpec OmitEmptyCBOR() const {
    FieldSpec f = *this;
    f.omit_cbor = true;
    return f;
  }
  FieldSpec CBORName(std::string_view name) const {
    FieldSpec f = *this;
    f.cbor_name = name;
    return f;
  }
  FieldSpec NoJSON() const {
    FieldSpec f = *this;
    f.no_json = true;
    return f;
  }
  FieldSpec NoCBOR() const {
    FieldSpec f = *this;
    f.no_cbor = true;
    return f;
  }
};

using FieldList = std::vector<FieldSpec>;

template <class T>
concept Record = requires {
  { T::Fields() } -> std::convertible_to<FieldList>;
};

// A record's fields with embedded records flattened, built once per type.
class RecordInfo {
 public:
  struct Flat {
    FieldSpec spec;
    std::vector<void* (*)(void*)> path;  // outer record -> field
    std::vector<std::uint8_t> cbor_key;  // the encoded CBOR key
    std::string_view cbor_text;          // text key, when there is no integer key

    void* Get(void* rec) const {
      for (auto step : path) rec = step(rec);
      return rec;
    }
    const void* Get(const void* rec) const { return Get(const_cast<void*>(rec)); }
  };

  // Aborts the program on a faulty declaration (a repeated name or key).
  RecordInfo(const FieldList& fields, std::string_view type);

  template <Record R>
  static const RecordInfo& Of() {
    static const RecordInfo info(R::Fields(), typeid(R).name());
    return info;
  }

  const std::vector<Flat>& Fields() const { return fields_; }
  const Flat* FindJSON(std::string_view name) const;
  const Flat* FindCBORKey(std::uint64_t key) const;
  const Flat* FindCBORText(std::string_view name) const;
  std::size_t IndexOf(const Flat* f) const { return static_cast<std::size_t>(f - fields_.data()); }

  void WriteJSON(JSONWriter& w, const void* rec) const;
  Result<void> ReadJSON(JSONReader& r, void* rec) const;
  void WriteCBOR(CBORWriter& w, const void* rec) const;
  Result<void> ReadCBOR(CBORReader& r, void* rec) const;

 private:
  void Add(const FieldSpec& f, std::vector<void* (*)(void*)> prefix);
  std::vector<Flat> fields_;
  std::vector<std::size_t> cbor_order_;
};

namespace detail {

template <class M>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
  using Class = C;
  using Type = T;
};

}  // namespace detail

// Writes any supported value (a record, a list, ...) at the writer's position.
template <class T>
void WriteJSON(JSONWriter& w, const T& v) {
  Value<T>::WriteJSON(w, v);
}

// Reads a value, turning null into the type's empty value.
template <class T>
Result<void> ReadJSON(JSONReader& r, T& v) {
  if (TV_TRY(r.TakeNull())) {
    v = T{};
    return {};
  }
  return Value<T>::ReadJSON(r, v);
}

template <class T>
Result<void> ReadCBOR(CBORReader& r, T& v) {
  if (r.PeekNull()) {
    TV_CHECK(r.Skip());
    v = T{};
    return {};
  }
  return Value<T>::ReadCBOR(r, v);
}

template <auto M>
FieldSpec Field(std::string_view json, std::int64_t cbor_key = -1) {
  using R = typename detail::MemberTraits<decltype(M)>::Class;
  using T = typename detail::MemberTraits<decltype(M)>::Type;
  FieldSpec f;
  f.json = json;
  f.key = cbor_key;
  f.member = [](void* r) -> void* { return &(static_cast<R*>(r)->*M); };
  f.write_json = [](JSONWriter& w, const void* p) {
    Value<T>::WriteJSON(w, *static_cast<const T*>(p));
  };
  f.read_json = [](JSONReader& r, void* p) { return ReadJSON(r, *static_cast<T*>(p)); };
  f.write_cbor = [](CBORWriter& w, const void* p) {
    Value<T>::WriteCBOR(w, *static_cast<const T*>(p));
  };
  f.read_cbor = [](CBORReader& r, void* p) { return ReadCBOR(r, *static_cast<T*>(p)); };
  f.empty_json = [](const void* p) { return Value<T>::EmptyJSON(*static_cast<const T*>(p)); };
  f.empty_cbor = [](const void* p) { return Value<T>::EmptyCBOR(*static_cast<const T*>(p)); };
  return f;
}

template <auto M>
FieldSpec Embed() {
  using R = typename detail::MemberTraits<decltype(M)>::Class;
  using T = typename detail::MemberTraits<decltype(M)>::Type;
  static_assert(Record<T>, "only records can be embedded");
  FieldSpec f;
  f.embed = true;
  f.member = [](void* r) -> void* { return &(static_cast<R*>(r)->*M); };
  f.embedded = &RecordInfo::Of<T>;
  return f;
}

// ---- Entry points ----------------------------------------------------------

// Canonical CBOR. Fails with "encode canonical CBOR: <cause>" or
// "encoded document is N bytes, maximum is 65536".
template <class T>
Result<std::vector<std::uint8_t>> Marshal(const T& v) {
  CBORWriter w;
  Value<T>::WriteCBOR(w, v);
  if (w.Failure()) return errors::Fail(errors::Wrap("encode canonical CBOR", *w.Failure()));
  if (w.Size() > kMaxDocument) {
    return errors::Fail(
        errors::Errorf("encoded document is {} bytes, maximum is {}", w.Size(), kMaxDocument));
  }
  return std::move(w.Buffer());
}

// Strict CBOR into `v` (whose content is unspecified after a failure).
Result<void> CheckDocument(std::span<const std::uint8_t> data);
template <class T>
Result<void> Unmarshal(std::span<const std::uint8_t> data, T& v) {
  TV_CHECK(CheckDocument(data));
  CBORReader r(data);
  auto res = ReadCBOR(r, v);
  if (!res) return errors::Fail(errors::Wrap("decode strict CBOR", res.error()));
  return {};
}

// JSON text of `v`.
template <class T>
Result<std::string> EncodeJSON(const T& v, const JSONOptions& options = {}) {
  JSONWriter w(options);
  Value<T>::WriteJSON(w, v);
  return std::move(w).Finish();
}

// Decodes exactly one JSON value (white space around it allowed) into `v`.
// It does not run ValidateJSON; readers of untrusted input run that first.
template <class T>
Result<void> DecodeJSON(std::string_view data, T& v, DecodeOptions options = {}) {
  JSONReader r(data, options);
  TV_CHECK(ReadJSON(r, v));
  if (!r.AtEnd()) return errors::Fail(r.TrailingError());
  return {};
}

// ---- Value specialisations -------------------------------------------------

template <>
struct Value<std::string> {
  static std::string_view Name() { return "string"; }
  static void WriteJSON(JSONWriter& w, const std::string& v) { w.String(v); }
  static Result<void> ReadJSON(JSONReader& r, std::string& v) {
    v = TV_TRY(r.ReadString());
    return {};
  }
  static void WriteCBOR(CBORWriter& w, const std::string& v) { w.Text(v); }
  static Result<void> ReadCBOR(CBORReader& r, std::string& v) {
    v = TV_TRY(r.ReadText(Name()));
    return {};
  }
  static bool EmptyJSON(const std::string& v) { return v.empty(); }
  static bool EmptyCBOR(const std::string& v) { return v.empty(); }
};

template <>
struct Value<bool> {
  static std::string_view Name() { return "bool"; }
  static void WriteJSON(JSONWriter& w, bool v) { w.Bool(v); }
  static Result<void> ReadJSON(JSONReader& r, bool& v) {
    v = TV_TRY(r.ReadBool());
    return {};
  }
  static void WriteCBOR(CBORWriter& w, bool v) { w.Bool(v); }
  static Result<void> ReadCBOR(CBORReader& r, bool& v) {
    v = TV_TRY(r.ReadBool(Name()));
    return {};
  }
  static bool EmptyJSON(bool v) { return !v; }
  static bool EmptyCBOR(bool v) { return !v; }
};

namespace detail {
template <class T>
constexpr std::string_view IntName() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
  return "integer";
}
template <class T>
concept FixedInt = std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>;
}  // namespace detail

template <detail::FixedInt T>
struct Value<T> {
  static std::string_view Name() { return detail::IntName<T>(); }
  static void WriteJSON(JSONWriter& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static Result<void> ReadJSON(JSONReader& r, T& v) {
    if constexpr (std::is_signed_v<T>) {
      v = static_cast<T>(
          TV_TRY(r.ReadInt(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), Name())));
    } else {
      v = static_cast<T>(TV_TRY(r.ReadUint(std::numeric_limits<T>::max(), Name())));
    }
    return {};
  }
  static void WriteCBOR(CBORWriter& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static Result<void> ReadCBOR(CBORReader& r, T& v) {
    if constexpr (std::is_signed_v<T>) {
      v = static_cast<T>(
          TV_TRY(r.ReadInt(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), Name())));
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      auto h = TV_TRY(r.Peek());
      if (h.major == CBORMajor::kNegative) return errors::Fail(r.OverflowError(h, Name()));
      v = TV_TRY(r.ReadUint(Name()));
    } else {
      v = static_cast<T>(TV_TRY(r.ReadInt(0, std::numeric_limits<T>::max(), Name())));
    }
    return {};
  }
  static bool EmptyJSON(T v) { return v == 0; }
  static bool EmptyCBOR(T v) { return v == 0; }
};

// Byte sequences, whatever their allocator. A plain vector writes null when
// empty.
template <class A>
struct Value<std::vector<std::uint8_t, A>> {
  using V = std::vector<std::uint8_t, A>;
  static std::string_view Name() { return "bytes"; }
  static constexpr bool kContainer = true;
  static void WriteJSONPresent(JSONWriter& w, const V& v) { w.String(Base64Encode(v)); }
  static void WriteCBORPresent(CBORWriter& w, const V& v) { w.Bytes(v); }
  static void WriteJSON(JSONWriter& w, const V& v) {
    if (v.empty()) return w.Null();
    WriteJSONPresent(w, v);
  }
  static void WriteCBOR(CBORWriter& w, const V& v) {
    if (v.empty()) return w.Null();
    WriteCBORPresent(w, v);
  }
  static Result<void> ReadJSON(JSONReader& r, V& v) {
    auto b = TV_TRY(Base64Decode(TV_TRY(r.ReadStringAs("[]byte"))));
    if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
      v = std::move(b);
    } else {
      v.assign(b.begin(), b.end());
    }
    return {};
  }
  static Result<void> ReadCBOR(CBORReader& r, V& v) {
    auto b = TV_TRY(r.ReadBytes("[]byte"));
    v.assign(b.begin(), b.end());
    return {};
  }
  static bool EmptyJSON(const V& v) { return v.empty(); }
  static bool EmptyCBOR(const V& v) { return v.empty(); }
};

// Lists. A plain vector writes null when empty.
template <class T>
requires(!std::is_same_v<T, std::uint8_t>) struct Value<std::vector<T>> {
  using V = std::vector<T>;
  static std::string_view Name() { return "array"; }
  static constexpr bool kContainer = true;
  static void WriteJSONPresent(JSONWriter& w, const V& v) {
    w.BeginArray();
    for (const auto& e : v) Value<T>::WriteJSON(w, e);
    w.EndArray();
  }
  static void WriteCBORPresent(CBORWriter& w, const V& v) {
    w.ArrayHead(v.size());
    for (const auto& e : v) Value<T>::WriteCBOR(w, e);
  }
  static void WriteJSON(JSONWriter& w, const V& v) {
    if (v.empty()) return w.Null();
    WriteJSONPresent(w, v);
  }
  static void WriteCBOR(CBORWriter& w, const V& v) {
    if (v.empty()) return w.Null();
    WriteCBORPresent(w, v);
  }
  static Result<void> ReadJSON(JSONReader& r, V& v) {
    v.clear();
    TV_CHECK(r.BeginArray());
    while (TV_TRY(r.NextElement())) TV_CHECK(codec::ReadJSON(r, v.emplace_back()));
    return {};
  }
  static Result<void> ReadCBOR(CBORReader& r, V& v) {
    std::size_t n = TV_TRY(r.ReadArrayHead(Name()));
    v.clear();
    v.reserve(n);  // at most 64, checked before decoding
    for (std::size_t k = 0; k < n; ++k) TV_CHECK(codec::ReadCBOR(r, v.emplace_back()));
    return {};
  }
  static bool EmptyJSON(const V& v) { return v.empty(); }
  static bool EmptyCBOR(const V& v) { return v.empty(); }
};

// Maps with text keys: JSON members sorted bytewise, CBOR pairs in canonical
// order. A plain map writes null when empty.
template <class T>
struct Value<std::map<std::string, T>> {
  using V = std::map<std::string, T>;
  static std::string_view Name() { return "map"; }
  static constexpr bool kContainer = true;
  static void WriteJSONPresent(JSONWriter& w, const V& v) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Value<T>::WriteJSON(w, e);
    }
    w.EndObject();
  }
  static void WriteCBORPresent(CBORWriter& w, const V& v) {
    std::vector<EncodedPair> pairs;
    pairs.reserve(v.size());
    for (const auto& [k, e] : v) {
      CBORWriter one;
      one.Text(k);
      std::size_t key_len = one.Size();
      Value<T>::WriteCBOR(one, e);
      if (one.Failure()) w.Fail(*one.Failure());
      pairs.push_back({std::move(one.Buffer()), key_len});
    }
    WriteCanonicalMap(w, pairs);
  }
  static void WriteJSON(JSONWriter& w, const V& v) {
    if (v.empty()) return w.Null();
    WriteJSONPresent(w, v);
  }
  static void WriteCBOR(CBORWriter& w, const V& v) {
    if (v.empty()) return w.Null();
    WriteCBORPresent(w, v);
  }
  static Result<void> ReadJSON(JSONReader& r, V& v) {
    v.clear();
    TV_CHECK(r.BeginObject());
    std::string name;
    while (TV_TRY(r.NextMember(name)))
      TV_CHECK(codec::ReadJSON(r, v[name]));  // the last repeated name wins
    return {};
  }
  static Result<void> ReadCBOR(CBORReader& r, V& v) {
    std::size_t n = TV_TRY(r.ReadMapHead(Name()));
    v.clear();
    for (std::size_t k = 0; k < n; ++k) {
      std::string key(TV_TRY(r.ReadText("map key")));
      auto [it, fresh] = v.try_emplace(key);
      if (!fresh)
        return errors::Fail(errors::Errorf("duplicate CBOR map key {}", errors::Quote(key)));
      TV_CHECK(codec::ReadCBOR(r, it->second));
    }
    return {};
  }
  static bool EmptyJSON(const V& v) { return v.empty(); }
  static bool EmptyCBOR(const V& v) { return v.empty(); }
};

// Optional values: null when absent. For lists, bytes and maps a present
// value is written even when empty ([] / "" / {} and their CBOR forms).
template <class T>
struct Value<std::optional<T>> {
  using V = std::optional<T>;
  static constexpr bool kOfContainer = requires { Value<T>::kContainer; };
  static std::string_view Name() { return Value<T>::Name(); }
  static void WriteJSON(JSONWriter& w, const V& v) {
    if (!v) return w.Null();
    if constexpr (kOfContainer) {
      Value<T>::WriteJSONPresent(w, *v);
    } else {
      Value<T>::WriteJSON(w, *v);
    }
  }
  static void WriteCBOR(CBORWriter& w, const V& v) {
    if (!v) return w.Null();
    if constexpr (kOfContainer) {
      Value<T>::WriteCBORPresent(w, *v);
    } else {
      Value<T>::WriteCBOR(w, *v);
    }
  }
  static Result<void> ReadJSON(JSONReader& r, V& v) { return Value<T>::ReadJSON(r, v.emplace()); }
  static Result<void> ReadCBOR(CBORReader& r, V& v) { return Value<T>::ReadCBOR(r, v.emplace()); }
  static bool EmptyJSON(const V& v) {
    if constexpr (kOfContainer) return !v || v->empty();
    return !v;
  }
  static bool EmptyCBOR(const V& v) {
    if constexpr (kOfContainer) return !v || v->empty();
    return !v;
  }
};

template <Record R>
struct Value<R> {
  static std::string_view Name() { return "record"; }
  static void WriteJSON(JSONWriter& w, const R& v) { RecordInfo::Of<R>().WriteJSON(w, &v); }
  static Result<void> ReadJSON(JSONReader& r, R& v) { return RecordInfo::Of<R>().ReadJSON(r, &v); }
  static void WriteCBOR(CBORWriter& w, const R& v) { RecordInfo::Of<R>().WriteCBOR(w, &v); }
  static Result<void> ReadCBOR(CBORReader& r, R& v) { return RecordInfo::Of<R>().ReadCBOR(r, &v); }
  static bool EmptyJSON(const R&) { return false; }
  static bool EmptyCBOR(const R&) { return false; }
};

template <>
struct Value<Time> {
  static std::string_view Name() { return "time"; }
  static void WriteJSON(JSONWriter& w, const Time& v);
  static Result<void> ReadJSON(JSONReader& r, Time& v);
  static void WriteCBOR(CBORWriter& w, const Time& v);
  static Result<void> ReadCBOR(CBORReader& r, Time& v);
  static bool EmptyJSON(const Time&) { return false; }
  static bool EmptyCBOR(const Time&) { return false; }
};

template <>
struct Value<IPAddr> {
  static std::string_view Name() { return "IP address"; }
  static void WriteJSON(JSONWriter& w, const IPAddr& v) { w.String(v.String()); }
  static Result<void> ReadJSON(JSONReader& r, IPAddr& v);
  static void WriteCBOR(CBORWriter& w, const IPAddr& v) { w.Bytes(v.Bytes()); }
  static Result<void> ReadCBOR(CBORReader& r, IPAddr& v);
  static bool EmptyJSON(const IPAddr&) { return false; }
  static bool EmptyCBOR(const IPAddr& v) { return !v.IsValid(); }
};

template <>
struct Value<IPPrefix> {
  static std::string_view Name() { return "IP prefix"; }
  static void WriteJSON(JSONWriter& w, const IPPrefix& v) { w.String(v.String()); }
  static Result<void> ReadJSON(JSONReader& r, IPPrefix& v);
  static void WriteCBOR(CBORWriter& w, const IPPrefix& v) { w.Bytes(v.Binary()); }
  static Result<void> ReadCBOR(CBORReader& r, IPPrefix& v);
  static bool EmptyJSON(const IPPrefix&) { return false; }
  static bool EmptyCBOR(const IPPrefix&) { return false; }
};

template <>
struct Value<JSONValue> {
  static std::string_view Name() { return "JSON value"; }
  static void WriteJSON(JSONWriter& w, const JSONValue& v) { v.Write(w); }
  static Result<void> ReadJSON(JSONReader& r, JSONValue& v) {
    v = TV_TRY(JSONValue::Read(r));
    return {};
  }
  static void WriteCBOR(CBORWriter& w, const JSONValue&) {
    w.Fail(errors::New("a free-form JSON value has no CBOR form"));
  }
  static Result<void> ReadCBOR(CBORReader& r, JSONValue&) {
    return errors::Fail(r.TypeError(TV_TRY(r.Peek()), Name()));
  }
  static bool EmptyJSON(const JSONValue& v) { return v.IsNull(); }
  static bool EmptyCBOR(const JSONValue& v) { return v.IsNull(); }
};

}  // namespace tarnvex::codec
