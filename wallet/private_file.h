// Files that hold secrets. The one place with platform code for creating the
// wallet directory and the wallet file; a POSIX and a Windows branch.
#pragma once

#include <string>

enum class MakeDirectoryResult { created, already_exists, failed };

// Creates one directory level, readable by its owner only. The parent must exist.
MakeDirectoryResult make_private_directory(const std::string& path);

// True when anything is at the path, a dangling symbolic link included.
bool path_exists(const std::string& path);

enum class WriteNewFileResult { written, already_exists, failed };

// Creates the file exclusively (never opens one that exists, never follows a
// link to one) with owner read and write permission from the moment it
// exists, writes the content, flushes it to the disk and closes it. On a
// failure after creation the partial file is removed again.
WriteNewFileResult write_new_private_file(const std::string& path, const std::string& content);
