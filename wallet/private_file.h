// Files that hold secrets. The one place with platform code for creating the
// wallet directory and the wallet file; a POSIX and a Windows branch.
#pragma once

#include <cstddef>
#include <string>

enum class MakeDirectoryResult { created, already_exists, failed };

// Creates one directory level, readable by its owner only. The parent must exist.
MakeDirectoryResult make_private_directory(const std::string& path);

// True when anything is at the path, a dangling symbolic link included.
bool path_exists(const std::string& path);

enum class ReadSmallFileResult { read, cannot_open, not_regular, too_large, failed };

// Reads a regular file of at most `limit` bytes. Anything else is refused
// before its content is read: a device (a link to /dev/zero would never end),
// a FIFO (opened without waiting for a writer, so it cannot block start-up),
// a directory, or a file over the limit.
ReadSmallFileResult read_small_regular_file(const std::string& path, size_t limit, std::string& content);

enum class WriteNewFileResult { written, already_exists, failed };

// Creates the file exclusively (never opens one that exists, never follows a
// link to one) with owner read and write permission from the moment it
// exists, writes the content, flushes it to the disk and closes it. On a
// failure after creation the partial file is removed again.
WriteNewFileResult write_new_private_file(const std::string& path, const std::string& content);
