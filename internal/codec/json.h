// JSON: the strict structural pre-check, a tokenizer, the writer and the
// reader that record decoding is built on, and a small value tree.
//
//   ValidateJSON(bytes)      the pre-check every reader of untrusted JSON runs
//                            first (UTF-8, nesting 16, 128 members per object,
//                            case-folded duplicate names, exactly one value).
//   JSONWriter               compact by default; optional indentation, HTML
//                            escaping on by default (< > & as \u003c \u003e \u0026),
//                            U+2028/U+2029 always escaped, \ufffd per invalid byte.
//   JSONReader               pulls values for the record decoder (record.h);
//                            keeps the strict/lenient choice for unknown members.
//   JSONValue                null, bool, number (kept as text), string, array,
//                            object (keys sorted bytewise).
//
// Records are encoded and decoded with EncodeJSON / DecodeJSON of record.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/errors/errors.h"

namespace tarnvex::codec {

// Limits of the pre-check.
inline constexpr int kJSONMaxDepth = 16;
inline constexpr int kJSONMaxMembers = 128;

// Returns the first structural fault of `data`, or nothing. It does not
// decode: numbers are kept as text, so 1e999 passes.
Result<void> ValidateJSON(std::string_view data);

// ---- Tokenizer -------------------------------------------------------------

enum class JSONToken {
  kBeginArray,   // [
  kEndArray,     // ]
  kBeginObject,  // {
  kEndObject,    // }
  kComma,        // ,
  kColon,        // :
  kString,       // text holds the raw literal with its quotes
  kNumber,       // text holds the number as written
  kTrue,
  kFalse,
  kNull,
  kEnd,  // end of input
};

// A lexer over one buffer. Errors read like "invalid character 'x' looking
// for beginning of value"; the end of input where a value must start is
// "EOF" at the very start of the input and "unexpected EOF" later.
class JSONLexer {
 public:
  explicit JSONLexer(std::string_view data) : data_(data) {}

  struct Token {
    JSONToken kind;
    std::string_view text;
    std::size_t offset;
  };

  // The next token; `kEnd` at the end of input.
  Result<Token> Next();
  // The first byte of the next token after white space, or 0 at the end
  // (a NUL byte in the input also reads as 0: tell them apart with AtEnd).
  char PeekChar();
  // Whether only white space remains.
  bool AtEnd() {
    PeekChar();
    return pos_ >= data_.size();
  }
  std::size_t Offset() const { return pos_; }
  bool SawAnything() const { return started_; }

  // The text of a string literal (with its quotes) as it is decoded: escapes
  // resolved, surrogate pairs joined, lone surrogates and invalid bytes as
  // U+FFFD.
  static std::string Unquote(std::string_view literal);
  // Describes byte `c` the way errors quote it: 'x', '\n', '\x80'.
  static std::string QuoteChar(char c);

 private:
  Result<Token> String();
  Result<Token> Number();
  Result<Token> Literal(std::string_view word, JSONToken kind);
  Error EndError() const;

  std::string_view data_;
  std::size_t pos_ = 0;
  bool started_ = false;
};

// ---- Writer ----------------------------------------------------------------

struct JSONOptions {
  // Escape < > & (the canonical form). Off only where a file asks for it.
  bool escape_html = true;
  // Indentation per level ("" = compact). Indented output puts each member
  // and element on its own line and writes ": " after a name.
  std::string indent;
};

class JSONWriter {
 public:
  explicit JSONWriter(JSONOptions options = {}) : options_(std::move(options)) {}

  void BeginObject();
  void EndObject();
  // The next member's name; a value call must follow.
  void Key(std::string_view name);
  void BeginArray();
  void EndArray();
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Bool(bool v);
  void Null();
  // A number or other value whose JSON text the caller already has.
  void Raw(std::string_view json);

  // Records the first failure; Finish() returns it.
  void Fail(Error err);
  bool Failed() const { return error_.has_value(); }
  Result<std::string> Finish() &&;

  // Appends `s` as a JSON string literal.
  static void AppendQuoted(std::string& out, std::string_view s, bool escape_html);

 private:
  void BeforeValue();
  void NewLine(std::size_t depth);

  struct Level {
    bool object;
    std::size_t count;
  };
  JSONOptions options_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

// ---- Reader ----------------------------------------------------------------

struct DecodeOptions {
  // Ignore object members that name no field (the lenient files); by
  // default they are refused with `json: unknown field "name"`.
  bool allow_unknown = false;
};

enum class JSONKind { kNull, kBool, kNumber, kString, kArray, kObject };
// "null", "bool", "number", "string", "array", "object".
std::string_view JSONKindName(JSONKind k);

// Pulls one value at a time for typed decoding. Record fields are matched
// by the record layer; this class provides the primitives and the messages.
class JSONReader {
 public:
  explicit JSONReader(std::string_view data, DecodeOptions options = {})
      : lex_(data), options_(options) {}

  const DecodeOptions& Options() const { return options_; }

  // Kind of the next value (its first token is not consumed).
  Result<JSONKind> Peek();
  // Consumes a null if one comes next.
  Result<bool> TakeNull();
  Result<std::string> ReadString();
  // A string for a value of type `type` (the name in the type error).
  Result<std::string> ReadStringAs(std::string_view type);
  // A number's text as written.
  Result<std::string_view> ReadNumber();
  Result<bool> ReadBool();
  Result<std::int64_t> ReadInt(std::int64_t min, std::int64_t max, std::string_view type);
  Result<std::uint64_t> ReadUint(std::uint64_t max, std::string_view type);

  // Objects: BeginObject, then NextMember until it gives false.
  Result<void> BeginObject();
  // Reads the next member's name (and its ':'); false at the closing '}'.
  Result<bool> NextMember(std::string& name);
  // Arrays: BeginArray, then NextElement until it gives false.
  Result<void> BeginArray();
  Result<bool> NextElement();
  // Skips one value of any kind.
  Result<void> Skip();

  // After the value(s): true when only white space remains.
  bool AtEnd();
  // The error for what follows a complete top-level value.
  Error TrailingError();

  // "json: cannot unmarshal <kind> into <where> of type <type>".
  Error TypeError(std::string_view what, std::string_view type) const;
  // Field path for messages; the record layer pushes member names.
  void PushField(std::string_view name);
  void PopField();

 private:
  friend class JSONValue;
  Result<JSONLexer::Token> Token();
  Result<void> Enter();

  JSONLexer lex_;
  DecodeOptions options_;
  std::optional<JSONLexer::Token> peeked_;
  struct Level {
    bool object;
    bool first;
  };
  std::vector<Level> stack_;
  std::vector<std::string> path_;
};

// ---- Value tree ------------------------------------------------------------

class JSONValue {
 public:
  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue>;  // bytewise key order

  JSONValue() = default;  // null
  JSONValue(std::nullptr_t) {}
  JSONValue(bool b) : v_(b) {}
  JSONValue(const char* s) : v_(std::string(s)) {}
  JSONValue(std::string s) : v_(std::move(s)) {}
  JSONValue(std::string_view s) : v_(std::string(s)) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) JSONValue(I v)
      : v_(Number{std::to_string(v)}) {}
  JSONValue(Array a) : v_(std::move(a)) {}
  JSONValue(Object o) : v_(std::move(o)) {}
  // A number given by its JSON text (not checked).
  static JSONValue NumberText(std::string text) { return JSONValue(Number{std::move(text)}); }

  JSONKind Kind() const;
  bool IsNull() const { return Kind() == JSONKind::kNull; }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const std::string* AsNumberText() const {
    auto n = std::get_if<Number>(&v_);
    return n ? &n->text : nullptr;
  }
  const Array* AsArray() const { return std::get_if<Array>(&v_); }
  Array* AsArray() { return std::get_if<Array>(&v_); }
  const Object* AsObject() const { return std::get_if<Object>(&v_); }
  Object* AsObject() { return std::get_if<Object>(&v_); }
  // Object member access; makes this value an object if it is null.
  JSONValue& operator[](const std::string& key);

  void Write(JSONWriter& w) const;
  static Result<JSONValue> Read(JSONReader& r);
  // Parses one JSON document (white space around it allowed).
  static Result<JSONValue> Parse(std::string_view json);
  // Encodes with the given options.
  Result<std::string> Encode(const JSONOptions& options = {}) const;

  friend bool operator==(const JSONValue&, const JSONValue&) = default;

 private:
  struct Number {
    std::string text;
    friend bool operator==(const Number&, const Number&) = default;
  };
  explicit JSONValue(Number n) : v_(std::move(n)) {}
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

}  // namespace tarnvex::codec
