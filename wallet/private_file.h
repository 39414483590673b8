// Files that hold secrets. The one place with platform code for creating the
// wallet directory, writing the wallet file and reading any secret file (the
// wallet, the password file, the API token file); a POSIX and a Windows branch.
#pragma once

#include <cstddef>
#include <string>

enum class MakeDirectoryResult { created, already_exists, failed };

// Creates one directory level, readable by its owner only. The parent must
// exist. On a failure `why` holds the system's words for it.
MakeDirectoryResult make_private_directory(const std::string& path, std::string& why);

// True when anything is at the path, a dangling symbolic link included.
bool path_exists(const std::string& path);

// The system's text for an errno value (strerror). A GetLastError code's
// words come from os_error_text (platform/error_text.h).
std::string system_error_text(int errno_value);

enum class ReadSecretResult { read, not_found, refused };

struct SecretFileRules {
  size_t max_bytes;         // a longer file is refused before it is read
  bool owner_only = true;   // refused when others may read it (see read_secret_file)
};

// Reads a whole secret file. Only a regular file is read: a directory, a FIFO
// (opened without waiting for a writer, so it can never block start-up) or a
// device is refused, as are an empty file, a file over the limit and, under
// the owner-only rule, one that others can read: POSIX, group or others by its
// mode, unless the group bits are the mask of an access list that grants
// reading only to the owner and the user reading it; Windows, Everyone, Users
// or Authenticated Users by its DACL. On `refused`, `why` is the cause as it
// follows the path in a message: "is a directory", "is not a regular file (a
// FIFO)", "is empty", "is readable by group or others (chmod 600 PATH)",
// "is readable by Everyone (... icacls ...)", "is longer than N bytes", or
// the system's text for an open or read failure. `not_found` when nothing is at the path.
ReadSecretResult read_secret_file(const std::string& path, const SecretFileRules& rules, std::string& content,
                                  std::string& why);

// Who besides the owner may read a file, by its access list: empty when
// nobody, else for instance "Everyone, Users". Windows: the allowed entries
// of the DACL that grant read access to Everyone, Authenticated Users or
// Users (a missing DACL grants it to everyone). POSIX: the entries of a Linux
// access list (the "system.posix_acl_access" attribute) that grant read
// access through the mask, other than to `own_user`, the user reading it.
#ifdef _WIN32
struct _ACL;
std::string readers_in_access_list(const struct _ACL* dacl);
#else
std::string readers_in_posix_acl(const std::string& attribute, unsigned own_user);
#endif

enum class WriteNewFileResult { written, already_exists, failed };

// Writes a new file at the path, never replacing anything there (a link
// included), owner-only from its first instant. The content goes to a fresh
// temporary file in the same directory, which is flushed to the disk and
// then linked to the final name without replacing; the directory is flushed
// too. So the final name holds either nothing or the whole content, even when
// the process dies part-way. The temporary file is removed on every path out
// (a killed process may leave one; it is never read, and its random name
// never blocks a later write). On `failed`, `why` is the system's text.
WriteNewFileResult write_new_private_file(const std::string& path, const std::string& content, std::string& why);
