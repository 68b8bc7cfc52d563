#include "internal/scm/record.h"

#include <fmt/format.h>

#include <map>
#include <variant>
#include <vector>

namespace tarnvex::scm {
namespace {

// A small JSON subset for these flat records: strings, unsigned integers,
// booleans and lists of strings.
using Value = std::variant<std::string, std::uint64_t, bool, std::vector<std::string>>;

void PutString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  Result<std::map<std::string, Value>> Object() {
    std::map<std::string, Value> out;
    Skip();
    if (!Eat('{')) return Bad();
    Skip();
    if (Eat('}')) return Finish(std::move(out));
    for (;;) {
      Skip();
      auto key = String();
      if (!key) return Bad();
      Skip();
      if (!Eat(':')) return Bad();
      Skip();
      auto v = ValueAt();
      if (!v) return Bad();
      if (!out.emplace(std::move(*key), std::move(*v)).second) return Bad();
      Skip();
      if (Eat('}')) break;
      if (!Eat(',')) return Bad();
    }
    return Finish(std::move(out));
  }

 private:
  Result<std::map<std::string, Value>> Finish(std::map<std::string, Value> out) {
    Skip();
    if (pos_ != in_.size()) return Bad();
    return out;
  }
  static std::unexpected<Error> Bad() { return errors::Fail(errors::New("malformed record")); }
  void Skip() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\n' || in_[pos_] == '\t' || in_[pos_] == '\r'))
      ++pos_;
  }
  bool Eat(char c) {
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::optional<Value> ValueAt() {
    if (pos_ >= in_.size()) return std::nullopt;
    char c = in_[pos_];
    if (c == '"') {
      auto s = String();
      if (!s) return std::nullopt;
      return Value(std::move(*s));
    }
    if (in_.substr(pos_, 4) == "true") {
      pos_ += 4;
      return Value(true);
    }
    if (in_.substr(pos_, 5) == "false") {
      pos_ += 5;
      return Value(false);
    }
    if (c == '[') {
      ++pos_;
      std::vector<std::string> list;
      Skip();
      if (Eat(']')) return Value(std::move(list));
      for (;;) {
        Skip();
        auto s = String();
        if (!s) return std::nullopt;
        list.push_back(std::move(*s));
        Skip();
        if (Eat(']')) break;
        if (!Eat(',')) return std::nullopt;
      }
      return Value(std::move(list));
    }
    if (c >= '0' && c <= '9') {
      if (c == '0' && pos_ + 1 < in_.size() && in_[pos_ + 1] >= '0' && in_[pos_ + 1] <= '9')
        return std::nullopt;
      std::uint64_t v = 0;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
        v = v * 10 + static_cast<std::uint64_t>(in_[pos_] - '0');
        if (v > 0xffffffffull) return std::nullopt;
        ++pos_;
      }
      return Value(v);
    }
    return std::nullopt;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  std::optional<std::string> String() {
    if (!Eat('"')) return std::nullopt;
    std::string s;
    while (pos_ < in_.size()) {
      char c = in_[pos_++];
      if (c == '"') return s;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        s.push_back(c);
        continue;
      }
      if (pos_ >= in_.size()) return std::nullopt;
      char e = in_[pos_++];
      switch (e) {
        case '"':
          s.push_back('"');
          break;
        case '\\':
          s.push_back('\\');
          break;
        case '/':
          s.push_back('/');
          break;
        case 'n':
          s.push_back('\n');
          break;
        case 'r':
          s.push_back('\r');
          break;
        case 't':
          s.push_back('\t');
          break;
        case 'b':
          s.push_back('\b');
          break;
        case 'f':
          s.push_back('\f');
          break;
        case 'u': {
          if (pos_ + 4 > in_.size()) return std::nullopt;
          int v = 0;
          for (int i = 0; i < 4; ++i) {
            int h = Hex(in_[pos_ + i]);
            if (h < 0) return std::nullopt;
            v = v * 16 + h;
          }
          pos_ += 4;
          if (v >= 0xd800 && v <= 0xdfff) return std::nullopt;
          if (v < 0x80) {
            s.push_back(static_cast<char>(v));
          } else if (v < 0x800) {
            s.push_back(static_cast<char>(0xc0 | (v >> 6)));
            s.push_back(static_cast<char>(0x80 | (v & 0x3f)));
          } else {
            s.push_back(static_cast<char>(0xe0 | (v >> 12)));
            s.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3f)));
            s.push_back(static_cast<char>(0x80 | (v & 0x3f)));
          }
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

template <class T>
bool Take(std::map<std::string, Value>& m, const char* key, T& out) {
  auto it = m.find(key);
  if (it == m.end()) return false;
  if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint16_t>) {
    auto* v = std::get_if<std::uint64_t>(&it->second);
    if (!v || *v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(*v);
  } else {
    auto* v = std::get_if<T>(&it->second);
    if (!v) return false;
    out = std::move(*v);
  }
  m.erase(it);
  return true;
}

}  // namespace

std::string EncodeRegistration(const Entry& e) {
  const Config& c = e.config;
  std::string out = "{";
  auto num = [&](const char* k, std::uint64_t v) { out += fmt::format("\"{}\":{},", k, v); };
  auto str = [&](const char* k, std::string_view v) {
    out += fmt::format("\"{}\":", k);
    PutString(out, v);
    out += ",";
  };
  num("ServiceType", c.ServiceType);
  num("StartType", c.StartType);
  num("ErrorControl", c.ErrorControl);
  str("BinaryPathName", c.BinaryPathName);
  str("LoadOrderGroup", c.LoadOrderGroup);
  num("TagId", c.TagId);
  out += "\"Dependencies\":[";
  for (std::size_t i = 0; i < c.Dependencies.size(); ++i) {
    if (i) out += ",";
    PutString(out, c.Dependencies[i]);
  }
  out += "],";
  str("ServiceStartName", c.ServiceStartName);
  str("DisplayName", c.DisplayName);
  str("Description", c.Description);
  num("SidType", c.SidType);
  out += fmt::format("\"DelayedAutoStart\":{},\"DeleteFlag\":{}}}\n", c.DelayedAutoStart,
                     e.delete_flag);
  return out;
}

Result<Entry> DecodeRegistration(std::string_view name, std::string_view text) {
  auto m = TV_TRY(Parser(text).Object());
  Entry e;
  e.name = std::string(name);
  Config& c = e.config;
  bool ok =
      Take(m, "ServiceType", c.ServiceType) && Take(m, "StartType", c.StartType) &&
      Take(m, "ErrorControl", c.ErrorControl) && Take(m, "BinaryPathName", c.BinaryPathName) &&
      Take(m, "LoadOrderGroup", c.LoadOrderGroup) && Take(m, "TagId", c.TagId) &&
      Take(m, "Dependencies", c.Dependencies) && Take(m, "ServiceStartName", c.ServiceStartName) &&
      Take(m, "DisplayName", c.DisplayName) && Take(m, "Description", c.Description) &&
      Take(m, "SidType", c.SidType) && Take(m, "DelayedAutoStart", c.DelayedAutoStart) &&
      Take(m, "DeleteFlag", e.delete_flag) && m.empty();
  if (!ok) return errors::Fail(errors::New("malformed record"));
  return e;
}

std::string EncodeEvent(const Event& ev) {
  std::string out = "{\"time\":";
  PutString(out, ev.time);
  out += ",\"source\":";
  PutString(out, ev.source);
  out += fmt::format(",\"type\":{},\"id\":{},\"message\":", ev.type, ev.id);
  PutString(out, ev.message);
  out += ",\"user\":";
  PutString(out, ev.user);
  out += "}\n";
  return out;
}

Result<Event> DecodeEvent(std::string_view line) {
  auto m = TV_TRY(Parser(line).Object());
  Event ev;
  bool ok = Take(m, "time", ev.time) && Take(m, "source", ev.source) && Take(m, "type", ev.type) &&
            Take(m, "id", ev.id) && Take(m, "message", ev.message) && Take(m, "user", ev.user) &&
            m.empty();
  if (!ok) return errors::Fail(errors::New("malformed record"));
  return ev;
}

}  // namespace tarnvex::scm
