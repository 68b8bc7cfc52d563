/*
 * Turns a record type's declared fields into one flat table and drives both JSON and CBOR coding
 * from it. The constructor expands embedded records, encodes the CBOR keys, fixes their order and
 * aborts on a conflicting declaration. Writers then walk the table, in declaration order for JSON
 * and in canonical key order for CBOR, while readers look up each incoming name or key in it. The
 * functions in a field's spec convert the value itself; those for times and addresses come at the
 * end.
 */
#include "internal/codec/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tarnvex::codec {
namespace {

// Declaration mistakes lie in the program, not in its input, so they end the process instead of
// returning an error.
[[noreturn]] void BadDeclaration(std::string_view type, std::string_view why) {
  std::fprintf(stderr, "record %.*s: %.*s\n", static_cast<int>(type.size()), type.data(),
               static_cast<int>(why.size()), why.data());
  std::abort();
}

}  // namespace

RecordInfo::RecordInfo(const FieldList& fields, std::string_view type) {
  for (const auto& f : fields) Add(f, {});
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    auto& f = fields_[i];
    CBORWriter w;
    // A key of 0 or more is written as a CBOR integer; a negative one means a text key, taken from
    // cbor_name or, when that is empty, from the JSON name.
    if (f.spec.key >= 0) {
      w.Uint(static_cast<std::uint64_t>(f.spec.key));
    } else {
      f.cbor_text = f.spec.cbor_name.empty() ? f.spec.json : f.spec.cbor_name;
      if (!f.spec.no_cbor && f.cbor_text.empty())
        BadDeclaration(type, "a CBOR field without a key or name");
      w.Text(f.cbor_text);
    }
    f.cbor_key = std::move(w.Buffer());
    if (!f.spec.no_cbor) cbor_order_.push_back(i);
  }
  // Indices are sorted rather than fields, so fields_ keeps declaration order for JSON.
  std::sort(cbor_order_.begin(), cbor_order_.end(), [&](std::size_t a, std::size_t b) {
    return CanonicalKeyLess(fields_[a].cbor_key, fields_[b].cbor_key);
  });
  // Sorting puts equal keys side by side, so comparing neighbours is enough to find a clash.
  for (std::size_t k = 1; k < cbor_order_.size(); ++k) {
    if (fields_[cbor_order_[k - 1]].cbor_key == fields_[cbor_order_[k]].cbor_key) {
      BadDeclaration(type, "two fields share one CBOR key");
    }
  }
  for (std::size_t a = 0; a < fields_.size(); ++a) {
    if (fields_[a].spec.no_json) continue;
    if (fields_[a].spec.json.empty()) BadDeclaration(type, "a JSON field without a name");
    for (std::size_t b = a + 1; b < fields_.size(); ++b) {
      if (!fields_[b].spec.no_json && fields_[a].spec.json == fields_[b].spec.json) {
        BadDeclaration(type,
                       fmt::format("two fields share the JSON name {}", fields_[a].spec.json));
      }
    }
  }
}

// Embedded fields become fields of the outer record. Their paths get the outer step in front:
// {inner, leaf} reached through outer becomes {outer, inner, leaf}.
void RecordInfo::Add(const FieldSpec& f, std::vector<void* (*)(void*)> prefix) {
  prefix.push_back(f.member);
  if (f.embed) {
    for (const auto& inner : f.embedded().fields_) {
      Flat copy = inner;
      copy.path.insert(copy.path.begin(), prefix.begin(), prefix.end());
      fields_.push_back(std::move(copy));
    }
    return;
  }
  fields_.push_back(Flat{f, std::move(prefix), {}, {}});
}

// An exact match anywhere beats a case-folded one. With fields id and ID in that order, a single
// folding pass would give id for the name ID.
const RecordInfo::Flat* RecordInfo::FindJSON(std::string_view name) const {
  for (const auto& f : fields_) {
    if (!f.spec.no_json && f.spec.json == name) return &f;
  }
  for (const auto& f : fields_) {
    if (!f.spec.no_json && EqualFold(f.spec.json, name)) return &f;
  }
  return nullptr;
}

const RecordInfo::Flat* RecordInfo::FindCBORKey(std::uint64_t key) const {
  for (const auto& f : fields_) {
    // The sign is tested before the cast because a negative key such as -1 would otherwise convert
    // to 18446744073709551615 and match that input.
    if (!f.spec.no_cbor && f.spec.key >= 0 && static_cast<std::uint64_t>(f.spec.key) == key)
      return &f;
  }
  return nullptr;
}

const RecordInfo::Flat* RecordInfo::FindCBORText(std::string_view name) const {
  for (const auto& f : fields_) {
    if (!f.spec.no_cbor && f.spec.key < 0 && f.cbor_text == name) return &f;
  }
  for (const auto& f : fields_) {
    if (!f.spec.no_cbor && f.spec.key < 0 && EqualFold(f.cbor_text, name)) return &f;
  }
  return nullptr;
}

void RecordInfo::WriteJSON(JSONWriter& w, const void* rec) const {
  w.BeginObject();
  for (const auto& f : fields_) {
    if (f.spec.no_json) continue;
    const void* p = f.Get(rec);
    if (f.spec.omit_json && f.spec.empty_json(p)) continue;
    w.Key(f.spec.json);
    f.spec.write_json(w, p);
  }
  w.EndObject();
}

Result<void> RecordInfo::ReadJSON(JSONReader& r, void* rec) const {
  TV_CHECK(r.BeginObject());
  std::string name;
  while (TV_TRY(r.NextMember(name))) {
    const Flat* f = FindJSON(name);
    if (f == nullptr) {
      if (r.Options().allow_unknown) {
        TV_CHECK(r.Skip());
        continue;
      }
      return errors::Fail(errors::Errorf("json: unknown field {}", errors::Quote(name)));
    }
    r.PushField(f->spec.json);
    auto res = f->spec.read_json(r, f->Get(rec));
    // Popped before the result is checked, because TV_CHECK returns early on failure and would
    // leave the name on the path.
    r.PopField();
    TV_CHECK(res);
  }
  return {};
}

void RecordInfo::WriteCBOR(CBORWriter& w, const void* rec) const {
  // The map head states the entry count ahead of the entries, so a first pass decides which fields
  // stay. `keep` is indexed by position in cbor_order_, not in fields_. With three fields and one
  // omitted, the head says 2.
  std::size_t present = 0;
  std::vector<bool> keep(cbor_order_.size());
  for (std::size_t k = 0; k < cbor_order_.size(); ++k) {
    const Flat& f = fields_[cbor_order_[k]];
    keep[k] = !(f.spec.omit_cbor && f.spec.empty_cbor(f.Get(rec)));
    present += keep[k];
  }
  w.MapHead(present);
  for (std::size_t k = 0; k < cbor_order_.size(); ++k) {
    if (!keep[k]) continue;
    const Flat& f = fields_[cbor_order_[k]];
    w.Raw(f.cbor_key);
    f.spec.write_cbor(w, f.Get(rec));
  }
}

Result<void> RecordInfo::ReadCBOR(CBORReader& r, void* rec) const {
  std::size_t n = TV_TRY(r.ReadMapHead("record"));
  // Marks are per field, not per key spelling, so two text keys that fold to one field count as
  // duplicates.
  std::vector<bool> seen(fields_.size());
  for (std::size_t k = 0; k < n; ++k) {
    auto h = TV_TRY(r.Peek());
    const Flat* f = nullptr;
    std::string key;
    if (h.major == CBORMajor::kUnsigned) {
      std::uint64_t v = TV_TRY(r.ReadUint("key"));
      key = std::to_string(v);
      f = FindCBORKey(v);
    } else if (h.major == CBORMajor::kText) {
      std::string_view name = TV_TRY(r.ReadText("key"));
      key = errors::Quote(name);
      f = FindCBORText(name);
    } else if (h.major == CBORMajor::kNegative) {
      TV_CHECK(r.ReadHead());
      // CBOR stores a negative integer as -1 - arg, so arg 0 is -1. For UINT64_MAX, arg + 1 would
      // wrap to 0, hence the literal. No lookup is made for negative keys, so f stays null and the
      // key is reported as unknown.
      key = h.arg == UINT64_MAX ? "-18446744073709551616" : fmt::format("-{}", h.arg + 1);
    } else {
      return errors::Fail(
          errors::Errorf("invalid CBOR map key: {}", r.TypeError(h, "key").Message()));
    }
    if (f == nullptr) return errors::Fail(errors::Errorf("unknown CBOR field {}", key));
    std::size_t idx = IndexOf(f);
    if (seen[idx]) return errors::Fail(errors::Errorf("duplicate CBOR map key {}", key));
    seen[idx] = true;
    r.PushField(std::string(f->spec.json.empty() ? f->cbor_text : f->spec.json));
    auto res = f->spec.read_cbor(r, f->Get(rec));
    r.PopField();
    TV_CHECK(res);
  }
  return {};
}

Result<void> CheckDocument(std::span<const std::uint8_t> data) {
  if (data.empty()) return errors::Fail(errors::New("empty CBOR document"));
  if (data.size() > kMaxDocument) {
    return errors::Fail(
        errors::Errorf("CBOR document is {} bytes, maximum is {}", data.size(), kMaxDocument));
  }
  // The walk over the whole document runs last, once its size is bounded; exactly kMaxDocument
  // bytes still pass the size test.
  auto wf = CheckWellFormed(data);
  if (!wf) return errors::Fail(errors::Wrap("decode strict CBOR", wf.error()));
  return {};
}

// ---- Time, addresses -------------------------------------------------------

void Value<Time>::WriteJSON(JSONWriter& w, const Time& v) {
  auto text = FormatRFC3339(v);
  if (!text) {
    w.Fail(errors::Wrap("Time.MarshalJSON", text.error()));
    // The null gives the pending name its value; the recorded failure still makes Finish() return
    // the error.
    w.Null();
    return;
  }
  w.String(*text);
}

Result<void> Value<Time>::ReadJSON(JSONReader& r, Time& v) {
  std::string s = TV_TRY(r.ReadStringAs(Name()));
  v = TV_TRY(ParseRFC3339(s));
  return {};
}

void Value<Time>::WriteCBOR(CBORWriter& w, const Time& v) {
  if (v.IsZero()) return w.Null();
  w.Int(v.Unix());
}

Result<void> Value<Time>::ReadCBOR(CBORReader& r, Time& v) {
  std::int64_t s = TV_TRY(r.ReadInt(INT64_MIN, INT64_MAX, Name()));
  v = Time::FromUnix(s);
  return {};
}

Result<void> Value<IPAddr>::ReadJSON(JSONReader& r, IPAddr& v) {
  std::string s = TV_TRY(r.ReadStringAs(Name()));
  // An empty string stands for the default address and does not reach Parse.
  if (s.empty()) {
    v = IPAddr();
    return {};
  }
  v = TV_TRY(IPAddr::Parse(s));
  return {};
}

Result<void> Value<IPAddr>::ReadCBOR(CBORReader& r, IPAddr& v) {
  auto b = TV_TRY(r.ReadBytes(Name()));
  v = TV_TRY(IPAddr::FromBytes(b));
  return {};
}

Result<void> Value<IPPrefix>::ReadJSON(JSONReader& r, IPPrefix& v) {
  std::string s = TV_TRY(r.ReadStringAs(Name()));
  // As with addresses, empty text gives the default prefix without parsing.
  if (s.empty()) {
    v = IPPrefix();
    return {};
  }
  v = TV_TRY(IPPrefix::Parse(s));
  return {};
}

Result<void> Value<IPPrefix>::ReadCBOR(CBORReader& r, IPPrefix& v) {
  auto b = TV_TRY(r.ReadBytes(Name()));
  v = TV_TRY(IPPrefix::FromBytes(b));
  return {};
}

}  // namespace tarnvex::codec
