/*
 * Reads, checks and writes JSON held in memory. The lexer cuts the input into tokens that are
 * views of it; the validator walks them once to accept or refuse a whole text, and the reader
 * hands values to its caller one at a time, holding at most one token read ahead. The writer
 * appends to a string and keeps a stack of open containers to place commas and indentation. The
 * value tree is built through the reader and written through the writer. Calls on both must follow
 * the nesting of the JSON.
 */
#include "internal/codec/json.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "internal/codec/encoding.h"

namespace tarnvex::codec {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `context` finishes the sentence, as in "invalid character 'x' after array element".
Error SyntaxError(char c, std::string_view context) {
  return errors::Errorf("invalid character {} {}", JSONLexer::QuoteChar(c), context);
}

// For input that stops inside a token and, in the reader, inside an open container. PlainEOF below
// is the reader's answer to input without a value; the validator also gives it when a value, name
// or separator is missing at the end.
const Error& UnexpectedEOF() {
  static const Error e = errors::New("unexpected EOF");
  return e;
}

const Error& PlainEOF() {
  static const Error e = errors::New("EOF");
  return e;
}

}  // namespace

std::string_view JSONKindName(JSONKind k) {
  switch (k) {
    case JSONKind::kNull:
      return "null";
    case JSONKind::kBool:
      return "bool";
    case JSONKind::kNumber:
      return "number";
    case JSONKind::kString:
      return "string";
    case JSONKind::kArray:
      return "array";
    case JSONKind::kObject:
      return "object";
  }
  return "value";
}

namespace {
std::string_view KindName(JSONKind k) {
  return JSONKindName(k);
}
}  // namespace

// ---- Lexer -----------------------------------------------------------------

std::string JSONLexer::QuoteChar(char c) {
  // The general case swaps the outer double quotes for single ones. The two quote characters are
  // answered first because which of them needs a backslash changes with the outer quotes.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = errors::Quote(std::string_view(&c, 1));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// Skips blanks but does not consume the character it returns. The result 0 stands for the end and
// also for a zero byte in the input, so callers that care check the position too.
char JSONLexer::PeekChar() {
  while (pos_ < data_.size() && IsBlank(data_[pos_])) ++pos_;
  return pos_ < data_.size() ? data_[pos_] : 0;
}

Error JSONLexer::EndError() const {
  return PlainEOF();
}

Result<JSONLexer::Token> JSONLexer::Next() {
  char c = PeekChar();
  if (pos_ >= data_.size()) return Token{JSONToken::kEnd, {}, pos_};
  // Not reached for empty or blank input, so that can be told apart from input that was cut off.
  started_ = true;
  std::size_t at = pos_;
  auto single = [&](JSONToken k) {
    ++pos_;
    return Token{k, data_.substr(at, 1), at};
  };
  switch (c) {
    case '[':
      return single(JSONToken::kBeginArray);
    case ']':
      return single(JSONToken::kEndArray);
    case '{':
      return single(JSONToken::kBeginObject);
    case '}':
      return single(JSONToken::kEndObject);
    case ',':
      return single(JSONToken::kComma);
    case ':':
      return single(JSONToken::kColon);
    case '"':
      return String();
    case 't':
      return Literal("true", JSONToken::kTrue);
    case 'f':
      return Literal("false", JSONToken::kFalse);
    case 'n':
      return Literal("null", JSONToken::kNull);
    default:
      // Only the first character decides the token; Number and Literal report what is wrong
      // further on.
      if (c == '-' || IsDigit(c)) return Number();
      return errors::Fail(SyntaxError(c, "looking for beginning of value"));
  }
}

// Checks a string literal and returns it with its quotes and escapes untouched. Decoding is left
// to Unquote, so skipped strings cost no allocation.
Result<JSONLexer::Token> JSONLexer::String() {
  std::size_t start = pos_++;
  while (pos_ < data_.size()) {
    char c = data_[pos_];
    if (c == '"') {
      ++pos_;
      return Token{JSONToken::kString, data_.substr(start, pos_ - start), start};
    }
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20)
      return errors::Fail(SyntaxError(c, "in string literal"));
    if (c == '\\') {
      if (++pos_ >= data_.size()) break;
      char e = data_[pos_];
      if (e == 'u') {
        // Ends on the fourth digit; the common ++pos_ below steps past it, as it does for
        // one-letter escapes.
        for (int k = 0; k < 4; ++k) {
          if (++pos_ >= data_.size()) return errors::Fail(UnexpectedEOF());
          if (HexDigit(data_[pos_]) < 0) {
            return errors::Fail(SyntaxError(data_[pos_], "in \\u hexadecimal character escape"));
          }
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return errors::Fail(SyntaxError(e, "in string escape code"));
      }
    }
    ++pos_;
  }
  return errors::Fail(UnexpectedEOF());
}

// Checks the grammar of a number without converting it, so range and precision are left to whoever
// reads the text.
Result<JSONLexer::Token> JSONLexer::Number() {
  std::size_t start = pos_;
  auto at_end = [&] { return pos_ >= data_.size(); };
  if (data_[pos_] == '-') {
    ++pos_;
    if (at_end()) return errors::Fail(UnexpectedEOF());
    if (!IsDigit(data_[pos_])) return errors::Fail(SyntaxError(data_[pos_], "in numeric literal"));
  }
  // A leading 0 ends the integer part: "012" gives the number 0 and then the number 12, which
  // fails where a separator or the end is expected.
  if (data_[pos_] == '0') {
    ++pos_;
  } else {
    while (!at_end() && IsDigit(data_[pos_])) ++pos_;
  }
  if (!at_end() && data_[pos_] == '.') {
    ++pos_;
    if (at_end()) return errors::Fail(UnexpectedEOF());
    if (!IsDigit(data_[pos_]))
      return errors::Fail(SyntaxError(data_[pos_], "after decimal point in numeric literal"));
    while (!at_end() && IsDigit(data_[pos_])) ++pos_;
  }
  if (!at_end() && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
    if (at_end()) return errors::Fail(UnexpectedEOF());
    if (!IsDigit(data_[pos_]))
      return errors::Fail(SyntaxError(data_[pos_], "in exponent of numeric literal"));
    while (!at_end() && IsDigit(data_[pos_])) ++pos_;
  }
  return Token{JSONToken::kNumber, data_.substr(start, pos_ - start), start};
}

Result<JSONLexer::Token> JSONLexer::Literal(std::string_view word, JSONToken kind) {
  std::size_t start = pos_;
  // Names the first mismatch: "trux" reports 'x' and expects 'e'. What follows the word is not
  // looked at; "truex" gives true, and the 'x' fails on the next call.
  for (std::size_t k = 0; k < word.size(); ++k, ++pos_) {
    if (pos_ >= data_.size()) return errors::Fail(UnexpectedEOF());
    if (data_[pos_] != word[k]) {
      return errors::Fail(SyntaxError(
          data_[pos_], fmt::format("in literal {} (expecting {})", word, QuoteChar(word[k]))));
    }
  }
  return Token{kind, data_.substr(start, word.size()), start};
}

std::string JSONLexer::Unquote(std::string_view lit) {
  std::string_view s = lit.substr(1, lit.size() - 2);
  std::string out;
  out.reserve(s.size());
  auto hex4 = [&](std::size_t at) {
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<char32_t>(HexDigit(s[at + k]));
    return v;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t r = hex4(i);
          i += 4;
          if (r >= 0xD800 && r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            char32_t lo = hex4(i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            }
          }
          AppendRune(out, r);  // a lone surrogate becomes U+FFFD
          break;
        }
        default:  // " \ /
          out += e;
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    // The size tells an invalid byte (1) from a U+FFFD that really stands in the text (3 bytes),
    // which is copied like other runes.
    if (r.rune == kRuneError && r.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

// ---- Pre-check -------------------------------------------------------------

namespace {

// Walks the tokens by recursive descent and keeps nothing but the member names of the objects now
// open. Beyond the grammar it bounds depth and member count and refuses repeated names.
class Validator {
 public:
  explicit Validator(std::string_view data) : lex_(data) {}

  Result<void> Run() {
    // The outermost value has depth 0 and no separator before it.
    TV_CHECK(Value(0, 0, {}));
    auto tok = lex_.Next();
    if (!tok || tok->kind != JSONToken::kEnd) {
      return errors::Fail(errors::New("JSON must contain exactly one value"));
    }
    return {};
  }

 private:
  // Checks one value at `depth`. When `sep` is set, that separator (',' or
  // ':') must come first; `sep_context` describes the place for the error.
  Result<void> Value(int depth, char sep, std::string_view sep_context) {
    // Tested before going deeper, so hostile nesting ends in an error and not in an exhausted call
    // stack.
    if (depth > kJSONMaxDepth) return errors::Fail(errors::New("JSON nesting exceeds limit"));
    if (sep != 0) TV_CHECK(Separator(sep, sep_context));
    auto tok = TV_TRY(lex_.Next());
    switch (tok.kind) {
      case JSONToken::kEnd:
        return errors::Fail(PlainEOF());
      case JSONToken::kString:
      case JSONToken::kNumber:
      case JSONToken::kTrue:
      case JSONToken::kFalse:
      case JSONToken::kNull:
        return {};
      case JSONToken::kBeginArray:
        return Array(depth);
      case JSONToken::kBeginObject:
        return Object(depth);
      default:
        return errors::Fail(errors::New("invalid JSON delimiter"));
    }
  }

  Result<void> Separator(char sep, std::string_view context) {
    char c = lex_.PeekChar();
    // Needed besides the character, since PeekChar gives 0 at the end and the message would then
    // name a character that is not there.
    if (lex_.AtEnd()) return errors::Fail(PlainEOF());
    if (c != sep) return errors::Fail(SyntaxError(c, context));
    TV_CHECK(lex_.Next());
    return {};
  }

  // Stops at either closing bracket. The wrong one, as in "[1}", is caught by the caller, which
  // then insists on its own kind.
  bool More() {
    char c = lex_.PeekChar();
    return !lex_.AtEnd() && c != ']' && c != '}';
  }

  Result<void> Array(int depth) {
    bool first = true;
    while (More()) {
      // After a comma a value must follow: in "[1,]" the ']' reaches Value as a token and is
      // refused as a delimiter.
      TV_CHECK(Value(depth + 1, first ? 0 : ',', "after array element"));
      first = false;
    }
    auto tok = lex_.Next();
    if (!tok || tok->kind != JSONToken::kEndArray)
      return errors::Fail(errors::New("invalid JSON array"));
    return {};
  }

  Result<void> Object(int depth) {
    std::vector<std::string> names;
    bool first = true;
    while (More()) {
      if (!first) TV_CHECK(Separator(',', "after object key:value pair"));
      auto tok = TV_TRY(lex_.Next());
      if (tok.kind == JSONToken::kEnd) return errors::Fail(PlainEOF());
      if (tok.kind != JSONToken::kString) return errors::Fail(errors::New("invalid JSON member"));
      std::string name = JSONLexer::Unquote(tok.text);
      // "ID" and "id" clash as well, because names are compared under case folding. The search is
      // linear per member; the member limit below keeps the total bounded.
      for (const auto& prev : names) {
        if (EqualFold(prev, name)) return errors::Fail(errors::New("duplicate JSON member"));
      }
      if (names.size() >= static_cast<std::size_t>(kJSONMaxMembers)) {
        return errors::Fail(errors::New("JSON object exceeds member limit"));
      }
      names.push_back(std::move(name));
      TV_CHECK(Value(depth + 1, ':', "after object key"));
      first = false;
    }
    auto tok = lex_.Next();
    if (!tok || tok->kind != JSONToken::kEndObject)
      return errors::Fail(errors::New("invalid JSON object"));
    return {};
  }

  JSONLexer lex_;
};

}  // namespace

Result<void> ValidateJSON(std::string_view data) {
  // Comes first because Unquote would quietly turn invalid bytes into U+FFFD.
  if (!ValidUTF8(data)) return errors::Fail(errors::New("JSON must be valid UTF-8"));
  return Validator(data).Run();
}

// ---- Writer ----------------------------------------------------------------

void JSONWriter::AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  // Writes `s` as a quoted JSON string. ASCII is handled byte by byte, the rest rune by rune, so
  // the output is valid UTF-8 even when `s` is not.
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(escape_html && html)) {
        out += static_cast<char>(b);
      } else {
        switch (b) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\f':
            out += "\\f";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          default:
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
      }
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    // Each invalid byte becomes one escape, while a genuine U+FFFD has size 3 and is copied.
    if (r.rune == kRuneError && r.size == 1) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      // Legal inside JSON strings, but line ends in older JavaScript, so they are escaped whatever
      // the options say.
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

void JSONWriter::NewLine(std::size_t depth) {
  out_ += '\n';
  for (std::size_t k = 0; k < depth; ++k) out_ += options_.indent;
}

// Runs before each key, value and opening bracket. Directly after a key it writes nothing, as Key
// has already placed the comma and the line break; in an open container it adds the comma from the
// second item on; at the top level it does nothing.
void JSONWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.count > 0) out_ += ',';
  ++top.count;
  if (!options_.indent.empty()) NewLine(stack_.size());
}

void JSONWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
}

void JSONWriter::EndObject() {
  // Read before the pop, which removes the count. Empty containers stay on one line as "{}", and
  // the closing bracket is indented for the level outside.
  bool had = !stack_.empty() && stack_.back().count > 0;
  if (!stack_.empty()) stack_.pop_back();
  if (had && !options_.indent.empty()) NewLine(stack_.size());
  out_ += '}';
}

void JSONWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
}

void JSONWriter::EndArray() {
  bool had = !stack_.empty() && stack_.back().count > 0;
  if (!stack_.empty()) stack_.pop_back();
  if (had && !options_.indent.empty()) NewLine(stack_.size());
  out_ += ']';
}

// Counts as the container's next item. The flag it sets makes the value that follows continue on
// the same line without a comma, so one value must follow each key.
void JSONWriter::Key(std::string_view name) {
  BeforeValue();
  AppendQuoted(out_, name, options_.escape_html);
  out_ += options_.indent.empty() ? ":" : ": ";
  after_key_ = true;
}

void JSONWriter::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s, options_.escape_html);
}

void JSONWriter::Int(std::int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JSONWriter::Uint(std::uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JSONWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JSONWriter::Null() {
  BeforeValue();
  out_ += "null";
}

// The text goes out as it is, neither checked nor indented; the caller answers for its being one
// JSON value.
void JSONWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
}

// Keeps the first error. Writing may go on after it, but Finish then returns that error and no
// text.
void JSONWriter::Fail(Error err) {
  if (!error_) error_ = std::move(err);
}

Result<std::string> JSONWriter::Finish() && {
  if (error_) return errors::Fail(*error_);
  return std::move(out_);
}

// ---- Reader ----------------------------------------------------------------

Result<JSONLexer::Token> JSONReader::Token() {
  // The one place that takes the looked-ahead token before asking the lexer for more; going
  // straight to the lexer would skip it.
  if (peeked_) {
    auto t = *peeked_;
    peeked_.reset();
    return t;
  }
  return lex_.Next();
}

// Reads a token ahead and leaves it in peeked_, so repeated calls give the same answer. The read
// methods build on this: they look first and take the token only if its kind fits.
Result<JSONKind> JSONReader::Peek() {
  if (!peeked_) peeked_ = TV_TRY(lex_.Next());
  switch (peeked_->kind) {
    case JSONToken::kNull:
      return JSONKind::kNull;
    case JSONToken::kTrue:
    case JSONToken::kFalse:
      return JSONKind::kBool;
    case JSONToken::kNumber:
      return JSONKind::kNumber;
    case JSONToken::kString:
      return JSONKind::kString;
    case JSONToken::kBeginArray:
      return JSONKind::kArray;
    case JSONToken::kBeginObject:
      return JSONKind::kObject;
    case JSONToken::kEnd:
      // Empty input is a plain EOF; after some token the same end means that the text was cut
      // short.
      return errors::Fail(lex_.SawAnything() ? UnexpectedEOF() : PlainEOF());
    default:
      return errors::Fail(SyntaxError(peeked_->text[0], "looking for beginning of value"));
  }
}

Result<bool> JSONReader::TakeNull() {
  // When the value is something else, it stays in place for the next read.
  if (TV_TRY(Peek()) != JSONKind::kNull) return false;
  peeked_.reset();
  return true;
}

Result<std::string> JSONReader::ReadString() {
  return ReadStringAs("string");
}

// `type` serves only the error message. A value of another kind is not consumed, so the caller can
// still read or skip it.
Result<std::string> JSONReader::ReadStringAs(std::string_view type) {
  JSONKind k = TV_TRY(Peek());
  if (k != JSONKind::kString) return errors::Fail(TypeError(KindName(k), type));
  auto tok = *peeked_;
  peeked_.reset();
  return JSONLexer::Unquote(tok.text);
}

Result<std::string_view> JSONReader::ReadNumber() {
  JSONKind k = TV_TRY(Peek());
  if (k != JSONKind::kNumber) return errors::Fail(TypeError(KindName(k), "number"));
  auto tok = *peeked_;
  peeked_.reset();
  // A view into the input, valid no longer than the input itself.
  return tok.text;
}

Result<bool> JSONReader::ReadBool() {
  JSONKind k = TV_TRY(Peek());
  if (k != JSONKind::kBool) return errors::Fail(TypeError(KindName(k), "bool"));
  bool v = peeked_->kind == JSONToken::kTrue;
  peeked_.reset();
  return v;
}

Result<std::int64_t> JSONReader::ReadInt(std::int64_t min, std::int64_t max,
                                         std::string_view type) {
  JSONKind k = TV_TRY(Peek());
  if (k != JSONKind::kNumber) return errors::Fail(TypeError(KindName(k), type));
  std::string_view text = TV_TRY(ReadNumber());
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up, so "1.0" and "1e3" are refused even though their values are
  // whole: from_chars stops at the '.' or the 'e'. Numbers too large for 64 bits come back through
  // `ec`. By now the number is consumed, unlike after a mismatch of kind.
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return errors::Fail(TypeError(fmt::format("number {}", text), type));
  }
  return v;
}

Result<std::uint64_t> JSONReader::ReadUint(std::uint64_t max, std::string_view type) {
  JSONKind k = TV_TRY(Peek());
  if (k != JSONKind::kNumber) return errors::Fail(TypeError(KindName(k), type));
  std::string_view text = TV_TRY(ReadNumber());
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The sign test makes the refusal explicit for "-0" too.
  if (text.starts_with('-') || ec != std::errc() || end != text.data() + text.size() || v > max) {
    return errors::Fail(TypeError(fmt::format("number {}", text), type));
  }
  return v;
}

Result<void> JSONReader::Enter() {
  // Record types bound the depth themselves; this bounds free-form values.
  if (stack_.size() >= 512) return errors::Fail(errors::New("exceeded max depth"));
  return {};
}

Result<void> JSONReader::BeginObject() {
  JSONKind k = TV_TRY(Peek());
  if (k != JSONKind::kObject) return errors::Fail(TypeError(KindName(k), "object"));
  // Before the token is taken, so a refused container is left unread.
  TV_CHECK(Enter());
  peeked_.reset();
  // The second flag says that no member has been read yet, which NextMember needs to know whether
  // a comma is due.
  stack_.push_back({true, true});
  return {};
}

// Moves to the next member and leaves the reader just before its value, or closes the object and
// returns false. The caller must read or skip that value before calling again. Must follow
// BeginObject, as it uses the top of the stack.
Result<bool> JSONReader::NextMember(std::string& name) {
  auto tok = TV_TRY(Token());
  Level& top = stack_.back();
  if (tok.kind == JSONToken::kEndObject && top.first) {
    stack_.pop_back();
    return false;
  }
  if (!top.first) {
    if (tok.kind == JSONToken::kEndObject) {
      stack_.pop_back();
      return false;
    }
    if (tok.kind == JSONToken::kEnd) return errors::Fail(UnexpectedEOF());
    if (tok.kind != JSONToken::kComma)
      return errors::Fail(SyntaxError(tok.text[0], "after object key:value pair"));
    // After the comma a name is required, so "}" here fails and a trailing comma is refused.
    tok = TV_TRY(Token());
  }
  if (tok.kind == JSONToken::kEnd) return errors::Fail(UnexpectedEOF());
  if (tok.kind != JSONToken::kString) {
    return errors::Fail(SyntaxError(tok.text[0], "looking for beginning of object key string"));
  }
  name = JSONLexer::Unquote(tok.text);
  auto colon = TV_TRY(Token());
  if (colon.kind == JSONToken::kEnd) return errors::Fail(UnexpectedEOF());
  if (colon.kind != JSONToken::kColon)
    return errors::Fail(SyntaxError(colon.text[0], "after object key"));
  top.first = false;
  return true;
}

Result<void> JSONReader::BeginArray() {
  JSONKind k = TV_TRY(Peek());
  if (k != JSONKind::kArray) return errors::Fail(TypeError(KindName(k), "array"));
  TV_CHECK(Enter());
  peeked_.reset();
  stack_.push_back({false, true});
  return {};
}

// Like NextMember, but the value itself is what comes next. It must be read or skipped before the
// next call.
Result<bool> JSONReader::NextElement() {
  auto tok = TV_TRY(Token());
  Level& top = stack_.back();
  if (tok.kind == JSONToken::kEndArray) {
    stack_.pop_back();
    return false;
  }
  if (!top.first) {
    if (tok.kind == JSONToken::kEnd) return errors::Fail(UnexpectedEOF());
    if (tok.kind != JSONToken::kComma)
      return errors::Fail(SyntaxError(tok.text[0], "after array element"));
  } else {
    // Without a comma in front, the token just taken already belongs to the element and is handed
    // back for the read that follows. An end token goes back too and surfaces there as an
    // unexpected EOF.
    peeked_ = tok;  // the first element's token
  }
  top.first = false;
  return true;
}

// Passes over one value of any kind, checking its grammar on the way. The recursion is bounded by
// the limit in Enter.
Result<void> JSONReader::Skip() {
  JSONKind k = TV_TRY(Peek());
  switch (k) {
    case JSONKind::kObject: {
      TV_CHECK(BeginObject());
      std::string name;
      while (TV_TRY(NextMember(name))) TV_CHECK(Skip());
      return {};
    }
    case JSONKind::kArray: {
      TV_CHECK(BeginArray());
      while (TV_TRY(NextElement())) TV_CHECK(Skip());
      return {};
    }
    default:
      peeked_.reset();
      return {};
  }
}

bool JSONReader::AtEnd() {
  if (peeked_) return peeked_->kind == JSONToken::kEnd;
  return lex_.AtEnd();
}

Error JSONReader::TrailingError() {
  // Meant for when AtEnd is false: an end token has no text to take a character from.
  char c = peeked_ ? peeked_->text[0] : lex_.PeekChar();
  return SyntaxError(c, "after top-level value");
}

Error JSONReader::TypeError(std::string_view what, std::string_view type) const {
  if (path_.empty())
    return errors::Errorf("json: cannot unmarshal {} into value of type {}", what, type);
  // Joins the open fields with dots: with "a" and "b" pushed, the message names field a.b.
  std::string path;
  for (const auto& p : path_) {
    if (!path.empty()) path += '.';
    path += p;
  }
  return errors::Errorf("json: cannot unmarshal {} into field {} of type {}", what, path, type);
}

// Pushes and pops must pair up, or later errors name the wrong field.
void JSONReader::PushField(std::string_view name) {
  path_.emplace_back(name);
}
void JSONReader::PopField() {
  path_.pop_back();
}

// ---- Value tree ------------------------------------------------------------

JSONKind JSONValue::Kind() const {
  // The numbers are positions in the variant, so its alternatives and these cases must change
  // together. Position 0 is null.
  switch (v_.index()) {
    case 1:
      return JSONKind::kBool;
    case 2:
      return JSONKind::kNumber;
    case 3:
      return JSONKind::kString;
    case 4:
      return JSONKind::kArray;
    case 5:
      return JSONKind::kObject;
    default:
      return JSONKind::kNull;
  }
}

// Turns a null value into an object on first use, so a tree can be built by plain assignment. On
// another kind std::get throws std::bad_variant_access.
JSONValue& JSONValue::operator[](const std::string& key) {
  if (IsNull()) v_ = Object{};
  return std::get<Object>(v_)[key];
}

void JSONValue::Write(JSONWriter& w) const {
  switch (Kind()) {
    case JSONKind::kNull:
      w.Null();
      break;
    case JSONKind::kBool:
      w.Bool(std::get<bool>(v_));
      break;
    case JSONKind::kNumber:
      // Numbers are kept as text from reading to writing, so digits beyond the precision of a
      // double survive.
      w.Raw(std::get<Number>(v_).text);
      break;
    case JSONKind::kString:
      w.String(std::get<std::string>(v_));
      break;
    case JSONKind::kArray:
      w.BeginArray();
      for (const auto& e : std::get<Array>(v_)) e.Write(w);
      w.EndArray();
      break;
    case JSONKind::kObject:
      w.BeginObject();
      for (const auto& [k, v] : std::get<Object>(v_)) {
        w.Key(k);
        v.Write(w);
      }
      w.EndObject();
      break;
  }
}

// Builds the tree recursively, one call per value. Depth is bounded by the reader's own limit, as
// arrays and objects are opened through BeginArray and BeginObject.
Result<JSONValue> JSONValue::Read(JSONReader& r) {
  JSONKind k = TV_TRY(r.Peek());
  switch (k) {
    case JSONKind::kNull:
      TV_CHECK(r.Skip());
      return JSONValue();
    case JSONKind::kBool:
      return JSONValue(TV_TRY(r.ReadBool()));
    case JSONKind::kNumber:
      return NumberText(std::string(TV_TRY(r.ReadNumber())));
    case JSONKind::kString:
      return JSONValue(TV_TRY(r.ReadString()));
    case JSONKind::kArray: {
      Array a;
      TV_CHECK(r.BeginArray());
      while (TV_TRY(r.NextElement())) a.push_back(TV_TRY(Read(r)));
      return JSONValue(std::move(a));
    }
    case JSONKind::kObject: {
      Object o;
      TV_CHECK(r.BeginObject());
      std::string name;
      while (TV_TRY(r.NextMember(name))) o[name] = TV_TRY(Read(r));  // the last repeated name wins
      return JSONValue(std::move(o));
    }
  }
  return JSONValue();
}

Result<JSONValue> JSONValue::Parse(std::string_view json) {
  JSONReader r(json);
  JSONValue v = TV_TRY(Read(r));
  // Read stops after one value, so anything left, like the 2 in "1 2", is refused here.
  if (!r.AtEnd()) return errors::Fail(r.TrailingError());
  return v;
}

Result<std::string> JSONValue::Encode(const JSONOptions& options) const {
  JSONWriter w(options);
  Write(w);
  return std::move(w).Finish();
}

}  // namespace tarnvex::codec
