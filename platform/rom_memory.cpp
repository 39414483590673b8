#include "platform/rom_memory.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <malloc.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/mman.h>

#include <fstream>
#include <iterator>
#include <string>
#endif

namespace {

size_t rounded_up(size_t size) {
  // aligned_alloc wants a multiple of the alignment; one byte at least.
  const size_t a = RomMemory::ALIGNMENT;
  return size == 0 ? a : (size + a - 1) / a * a;
}

#ifdef _WIN32

// Large pages need the "Lock pages in memory" right (SeLockMemoryPrivilege),
// which an account holds only where an administrator granted it, and which
// must be enabled in the process's token before VirtualAlloc honours
// MEM_LARGE_PAGES. Asked for once; where it is missing nothing is said.
bool large_pages_enabled() {
  static const bool enabled = [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // AdjustTokenPrivileges succeeds without the right too; it then sets
    // ERROR_NOT_ALL_ASSIGNED.
    const bool ok = LookupPrivilegeValueW(nullptr, L"SeLockMemoryPrivilege", &wanted.Privileges[0].Luid) &&
                    AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr) &&
                    GetLastError() == ERROR_SUCCESS;
    CloseHandle(token);
    return ok;
  }();
  return enabled;
}

// The ROM on large pages (aligned to one, so to ALIGNMENT as well), or null.
uint8_t* allocate_large(size_t size) {
  const size_t page = GetLargePageMinimum();
  if (page == 0 || page % RomMemory::ALIGNMENT != 0 || !large_pages_enabled()) return nullptr;
  const size_t rounded = (rounded_up(size) + page - 1) / page * page;
  return static_cast<uint8_t*>(
      VirtualAlloc(nullptr, rounded, MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES, PAGE_READWRITE));
}

#endif

uint8_t* allocate(size_t size, bool& large_pages) {
  large_pages = false;
#ifdef _WIN32
  if (uint8_t* large = allocate_large(size)) {
    large_pages = true;
    return large;
  }
  void* p = _aligned_malloc(rounded_up(size), RomMemory::ALIGNMENT);
#else
  void* p = std::aligned_alloc(RomMemory::ALIGNMENT, rounded_up(size));
#endif
  if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Advice only: without huge pages the ROM works the same, a little slower.
  madvise(p, rounded_up(size), MADV_HUGEPAGE);
#endif
  return static_cast<uint8_t*>(p);
}

void release(uint8_t* p, bool large_pages) {
#ifdef _WIN32
  if (large_pages) VirtualFree(p, 0, MEM_RELEASE);
  else _aligned_free(p);
#else
  (void)large_pages;
  std::free(p);
#endif
}

bool parse_hex(std::string_view text, uintptr_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool parse_dec(std::string_view text, size_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string_view first_word(std::string_view line, std::string_view& rest) {
  const size_t start = std::min(line.find_first_not_of(' '), line.size());
  line.remove_prefix(start);
  const size_t space = std::min(line.find_first_of(" \t"), line.size());
  rest = line.substr(space);
  return line.substr(0, space);
}

}  // namespace

RomMemory::RomMemory(size_t size) : bytes_(allocate(size, large_pages_)), size_(size) {
  std::memset(bytes_, 0, size_);
}

RomMemory::~RomMemory() { release(bytes_, large_pages_); }

bool RomMemory::operator==(const RomMemory& other) const {
  return size_ == other.size_ && std::memcmp(bytes_, other.bytes_, size_) == 0;
}

size_t huge_page_bytes_in_smaps(std::string_view smaps, uintptr_t begin, uintptr_t end) {
  // Each mapping starts with a line "start-end perms offset device inode [path]"
  // (hexadecimal bounds, end exclusive) and goes on with "Name:   value [kB]"
  // lines, among them AnonHugePages.
  size_t total = 0;
  size_t overlap = 0;  // bytes that the current mapping shares with [begin, end)
  while (!smaps.empty()) {
    const size_t newline = std::min(smaps.find('\n'), smaps.size());
    const std::string_view line = smaps.substr(0, newline);
    smaps.remove_prefix(std::min(newline + 1, smaps.size()));

    std::string_view rest;
    const std::string_view word = first_word(line, rest);
    if (word.empty()) continue;
    if (word.back() != ':') {
      const size_t dash = word.find('-');
      uintptr_t lo = 0, hi = 0;
      if (dash == std::string_view::npos || !parse_hex(word.substr(0, dash), lo) ||
          !parse_hex(word.substr(dash + 1), hi)) {
        continue;  // neither a mapping nor a field: not ours to judge
      }
      const uintptr_t from = std::max(lo, begin), to = std::min(hi, end);
      overlap = from < to ? to - from : 0;
    } else if (word == "AnonHugePages:" && overlap > 0) {
      std::string_view unit;
      const std::string_view number = first_word(rest, unit);
      size_t kib = 0;
      if (!parse_dec(number, kib)) continue;
      // The count is per mapping. Asking for huge pages over exactly the
      // ROM's range gives the ROM a mapping of its own, so the count is the
      // ROM's; only if the kernel merged it with a like neighbour could the
      // count include the neighbour's, which the overlap bounds.
      total += std::min(kib * 1024, overlap);
    }
  }
  return total;
}

std::optional<size_t> RomMemory::huge_page_bytes() const {
#if defined(_WIN32)
  // Large pages are granted whole at allocation, or not at all.
  return large_pages_ ? size_ : 0;
#elif defined(__linux__)
  std::ifstream file("/proc/self/smaps", std::ios::binary);
  if (!file) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad() || text.empty()) return std::nullopt;
  const auto begin = reinterpret_cast<uintptr_t>(bytes_);
  return huge_page_bytes_in_smaps(text, begin, begin + size_);
#else
  return std::nullopt;  // no per-mapping report to read
#endif
}
