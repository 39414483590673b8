// Prints native results for the WebAssembly host test to reproduce, one a line:
//   payload|salt <rom length> <seed hex> <input hex> <64-byte output hex>
#include <cstdio>
#include <string>

#include "hash/velquor.h"
#include "tests/hash/support.h"

using namespace velquor_test;

int main() {
  const Bytes seeds[] = {text("wasm-rom-a"), pattern(32, 77)};
  const Bytes inputs[] = {
      {}, text("{\"nonce\":0}"), pattern(96, 2), pattern(97, 2), pattern(200, 4), pattern(1024, 6)};
  for (uint32_t rom_len : {64u, 5000u, 65536u}) {
    for (const Bytes& seed : seeds) {
      Bytes rom(rom_len);
      velquor_build_rom(seed.data(), uint32_t(seed.size()), rom.data(), rom_len);
      for (const Bytes& in : inputs) {
        Digest out;
        velquor_hash_payload(in.data(), uint32_t(in.size()), rom.data(), rom_len, out.data());
        std::printf("payload %u %s %s %s\n", rom_len, to_hex(seed).c_str(), to_hex(in).c_str(),
                    to_hex(out).c_str());
        velquor_hash(rom.data(), rom_len, in.data(), uint32_t(in.size()), out.data());
        std::printf("salt %u %s %s %s\n", rom_len, to_hex(seed).c_str(), to_hex(in).c_str(),
                    to_hex(out).c_str());
      }
    }
  }
  return 0;
}
