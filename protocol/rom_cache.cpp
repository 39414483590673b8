#include "protocol/rom_cache.h"

std::shared_ptr<const Rom> RomCache::lookup(const std::array<unsigned char, 32>& digest, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto found = roms_.find(key); found != roms_.end()) return found->second;

  // Allocate and build before touching the cache, so that a failed
  // allocation leaves it as it was. The lock stays held during the build:
  // every other caller that needs a ROM waits here and then finds this one.
  auto rom = std::make_shared<Rom>(rom_size_);
  builder_(digest.data(), static_cast<uint32_t>(digest.size()), rom->data(), static_cast<uint32_t>(rom->size()));

  // Insert first, evict after: whatever throws on the way leaves roms_ and
  // order_ matching each other.
  const auto inserted = roms_.emplace(key, std::move(rom)).first;
  try {
    order_.push_back(key);
  } catch (...) {
    roms_.erase(inserted);
    throw;
  }
  if (order_.size() > ROM_CACHE_CAPACITY) {
    // Oldest inserted first. Holders of the evicted ROM keep it alive through
    // their own reference; it is freed when the last one lets go.
    roms_.erase(order_.front());
    order_.pop_front();
  }
  return inserted->second;
}

std::vector<std::string> RomCache::keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {order_.begin(), order_.end()};
}

std::shared_ptr<const Rom> RomCache::any() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (order_.empty()) return nullptr;
  return roms_.at(order_.front());
}

void RomCache::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  roms_.clear();
  order_.clear();
}
