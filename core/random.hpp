// The random streams of the system: ChaCha with 8 rounds, keyed from a 64-bit
// value by the PCG32 seed expansion, 64 words buffered per refill. Every
// randomised step owns a stream of its own, keyed by the caller's seed with a
// salt of the step's own, so a fixed seed gives the same words on every
// machine and for every thread count.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <utility>

#include "core/support.hpp"

namespace orvex {

// Seed salts. The carving and pivot salts live with the partition.
inline constexpr uint64_t RUN_SEED_STEP = 0x9E3779B97F4A7C15;  // build run r: seed + r * step
inline constexpr uint64_t LEVEL_RNG_TAG = 0x484E5357;          // HNSW level draw

inline constexpr std::size_t CHACHA_BLOCK_WORDS = 16;
inline constexpr std::size_t STREAM_BUFFER_WORDS = 64;  // four blocks per refill

struct RandomStream {
  std::array<uint32_t, 8> key{};
  uint64_t counter = 0;  // number of the next block to compute
  uint64_t nonce = 0;    // always 0
  std::array<uint32_t, STREAM_BUFFER_WORDS> buffer{};
  uint64_t pos = STREAM_BUFFER_WORDS;  // next unread word; 64 = empty
};

// Key expansion by eight PCG32 outputs; counter 0, empty buffer.
RandomStream stream_from_seed(uint64_t value);

// One ChaCha8 block: input words are the constant, the key, the block
// counter (low, high) and the nonce (low, high).
void chacha8_block(const std::array<uint32_t, 8>& key, uint64_t counter, uint64_t nonce,
                   uint32_t out[CHACHA_BLOCK_WORDS]);

// Blocks counter .. counter+3 into the buffer; counter += 4; pos = 0.
void refill(RandomStream& s);

inline uint32_t next_word32(RandomStream& s) {
  if (s.pos >= STREAM_BUFFER_WORDS) [[unlikely]] refill(s);
  return s.buffer[s.pos++];
}

// Two consecutive words, the first as the low half (also across a refill).
inline uint64_t next_word64(RandomStream& s) {
  const uint64_t lo = next_word32(s);
  const uint64_t hi = next_word32(s);
  return lo | (hi << 32);
}

// A multiple of 2^-24 in [0, 1).
inline float unit_f32(uint32_t word) {
  return static_cast<float>(word >> 8) * 0x1p-24f;
}

// A multiple of 2^-53 in [0, 1).
inline double unit_f64(uint64_t value) {
  return static_cast<double>(value >> 11) * 0x1p-53;
}

// A value below b (b >= 1) by widening multiplication. The rejection zone is
// (b << lzcnt(b)) - 1, not the exact largest multiple of b: it rejects more
// words than needed, and every rejected word is consumed, so later draws
// depend on this exact rule.
uint64_t draw_index(RandomStream& s, uint64_t b);

// out[k] = draw_index(s, top - k) for k < count, with top < 2^32 and
// count < top (so every bound is at least 2): the same words and values as
// those calls one by one, without a branch on each word's rejection.
void draws_from_end(RandomStream& s, uint64_t top, uint32_t* out, std::size_t count);

inline constexpr std::size_t SHUFFLE_BATCH = 64;  // draws taken ahead of their swaps

// Fisher-Yates from the end: for i = len-1 .. 1, swap list[i] with
// list[draw_index(i + 1)]. Lists shorter than two draw nothing. The draws
// are taken a batch ahead, so that the batch's rows are asked for before
// they are swapped.
template <class T>
void shuffle_from_end(RandomStream& s, std::span<T> list) {
  std::size_t i = list.size();  // the draw's bound: the part not yet final
  for (; i > 0xFFFFFFFFu; --i) std::swap(list[i - 1], list[draw_index(s, i)]);
  uint32_t js[SHUFFLE_BATCH];
  while (i > 1) {
    const std::size_t count = std::min<std::size_t>(SHUFFLE_BATCH, i - 1);
    draws_from_end(s, i, js, count);
    for (std::size_t k = 0; k < count; ++k) __builtin_prefetch(list.data() + js[k], 1);
    for (std::size_t k = 0; k < count; ++k) std::swap(list[i - 1 - k], list[js[k]]);
    i -= count;
  }
}

}  // namespace orvex
