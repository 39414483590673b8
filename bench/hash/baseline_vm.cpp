/*
 * Runs a 32-register machine whose starting registers, programs and ROM all come out of chained
 * BLAKE2b. hash expands the salt into registers and a first seed, then runs two programs of 256
 * instructions; a digest of the first pass's trace and register sum seeds the second program.
 * Machine carries registers, trace, line accumulator and read count across both passes, and the
 * final block hashes all four. The ROM has to be built before hash is called, with the same
 * length, since the address mask is derived from it.
 */
#include "bench/hash/baseline_vm.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace baseline {
namespace {

constexpr size_t MAX_SALT = 96;
constexpr size_t REGISTERS = 32;
constexpr size_t INSTRUCTIONS = 256;
constexpr size_t INSTRUCTION_BYTES = 24;
constexpr size_t LINE = 64;

void blake2b(uint8_t* out, size_t out_len, const uint8_t* in, size_t in_len) {
  crypto_generichash(out, out_len, in, in_len, nullptr, 0);
}

// Output bytes 32k..32k+31 are the first half of link k+1; link 1 hashes the
// input, every further link the whole previous 64-byte digest.
void expand(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) {
  if (out_len == 0) return;
  uint8_t h[64];
  blake2b(h, 64, in, in_len);
  size_t written = std::min<size_t>(32, out_len);
  std::memcpy(out, h, written);
  while (written < out_len) {
    blake2b(h, 64, h, 64);
    // The last link may be cut short: the 264 bytes that hash asks for take eight full halves and
    // 8 bytes of a ninth.
    const size_t take = std::min<size_t>(32, out_len - written);
    std::memcpy(out + written, h, take);
    written += take;
  }
}

uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

uint32_t load_be32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}

void store_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

void store_le(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t rotl(uint64_t x, unsigned n) {
  // A shift by 64 is undefined in C++, so the count is reduced first and zero returns x untouched.
  n &= 63;
  return n == 0 ? x : (x << n) | (x >> (64 - n));
}

uint64_t rotr(uint64_t x, unsigned n) {
  n &= 63;
  return n == 0 ? x : (x >> n) | (x << (64 - n));
}

// Floor of the square root, two bits of a per step. For a = 10, p drops to 4: a becomes 6 and r 4;
// with p = 1, 6 >= 5 leaves a = 1 and r = 3. Zero skips the loop and gives 0.
uint64_t isqrt(uint64_t a) {
  uint64_t p = uint64_t{1} << 62;
  while (p > a) p >>= 2;
  uint64_t r = 0;
  while (p != 0) {
    if (a >= r + p) {
      a -= r + p;
      r = (r >> 1) + p;
    } else {
      r >>= 1;
    }
    p >>= 2;
  }
  return r;
}

uint64_t mix(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  uint64_t x = rotl(s ^ 0xbf58476d1ce4e5b9ull, 32);
  const uint64_t y = x + 0x9e3779b97f4a7c15ull;
  const uint64_t z = rotr(b ^ y, 24);
  s += z;
  x = rotr(x ^ s, 16) + y;
  return rotl(x ^ z, 1) ^ s;
}

uint64_t operation(unsigned code, uint64_t a, uint64_t b) {
  switch (code) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    case 3: return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
    // Programs are random bytes, so a zero divisor can turn up; a fixed result replaces the
    // undefined division here and in the remainder below.
    case 4: return b == 0 ? a ^ 0xdeadbeefcafebabeull : a / b;
    case 5: return b == 0 ? a ^ 0xbaadf00dull : a % b;
    case 6: return isqrt(a) ^ b;
    case 7: return rotl(a, static_cast<unsigned>(b % 64));
    case 8: return rotr(a, static_cast<unsigned>(b % 64));
    case 9: return a ^ b;
    case 10: return a & b;
    case 11: return a | b;
    case 12: return ~(a ^ b);
    default: return mix(a, b);  // 13, 14 and 15
  }
}

struct Machine {
  const uint8_t* rom;
  uint32_t rom_len;
  uint32_t mask;
  uint64_t r[REGISTERS];
  uint64_t trace = 0;
  uint8_t x[LINE] = {};
  uint32_t reads = 0;

  // One line into the accumulator; the word the read counter picks out of it.
  uint64_t read_line(uint32_t address) {
    if (uint64_t{address} + LINE > rom_len) address = 0;
    const uint8_t* line = rom + address;
    for (size_t i = 0; i < LINE; ++i) x[i] ^= line[i];
    // Read 0 takes the line's bytes 0 to 7, read 9 bytes 8 to 15. The count runs on across passes,
    // so the order of reads affects the result.
    const uint64_t word = load_be64(line + 8 * (reads % 8));
    ++reads;
    return word;
  }

  void trace_block(uint8_t block[64]) const {
    std::memset(block, 0, 64);
    store_be64(block, trace);
  }

  void execute(const uint8_t* in, uint32_t i) {
    const uint8_t opcode = in[0];
    const uint8_t flags = in[1];
    const unsigned dst = in[2] & 31, src_a = in[3] & 31, src_b = in[4] & 31;
    const uint32_t key_a = load_be32(in + 12), key_b = load_be32(in + 20);

    uint64_t a = r[src_a];
    const bool a_from_rom = flags & 1;
    if (a_from_rom) a = read_line((static_cast<uint32_t>(a) ^ key_a) & mask & 0xffffffc0u);
    uint64_t b;
    if (flags & 2) {
      uint32_t address = key_b ^ static_cast<uint32_t>(r[src_b]);
      // When both operands come from the ROM, the second address depends on the first word, so
      // operand a must be read first.
      if (a_from_rom) address ^= static_cast<uint32_t>(a);
      b = read_line(address & mask & 0xffffffc0u);
    } else {
      b = r[src_b];
    }
    r[dst] = operation(opcode & 15, a, b);
    // The whole opcode byte enters the trace, although only its low four bits choose the
    // operation: 13 and 29 both mix but leave different traces.
    trace = rotl(trace ^ (uint64_t{i} * 256) ^ opcode, 13);
  }
};

}  // namespace

void build_rom(const uint8_t* seed, size_t seed_len, uint8_t* rom, uint32_t rom_len) {
  expand(seed, seed_len, rom, rom_len);
}

void hash(const uint8_t* rom, uint32_t rom_len, const uint8_t* salt, size_t salt_len, uint8_t out[64]) {
  Machine m{rom, rom_len, 0, {}};
  uint64_t p = 1;
  while (p < rom_len) p <<= 1;
  m.mask = static_cast<uint32_t>(p - 1);

  uint8_t e[REGISTERS * 8 + 8];
  expand(salt, std::min(salt_len, MAX_SALT), e, sizeof e);
  for (size_t k = 0; k < REGISTERS; ++k) m.r[k] = load_be64(e + 8 * k);
  uint8_t seed[64] = {};
  // The first seed is 8 expanded bytes followed by 56 zeros; the second is a full 64-byte digest.
  std::memcpy(seed, e + REGISTERS * 8, 8);

  uint8_t program[INSTRUCTIONS * INSTRUCTION_BYTES];
  for (uint32_t pass = 0; pass < 2; ++pass) {
    expand(seed, sizeof seed, program, sizeof program);
    for (uint32_t i = 0; i < INSTRUCTIONS; ++i) m.execute(program + INSTRUCTION_BYTES * i, i);
    // The sum, modulo 2^64, is taken before any register changes, so each register is folded with
    // the same s.
    uint64_t s = 0;
    for (uint64_t v : m.r) s += v;
    for (size_t k = 0; k < REGISTERS; ++k) m.r[k] = rotl(m.r[k] ^ s, static_cast<unsigned>((3 + 7 * k) % 63));
    if (pass == 0) {
      uint8_t summary[76];
      m.trace_block(summary);
      store_le(summary + 64, s, 8);
      store_le(summary + 72, pass, 4);
      blake2b(seed, 64, summary, sizeof summary);
    }
  }

  // 388 bytes: the padded trace, the accumulator at 64, the read count at 128 in little-endian,
  // and the registers from 132 in big-endian.
  uint8_t final_block[64 + LINE + 4 + REGISTERS * 8];
  m.trace_block(final_block);
  std::memcpy(final_block + 64, m.x, LINE);
  store_le(final_block + 128, m.reads, 4);
  for (size_t k = 0; k < REGISTERS; ++k) store_be64(final_block + 132 + 8 * k, m.r[k]);
  blake2b(out, 64, final_block, sizeof final_block);
}

void hash_payload(const uint8_t* payload, size_t payload_len, const uint8_t* rom, uint32_t rom_len,
                  uint8_t out[64]) {
  uint8_t digest[32];
  blake2b(digest, sizeof digest, payload, payload_len);
  hash(rom, rom_len, digest, sizeof digest, out);
}

}  // namespace baseline
