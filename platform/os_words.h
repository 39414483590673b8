// How the platform names things in messages: the memory pages larger than
// the default ones, and paths as the user types them.
#pragma once

#include <string>

// Windows calls them large pages; Linux huge pages, and "hugepages" as one
// word in the miner's hashing line, the kernel's own spelling (the README
// and the manual quote that line).
#ifdef _WIN32
inline constexpr const char* LARGE_PAGES_WORDS = "large pages";
inline constexpr const char* LARGE_PAGES_LABEL = "large pages";
#else
inline constexpr const char* LARGE_PAGES_WORDS = "huge pages";
inline constexpr const char* LARGE_PAGES_LABEL = "hugepages";
#endif

// The path as the platform's own tools print it: on Windows every '/' turned
// into '\' (the programs build paths with '/', which Windows accepts but
// Explorer and cmd do not show); unchanged on POSIX.
std::string display_path(std::string path);
