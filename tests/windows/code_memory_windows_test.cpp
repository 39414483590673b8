// The compiled machine's code memory on Windows: two views of one section,
// one writable and one executable, neither both; and the hash runs compiled
// from it.
#include "platform/code_memory.h"

#include <gtest/gtest.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <cstring>

namespace {

DWORD protection_at(const void* p) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(p, &info, sizeof info) != sizeof info) return 0;
  return info.Protect;
}

TEST(WindowsCodeMemory, TwoViewsOfOneSectionNeitherWritableAndExecutable) {
  const CodeMemory memory;
  ASSERT_NE(velquor_code_size(), 0u) << "the Windows build compiles";
  ASSERT_TRUE(memory.available());
  const velquor_code& code = *memory.code();
  EXPECT_NE(static_cast<const void*>(code.write), static_cast<const void*>(code.run));
  for (size_t at : {size_t{0}, code.size / 2, code.size - 1}) {
    code.write[at] = static_cast<uint8_t>(0xc3 ^ at);
    EXPECT_EQ(code.run[at], static_cast<uint8_t>(0xc3 ^ at)) << "a byte written is the byte run, at " << at;
    EXPECT_EQ(protection_at(code.write + at), DWORD{PAGE_READWRITE}) << at;
    EXPECT_EQ(protection_at(code.run + at), DWORD{PAGE_EXECUTE_READ}) << at;
  }
}

TEST(WindowsCodeMemory, TheHashRunsCompiledFromIt) {
  const CodeMemory memory;
  ASSERT_TRUE(memory.available());
  // A batch through the compiled entry point; the module admits the code
  // only after it reproduced the interpreter's bytes.
  alignas(64) static uint8_t rom[1u << 16];
  const uint8_t seed[] = {'w', 'i', 'n'};
  velquor_build_rom(seed, sizeof seed, rom, sizeof rom);
  const uint8_t payload[] = "{\"nonce\":1}";
  const uint8_t* payloads[1] = {payload};
  const uint32_t lengths[1] = {sizeof payload - 1};
  uint8_t compiled[64], single[64];
  velquor_hash_payload_batch_compiled(payloads, lengths, 1, rom, sizeof rom, compiled, memory.code());
  velquor_hash_payload(payload, sizeof payload - 1, rom, sizeof rom, single);
  EXPECT_EQ(0, std::memcmp(compiled, single, sizeof single));
  EXPECT_EQ(velquor_compiled_in_use(memory.code()), 1);
}

}  // namespace
