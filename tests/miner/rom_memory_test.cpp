// RomMemory's huge-page report: the smaps reading on fixed texts, and the live
// query on a real ROM. No test asserts that huge pages were granted: a machine
// may not offer them.
#include "platform/rom_memory.h"

#include "hash/velquor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr size_t MiB = size_t{1} << 20;

// Three mappings: one before the range, one exactly on it, one after, each
// with huge pages; only the middle one's count belongs to the range.
const std::string kThreeMappings =
    "7f0000000000-7f0000400000 rw-p 00000000 00:00 0 \n"
    "Size:               4096 kB\n"
    "AnonHugePages:      4096 kB\n"
    "VmFlags: rd wr mr mw me ac hg\n"
    "7f0000400000-7f0002400000 rw-p 00000000 00:00 0 \n"
    "Size:              32768 kB\n"
    "Rss:               32768 kB\n"
    "AnonHugePages:     30720 kB\n"
    "ShmemPmdMapped:        0 kB\n"
    "THPeligible:    1\n"
    "VmFlags: rd wr mr mw me ac hg\n"
    "7f0002400000-7f0002600000 rw-p 00000000 00:00 0          [heap]\n"
    "AnonHugePages:      2048 kB\n";

TEST(RomMemoryHugePages, SmapsTextCountsOnlyMappingsInTheRange) {
  struct Case {
    const char* what;
    uintptr_t begin, end;
    size_t expected;
  };
  const uintptr_t base = 0x7f0000400000;
  const Case cases[] = {
      {"exactly the middle mapping", base, base + 32 * MiB, 30 * MiB},
      {"middle and last", base, base + 34 * MiB, 32 * MiB},
      // A mapping only partly in the range counts at most what it shares.
      {"2 MiB of the first, all of the middle", base - 2 * MiB, base + 32 * MiB, 32 * MiB},
      {"1 MiB of the middle", base, base + 1 * MiB, 1 * MiB},
      {"a gap beyond every mapping", 0x7f1000000000, 0x7f1000200000, 0},
      {"empty range", base, base, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(huge_page_bytes_in_smaps(kThreeMappings, c.begin, c.end), c.expected) << c.what;
  }
}

TEST(RomMemoryHugePages, SmapsTextWithoutCountsOrNewlineAtTheEnd) {
  const std::string text =
      "00400000-00600000 r-xp 00000000 08:01 123 /usr/bin/some-program-1\n"
      "AnonHugePages:         0 kB\n"
      "00600000-00800000 rw-p 00000000 00:00 0\n"
      "AnonHugePages:      2048 kB";  // the last line ends the text
  EXPECT_EQ(huge_page_bytes_in_smaps(text, 0x400000, 0x800000), 2 * MiB);
  EXPECT_EQ(huge_page_bytes_in_smaps(text, 0x400000, 0x600000), 0u);
  EXPECT_EQ(huge_page_bytes_in_smaps("", 0x400000, 0x800000), 0u);
  // A count that is not a number is skipped, not misread.
  EXPECT_EQ(huge_page_bytes_in_smaps("00600000-00800000 rw-p 0 0 0\nAnonHugePages: lots kB\n", 0x600000, 0x800000),
            0u);
}

TEST(RomMemoryHugePages, LiveQueryOnABuiltRomIsBoundedByItsSize) {
  RomMemory rom(VELQUOR_ROM_SIZE);
  const uint8_t seed[32] = {7};
  velquor_build_rom(seed, sizeof seed, rom.data(), static_cast<uint32_t>(rom.size()));
  const std::optional<size_t> huge = rom.huge_page_bytes();
#ifdef __linux__
  ASSERT_TRUE(huge.has_value()) << "/proc/self/smaps was not readable";
  EXPECT_LE(*huge, rom.size());
  EXPECT_EQ(*huge % 4096, 0u);  // whole pages
  // A second ROM's report is its own: together they never exceed both sizes,
  // even if the kernel placed them side by side.
  RomMemory other(VELQUOR_ROM_SIZE);
  const std::optional<size_t> other_huge = other.huge_page_bytes();
  ASSERT_TRUE(other_huge.has_value());
  EXPECT_LE(*other_huge, other.size());
  std::printf("huge pages: %zu and %zu of %u bytes\n", *huge, *other_huge, VELQUOR_ROM_SIZE);
#else
  (void)huge;
#endif
}

TEST(RomMemoryHugePages, SmallRomReportsAtMostItsOwnBytes) {
  // Its allocation is a whole 2 MiB; the report is about the bytes asked for.
  RomMemory rom(5000);
  const std::optional<size_t> huge = rom.huge_page_bytes();
  if (huge) {
    EXPECT_LE(*huge, size_t{5000});
  }
}

}  // namespace
