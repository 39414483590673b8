// CodeMemory: a memfd mapped twice on Linux. Other systems get none for now:
// the hash compiles only for the System V calling convention, and there it
// interprets (velquor_code_size() is 0).
#include "miner/code_memory.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

CodeMemory::CodeMemory() {
  const size_t size = velquor_code_size();
  if (size == 0) return;
#if defined(__linux__)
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
#if defined(__linux__)
  if (!available()) return;
  munmap(code_.write, code_.size);
  munmap(const_cast<uint8_t*>(code_.run), code_.size);
#endif
}
