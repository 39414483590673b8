#include "protocol/rom_seed.h"

#include "wallet/address.h"

#include <openssl/sha.h>

#include <stdexcept>

namespace {

// The network the ROM belongs to and the tag that separates ROM seeds from any
// other text hashed on it.
constexpr const char* kRomSeedPrefix = "testnet:velquor-rom:";

}  // namespace

std::string rom_seed_text(int64_t index, int64_t dataset_cycle) {
  // Built-in division truncates toward zero: indexes -44 to 44 all fall in epoch 0.
  std::string text = kRomSeedPrefix;
  text += std::to_string(index / ROM_EPOCH_BLOCKS);
  text += ':';
  text += std::to_string(dataset_cycle);
  return text;
}

std::array<unsigned char, 32> rom_seed_digest(const std::string& seed_text) {
  std::array<unsigned char, 32> digest{};
  if (SHA256(reinterpret_cast<const unsigned char*>(seed_text.data()), seed_text.size(), digest.data()) ==
      nullptr) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

RomKey rom_key_for(int64_t index, int64_t dataset_cycle) {
  RomKey key;
  key.digest = rom_seed_digest(rom_seed_text(index, dataset_cycle));
  key.hex = to_hex(key.digest.data(), key.digest.size());
  return key;
}
