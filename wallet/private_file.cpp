#include "wallet/private_file.h"

#include "platform/error_text.h"
#include "wallet/secret.h"
#include "wallet/system_text.h"
#include "wallet/wallet_directory.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <vector>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#else
#include <fcntl.h>
#include <stdio.h>

#include <cstdint>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif
#endif

namespace {

#ifdef _WIN32
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif

std::string too_long_text(size_t max_bytes) { return "is longer than " + std::to_string(max_bytes) + " bytes"; }

// A name beside the final one, hidden and unique: ".NAME.<16 hex>.tmp". The
// random part comes from the system's generator through OpenSSL; should that
// fail, the address of a local and a counter still differ between tries.
std::string temporary_path_for(const std::string& path) {
  unsigned char random[8] = {};
  if (RAND_bytes(random, sizeof random) != 1) {
    static unsigned counter = 0;
    const unsigned long long fallback = reinterpret_cast<unsigned long long>(&random) ^ (++counter * 0x9E3779B97F4A7C15ull);
    std::memcpy(random, &fallback, sizeof random);
  }
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : random) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  const size_t slash = path.find_last_of(kSeparators);
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return directory + "." + base + "." + hex + ".tmp";
}

// Reads at most max_bytes + 1 bytes with `read_some` (which returns the count,
// 0 at the end, or -1 with the error in `error`): one byte over the limit
// catches a file that grew after its size was looked at.
template <typename ReadSome>
ReadSecretResult read_bounded(const std::string& path, size_t max_bytes, std::string& content, std::string& why,
                              ReadSome read_some) {
  (void)path;
  content.assign(max_bytes + 1, '\0');
  size_t done = 0;
  for (;;) {
    std::string error;
    const long long n = read_some(content.data() + done, content.size() - done, error);
    if (n < 0) {
      wipe_secret(content);
      why = error;
      return ReadSecretResult::refused;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    if (done > max_bytes) {
      wipe_secret(content);
      why = too_long_text(max_bytes);
      return ReadSecretResult::refused;
    }
  }
  content.resize(done);
  if (done == 0) {
    why = "is empty";
    return ReadSecretResult::refused;
  }
  return ReadSecretResult::read;
}

}  // namespace

std::string system_error_text(int errno_value) { return std::strerror(errno_value); }

#ifdef _WIN32

namespace {

// The counterpart of mode 0600 and 0700: a security descriptor whose DACL
// grants the process's own user full access and nobody else anything, and is
// protected, so that nothing inherited from the parent folder is added. A
// directory's entry is inherited by what is created inside it.
class OwnerOnly {
 public:
  explicit OwnerOnly(bool directory) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size / sizeof(DWORD) + 1);
    const bool got = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!got) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    const DWORD acl_bytes = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_.resize(acl_bytes / sizeof(DWORD) + 1);
    ACL* acl = reinterpret_cast<ACL*>(acl_.data());
    const DWORD inherit = directory ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    ready_ = InitializeAcl(acl, acl_bytes, ACL_REVISION) &&
             AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid) &&
             InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
             SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) &&
             SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
             SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  // Null when the descriptor could not be made.
  SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

 private:
  std::vector<DWORD> user_;  // TOKEN_USER and the SID it points into
  std::vector<DWORD> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ready_ = false;
};

// Rights that let their holder read a file's content.
constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;

}  // namespace

std::string readers_in_access_list(const ACL* dacl) {
  // No access list at all lets everyone do anything.
  if (dacl == nullptr) return "Everyone (the file has no access list)";
  ACL_SIZE_INFORMATION info{};
  if (!GetAclInformation(const_cast<ACL*>(dacl), &info, sizeof info, AclSizeInformation)) return {};
  static const struct {
    WELL_KNOWN_SID_TYPE type;
    const char* name;
  } kEveryone[] = {
      {WinWorldSid, "Everyone"},
      {WinAuthenticatedUserSid, "Authenticated Users"},
      {WinBuiltinUsersSid, "Users"},
  };
  bool granted[3] = {};
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // An entry only for what is made inside does not apply to the file.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kReadRights) == 0) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    for (size_t k = 0; k < 3; ++k) {
      if (IsWellKnownSid(sid, kEveryone[k].type)) granted[k] = true;
    }
  }
  std::string names;
  for (size_t k = 0; k < 3; ++k) {
    if (!granted[k]) continue;
    if (!names.empty()) names += ", ";
    names += kEveryone[k].name;
  }
  return names;
}

namespace {

std::string everyone_who_may_read(HANDLE file) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error =
      GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor);
  // A file system without access lists (FAT) gives none: nothing to check.
  if (error != ERROR_SUCCESS) return {};
  std::string readers = readers_in_access_list(dacl);
  LocalFree(descriptor);
  return readers;
}

}  // namespace

MakeDirectoryResult make_private_directory(const std::string& path, std::string& why) {
  OwnerOnly owner_only(true);
  if (owner_only.attributes() == nullptr) {
    why = "cannot make an owner-only security descriptor: " + os_error_text(GetLastError());
    return MakeDirectoryResult::failed;
  }
  if (CreateDirectoryW(widen(path).c_str(), owner_only.attributes())) return MakeDirectoryResult::created;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return MakeDirectoryResult::already_exists;
  why = os_error_text(error);
  return MakeDirectoryResult::failed;
}

bool path_exists(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

ReadSecretResult read_secret_file(const std::string& path, const SecretFileRules& rules, std::string& content,
                                  std::string& why) {
  content.clear();
  const DWORD attributes = GetFileAttributesW(widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ReadSecretResult::not_found;
    why = os_error_text(error);
    return ReadSecretResult::refused;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    why = "is a directory";
    return ReadSecretResult::refused;
  }
  // GENERIC_READ includes READ_CONTROL, which the access list is read with.
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    why = os_error_text(GetLastError());
    return ReadSecretResult::refused;
  }
  struct Closer {
    HANDLE handle;
    ~Closer() { CloseHandle(handle); }
  } closer{file};
  // A pipe or a console would be read for as long as it has something to
  // give, or wait for it: only a file on a disk is read.
  const DWORD type = GetFileType(file);
  if (type != FILE_TYPE_DISK) {
    why = std::string("is not a regular file (") +
          (type == FILE_TYPE_PIPE ? "a pipe" : type == FILE_TYPE_CHAR ? "a character device" : "not a disk file") + ")";
    return ReadSecretResult::refused;
  }
  // Checked on the open file, so the file checked is the file read.
  if (rules.owner_only) {
    const std::string readers = everyone_who_may_read(file);
    if (!readers.empty()) {
      why = "is readable by " + readers + " (remove them under Properties > Security, or run: icacls " +
            quoted_argument(path) + " /inheritance:r /grant:r \"%USERNAME%:F\")";
      return ReadSecretResult::refused;
    }
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    why = os_error_text(GetLastError());
    return ReadSecretResult::refused;
  }
  if (static_cast<unsigned long long>(size.QuadPart) > rules.max_bytes) {
    why = too_long_text(rules.max_bytes);
    return ReadSecretResult::refused;
  }
  return read_bounded(path, rules.max_bytes, content, why, [&](char* at, size_t room, std::string& error) -> long long {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(room, 1 << 20));
    if (!ReadFile(file, at, chunk, &n, nullptr)) {
      error = os_error_text(GetLastError());
      return -1;
    }
    return n;
  });
}

WriteNewFileResult write_new_private_file(const std::string& path, const std::string& content, std::string& why) {
  // CREATE_NEW makes the temporary's creation exclusive (also against a link
  // at its name), and the owner-only DACL applies from the first instant.
  // Without that descriptor no file is made: the key would get the folder's
  // rules.
  OwnerOnly owner_only(false);
  if (owner_only.attributes() == nullptr) {
    why = "cannot make an owner-only security descriptor: " + os_error_text(GetLastError());
    return WriteNewFileResult::failed;
  }
  if (path_exists(path)) return WriteNewFileResult::already_exists;
  std::string temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD error = 0;
  for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = temporary_path_for(path);
    file = CreateFileW(widen(temporary).c_str(), GENERIC_WRITE, 0, owner_only.attributes(), CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (file == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    why = os_error_text(error);
    return WriteNewFileResult::failed;
  }
  // The bytes as they are, the same file as on any other system.
  size_t done = 0;
  while (error == 0 && done < content.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1 << 20));
    DWORD n = 0;
    if (!WriteFile(file, content.data() + done, chunk, &n, nullptr)) error = GetLastError();
    else if (n == 0) error = ERROR_WRITE_FAULT;
    else done += n;
  }
  // The key exists nowhere else: on the disk before it gets its name.
  if (error == 0 && !FlushFileBuffers(file)) error = GetLastError();
  if (!CloseHandle(file) && error == 0) error = GetLastError();
  // Without MOVEFILE_REPLACE_EXISTING the move fails when anything has the
  // final name; MOVEFILE_WRITE_THROUGH returns only once the move is on the
  // disk.
  if (error == 0 && !MoveFileExW(widen(temporary).c_str(), widen(path).c_str(), MOVEFILE_WRITE_THROUGH)) error = GetLastError();
  if (error == 0) return WriteNewFileResult::written;
  DeleteFileW(widen(temporary).c_str());
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return WriteNewFileResult::already_exists;
  why = os_error_text(error);
  return WriteNewFileResult::failed;
}

#else

namespace {

struct FdClose {
  int fd;
  ~FdClose() {
    if (fd >= 0) close(fd);
  }
};

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a file";
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The directory's entries on the disk, so that a name just made survives a
// crash. File systems that cannot flush a directory (EINVAL) keep their
// entries by other means.
int sync_directory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  close(fd);
  return error;
}

// Gives the temporary file the final name without replacing anything there.
// A hard link does it on every POSIX file system that has links; Linux file
// systems without them (FAT, some FUSE ones) do take renameat2 with
// RENAME_NOREPLACE. Returns 0 or the errno; `moved` when the temporary's own
// name is gone.
int link_without_replacing(const std::string& temporary, const std::string& path, bool& moved) {
  moved = false;
  if (link(temporary.c_str(), path.c_str()) == 0) return 0;
  int error = errno;
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK) {
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      moved = true;
      return 0;
    }
    error = errno;
  }
#endif
  return error;
}

#ifdef __linux__
// The access list of a file, as Linux keeps it in the extended attribute
// "system.posix_acl_access": a version word, then entries of a tag, the
// permission bits and a user or group ID, little-endian.
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUser = 0x02, kAclGroupObject = 0x04, kAclGroup = 0x08, kAclMask = 0x10;
constexpr uint16_t kAclRead = 4;

uint32_t little_endian(const unsigned char* at, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = bytes; i-- > 0;) value = value << 8 | at[i];
  return value;
}
#endif

}  // namespace

std::string readers_in_posix_acl(const std::string& attribute, unsigned own_user) {
#ifdef __linux__
  const auto* bytes = reinterpret_cast<const unsigned char*>(attribute.data());
  if (attribute.size() < 4 || (attribute.size() - 4) % 8 != 0 || little_endian(bytes, 4) != kAclVersion)
    return "group (its access list cannot be read)";
  struct Entry {
    uint16_t tag, permissions;
    uint32_t id;
  };
  std::vector<Entry> entries;
  uint16_t mask = 7;  // without a mask entry nothing is masked
  for (size_t at = 4; at < attribute.size(); at += 8) {
    const Entry entry{static_cast<uint16_t>(little_endian(bytes + at, 2)),
                      static_cast<uint16_t>(little_endian(bytes + at + 2, 2)), little_endian(bytes + at + 4, 4)};
    if (entry.tag == kAclMask) mask = entry.permissions;
    entries.push_back(entry);
  }
  std::string readers;
  for (const Entry& entry : entries) {
    if ((entry.permissions & mask & kAclRead) == 0) continue;
    std::string reader;
    if (entry.tag == kAclGroupObject) reader = "group";
    else if (entry.tag == kAclGroup) reader = "group " + std::to_string(entry.id) + " through its access list";
    // The one user besides the owner who may read it is the one reading it
    // now: a service manager grants its service's user a credential that way.
    else if (entry.tag == kAclUser && entry.id != own_user)
      reader = "user " + std::to_string(entry.id) + " through its access list";
    if (reader.empty()) continue;
    if (!readers.empty()) readers += ", ";
    readers += reader;
  }
  return readers;
#else
  (void)attribute;
  (void)own_user;
  return "group";
#endif
}

namespace {

// Empty when only the owner (or, through an access list, the user reading
// it) can read the open file; otherwise who else can, for the refusal.
std::string others_who_may_read(int fd, const struct stat& info) {
  if ((info.st_mode & S_IROTH) != 0) return "group or others";
  if ((info.st_mode & S_IRGRP) == 0) return {};
  // With an access list the group bits show its mask: the most that any
  // named user or group gets, not that some group has it.
#ifdef __linux__
  std::string attribute(4 + 8 * 64, '\0');
  const ssize_t n = fgetxattr(fd, "system.posix_acl_access", attribute.data(), attribute.size());
  if (n < 0) return errno == ERANGE ? "group or others (its access list is too long to check)" : "group or others";
  attribute.resize(static_cast<size_t>(n));
  return readers_in_posix_acl(attribute, static_cast<unsigned>(geteuid()));
#else
  (void)fd;
  return "group or others";
#endif
}

}  // namespace

MakeDirectoryResult make_private_directory(const std::string& path, std::string& why) {
  if (mkdir(path.c_str(), 0700) == 0) return MakeDirectoryResult::created;
  if (errno == EEXIST) return MakeDirectoryResult::already_exists;
  why = system_error_text(errno);
  return MakeDirectoryResult::failed;
}

bool path_exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

ReadSecretResult read_secret_file(const std::string& path, const SecretFileRules& rules, std::string& content,
                                  std::string& why) {
  content.clear();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer;
  // O_NOCTTY: a terminal named here does not become the controlling one.
  const FdClose file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) {
    if (errno == ENOENT) return ReadSecretResult::not_found;
    why = system_error_text(errno);
    return ReadSecretResult::refused;
  }
  // Checked on the open file, so the file checked is the file read.
  struct stat info {};
  if (fstat(file.fd, &info) != 0) {
    why = system_error_text(errno);
    return ReadSecretResult::refused;
  }
  if (S_ISDIR(info.st_mode)) {
    why = "is a directory";
    return ReadSecretResult::refused;
  }
  if (!S_ISREG(info.st_mode)) {
    why = std::string("is not a regular file (") + kind_of(info.st_mode) + ")";
    return ReadSecretResult::refused;
  }
  if (rules.owner_only) {
    const std::string readers = others_who_may_read(file.fd, info);
    if (!readers.empty()) {
      why = "is readable by " + readers + " (chmod 600 " + quoted_argument(path) + ")";
      return ReadSecretResult::refused;
    }
  }
  if (static_cast<unsigned long long>(info.st_size) > rules.max_bytes) {
    why = too_long_text(rules.max_bytes);
    return ReadSecretResult::refused;
  }
  return read_bounded(path, rules.max_bytes, content, why, [&](char* at, size_t room, std::string& error) -> long long {
    for (;;) {
      const ssize_t n = read(file.fd, at, room);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      error = system_error_text(errno);
      return -1;
    }
  });
}

WriteNewFileResult write_new_private_file(const std::string& path, const std::string& content, std::string& why) {
  // Refused before anything is written; the link below still refuses a name
  // that appears in between.
  if (path_exists(path)) return WriteNewFileResult::already_exists;
  // O_EXCL makes the temporary's creation exclusive and refuses a symbolic
  // link at its name; mode 0600 applies from the first instant, so the key
  // is never readable by others, not even before a later chmod.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = temporary_path_for(path);
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    why = system_error_text(errno);
    return WriteNewFileResult::failed;
  }
  // The umask can only take bits away; set exactly 0600 in case it took the
  // owner's own.
  int error = fchmod(fd, 0600) == 0 ? 0 : errno;
  size_t done = 0;
  while (error == 0 && done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    else if (n == 0) error = EIO;
    else done += static_cast<size_t>(n);
  }
  // The key exists nowhere else: all of it on the disk before it has its
  // name, so the name never stands for a part of it.
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  bool moved = false;
  if (error == 0) error = link_without_replacing(temporary, path, moved);
  if (!moved) unlink(temporary.c_str());
  if (error == EEXIST) return WriteNewFileResult::already_exists;
  if (error == 0) {
    error = sync_directory(directory_of(path));
    // Not reported as made when its name may not survive; the key was never
    // shown to anyone.
    if (error != 0) unlink(path.c_str());
  }
  if (error == 0) return WriteNewFileResult::written;
  why = system_error_text(error);
  return WriteNewFileResult::failed;
}

#endif
