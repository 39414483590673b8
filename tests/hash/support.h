// Shared helpers of the hash tests: hex text, deterministic inputs, OpenSSL's
// BLAKE2b-512 as the independent reference, and a tracer that records what the
// machine did.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "hash/hex.h"
#include "hash/test_views.h"
#include "hash/vm.h"

namespace velquor_test {

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 64>;

// Converts bytes to and from hex and integers, makes repeatable inputs, and rebuilds the expansion
// chain on OpenSSL's digest. RecordingTracer is passed to a traced run, whose callbacks hand it
// reads, steps, programs and the final block, and it copies them for inspection afterwards. Reads
// and steps are appended and never cleared, so use a new tracer for each run.
inline std::string to_hex(const uint8_t* p, size_t n) {
  std::string s(2 * n, '0');
  velquor::write_hex(p, n, s.data());
  return s;
}
template <class C>
std::string to_hex(const C& c) {
  return to_hex(c.data(), c.size());
}

// Takes two digits at a time, so an odd last digit is dropped: "abc" gives the single byte 0xab.
inline Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// byte i = (131 i + 7) mod 256: no runs, no zeros at regular places.
inline Bytes pattern(size_t n, uint8_t salt = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(131 * i + 7 + salt);
  return b;
}

inline Digest openssl_b512(const uint8_t* p, size_t n) {
  Digest d;
  unsigned len = 0;
  if (EVP_Digest(p, n, d.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
    throw std::runtime_error("EVP_Digest failed");
  return d;
}
inline Digest openssl_b512(const Bytes& b) { return openssl_b512(b.data(), b.size()); }

// The expansion chain, built on OpenSSL's BLAKE2b-512.
inline Bytes reference_expand(const Bytes& in, size_t m) {
  Bytes out;
  if (m == 0) return out;
  Digest h = openssl_b512(in);
  // Only the first 32 bytes of a digest are output, but all 64 are hashed for the next one. For m
  // = 264 that is eight full pieces and 8 bytes of a ninth digest.
  for (;;) {
    for (size_t i = 0; i < 32 && out.size() < m; ++i) out.push_back(h[i]);
    if (out.size() == m) return out;
    h = openssl_b512(h.data(), h.size());
  }
}

inline uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
// The top byte is widened first because a value such as 0x80 shifted by 24 does not fit a signed
// int.
inline uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
inline uint64_t rotl(uint64_t x, unsigned n) {
  n &= 63;
  // Zero is handled apart because shifting a 64-bit value by 64 is undefined.
  return n ? (x << n) | (x >> (64 - n)) : x;
}

struct Step {
  velquor::VmStep step;
  std::array<uint8_t, 24> instruction;
  std::array<uint64_t, 32> registers;  // before the destination is written
};

// Records everything the machine reports.
class RecordingTracer final : public velquor::VmTracer {
 public:
  std::vector<velquor::VmRead> reads;
  std::vector<Step> steps;
  std::array<Bytes, 2> programs;
  uint32_t mask = 0;
  Bytes final_block;

  void on_read(const velquor::VmRead& r) override { reads.push_back(r); }
  void on_step(const velquor::VmStep& s) override {
    Step st{s, {}, {}};
    for (int i = 0; i < 24; ++i) st.instruction[i] = s.instruction[i];
    for (int i = 0; i < 32; ++i) st.registers[i] = s.registers[i];
    // The record keeps its own copies, so the pointers into the machine's memory are dropped
    // rather than left to dangle.
    st.step.instruction = nullptr;
    st.step.registers = nullptr;
    steps.push_back(st);
  }
  void on_program(uint32_t pass, const uint8_t* program) override {
    // 6144 bytes are 256 instructions of 24 bytes; at() throws for a pass other than 0 or 1.
    programs.at(pass).assign(program, program + 6144);
  }
  void on_final(uint32_t m, const uint8_t* block) override {
    mask = m;
    // 388 bytes: 64 of trace block, 64 of XORed lines, a 4-byte read count and 32 registers of 8
    // bytes.
    final_block.assign(block, block + 388);
  }

  // The registers after step k has written its destination.
  std::array<uint64_t, 32> registers_after(size_t k) const {
    auto r = steps[k].registers;
    r[steps[k].instruction[2] & 31] = steps[k].step.result;
    return r;
  }
};

}  // namespace velquor_test
