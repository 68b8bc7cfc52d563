// CBOR primitives under the canonical and strict rules: shortest heads,
// definite lengths, no tags. Records are encoded and decoded through
// Marshal / Unmarshal of record.h; this header is for Value<T>
// specialisations and for tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace tarnvex::codec {

// Documents are 1 to 65536 bytes long.
inline constexpr std::size_t kMaxDocument = 65536;
inline constexpr int kCBORMaxDepth = 16;
inline constexpr std::uint64_t kCBORMaxArray = 64;
inline constexpr std::uint64_t kCBORMaxMap = 64;

enum class CBORMajor : std::uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kBytes = 2,
  kText = 3,
  kArray = 4,
  kMap = 5,
  kTag = 6,
  kSimple = 7,
};

class CBORWriter {
 public:
  // Writes into a buffer of its own that grows.
  CBORWriter() = default;
  // Writes into `room`, the caller's memory, and nowhere else: a document
  // that does not fit is counted by Size() but not written past the room's
  // end.
  explicit CBORWriter(std::span<std::uint8_t> room) : room_(room), in_room_(true) {}

  // A head with the shortest argument encoding.
  void Head(CBORMajor major, std::uint64_t arg);
  void Uint(std::uint64_t v) { Head(CBORMajor::kUnsigned, v); }
  void Int(std::int64_t v);
  void Bytes(std::span<const std::uint8_t> b);
  void Text(std::string_view s);
  void Bool(bool b) { Put(b ? 0xf5 : 0xf4); }
  void Null() { Put(0xf6); }
  void ArrayHead(std::size_t n) { Head(CBORMajor::kArray, n); }
  void MapHead(std::size_t n) { Head(CBORMajor::kMap, n); }
  // Bytes that already form complete items.
  void Raw(std::span<const std::uint8_t> b);

  // The buffer of a writer without room of the caller's.
  std::vector<std::uint8_t>& Buffer() { return out_; }
  // What was written: in the caller's room, as much of it as fit.
  std::span<const std::uint8_t> Written() const {
    return in_room_ ? room_.first(std::min(size_, room_.size())) : std::span<const std::uint8_t>(out_);
  }
  std::size_t Size() const { return in_room_ ? size_ : out_.size(); }

  void Fail(Error err) {
    if (!error_) error_ = std::move(err);
  }
  const std::optional<Error>& Failure() const { return error_; }

 private:
  void Put(std::uint8_t b) {
    if (!in_room_) {
      out_.push_back(b);
      return;
    }
    if (size_ < room_.size()) room_[size_] = b;
    ++size_;
  }

  std::vector<std::uint8_t> out_;
  std::span<std::uint8_t> room_;
  bool in_room_ = false;
  std::size_t size_ = 0;  // in the room, counted past its end
  std::optional<Error> error_;
};

// Sorts a map's encoded key/value pairs into canonical (length-first) order
// of their keys and writes the map. `pairs` holds each pair's bytes;
// `key_len` the length of its key's encoding.
struct EncodedPair {
  std::vector<std::uint8_t> bytes;
  std::size_t key_len;
};
void WriteCanonicalMap(CBORWriter& w, std::vector<EncodedPair>& pairs);
// Length-first comparison of two encoded keys.
bool CanonicalKeyLess(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The well-formedness pass: exactly one item filling `data`, no tags, no
// indefinite lengths, no reserved values, nesting at most 16, at most 64
// array elements and 64 map pairs. Messages do not carry the
// "decode strict CBOR" prefix.
Result<void> CheckWellFormed(std::span<const std::uint8_t> data);

// Reads items from a buffer that passed CheckWellFormed.
class CBORReader {
 public:
  explicit CBORReader(std::span<const std::uint8_t> data) : data_(data) {}

  struct Head {
    CBORMajor major;
    std::uint8_t info;  // additional information (low 5 bits)
    std::uint64_t arg;  // argument (or the simple value / float bits)
  };
  // The next item's head without consuming it.
  Result<Head> Peek() const;
  // null (0xf6) or undefined (0xf7) next.
  bool PeekNull() const;
  // Consumes the head of the next item.
  Result<Head> ReadHead();
  // The next item as one kind; anything else is a type error naming `type`.
  Result<std::uint64_t> ReadUint(std::string_view type);
  Result<std::int64_t> ReadInt(std::int64_t min, std::int64_t max, std::string_view type);
  Result<std::span<const std::uint8_t>> ReadBytes(std::string_view type);
  // Text must be valid UTF-8.
  Result<std::string_view> ReadText(std::string_view type);
  Result<bool> ReadBool(std::string_view type);
  Result<std::size_t> ReadArrayHead(std::string_view type);
  Result<std::size_t> ReadMapHead(std::string_view type);
  Result<void> Skip();
  std::size_t Offset() const { return pos_; }
  bool AtEnd() const { return pos_ == data_.size(); }
  // The encoded bytes of [from, Offset()).
  std::span<const std::uint8_t> Since(std::size_t from) const {
    return data_.subspan(from, pos_ - from);
  }

  // "cannot decode CBOR <kind> into <where> of type <type>".
  Error TypeError(const Head& h, std::string_view type) const;
  // "CBOR integer <v> overflows <where> of type <type>".
  Error OverflowError(const Head& h, std::string_view type) const;
  void PushField(std::string field) { path_.push_back(std::move(field)); }
  void PopField() { path_.pop_back(); }
  std::string Where() const;

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::vector<std::string> path_;
};

}  // namespace tarnvex::codec
