/*
 * Turns a list of command-line arguments into typed values. Registering a flag appends its default
 * to a per-type container, returns a reference to that element and stores a setter that writes to
 * the same element, so flags must be registered before Parse runs. Parse splits each argument into
 * name and value, looks the name up in flags_ and calls the setter, which goes through the
 * matching text parser. What remains after the flags goes to rest_. Failures come back as Result
 * errors, and Failf also appends the message and the usage text to diagnostics_ when that is set.
 */
#include "cmd/tarnvex/flags.h"

#include <fmt/format.h>

#include <limits>

namespace tarnvex::cmd {

namespace {

// A plain range test, so the bytes of a multi-byte unit name in ParseDuration are simply not
// digits, whatever the sign of char.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Letters beyond the base still get a value (g is 16), and other characters get 99, so the
// caller's single d >= base test rejects both.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// These texts reach the user: Parse puts them at the end of its "invalid value" message.
Error Invalid() { return errors::New("parse error"); }
Error OutOfRange() { return errors::New("value out of range"); }

}  // namespace

// Parse returns this error when -h or -help is given and no flag of that name is defined.
const Error& ErrHelp() {
  static const Error err = errors::New("flag: help requested");
  return err;
}

// Only these exact spellings count; "tRUE", "yes" and the empty string are parse errors.
Result<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : kTrue)
    if (s == t) return true;
  for (auto f : kFalse)
    if (s == f) return false;
  return errors::Fail(Invalid());
}

namespace {

// The digits of an integer without its sign: a base prefix (0x, 0o, 0b, or a
// leading 0 for octal), underscores between digits after a prefix, at most
// `limit`.
Result<unsigned __int128> ParseMagnitude(std::string_view s, unsigned __int128 limit) {
  // Also catches a lone "+" or "-", since ParseInt strips the sign first.
  if (s.empty()) return errors::Fail(Invalid());
  int base = 10;
  bool prefixed = false;
  // The size test keeps a lone "0" decimal. With more characters a leading 0 selects a base: "017"
  // is 15, and "08" fails because 8 is no octal digit.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16, prefixed = true;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, prefixed = true;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, prefixed = true;
      s.remove_prefix(2);
    } else {
      base = 8, prefixed = true;
      s.remove_prefix(1);
    }
  }
  // Underscores only with a base prefix, and only between digits (or right
  // after the prefix).
  bool last_digit = prefixed;  // the prefix counts as a digit here
  // Needed because last_digit starts out true after a prefix; without it a bare "0x" would pass as
  // zero.
  bool any = false;
  unsigned __int128 v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || !last_digit) return errors::Fail(Invalid());
      last_digit = false;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return errors::Fail(Invalid());
    last_digit = true;
    any = true;
    v = v * base + d;
    // Clamping to limit + 1 keeps v from wrapping however long the input is, while the loop goes
    // on checking syntax.
    if (v > limit) {
      overflow = true;
      v = limit + 1;
    }
  }
  // Syntax is judged before range, so an oversized number with a stray letter is a parse error,
  // not "value out of range". A trailing underscore, as in "0x1_", fails here too.
  if (!any || !last_digit) return errors::Fail(Invalid());
  if (overflow) return errors::Fail(OutOfRange());
  return v;
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The negative range reaches one further: -9223372036854775808 is accepted, the same digits
  // without the minus are out of range.
  const unsigned __int128 limit = neg ? static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1
                                      : std::numeric_limits<std::int64_t>::max();
  unsigned __int128 v = TV_TRY(ParseMagnitude(s, limit));
  // Negated in 128 bits because a magnitude of 2^63 has no positive int64 counterpart.
  if (neg) return static_cast<std::int64_t>(-static_cast<__int128>(v));
  return static_cast<std::int64_t>(v);
}

// No sign is stripped here, so "+5" and "-5" both fail as parse errors.
Result<std::uint64_t> ParseUint(std::string_view s) {
  unsigned __int128 v = TV_TRY(ParseMagnitude(s, std::numeric_limits<std::uint64_t>::max()));
  return static_cast<std::uint64_t>(v);
}

// Reads an optional sign, then one or more number-and-unit pairs that are summed in any order:
// "1m30s" and "30s1m" both give 90 seconds. Results that don't fit in int64 nanoseconds are
// reported as invalid durations, with no separate range error.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // Quotes text rather than s, because s shrinks as the input is consumed.
  auto invalid = [&] { return errors::Fail(errors::Errorf("time: invalid duration {}", errors::Quote(text))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign; "00" or "0.0" still
  // needs one.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();
  using u128 = unsigned __int128;
  const u128 max = static_cast<u128>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0);
  u128 total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    u128 whole = 0;
    bool pre = false, post = false;
    while (!s.empty() && IsDigit(s[0])) {
      whole = whole * 10 + (s[0] - '0');
      // Checked per digit so that a long run of digits cannot wrap the 128-bit value.
      if (whole > max) return invalid();
      pre = true;
      s.remove_prefix(1);
    }
    // The fraction is held as frac / scale: ".25" becomes 25 and 100.
    u128 frac = 0, scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && IsDigit(s[0])) {
        if (scale < static_cast<u128>(1e18)) {  // further digits are below a nanosecond's reach
          frac = frac * 10 + (s[0] - '0');
          scale *= 10;
        }
        post = true;
        s.remove_prefix(1);
      }
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, so a space becomes part of it and "1h 5m" fails
    // with an unknown unit.
    std::size_t n = 0;
    while (n < s.size() && s[n] != '.' && !IsDigit(s[n])) ++n;
    std::string_view unit_name = s.substr(0, n);
    s.remove_prefix(n);
    if (unit_name.empty())
      return errors::Fail(errors::Errorf("time: missing unit in duration {}", errors::Quote(text)));
    u128 unit = 0;
    // Microseconds have three spellings; the second is the one FormatDuration writes, so its
    // output can be parsed back.
    if (unit_name == "ns") unit = 1;
    else if (unit_name == "us" || unit_name == "\xc2\xb5s" || unit_name == "\xce\xbcs") unit = 1000;
    else if (unit_name == "ms") unit = 1000000;
    else if (unit_name == "s") unit = 1000000000;
    else if (unit_name == "m") unit = 60ull * 1000000000;
    else if (unit_name == "h") unit = 3600ull * 1000000000;
    else
      return errors::Fail(errors::Errorf("time: unknown unit {} in duration {}", errors::Quote(unit_name),
                                         errors::Quote(text)));
    u128 part = whole * unit;
    if (whole != 0 && part / unit != whole) return invalid();
    // Multiplying before dividing keeps the precision; what is left below a nanosecond is dropped.
    // For "1.5h", 5 * 3600000000000 / 10 adds 1800000000000 to the whole hour.
    part += frac * unit / scale;
    total += part;
    if (part > max || total > max) return invalid();
  }
  std::int64_t ns = neg ? static_cast<std::int64_t>(-static_cast<__int128>(total)) : static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds{ns};
}

// Below one second a single unit is used, as in "1.5ms"; from there on hours, minutes and seconds,
// as in "1h30m0s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Subtracting in unsigned arithmetic gives the right magnitude even for the smallest int64,
  // which cannot be negated as a signed value.
  unsigned long long u = ns < 0 ? 0ull - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  auto frac = [](unsigned long long v, unsigned long long scale) {
    std::string out = std::to_string(v / scale);
    unsigned long long rest = v % scale;
    if (rest == 0) return out;
    std::string digits = std::to_string(rest);
    // Restores the leading zeros that to_string loses. For 1050000 at scale 1000000 the rest is
    // 50000, padded to "050000" and trimmed to "05", giving "1.05".
    std::string padded(std::to_string(scale).size() - 1 - digits.size(), '0');
    padded += digits;
    while (!padded.empty() && padded.back() == '0') padded.pop_back();
    return out + "." + padded;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "\xc2\xb5s";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  unsigned long long h = u / 3600000000000ull;
  unsigned long long rest = u % 3600000000000ull;
  unsigned long long m = rest / 60000000000ull;
  rest %= 60000000000ull;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes are printed even when zero once there are hours, so one hour reads "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + frac(rest, 1000000000) + "s";
}

// Defining a name again overwrites the existing entry. The setter is left to the caller, which
// assigns it through the returned reference.
FlagSet::Flag& FlagSet::Define(std::string name, Kind kind, std::string usage, std::string def_text) {
  auto& f = flags_[std::move(name)];
  f.kind = kind;
  f.usage = std::move(usage);
  f.def_text = std::move(def_text);
  return f;
}

std::string& FlagSet::String(std::string name, std::string def, std::string usage) {
  // Both the setter and the caller keep a reference to this element, so the container must not
  // move its elements as more flags are added. The other typed methods rely on the same rule.
  std::string& v = strings_.emplace_back(def);
  Define(std::move(name), Kind::kString, std::move(usage), std::move(def)).set = [&v](std::string_view s) {
    v = std::string(s);
    return Result<void>{};
  };
  return v;
}

bool& FlagSet::Bool(std::string name, bool def, std::string usage) {
  bool& v = bools_.emplace_back(def);
  Define(std::move(name), Kind::kBool, std::move(usage), def ? "true" : "false").set =
      [&v](std::string_view s) -> Result<void> {
    v = TV_TRY(ParseBool(s));
    return {};
  };
  return v;
}

std::int64_t& FlagSet::Int(std::string name, std::int64_t def, std::string usage) {
  std::int64_t& v = ints_.emplace_back(def);
  Define(std::move(name), Kind::kInt, std::move(usage), std::to_string(def)).set =
      [&v](std::string_view s) -> Result<void> {
    v = TV_TRY(ParseInt(s));
    return {};
  };
  return v;
}

std::uint64_t& FlagSet::Uint(std::string name, std::uint64_t def, std::string usage) {
  std::uint64_t& v = uints_.emplace_back(def);
  Define(std::move(name), Kind::kUint, std::move(usage), std::to_string(def)).set =
      [&v](std::string_view s) -> Result<void> {
    v = TV_TRY(ParseUint(s));
    return {};
  };
  return v;
}

std::chrono::nanoseconds& FlagSet::Duration(std::string name, std::chrono::nanoseconds def, std::string usage) {
  std::chrono::nanoseconds& v = durations_.emplace_back(def);
  Define(std::move(name), Kind::kDuration, std::move(usage), FormatDuration(def)).set =
      [&v](std::string_view s) -> Result<void> {
    auto d = ParseDuration(s);
    // Replaces the detailed duration error with the short one, since Parse already names the value
    // and the flag. The variable keeps its old value on failure.
    if (!d) return errors::Fail(Invalid());
    v = *d;
    return {};
  };
  return v;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    std::string type;
    switch (f.kind) {
      case Kind::kString: type = " string"; break;
      case Kind::kInt: type = " int"; break;
      case Kind::kUint: type = " uint"; break;
      case Kind::kDuration: type = " duration"; break;
      case Kind::kBool: break;
    }
    out += fmt::format("  -{}{}\n    \t{}", name, type, f.usage);
    // Defaults that equal the type's zero value are left out of the listing; def_text is compared
    // as text, so "0s" must match what FormatDuration writes for zero.
    bool zero = f.def_text.empty() || (f.kind == Kind::kBool && f.def_text == "false") ||
                ((f.kind == Kind::kInt || f.kind == Kind::kUint) && f.def_text == "0") || (f.kind == Kind::kDuration && f.def_text == "0s");
    if (!zero) {
      if (f.kind == Kind::kString) out += fmt::format(" (default {})", errors::Quote(f.def_text));
      else out += fmt::format(" (default {})", f.def_text);
    }
    out += "\n";
  }
  return out;
}

// Parse sends its errors through here, except the help request, which prints the usage without a
// message.
Result<void> FlagSet::Failf(Error err) {
  if (diagnostics_) {
    *diagnostics_ += err.Message();
    *diagnostics_ += "\n";
    *diagnostics_ += Usage();
  }
  return errors::Fail(std::move(err));
}

// Flags are applied as they are met, so those before a bad argument keep their new values, while
// rest_ stays empty on failure.
Result<void> FlagSet::Parse(std::span<const std::string> args) {
  std::size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    std::string_view s = args[i];
    // The first argument that is not a flag ends parsing, and a lone "-" counts as one; flags
    // after it land in rest_ unparsed.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return Failf(errors::Errorf("bad flag syntax: {}", s));
    ++i;
    bool has_value = false;
    std::string_view value;
    // Splits at the first '=' only: "-x=a=b" gives x the value "a=b", and "-x=" passes an explicit
    // empty value.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      // Looked at only after the lookup fails, so a program can define its own h or help flag.
      if (name == "help" || name == "h") {
        if (diagnostics_) *diagnostics_ += Usage();
        return errors::Fail(ErrHelp());
      }
      return Failf(errors::Errorf("flag provided but not defined: -{}", name));
    }
    Flag& f = it->second;
    // A boolean never takes the next argument: in "-v false" the flag becomes true and "false" is
    // left as the first remaining argument.
    if (f.kind == Kind::kBool) {
      if (has_value) {
        if (!f.set(value))
          return Failf(errors::Errorf("invalid boolean value {} for -{}: parse error", errors::Quote(value), name));
      } else {
        (void)f.set("true");
      }
      continue;
    }
    // The next argument is taken whatever it looks like, so "-n -5" sets n to -5 and "-n --" uses
    // "--" as the value.
    if (!has_value && i < args.size()) {
      value = args[i];
      ++i;
      has_value = true;
    }
    if (!has_value) return Failf(errors::Errorf("flag needs an argument: -{}", name));
    if (auto r = f.set(value); !r)
      return Failf(errors::Errorf("invalid value {} for flag -{}: {}", errors::Quote(value), name, r.error().Message()));
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace tarnvex::cmd
