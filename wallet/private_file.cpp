#include "wallet/private_file.h"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <vector>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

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

}  // namespace

MakeDirectoryResult make_private_directory(const std::string& path) {
  OwnerOnly owner_only(true);
  if (owner_only.attributes() == nullptr) return MakeDirectoryResult::failed;
  if (CreateDirectoryA(path.c_str(), owner_only.attributes())) return MakeDirectoryResult::created;
  return GetLastError() == ERROR_ALREADY_EXISTS ? MakeDirectoryResult::already_exists : MakeDirectoryResult::failed;
}

bool path_exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

ReadSmallFileResult read_small_regular_file(const std::string& path, size_t limit, std::string& content) {
  const int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return ReadSmallFileResult::cannot_open;
  ReadSmallFileResult result = ReadSmallFileResult::read;
  struct _stat64 info;
  if (_fstat64(fd, &info) != 0) {
    result = ReadSmallFileResult::failed;
  } else if ((info.st_mode & _S_IFMT) != _S_IFREG) {
    result = ReadSmallFileResult::not_regular;
  } else if (static_cast<unsigned long long>(info.st_size) > limit) {
    result = ReadSmallFileResult::too_large;
  } else {
    // One byte more than the limit is asked for: a file that grew since the
    // size was read is still caught.
    content.assign(limit + 1, '\0');
    size_t done = 0;
    for (;;) {
      const int n = _read(fd, content.data() + done, static_cast<unsigned>(content.size() - done));
      if (n < 0) {
        result = ReadSmallFileResult::failed;
        break;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
      if (done > limit) {
        result = ReadSmallFileResult::too_large;
        break;
      }
    }
    content.resize(result == ReadSmallFileResult::read ? done : 0);
  }
  _close(fd);
  return result;
}

WriteNewFileResult write_new_private_file(const std::string& path, const std::string& content) {
  // CREATE_NEW makes the creation exclusive (also against a link at the
  // path), and the owner-only DACL applies from the first instant. Without
  // that descriptor no file is made: the key would get the folder's rules.
  OwnerOnly owner_only(false);
  if (owner_only.attributes() == nullptr) return WriteNewFileResult::failed;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, owner_only.attributes(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? WriteNewFileResult::already_exists
                                                                        : WriteNewFileResult::failed;
  }
  // The bytes as they are, the same file as on any other system.
  bool ok = true;
  size_t done = 0;
  while (ok && done < content.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1 << 20));
    DWORD n = 0;
    if (!WriteFile(file, content.data() + done, chunk, &n, nullptr) || n == 0) ok = false;
    else done += n;
  }
  // The key exists nowhere else: on the disk before the caller hears of it.
  if (ok && !FlushFileBuffers(file)) ok = false;
  if (!CloseHandle(file)) ok = false;
  if (!ok) {
    DeleteFileA(path.c_str());
    return WriteNewFileResult::failed;
  }
  return WriteNewFileResult::written;
}

#else

MakeDirectoryResult make_private_directory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return MakeDirectoryResult::created;
  return errno == EEXIST ? MakeDirectoryResult::already_exists : MakeDirectoryResult::failed;
}

bool path_exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

ReadSmallFileResult read_small_regular_file(const std::string& path, size_t limit, std::string& content) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ReadSmallFileResult::cannot_open;
  ReadSmallFileResult result = ReadSmallFileResult::read;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    result = ReadSmallFileResult::failed;
  } else if (!S_ISREG(info.st_mode)) {
    result = ReadSmallFileResult::not_regular;
  } else if (static_cast<unsigned long long>(info.st_size) > limit) {
    result = ReadSmallFileResult::too_large;
  } else {
    // One byte more than the limit is asked for: a file that grew since the
    // size was read is still caught.
    content.assign(limit + 1, '\0');
    size_t done = 0;
    for (;;) {
      const ssize_t n = read(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = ReadSmallFileResult::failed;
        break;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
      if (done > limit) {
        result = ReadSmallFileResult::too_large;
        break;
      }
    }
    content.resize(result == ReadSmallFileResult::read ? done : 0);
  }
  close(fd);
  return result;
}

WriteNewFileResult write_new_private_file(const std::string& path, const std::string& content) {
  // O_EXCL makes the creation exclusive and refuses symbolic links at the
  // path; mode 0600 applies from the first instant, so the key is never
  // readable by others, not even between creation and a later chmod.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errno == EEXIST ? WriteNewFileResult::already_exists : WriteNewFileResult::failed;
  }
  // The umask can only take bits away; set exactly 0600 in case it took the
  // owner's own.
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false; else done += static_cast<size_t>(n);
  }
  // The key exists nowhere else: make sure it is on the disk before the
  // caller is told the wallet was written.
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(path.c_str());
    return WriteNewFileResult::failed;
  }
  return WriteNewFileResult::written;
}

#endif
