// Splitting a Windows command line into its arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace tarnvex::scm {

// Splits `line` as the Windows argument rules do:
//   - the program name (first argument) ends at the next space or tab, or,
//     when it begins with a double quote, at the next double quote; it takes
//     no escapes;
//   - later arguments are separated by spaces and tabs outside quotes;
//     2n backslashes before a double quote give n backslashes and the quote
//     opens or closes quoting; 2n+1 backslashes before it give n backslashes
//     and a literal quote; backslashes before anything else are literal;
//     inside quotes, two double quotes give one literal quote and end quoting.
// An empty or blank line, or one holding a NUL byte, is an error.
Result<std::vector<std::string>> SplitCommandLine(std::string_view line);

}  // namespace tarnvex::scm
