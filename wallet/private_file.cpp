#include "wallet/private_file.h"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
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

MakeDirectoryResult make_private_directory(const std::string& path) {
  // The new directory inherits the access rules of the user's profile folder.
  if (_mkdir(path.c_str()) == 0) return MakeDirectoryResult::created;
  return errno == EEXIST ? MakeDirectoryResult::already_exists : MakeDirectoryResult::failed;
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
  // Text mode, as the wallet file is a text file; _S_IREAD | _S_IWRITE is the
  // owner-only mode Windows knows, the folder's access rules do the rest.
  const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT | _O_NOINHERIT,
                       _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    return errno == EEXIST ? WriteNewFileResult::already_exists : WriteNewFileResult::failed;
  }
  bool ok = true;
  size_t done = 0;
  while (ok && done < content.size()) {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(content.size() - done, 1 << 20));
    const int n = _write(fd, content.data() + done, chunk);
    if (n <= 0) ok = false; else done += static_cast<size_t>(n);
  }
  if (ok && _commit(fd) != 0) ok = false;
  if (_close(fd) != 0) ok = false;
  if (!ok) {
    _unlink(path.c_str());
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
