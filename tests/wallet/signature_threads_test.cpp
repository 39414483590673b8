/*
 * Signs 200 messages on each of 8 threads at once with one shared EVP_PKEY, then signs a sample
 * again on a single thread and compares. The comparison works because Ed25519 gives the same
 * signature for the same message.
 */
#include "wallet/address.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

// Mining threads sign their hits with one shared key at the same time.
TEST(SignatureThreads, ConcurrentSigningWithOneKeyMatchesSerialSigning) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  ASSERT_TRUE(key);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  auto message = [](int thread, int i) {
    std::string text = std::to_string(thread);
    text += ':';
    text += std::to_string(i);
    return text;
  };

  // Sized before the threads start, and each thread appends only to its own entry, so no lock is
  // needed.
  std::vector<std::vector<std::string>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied, because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) results[t].push_back(sign_message_b64(key.get(), message(t, i)));
    });
  }
  for (auto& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), static_cast<size_t>(kPerThread));
    // Takes messages 0, 37, 74, 111, 148 and 185 of each thread.
    for (int i = 0; i < kPerThread; i += 37) {
      EXPECT_EQ(results[t][i], sign_message_b64(key.get(), message(t, i)));
    }
  }
}
