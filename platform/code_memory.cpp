// CodeMemory: one buffer mapped twice, a memfd on Linux and a section of the
// paging file on Windows. Both ask for memory only where the hash compiles
// (x86-64; elsewhere velquor_code_size() is 0 and nothing is mapped). Other
// systems get none (available() false), and the hash interprets there.
#include "platform/code_memory.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

CodeMemory::CodeMemory() {
  const size_t size = velquor_code_size();
  if (size == 0) return;
#if defined(_WIN32)
  // A section that may be mapped executable; each view asks for only one of
  // the two rights.
  const unsigned long long bytes = size;
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_EXECUTE_READWRITE,
                                      static_cast<DWORD>(bytes >> 32), static_cast<DWORD>(bytes), nullptr);
  if (section == nullptr) return;
  void* write = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  void* run = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_EXECUTE, 0, 0, size);
  CloseHandle(section);  // the views keep the memory
  if (write == nullptr || run == nullptr) {
    if (write != nullptr) UnmapViewOfFile(write);
    if (run != nullptr) UnmapViewOfFile(run);
    return;
  }
  code_ = velquor_code{static_cast<uint8_t*>(write), static_cast<const uint8_t*>(run), size};
#elif defined(__linux__)
  const int fd = memfd_create("velquor-code", MFD_CLOEXEC);
  if (fd < 0) return;
  void* write = MAP_FAILED;
  void* run = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
    write = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    run = mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
  }
  close(fd);  // the mappings keep the memory
  if (write == MAP_FAILED || run == MAP_FAILED) {
    if (write != MAP_FAILED) munmap(write, size);
    if (run != MAP_FAILED) munmap(run, size);
    return;
  }
  code_ = velquor_code{static_cast<uint8_t*>(write), static_cast<const uint8_t*>(run), size};
#endif
}

CodeMemory::~CodeMemory() {
  if (!available()) return;
#if defined(_WIN32)
  UnmapViewOfFile(code_.write);
  UnmapViewOfFile(code_.run);
#elif defined(__linux__)
  munmap(code_.write, code_.size);
  munmap(const_cast<uint8_t*>(code_.run), code_.size);
#endif
}
