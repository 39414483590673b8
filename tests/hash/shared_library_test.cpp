// libvelquor.so loaded on its own, the way a foreign host loads it: every entry
// point resolves, nothing internal does, and it hashes as the static library does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "hash/velquor.h"
#include "tests/hash/support.h"

namespace {

using namespace velquor_test;

// Compares what a library opened with dlopen exports and computes with the same functions linked
// into this program. main stores the path before the tests run, and the fixture opens the library
// before each test body and closes it afterwards. One test looks names up directly; the other uses
// symbol to get typed function pointers, then compares a ROM and a digest made from it.
const char* library_path = nullptr;

class SharedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(library_path, nullptr);
    // RTLD_NOW makes an unresolved function reference fail here, in dlopen, rather than at some
    // later call.
    handle_ = dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown runs even after a failed assertion in SetUp, so the handle can still be null.
    if (handle_) dlclose(handle_);
  }
  template <class F>
  F* symbol(const char* name) {
    return reinterpret_cast<F*>(dlsym(handle_, name));
  }
  void* handle_ = nullptr;
};

TEST_F(SharedLibrary, ResolvesTheEntryPointsAndNothingInternal) {
  for (const char* name :
       {"velquor_build_rom", "velquor_hash", "velquor_hash_payload", "velquor_selftest", "get_rom_ptr",
        "get_salt_ptr", "get_out_ptr", "wasm_build_rom", "wasm_hash", "wasm_hash_payload"})
    EXPECT_NE(dlsym(handle_, name), nullptr) << name;
  for (const char* name : {"run_vm", "expand", "blake2b", "g_rom", "_ZN7velquor6run_vmEPKhjS1_jPh",
                           "_ZN7velquor14blake2b_512_64EPKhPh"})
    EXPECT_EQ(dlsym(handle_, name), nullptr) << name;
}

TEST_F(SharedLibrary, HashesAsTheStaticLibraryDoes) {
  auto build = symbol<decltype(velquor_build_rom)>("velquor_build_rom");
  auto hash_payload = symbol<decltype(velquor_hash_payload)>("velquor_hash_payload");
  ASSERT_TRUE(build && hash_payload);

  const Bytes seed = text("shared library rom"), payload = text("{\"nonce\":7}");
  Bytes rom_so(5000), rom_static(5000);
  build(seed.data(), uint32_t(seed.size()), rom_so.data(), 5000);
  velquor_build_rom(seed.data(), uint32_t(seed.size()), rom_static.data(), 5000);
  EXPECT_EQ(rom_so, rom_static);

  Digest from_so, from_static;
  hash_payload(payload.data(), uint32_t(payload.size()), rom_so.data(), 5000, from_so.data());
  velquor_hash_payload(payload.data(), uint32_t(payload.size()), rom_static.data(), 5000, from_static.data());
  EXPECT_EQ(from_so, from_static);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already taken its own flags out of argv, so the first argument left is the
  // path.
  if (argc > 1) library_path = argv[1];
  return RUN_ALL_TESTS();
}
