/*
 * Exercises the record layer of record.h from declaration to bytes and back. Small record types
 * declare their fields, and the tests push values of them through Marshal, Unmarshal, EncodeJSON
 * and DecodeJSON, comparing exact bytes, exact text or exact error messages. Most cases go through
 * Everything, whose default and filled values also seed the random mutation test at the end. CBOR
 * is written and compared as hex, so helpers turn hex text into input bytes. The tests share no
 * mutable state and can run in any order, but a new field or key in Everything changes the
 * expected bytes and text of several of them.
 */
#include "internal/codec/record.h"

#include <gtest/gtest.h>

#include <random>

namespace tarnvex::codec {
namespace {

// The decode result is dereferenced unchecked, so callers must pass well-formed hex with an even
// number of digits.
std::vector<std::uint8_t> Hex(std::string_view h) {
  return *HexDecode(h);
}

// Small record with integer keys only, used alone and nested. OmitEmpty treats a present but empty
// key like an absent one, so that difference does not survive encoding here, unlike
// Everything::blob.
struct Key {
  std::string algorithm;
  Bytes key;
  friend bool operator==(const Key&, const Key&) = default;
  static FieldList Fields() {
    return {Field<&Key::algorithm>("algorithm", 1), Field<&Key::key>("key", 2).OmitEmpty()};
  }
};

// Embedded into Everything: its members read as Everything's own.
struct Spec {
  std::vector<IPPrefix> routes;
  Time expires;
  friend bool operator==(const Spec&, const Spec&) = default;
  static FieldList Fields() {
    // Neither field has an integer key, so both are written in CBOR under their text names. An
    // empty routes list is left out, while expires is written even when unset because a time never
    // counts as empty.
    return {Field<&Spec::routes>("routes").OmitEmpty(), Field<&Spec::expires>("expires")};
  }
};

// Mixes integer widths, byte strings, lists, nested records, a map, times and addresses, so one
// value reaches most Value specialisations. blob and raw hold the same kind of data on purpose:
// blob keeps absent and empty apart, raw cannot.
struct Everything {
  std::uint32_t version = 0;
  std::string subject;
  bool admin = false;
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint64_t u64 = 0;
  Bytes blob;
  std::vector<std::uint8_t> raw;
  std::optional<std::vector<std::string>> tags;
  std::vector<Key> keys;
  Key primary;
  std::optional<Key> backup;
  std::map<std::string, std::string> labels;
  Time issued;
  IPAddr addr;
  IPPrefix net;
  Spec spec;
  std::string owner;
  // The defaulted comparison covers each member, so a member added to the struct but forgotten in
  // Fields() makes the round-trip comparison fail as soon as Full() gives it a non-default value.
  friend bool operator==(const Everything&, const Everything&) = default;

  static FieldList Fields() {
    // This order is the order of the JSON members; CBOR sorts by encoded key instead. Key 24 is
    // the smallest integer key that needs two bytes, which puts u64 after key 18 in CBOR although
    // it is declared before blob. labels, the two embedded fields and owner have text keys.
    return {
        Field<&Everything::version>("version", 1),
        Field<&Everything::subject>("subject", 2).OmitEmpty(),
        Field<&Everything::admin>("admin", 3).OmitEmpty(),
        Field<&Everything::i8>("i8", 4),
        Field<&Everything::i16>("i16", 5),
        Field<&Everything::i32>("i32", 6),
        Field<&Everything::i64>("i64", 7),
        Field<&Everything::u8>("u8", 8),
        Field<&Everything::u16>("u16", 9),
        Field<&Everything::u64>("u64", 24),
        Field<&Everything::blob>("blob", 10),
        Field<&Everything::raw>("raw", 11).OmitEmpty(),
        Field<&Everything::tags>("tags", 12),
        Field<&Everything::keys>("keys", 13).OmitEmpty(),
        Field<&Everything::primary>("primary", 14),
        Field<&Everything::backup>("backup", 15).OmitEmpty(),
        Field<&Everything::labels>("labels").OmitEmpty(),
        Field<&Everything::issued>("issued", 16),
        Field<&Everything::addr>("addr", 17).OmitEmptyCBOR(),
        Field<&Everything::net>("net", 18),
        Embed<&Everything::spec>(),
        Field<&Everything::owner>("owner").CBORName("OwnerAccount").OmitEmpty(),
    };
  }
};

// A value with no field left at its default in a way that hides a mistake: several integers sit at
// the limits of their type, blob is present but empty, and one of the two keys has no bytes.
Everything Full() {
  Everything e;
  e.version = 1;
  e.subject = "client-<1>";
  e.admin = true;
  e.i8 = -128;
  e.i16 = -300;
  e.i32 = 70000;
  e.i64 = INT64_MIN;
  e.u8 = 255;
  e.u16 = 65535;
  e.u64 = UINT64_MAX;
  e.blob = std::vector<std::uint8_t>{};
  e.raw = {1, 2, 3};
  e.tags = std::vector<std::string>{"a", "b"};
  e.keys = {Key{"ed25519", std::vector<std::uint8_t>{9}}, Key{"ml-dsa-65", std::nullopt}};
  e.primary = Key{"x", std::vector<std::uint8_t>{0xff}};
  // A present record with default content must stay distinct from an absent one. It is written as
  // a map holding an empty algorithm, not left out.
  e.backup = Key{};
  e.labels = {{"zz", "1"}, {"b", "2"}, {"aa", "3"}};
  // Whole seconds in UTC, because CBOR stores integer Unix seconds and a fraction or offset would
  // not compare equal after decoding.
  e.issued = *ParseRFC3339("2025-06-01T12:00:00Z");
  e.addr = *IPAddr::Parse("fd00::1");
  e.net = *IPPrefix::Parse("10.8.0.0/24");
  e.spec.routes = {*IPPrefix::Parse("0.0.0.0/0")};
  e.spec.expires = *ParseRFC3339("2026-01-01T00:00:00Z");
  e.owner = "acct";
  return e;
}

// The first expectation reads as a map of two pairs: key 1 with a seven-byte text, then key 2 with
// head 42 and the bytes 01 02.
TEST(Record, CanonicalCBORBytes) {
  EXPECT_EQ(HexEncode(*Marshal(Key{"ed25519", std::vector<std::uint8_t>{1, 2}})),
            "a2"
            "01"
            "67"
            "65643235353139"
            "02"
            "420102");
  // Length-first key order: integer keys 1..18, then 24 (two bytes), then
  // text keys by length: "net" is keyed 18, "routes" < "expires" < "OwnerAccount".
  Everything e;
  // 24 is the smallest value that no longer fits in the head byte, so it is written as 18 18.
  // Under key 24, also 18 18, the pair becomes 18181818.
  e.u64 = 24;
  std::string got = HexEncode(*Marshal(e));
  // A map of 14 pairs has head a0 + 14 = ae. The default primary is still present as a1 01 60,
  // since a record value is never empty for OmitEmpty.
  EXPECT_EQ(got,
            "ae"  // 14 pairs: subject, admin, raw, keys, backup, labels,
                  // addr, routes and owner are left out
            "0100"
            "0400"
            "0500"
            "0600"
            "0700"
            "0800"
            "0900"
            "0af6"                  // blob absent: null
            "0cf6"                  // tags absent: null
            "0ea10160"              // primary {1: ""}
            "10f6"                  // issued unset: null
            "1241ff"                // net unset
            "18181818"              // u64 under key 24
            "6765787069726573f6");  // "expires": null
}

TEST(Record, AbsentAndEmptyDiffer) {
  Everything absent, empty;
  // emplace() without arguments makes the optional present with an empty container, which is the
  // state that must differ from never having been set.
  empty.tags.emplace();
  empty.blob.emplace();
  auto a = HexEncode(*Marshal(absent));
  auto b = HexEncode(*Marshal(empty));
  EXPECT_NE(a.find("0af6"), std::string::npos);
  EXPECT_NE(a.find("0cf6"), std::string::npos);
  // Key 10 followed by 40 is a zero-length byte string, and key 12 followed by 80 is an empty
  // array. The absent forms above have f6, null, in the same places.
  EXPECT_NE(b.find("0a40"), std::string::npos);
  EXPECT_NE(b.find("0c80"), std::string::npos);
  auto ja = *EncodeJSON(absent), jb = *EncodeJSON(empty);
  EXPECT_NE(ja.find("\"blob\":null"), std::string::npos);
  EXPECT_NE(ja.find("\"tags\":null"), std::string::npos);
  EXPECT_NE(jb.find("\"blob\":\"\""), std::string::npos);
  EXPECT_NE(jb.find("\"tags\":[]"), std::string::npos);
  // Both survive a round trip in both forms.
  for (const Everything* e : {&absent, &empty}) {
    // Fresh targets for each pass, so a state left by the first value cannot make the second one
    // pass.
    Everything c, j;
    ASSERT_TRUE(Unmarshal(*Marshal(*e), c));
    ASSERT_TRUE(DecodeJSON(*EncodeJSON(*e), j));
    EXPECT_EQ(c.tags, e->tags);
    EXPECT_EQ(c.blob, e->blob);
    EXPECT_EQ(j.tags, e->tags);
    EXPECT_EQ(j.blob, e->blob);
  }
}

TEST(Record, FullRoundTrips) {
  Everything e = Full();
  auto cbor = Marshal(e);
  ASSERT_TRUE(cbor) << cbor.error().Message();
  Everything c;
  auto r = Unmarshal(*cbor, c);
  ASSERT_TRUE(r) << r.error().Message();
  // CBOR keeps whole seconds only; everything else comes back.
  EXPECT_EQ(c, e);
  // Encoding the decoded value again must give identical bytes, which shows that the canonical
  // form depends on the value alone.
  EXPECT_EQ(*Marshal(c), *cbor);

  auto json = EncodeJSON(e);
  ASSERT_TRUE(json);
  // The raw text also pins the member order: routes and expires stand between net and owner
  // without a nested object, labels come out sorted, and the second key has no "key" member.
  EXPECT_EQ(
      *json,
      R"({"version":1,"subject":"client-\u003c1\u003e","admin":true,"i8":-128,"i16":-300,"i32":70000,)"
      R"("i64":-9223372036854775808,"u8":255,"u16":65535,"u64":18446744073709551615,"blob":"","raw":"AQID",)"
      R"("tags":["a","b"],"keys":[{"algorithm":"ed25519","key":"CQ=="},{"algorithm":"ml-dsa-65"}],)"
      R"("primary":{"algorithm":"x","key":"/w=="},"backup":{"algorithm":""},"labels":{"aa":"3","b":"2","zz":"1"},)"
      R"("issued":"2025-06-01T12:00:00Z","addr":"fd00::1","net":"10.8.0.0/24","routes":["0.0.0.0/0"],)"
      R"("expires":"2026-01-01T00:00:00Z","owner":"acct"})");
  Everything j;
  auto jr = DecodeJSON(*json, j);
  ASSERT_TRUE(jr) << jr.error().Message();
  EXPECT_EQ(j, e);
  EXPECT_EQ(*EncodeJSON(j), *json);
}

// JSON keeps what CBOR drops. The offset stays as given, and .120 comes back as .12 because
// trailing zeros of the fraction are not written. An unset time shows as year 1 here, where CBOR
// writes null.
TEST(Record, JSONTimeKeepsOffsetAndFraction) {
  Spec s;
  ASSERT_TRUE(DecodeJSON(R"({"expires":"2025-01-02T03:04:05.120+02:00"})", s));
  EXPECT_EQ(*EncodeJSON(s), R"({"expires":"2025-01-02T03:04:05.12+02:00"})");
  EXPECT_EQ(*EncodeJSON(Spec{}), R"({"expires":"0001-01-01T00:00:00Z"})");
  // This many seconds is roughly 9,500 years after 1970, past year 9999, so the encoder has to
  // return an error instead of text.
  s.expires = Time::FromUnix(300000000000);
  EXPECT_EQ(EncodeJSON(s).error().Message(), "Time.MarshalJSON: year outside of range [0,9999]");
}

// Covers name matching, integer ranges, type mismatches and trailing data. Integers must be
// written plainly: 1.0 and 1e3 are refused although their values are whole. Errors inside a nested
// record carry a dotted path such as primary.algorithm. The input with a NUL passes its length,
// 14, because a string built from the bare literal would stop at the NUL and lose the byte under
// test.
TEST(Record, JSONDecodeRules) {
  struct Case {
    std::string in;
    std::string err;  // "" = accepted
  } cases[] = {
      {R"({"VERSION":7,"Subject":"s"})", ""},
      {R"({"version":7,"extra":1})", R"(json: unknown field "extra")"},
      {R"({"version":70000000000})",
       "json: cannot unmarshal number 70000000000 into field version of type uint32"},
      {R"({"u16":65536})", "json: cannot unmarshal number 65536 into field u16 of type uint16"},
      {R"({"i8":-129})", "json: cannot unmarshal number -129 into field i8 of type int8"},
      {R"({"u8":-1})", "json: cannot unmarshal number -1 into field u8 of type uint8"},
      {R"({"i32":1.0})", "json: cannot unmarshal number 1.0 into field i32 of type int32"},
      {R"({"i32":1e3})", "json: cannot unmarshal number 1e3 into field i32 of type int32"},
      {R"({"version":"1"})", "json: cannot unmarshal string into field version of type uint32"},
      {R"({"subject":1})", "json: cannot unmarshal number into field subject of type string"},
      {R"({"primary":{"algorithm":"x","bogus":1}})", R"(json: unknown field "bogus")"},
      {R"({"primary":{"algorithm":1}})",
       "json: cannot unmarshal number into field primary.algorithm of type string"},
      {R"({"blob":"AQ="})", "illegal base64 data at input byte 3"},
      {R"({"blob":[1]})", "json: cannot unmarshal array into field blob of type []byte"},
      {R"({"issued":0})", "json: cannot unmarshal number into field issued of type time"},
      {R"({"issued":"2025-01-01"})", R"(parsing time "2025-01-01": not an RFC 3339 time)"},
      {R"({"net":"10.0.0.0/33"})",
       R"(netip.ParsePrefix("10.0.0.0/33"): prefix length out of range)"},
      {R"({"tags":{}})", "json: cannot unmarshal object into field tags of type array"},
      {R"({"keys":[{"algorithm":"a"},{"key":"x"}]})", "illegal base64 data at input byte 0"},
      {R"({"addr":"1.2.3"})", R"(ParseAddr("1.2.3"): invalid IP address)"},
      {R"({"version":1} x)", "invalid character 'x' after top-level value"},
      {std::string("{\"version\":1}\0", 14), "invalid character '\\x00' after top-level value"},
      {R"({"version":1)", "unexpected EOF"},
      {R"({"i64":-9223372036854775808,"u64":18446744073709551615})", ""},
  };
  for (const auto& c : cases) {
    // A new record for each case, since its content is unspecified after a failed decode.
    Everything e;
    auto r = DecodeJSON(c.in, e);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << c.in << ": " << r.error().Message();
    } else {
      // ASSERT rather than EXPECT, because the next line calls error(), which needs a failed
      // result.
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
  Everything e;
  ASSERT_TRUE(DecodeJSON(R"({"version":7,"extra":{"deep":[1,{"x":null}]},"subject":"kept"})", e,
                         {.allow_unknown = true}));
  EXPECT_EQ(e.version, 7u);
  // subject follows the unknown member, so this shows that the whole nested value was skipped and
  // reading resumed at the right place.
  EXPECT_EQ(e.subject, "kept");
  // Without the pre-check the last repeated member wins; null empties.
  ASSERT_TRUE(DecodeJSON(R"({"subject":"a","SUBJECT":"b","tags":["x"],"tags":null})", e));
  // SUBJECT counts as a repeat of subject because names fall back to a match ignoring case. The
  // later null likewise clears the list that the first tags member had just filled.
  EXPECT_EQ(e.subject, "b");
  EXPECT_FALSE(e.tags.has_value());
}

// Joins the pieces before decoding, so a test can put each CBOR item in its own literal. Only the
// joined text has to be valid hex.
std::vector<std::uint8_t> Cat(std::initializer_list<std::string_view> parts) {
  std::string h;
  for (auto p : parts) h += p;
  return Hex(h);
}

// Strict decoding still accepts pairs out of order and heads longer than needed; only the writer
// is bound to the canonical form. All three inputs mean the same as a2 01 626162 02 4107 and must
// encode to exactly that.
TEST(Record, NonCanonicalInputReencodesCanonically) {
  Key want{"ab", std::vector<std::uint8_t>{7}};
  auto canonical = *Marshal(want);
  std::vector<std::uint8_t> inputs[] = {
      Cat({"a2", "02", "4107", "01", "626162"}),                            // keys swapped
      Cat({"b802", "01", "626162", "02", "4107"}),                          // long map head
      Cat({"a2", "1801", "626162", "1b0000000000000002", "5a0000000107"}),  // long heads everywhere
  };
  // A text key naming the field in another letter case.
  struct TextKeyed {
    std::string algorithm;
    // CBORName replaces the key in CBOR only, so this field is "n" in JSON and "Count" in CBOR.
    std::int64_t n = 0;
    static FieldList Fields() {
      return {Field<&TextKeyed::algorithm>("algorithm"),
              Field<&TextKeyed::n>("n").CBORName("Count")};
    }
  };
  for (std::size_t i = 0; i < 3; ++i) {
    Key k;
    auto r = Unmarshal(inputs[i], k);
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
    EXPECT_EQ(k, want);
    EXPECT_EQ(*Marshal(k), canonical) << i;
  }
  TextKeyed t;
  ASSERT_TRUE(
      Unmarshal(Cat({"a2", "65636f756e74", "390100", "69", "414c474f524954484d", "6178"}), t));
  EXPECT_EQ(t.algorithm, "x");
  // 39 0100 is a negative integer with argument 256, and CBOR defines its value as -1 - 256 =
  // -257.
  EXPECT_EQ(t.n, -257);
  // The output uses the declared spelling, not the one read. Count comes first although it is
  // declared second, because its key is shorter than algorithm.
  EXPECT_EQ(HexEncode(*Marshal(t)),
            "a2"
            "65436f756e74"
            "390100"
            "69616c676f726974686d"
            "6178");
}

// Each input breaks one rule, and the exact message shows which check caught it. The "empty"
// message has no "decode strict CBOR" prefix because CheckDocument returns it before the wrapped
// decoding starts. Huge declared lengths and counts must be refused from the head alone. Negative
// integers mean -1 - n, so 38 80 is -129, one below the int8 range, and 3b with eight ff bytes is
// -2^64.
TEST(Record, StrictCBORRefusals) {
  struct Case {
    std::string name, hex, err;
  } cases[] = {
      {"empty", "", "empty CBOR document"},
      {"trailing byte",
       "a0"
       "00",
       "decode strict CBOR: 1 trailing bytes after the CBOR data item"},
      {"tag around text", "c074323032352d30312d30315430303a30303a30305a",
       "decode strict CBOR: CBOR tags are not allowed"},
      {"tag inside", "a101c100", "decode strict CBOR: CBOR tags are not allowed"},
      {"indefinite bytes", "a10a5f4101ff",
       "decode strict CBOR: indefinite-length CBOR items are not allowed"},
      {"indefinite map", "bf01f6ff",
       "decode strict CBOR: indefinite-length CBOR items are not allowed"},
      {"stray break", "a101ff", "decode strict CBOR: CBOR break code outside an indefinite item"},
      {"reserved info", "a1011c",
       "decode strict CBOR: reserved CBOR additional information 28 (major type 0)"},
      {"two-byte simple", "a101f810", "decode strict CBOR: ill-formed CBOR simple value 16"},
      {"truncated head", "a1011a0001", "decode strict CBOR: CBOR data item is truncated"},
      {"truncated string", "a10b45010203", "decode strict CBOR: CBOR data item is truncated"},
      {"huge length", "a10b5bffffffffffffffff", "decode strict CBOR: CBOR data item is truncated"},
      {"huge map", "bb0000001000000000",
       "decode strict CBOR: CBOR map has 68719476736 pairs, maximum is 64"},
      {"duplicate int key",
       "a20100"
       "0101",
       "decode strict CBOR: duplicate CBOR map key 1"},
      {"duplicate by case",
       "a2"
       "6c4f776e65724163636f756e746161"
       "6c4f574e45524143434f554e546162",
       "decode strict CBOR: duplicate CBOR map key \"OWNERACCOUNT\""},
      {"unknown int key", "a11863f6", "decode strict CBOR: unknown CBOR field 99"},
      {"unknown text key", "a1636e6f7401", "decode strict CBOR: unknown CBOR field \"not\""},
      {"negative key", "a120f6", "decode strict CBOR: unknown CBOR field -1"},
      {"invalid UTF-8", "a10262ff00", "decode strict CBOR: CBOR text string is not valid UTF-8"},
      {"surrogate in text", "a10263eda080",
       "decode strict CBOR: CBOR text string is not valid UTF-8"},
      {"bytes into text", "a1024161",
       "decode strict CBOR: cannot decode CBOR byte string into field subject of type string"},
      {"text into bytes", "a10a6161",
       "decode strict CBOR: cannot decode CBOR text string into field blob of type []byte"},
      {"u16 overflow", "a1091a00011170",
       "decode strict CBOR: CBOR integer 70000 overflows field u16 of type uint16"},
      {"negative into unsigned", "a10820",
       "decode strict CBOR: CBOR integer -1 overflows field u8 of type uint8"},
      {"int8 underflow", "a1043880",
       "decode strict CBOR: CBOR integer -129 overflows field i8 of type int8"},
      {"int64 underflow", "a1073b8000000000000000",
       "decode strict CBOR: CBOR integer -9223372036854775809 overflows field i64 of type int64"},
      {"uint64 from negative", "a118183bffffffffffffffff",
       "decode strict CBOR: CBOR integer -18446744073709551616 overflows field u64 of type uint64"},
      {"array not map", "80",
       "decode strict CBOR: cannot decode CBOR array into value of type record"},
      {"nested mismatch", "a10ea10161ff",
       "decode strict CBOR: CBOR text string is not valid UTF-8"},
      {"nested unknown", "a10ea10500", "decode strict CBOR: unknown CBOR field 5"},
      {"bad address", "a111430a0000", "decode strict CBOR: unexpected IP address length 3"},
      {"text into address", "a1116130",
       "decode strict CBOR: cannot decode CBOR text string into field addr of type IP address"},
  };
  for (const auto& c : cases) {
    Everything e;
    auto r = Unmarshal(Hex(c.hex), e);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
  }
  // null and undefined leave fields empty.
  Everything e;
  ASSERT_TRUE(Unmarshal(Hex("a4"
                            "01f7"
                            "0af6"
                            "0cf6"
                            "0ef6"),
                        e));
  // Undefined into version and null into the primary record both count as empty, so the result
  // equals a default record even though four keys were present.
  EXPECT_EQ(e, Everything{});
}

// Builds a document of exactly total bytes. The default record with an empty blob takes 40 bytes,
// so for 65536 the blob gets 65536 - 40 - 2 = 65494 bytes. The sum holds only while the blob
// length lies between 256 and 65535, where its head is three bytes; a total below base + 2 would
// wrap around.
std::vector<std::uint8_t> WithBlob(std::size_t total) {
  // {10: h'..'} : map head 1 + key 1 + byte-string head 3 (0x59 nnnn).
  Everything e;
  // The optional must be present here, because the assignment through -> below needs a vector to
  // fill.
  e.blob = std::vector<std::uint8_t>(0);
  auto base = Marshal(e)->size();          // blob empty: one byte 0x40
  e.blob->assign(total - base - 2, 0xab);  // the head grows by two bytes once the length passes 255
  return *Marshal(e);
}

// The limit is inclusive: 65536 bytes pass, and one more byte fails both when encoding and when
// decoding.
TEST(Record, DocumentSizeBounds) {
  auto doc = WithBlob(65536);
  ASSERT_EQ(doc.size(), 65536u);
  Everything e;
  ASSERT_TRUE(Unmarshal(doc, e));
  // e holds the document just decoded, so one more blob byte makes its encoding exactly one byte
  // too long.
  e.blob->push_back(0);
  EXPECT_EQ(Marshal(e).error().Message(), "encoded document is 65537 bytes, maximum is 65536");
  // The added byte would also be trailing data, but the size is checked first and decides the
  // message.
  doc.push_back(0);
  EXPECT_EQ(Unmarshal(doc, e).error().Message(), "CBOR document is 65537 bytes, maximum is 65536");
}

// Returns hex text, not bytes, so callers can put a map head and key in front. The writer picks
// the head, which matters at 64 elements: the count no longer fits in the first byte and the head
// is 98 40.
std::string ArrayOf(int n, std::string_view item) {
  CBORWriter w;
  w.ArrayHead(static_cast<std::size_t>(n));
  auto out = HexEncode(w.Buffer());
  for (int i = 0; i < n; ++i) out += item;
  return out;
}

TEST(Record, ContainerLimitsBeforeDecoding) {
  // 64 text elements into the tags list pass; 65 fail in the well-formedness pass.
  Everything e;
  EXPECT_TRUE(Unmarshal(Hex("a10c" + ArrayOf(64, "6178")), e));
  EXPECT_EQ(e.tags->size(), 64u);
  // The count is refused in the check that precedes decoding, so the reserve(n) in the list reader
  // is never reached with 65.
  EXPECT_EQ(Unmarshal(Hex("a10c" + ArrayOf(65, "6178")), e).error().Message(),
            "decode strict CBOR: CBOR array has 65 elements, maximum is 64");
  // A map of 64 pairs reaches key lookup; 65 pairs are refused before it.
  std::string pairs;
  // Keys 100 to 164 are not declared in Everything and all take two bytes. With the null value,
  // each pair is three bytes, or six hex digits, which is why cutting six characters below drops
  // exactly one pair.
  for (int i = 0; i < 65; ++i) {
    CBORWriter w;
    w.Uint(static_cast<std::uint64_t>(100 + i));
    pairs += HexEncode(w.Buffer()) + "f6";
  }
  // Failing on key 100 proves that the map of 64 pairs got past the size check and reached the
  // field lookup.
  EXPECT_EQ(Unmarshal(Hex("b840" + pairs.substr(0, pairs.size() - 6)), e).error().Message(),
            "decode strict CBOR: unknown CBOR field 100");
  EXPECT_EQ(Unmarshal(Hex("b841" + pairs), e).error().Message(),
            "decode strict CBOR: CBOR map has 65 pairs, maximum is 64");
  // Nesting: 16 levels pass the pass (and then meet the record's types), 17 do not.
  std::string deep16;
  deep16 = "a10c";
  for (int i = 0; i < 14; ++i) deep16 += "81";
  deep16 += "80";  // record map + 15 arrays = 16 levels
  // The type error is the sign that the depth was accepted: the outer array fits tags, and its
  // first element is an array where a string is expected.
  EXPECT_EQ(Unmarshal(Hex(deep16), e).error().Message(),
            "decode strict CBOR: cannot decode CBOR array into field tags of type string");
  std::string deep17 = "a10c";
  // One more array than above, which makes the map and its arrays 17 levels deep.
  for (int i = 0; i < 15; ++i) deep17 += "81";
  deep17 += "80";
  EXPECT_EQ(Unmarshal(Hex(deep17), e).error().Message(),
            "decode strict CBOR: CBOR nesting exceeds 16 levels");
}

// Random mutations of valid documents: every input gives a clean error or a
// value whose re-encoding decodes again.
TEST(Record, MutationRobustness) {
  // A fixed seed makes each run repeat the same inputs. The code takes remainders of rng()
  // directly because the standard fixes the output of mt19937 but not that of the distribution
  // classes.
  std::mt19937 rng(20240601);
  Everything full = Full();
  // The third seed has a list exactly at the 64-element limit, so a small change to its head can
  // push it over.
  std::vector<std::vector<std::uint8_t>> cbor_seeds = {*Marshal(full), *Marshal(Everything{}),
                                                       Hex("a10c" + ArrayOf(64, "6178"))};
  std::vector<std::string> json_seeds = {*EncodeJSON(full), *EncodeJSON(Everything{})};
  // Takes its argument by value, so the seeds stay intact. It applies one to four edits, and edits
  // may empty the data; after that only insertion has an effect, at position 0.
  auto mutate = [&](std::vector<std::uint8_t> d) {
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      std::size_t at = d.empty() ? 0 : rng() % d.size();
      switch (rng() % 5) {
        case 0:
          if (!d.empty()) d[at] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          if (!d.empty()) d[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 2:
          d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
          break;
        case 3:
          if (!d.empty()) d.erase(d.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        default:
          // at is below the current size, so this always cuts at least one byte and may cut
          // everything.
          if (!d.empty()) d.resize(at);
      }
    }
    return d;
  };
  int decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    auto input = mutate(cbor_seeds[round % cbor_seeds.size()]);
    Everything e;
    // A refusal is a valid outcome and ends the check. For accepted input, the comparison is with
    // the first re-encoding rather than the input, which may be valid without being canonical.
    if (Unmarshal(input, e)) {
      ++decoded;
      auto again = Marshal(e);
      ASSERT_TRUE(again) << again.error().Message();
      Everything e2;
      ASSERT_TRUE(Unmarshal(*again, e2));
      EXPECT_EQ(*Marshal(e2), *again);
    }
    const std::string& js = json_seeds[round % json_seeds.size()];
    auto jin = mutate(std::vector<std::uint8_t>(js.begin(), js.end()));
    std::string_view text = AsText(jin);
    Everything j;
    // ValidateJSON runs first because DecodeJSON does not call it and would, for instance, accept
    // repeated members.
    if (ValidateJSON(text) && DecodeJSON(text, j)) {
      auto out = EncodeJSON(j);
      if (!out) continue;  // a time outside the years JSON can show
      Everything j2;
      auto r = DecodeJSON(*out, j2);
      ASSERT_TRUE(r) << *out << ": " << r.error().Message();
      EXPECT_EQ(*EncodeJSON(j2), *out);
    }
  }
  // Guards against an empty success: if every mutated document were refused, the round-trip checks
  // above would never have run.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace tarnvex::codec
