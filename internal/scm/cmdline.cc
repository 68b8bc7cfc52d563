/*
 * Cuts a command line into a program name and arguments in one pass with a single index: first the
 * name by its simpler rule, then a loop that tracks backslash runs and quoting. The daemon splits
 * a service's configured command line this way before starting it.
 */
#include "internal/scm/cmdline.h"

namespace tarnvex::scm {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

Result<std::vector<std::string>> SplitCommandLine(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) {
    return errors::Fail(errors::New("invalid command line: contains a NUL byte"));
  }
  std::size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i == line.size()) return errors::Fail(errors::New("invalid command line: empty"));

  std::vector<std::string> args;
  // The program name.
  std::string program;
  // A name given as "" is accepted and yields an empty first element, which callers must check.
  if (line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program.push_back(line[i++]);
    if (i < line.size()) ++i;  // the closing quote
  } else {
    while (i < line.size() && !IsBlank(line[i])) program.push_back(line[i++]);
  }
  args.push_back(std::move(program));

  // The other arguments.
  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          // Three backslashes before a quote add one backslash and a literal quote; two add one
          // and leave the quote for the next round.
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
          // An even count leaves the quote to the quote rule below.
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        ++i;
        if (quoted && i < line.size() && line[i] == '"') {
          arg.push_back('"');
          ++i;
          quoted = false;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      if (IsBlank(c) && !quoted) break;
      arg.push_back(c);
      ++i;
    }
    // Pushed even when empty, so a bare "" still counts as an argument.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace tarnvex::scm
