// Private files: owned by the current user, readable and writable by it and
// LocalSystem only.
//
// Writers create them with that owner and access list from the first
// instant; readers open them without following links, require a regular
// file owned by the current user (or LocalSystem) whose access list admits
// nobody else, and read a bounded amount from the same descriptor.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace tarnvex::windowssecurity {

// "D:P(A;;FA;;;SY)(A;;FA;;;<user>)"
Result<std::string> PrivateFileSDDL();

// Creates `path` once (never replacing, never through a link).
Result<void> CreatePrivateFile(const std::string& path, std::string_view data);
// Replaces `path` atomically with a new private file.
Result<void> ReplacePrivateFile(const std::string& path, std::string_view data);
// Checks an open file. Errors: "private file must be a regular file",
// "private file has an unexpected owner", "private file has an unverifiable
// ACE", "private file is accessible to another account".
Result<void> CheckPrivateFd(int fd, std::string_view name);
// Checks a folder that holds private files: a real folder (never a link),
// owned by the current user or LocalSystem, in which no other account may
// add, remove or rename anything. Errors: "private folder <path> is missing
// or a link" (the open's errno kept), "private folder <path> is owned by
// another account", "private folder <path> is writable by another account".
Result<void> CheckPrivateFolder(const std::string& path);
// The same on an open descriptor of the folder (O_PATH is fine).
Result<void> CheckPrivateFolderFd(int fd, std::string_view path);

// Opens, checks and reads at most `max_bytes`; a link gives the open error
// (errno ELOOP).
Result<std::string> ReadPrivateFile(const std::string& path, std::size_t max_bytes);

}  // namespace tarnvex::windowssecurity
