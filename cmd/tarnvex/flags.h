// Command-line flags of the engine's commands. Each command word parses its
// flags with a FlagSet of its own:
//
//   FlagSet fs("check");
//   std::string& config = fs.String("config", "", "route policy file");
//   TV_CHECK(fs.Parse(args));   // errors come back; nothing exits
//   fs.Args();                  // the positional arguments
//
// A flag is written "-name" or "--name"; its value follows after "=" or as
// the next argument. A boolean flag is set by its name alone or takes its
// value after "=". Parsing stops at the first argument that is not a flag or
// after a bare "--".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace tarnvex::cmd {

using errors::Error;
using errors::Result;

// "flag: help requested": -h or -help was given and the flag set has no flag
// of that name.
const Error& ErrHelp();

// Go-style value parsers: booleans (1 0 t f T F true false TRUE FALSE True
// False), integers (decimal, 0x, 0o, 0b, leading 0 for octal, optional sign,
// underscores between digits with a prefix) and spans of time ("1h30m",
// "300ms", "-1.5h", "0").
Result<bool> ParseBool(std::string_view s);
Result<std::int64_t> ParseInt(std::string_view s);
// The same digits without a sign, up to 2^64-1.
Result<std::uint64_t> ParseUint(std::string_view s);
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// The span of time as Go prints it ("30m0s", "1h0m0s", "0s").
std::string FormatDuration(std::chrono::nanoseconds d);

class FlagSet {
 public:
  // `name` is the command word; `diagnostics` receives the parser's messages
  // and the flag list on a parse error or a help request.
  explicit FlagSet(std::string name, std::string* diagnostics = nullptr)
      : name_(std::move(name)), diagnostics_(diagnostics) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  std::string& String(std::string name, std::string def, std::string usage);
  bool& Bool(std::string name, bool def, std::string usage);
  std::int64_t& Int(std::string name, std::int64_t def, std::string usage);
  std::uint64_t& Uint(std::string name, std::uint64_t def, std::string usage);
  std::chrono::nanoseconds& Duration(std::string name, std::chrono::nanoseconds def, std::string usage);

  // Parses `args` (the arguments after the command word).
  Result<void> Parse(std::span<const std::string> args);
  const std::vector<std::string>& Args() const { return rest_; }
  const std::string& Name() const { return name_; }

  // "Usage of <name>:" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kInt, kUint, kDuration };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;
    std::function<Result<void>(std::string_view)> set;
  };
  Flag& Define(std::string name, Kind kind, std::string usage, std::string def_text);
  Result<void> Failf(Error err);

  std::string name_;
  std::string* diagnostics_;
  std::map<std::string, Flag> flags_;
  // Stable storage for the values handed out by reference.
  std::deque<std::string> strings_;
  std::deque<bool> bools_;
  std::deque<std::int64_t> ints_;
  std::deque<std::uint64_t> uints_;
  std::deque<std::chrono::nanoseconds> durations_;
  std::vector<std::string> rest_;
};

}  // namespace tarnvex::cmd
