/*
 * Writes CBOR items, checks a whole document for well-formedness and reads items back one at a
 * time. The writer sends heads and payloads either to its own vector or to the caller's room.
 * CheckWellFormed walks the document recursively and enforces the limits on nesting and counts, on
 * which the reader's Skip then relies. CBORReader keeps a cursor into the caller's bytes, and its
 * typed reads peek at a head before consuming it, so a type or range error leaves the cursor on
 * the offending item. The field path pushed by callers only serves the error messages.
 */
#include "internal/codec/cbor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "internal/codec/encoding.h"

namespace tarnvex::codec {

// ---- Writer ----------------------------------------------------------------

void CBORWriter::Head(CBORMajor major, std::uint64_t arg) {
  // The major type takes the top three bits of the initial byte; the low five hold a small
  // argument or a length code.
  auto m = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
  if (arg < 24) {
    Put(static_cast<std::uint8_t>(m | arg));
    return;
  }
  std::uint8_t head[9];
  int n;
  // Codes 24 to 27 announce 1, 2, 4 or 8 argument bytes. The first range that holds the value
  // wins, which keeps the head shortest: 65535 takes two bytes, 65536 takes four.
  if (arg <= 0xff) {
    head[0] = m | 24;
    n = 1;
  } else if (arg <= 0xffff) {
    head[0] = m | 25;
    n = 2;
  } else if (arg <= 0xffffffffULL) {
    head[0] = m | 26;
    n = 4;
  } else {
    head[0] = m | 27;
    n = 8;
  }
  // Most significant byte first: 256 has n = 2, so k = 0 shifts by 8 and stores 01, then k = 1
  // stores 00.
  for (int k = 0; k < n; ++k) head[1 + k] = static_cast<std::uint8_t>(arg >> (8 * (n - 1 - k)));
  Raw(std::span<const std::uint8_t>(head, static_cast<std::size_t>(n) + 1));
}

void CBORWriter::Raw(std::span<const std::uint8_t> b) {
  if (!in_room_) {
    out_.insert(out_.end(), b.begin(), b.end());
    return;
  }
  // The size check must come first, because the subtraction would wrap once size_ has passed the
  // room's end. What still fits is copied, yet size_ grows by the full length so that Size() can
  // reveal the overrun.
  if (size_ < room_.size() && !b.empty())
    std::memcpy(room_.data() + size_, b.data(), std::min(b.size(), room_.size() - size_));
  size_ += b.size();
}

void CBORWriter::Int(std::int64_t v) {
  if (v >= 0) {
    Head(CBORMajor::kUnsigned, static_cast<std::uint64_t>(v));
  } else {
    // The argument of a negative v is -1 - v, so -257 is sent as 256. Adding one before negating
    // keeps INT64_MIN from overflowing.
    Head(CBORMajor::kNegative, static_cast<std::uint64_t>(-(v + 1)));
  }
}

void CBORWriter::Bytes(std::span<const std::uint8_t> b) {
  Head(CBORMajor::kBytes, b.size());
  Raw(b);
}

void CBORWriter::Text(std::string_view s) {
  Head(CBORMajor::kText, s.size());
  Raw(AsBytes(s));
}

// A shorter key sorts first whatever its bytes; memcmp, which compares unsigned bytes, decides
// only between equal lengths. Thus 17 comes before 1818, and 1818 before 6161.
bool CanonicalKeyLess(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

// Sorts the caller's vector in place, comparing only the first key_len bytes of each pair. Equal
// keys are not merged: both pairs are written and counted in the head.
void WriteCanonicalMap(CBORWriter& w, std::vector<EncodedPair>& pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const EncodedPair& x, const EncodedPair& y) {
    return CanonicalKeyLess(std::span(x.bytes).first(x.key_len),
                            std::span(y.bytes).first(y.key_len));
  });
  w.MapHead(pairs.size());
  for (const auto& p : pairs) w.Raw(p.bytes);
}

// ---- Well-formedness -------------------------------------------------------

namespace {

// A recursive descent over one shared cursor: each successful Item call leaves pos_ just past that
// item and everything nested in it. pos_ never exceeds the size of d_, so the remaining length can
// be computed without wrapping.
class WellFormed {
 public:
  explicit WellFormed(std::span<const std::uint8_t> d) : d_(d) {}

  Result<void> Run() {
    TV_CHECK(Item(0));
    if (pos_ != d_.size()) {
      return errors::Fail(
          errors::Errorf("{} trailing bytes after the CBOR data item", d_.size() - pos_));
    }
    return {};
  }

 private:
  Result<std::uint64_t> Argument(std::uint8_t info) {
    if (info < 24) return info;
    // Codes 24, 25, 26 and 27 give 1, 2, 4 and 8 bytes. Item has already refused the codes above
    // 27, for which this shift would give lengths that do not exist.
    std::size_t n = std::size_t{1} << (info - 24);
    if (d_.size() - pos_ < n) return errors::Fail(Truncated());
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v = v << 8 | d_[pos_ + k];
    pos_ += n;
    return v;
  }

  static Error Truncated() { return errors::New("CBOR data item is truncated"); }

  Result<void> Item(int depth) {
    if (pos_ >= d_.size()) return errors::Fail(Truncated());
    std::uint8_t ib = d_[pos_++];
    auto major = static_cast<CBORMajor>(ib >> 5);
    std::uint8_t info = ib & 31;
    // Tested before the additional information, so a tag is reported as a tag even when its low
    // bits are reserved.
    if (major == CBORMajor::kTag) return errors::Fail(errors::New("CBOR tags are not allowed"));
    if (info >= 28 && info <= 30) {
      return errors::Fail(errors::Errorf("reserved CBOR additional information {} (major type {})",
                                         info, static_cast<int>(major)));
    }
    if (info == 31) {
      // Major type 7 with information 31 is the byte ff, which ends an indefinite item; as those
      // are refused, it has no place here.
      if (major == CBORMajor::kSimple)
        return errors::Fail(errors::New("CBOR break code outside an indefinite item"));
      if (major == CBORMajor::kUnsigned || major == CBORMajor::kNegative) {
        return errors::Fail(errors::Errorf(
            "reserved CBOR additional information 31 (major type {})", static_cast<int>(major)));
      }
      return errors::Fail(errors::New("indefinite-length CBOR items are not allowed"));
    }
    std::uint64_t arg = TV_TRY(Argument(info));
    switch (major) {
      case CBORMajor::kBytes:
      case CBORMajor::kText:
        // arg can be as large as 2^64 - 1, so it is compared with the bytes left rather than added
        // to pos_, which could wrap.
        if (arg > d_.size() - pos_) return errors::Fail(Truncated());
        pos_ += static_cast<std::size_t>(arg);
        return {};
      case CBORMajor::kArray:
      case CBORMajor::kMap: {
        // depth is the number of containers around this item. A container at depth 15 is the
        // sixteenth level and passes; one at depth 16 fails. A scalar at depth 16 is still
        // allowed. The test before recursing also bounds the stack.
        if (depth + 1 > kCBORMaxDepth) {
          return errors::Fail(errors::Errorf("CBOR nesting exceeds {} levels", kCBORMaxDepth));
        }
        bool map = major == CBORMajor::kMap;
        // The count is checked before any element is read, so a huge claimed count fails at once
        // and the doubling below cannot overflow.
        if (map && arg > kCBORMaxMap) {
          return errors::Fail(
              errors::Errorf("CBOR map has {} pairs, maximum is {}", arg, kCBORMaxMap));
        }
        if (!map && arg > kCBORMaxArray) {
          return errors::Fail(
              errors::Errorf("CBOR array has {} elements, maximum is {}", arg, kCBORMaxArray));
        }
        std::uint64_t items = map ? arg * 2 : arg;
        for (std::uint64_t k = 0; k < items; ++k) TV_CHECK(Item(depth + 1));
        return {};
      }
      case CBORMajor::kSimple:
        // Simple values below 32 may not use the two-byte form: f8 1f is refused, f8 20 is
        // accepted.
        if (info == 24 && arg < 32)
          return errors::Fail(errors::Errorf("ill-formed CBOR simple value {}", arg));
        return {};
      default:
        return {};
    }
  }

  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
};

std::string_view MajorName(const CBORReader::Head& h) {
  switch (h.major) {
    case CBORMajor::kUnsigned:
      return "positive integer";
    case CBORMajor::kNegative:
      return "negative integer";
    case CBORMajor::kBytes:
      return "byte string";
    case CBORMajor::kText:
      return "text string";
    case CBORMajor::kArray:
      return "array";
    case CBORMajor::kMap:
      return "map";
    case CBORMajor::kTag:
      return "tag";
    case CBORMajor::kSimple:
      if (h.info == 20 || h.info == 21) return "boolean";
      if (h.info == 22 || h.info == 23) return "null";
      if (h.info >= 25 && h.info <= 27) return "float";
      return "simple value";
  }
  return "item";
}

// The value is -1 - n. For the largest n, n + 1 would wrap to 0, so that one text is spelled out.
std::string NegativeText(std::uint64_t n) {
  if (n == UINT64_MAX) return "-18446744073709551616";
  return fmt::format("-{}", n + 1);
}

}  // namespace

Result<void> CheckWellFormed(std::span<const std::uint8_t> data) {
  return WellFormed(data).Run();
}

// ---- Reader ----------------------------------------------------------------

Result<CBORReader::Head> CBORReader::Peek() const {
  // The head is read on a copy, so this reader's cursor stays where it is.
  CBORReader copy = *this;
  return copy.ReadHead();
}

bool CBORReader::PeekNull() const {
  return pos_ < data_.size() && (data_[pos_] == 0xf6 || data_[pos_] == 0xf7);
}

Result<CBORReader::Head> CBORReader::ReadHead() {
  if (pos_ >= data_.size()) return errors::Fail(errors::New("CBOR data item is truncated"));
  std::uint8_t ib = data_[pos_];
  Head h{static_cast<CBORMajor>(ib >> 5), static_cast<std::uint8_t>(ib & 31), 0};
  if (h.info >= 28) return errors::Fail(errors::New("ill-formed CBOR head"));
  std::size_t n = h.info < 24 ? 0 : std::size_t{1} << (h.info - 24);
  // The initial byte is known to exist, so subtracting it cannot wrap; what remains must hold the
  // n argument bytes.
  if (data_.size() - pos_ - 1 < n) return errors::Fail(errors::New("CBOR data item is truncated"));
  h.arg = h.info < 24 ? h.info : 0;
  for (std::size_t k = 0; k < n; ++k) h.arg = h.arg << 8 | data_[pos_ + 1 + k];
  // The cursor moves only here, after all checks, so a failed read leaves it on the initial byte.
  pos_ += 1 + n;
  return h;
}

// Joins the pushed names with dots, outermost first: "a" then "b" gives "field a.b".
std::string CBORReader::Where() const {
  if (path_.empty()) return "value";
  std::string w = "field ";
  for (std::size_t k = 0; k < path_.size(); ++k) {
    if (k) w += '.';
    w += path_[k];
  }
  return w;
}

Error CBORReader::TypeError(const Head& h, std::string_view type) const {
  return errors::Errorf("cannot decode CBOR {} into {} of type {}", MajorName(h), Where(), type);
}

Error CBORReader::OverflowError(const Head& h, std::string_view type) const {
  std::string v = h.major == CBORMajor::kNegative ? NegativeText(h.arg) : std::to_string(h.arg);
  return errors::Errorf("CBOR integer {} overflows {} of type {}", v, Where(), type);
}

Result<std::uint64_t> CBORReader::ReadUint(std::string_view type) {
  Head h = TV_TRY(Peek());
  if (h.major != CBORMajor::kUnsigned) return errors::Fail(TypeError(h, type));
  TV_CHECK(ReadHead());
  return h.arg;
}

// Accepts both integer kinds within [min, max]. max must not be negative, since it is cast to
// unsigned for the comparison.
Result<std::int64_t> CBORReader::ReadInt(std::int64_t min, std::int64_t max,
                                         std::string_view type) {
  Head h = TV_TRY(Peek());
  if (h.major == CBORMajor::kUnsigned) {
    if (h.arg > static_cast<std::uint64_t>(max)) {
      return errors::Fail(OverflowError(h, type));
    }
    TV_CHECK(ReadHead());
    return static_cast<std::int64_t>(h.arg);
  }
  // The bound on arg is -(min + 1): for min = -128 it is 127, so arg 127 (the value -128) passes
  // and 128 overflows. A min of 0 or more admits no negative value.
  if (h.major == CBORMajor::kNegative) {
    // The value is -1 - arg.
    if (min >= 0 || h.arg > static_cast<std::uint64_t>(-(min + 1))) {
      return errors::Fail(OverflowError(h, type));
    }
    TV_CHECK(ReadHead());
    return -1 - static_cast<std::int64_t>(h.arg);
  }
  return errors::Fail(TypeError(h, type));
}

Result<std::span<const std::uint8_t>> CBORReader::ReadBytes(std::string_view type) {
  Head h = TV_TRY(Peek());
  if (h.major != CBORMajor::kBytes) return errors::Fail(TypeError(h, type));
  TV_CHECK(ReadHead());
  if (h.arg > data_.size() - pos_) return errors::Fail(errors::New("CBOR data item is truncated"));
  // The result is a view into the reader's buffer, not a copy, and is valid only as long as that
  // buffer.
  auto b = data_.subspan(pos_, static_cast<std::size_t>(h.arg));
  pos_ += b.size();
  return b;
}

Result<std::string_view> CBORReader::ReadText(std::string_view type) {
  Head h = TV_TRY(Peek());
  if (h.major != CBORMajor::kText) return errors::Fail(TypeError(h, type));
  TV_CHECK(ReadHead());
  if (h.arg > data_.size() - pos_) return errors::Fail(errors::New("CBOR data item is truncated"));
  auto b = AsText(data_.subspan(pos_, static_cast<std::size_t>(h.arg)));
  pos_ += b.size();
  // CheckWellFormed does not look inside text, so the encoding is checked here. The cursor has
  // already moved past the string when this fails.
  if (!ValidUTF8(b)) return errors::Fail(errors::New("CBOR text string is not valid UTF-8"));
  return b;
}

Result<bool> CBORReader::ReadBool(std::string_view type) {
  Head h = TV_TRY(Peek());
  if (h.major != CBORMajor::kSimple || (h.info != 20 && h.info != 21))
    return errors::Fail(TypeError(h, type));
  TV_CHECK(ReadHead());
  return h.info == 21;
}

Result<std::size_t> CBORReader::ReadArrayHead(std::string_view type) {
  Head h = TV_TRY(Peek());
  if (h.major != CBORMajor::kArray) return errors::Fail(TypeError(h, type));
  TV_CHECK(ReadHead());
  return static_cast<std::size_t>(h.arg);
}

Result<std::size_t> CBORReader::ReadMapHead(std::string_view type) {
  Head h = TV_TRY(Peek());
  if (h.major != CBORMajor::kMap) return errors::Fail(TypeError(h, type));
  TV_CHECK(ReadHead());
  // This counts pairs, so the caller has twice as many items to read.
  return static_cast<std::size_t>(h.arg);
}

// Steps over one item with all its children. It has no depth or count limit of its own and depends
// on CheckWellFormed having bounded both.
Result<void> CBORReader::Skip() {
  Head h = TV_TRY(ReadHead());
  switch (h.major) {
    case CBORMajor::kBytes:
    case CBORMajor::kText:
      if (h.arg > data_.size() - pos_)
        return errors::Fail(errors::New("CBOR data item is truncated"));
      pos_ += static_cast<std::size_t>(h.arg);
      return {};
    case CBORMajor::kArray:
      for (std::uint64_t k = 0; k < h.arg; ++k) TV_CHECK(Skip());
      return {};
    case CBORMajor::kMap:
      for (std::uint64_t k = 0; k < h.arg * 2; ++k) TV_CHECK(Skip());
      return {};
    default:
      return {};
  }
}

}  // namespace tarnvex::codec
