/*
 * Produces a stream's random words and bounded draws from them. A 64-bit seed is spread into eight
 * key words by PCG32-style output steps. Each refill computes four consecutive ChaCha8 blocks into
 * the 64-word buffer, in SSE2 lanes when available and one block at a time otherwise, giving the
 * same words either way. draw_index turns words into integers below a bound by widening
 * multiplication with rejection, and draws_from_end applies that rule to a falling bound without
 * branching on each rejection.
 */
#include "core/random.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvex {

namespace {

// "expand 32-byte k" as four little-endian words.
constexpr uint32_t SIGMA[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

constexpr uint64_t PCG_MULTIPLIER = 0x5851F42D4C957F2D;
constexpr uint64_t PCG_INCREMENT = 0xA17654E46FBE17F3;

// Four double rounds, each a column pass and a diagonal pass, make the eight rounds of ChaCha8.
constexpr int CHACHA_DOUBLE_ROUNDS = 4;

// r must lie in 1 .. 31, since a shift by 32 is undefined; the rounds use only 16, 12, 8 and 7.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = rotl32(d, 16);
  c += d; b ^= c; b = rotl32(b, 12);
  a += b; d ^= a; d = rotl32(d, 8);
  c += d; b ^= c; b = rotl32(b, 7);
}

#if defined(__SSE2__)

// Four blocks at once: lane j of every vector belongs to block counter + j.
template <int R>
inline __m128i rotl_v(__m128i x) {
  return _mm_or_si128(_mm_slli_epi32(x, R), _mm_srli_epi32(x, 32 - R));
}

inline void quarter_round_v(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  a = _mm_add_epi32(a, b); d = rotl_v<16>(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d); b = rotl_v<12>(_mm_xor_si128(b, c));
  a = _mm_add_epi32(a, b); d = rotl_v<8>(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d); b = rotl_v<7>(_mm_xor_si128(b, c));
}

// Each lane splits its own 64-bit counter, so a carry is kept: for counter 0xFFFFFFFF, lane 1 gets
// low word 0 and high word 1.
void chacha8_four_blocks(const std::array<uint32_t, 8>& key, uint64_t counter, uint64_t nonce,
                         uint32_t* out) {
  __m128i in[16];
  for (int i = 0; i < 4; ++i) in[i] = _mm_set1_epi32(static_cast<int>(SIGMA[i]));
  for (int i = 0; i < 8; ++i) in[4 + i] = _mm_set1_epi32(static_cast<int>(key[i]));
  // _mm_load_si128 needs 16-byte alignment, hence alignas on these staging arrays.
  alignas(16) uint32_t lo[4], hi[4];
  for (int j = 0; j < 4; ++j) {
    const uint64_t c = counter + static_cast<uint64_t>(j);
    lo[j] = static_cast<uint32_t>(c);
    hi[j] = static_cast<uint32_t>(c >> 32);
  }
  in[12] = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
  in[13] = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
  in[14] = _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(nonce)));
  in[15] = _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(nonce >> 32)));

  __m128i x[16];
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  for (int r = 0; r < CHACHA_DOUBLE_ROUNDS; ++r) {
    quarter_round_v(x[0], x[4], x[8], x[12]);
    quarter_round_v(x[1], x[5], x[9], x[13]);
    quarter_round_v(x[2], x[6], x[10], x[14]);
    quarter_round_v(x[3], x[7], x[11], x[15]);
    quarter_round_v(x[0], x[5], x[10], x[15]);
    quarter_round_v(x[1], x[6], x[11], x[12]);
    quarter_round_v(x[2], x[7], x[8], x[13]);
    quarter_round_v(x[3], x[4], x[9], x[14]);
  }
  // Same final addition of the input as the scalar block, so both paths yield identical words.
  for (int i = 0; i < 16; ++i) x[i] = _mm_add_epi32(x[i], in[i]);

  // Transpose each group of four words so that block j's words land at
  // out[16 j .. 16 j + 15].
  for (int g = 0; g < 4; ++g) {
    // Vectors 4g .. 4g+3 hold words 4g .. 4g+3 of all four lanes; for g = 1, lane 2's words 4 .. 7
    // land in out[36 .. 39].
    const __m128i a = x[4 * g], b = x[4 * g + 1], c = x[4 * g + 2], d = x[4 * g + 3];
    const __m128i ab_lo = _mm_unpacklo_epi32(a, b), ab_hi = _mm_unpackhi_epi32(a, b);
    const __m128i cd_lo = _mm_unpacklo_epi32(c, d), cd_hi = _mm_unpackhi_epi32(c, d);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 0 + 4 * g), _mm_unpacklo_epi64(ab_lo, cd_lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 + 4 * g), _mm_unpackhi_epi64(ab_lo, cd_lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 + 4 * g), _mm_unpacklo_epi64(ab_hi, cd_hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48 + 4 * g), _mm_unpackhi_epi64(ab_hi, cd_hi));
  }
}

#endif

}  // namespace

// The LCG state advances before each output. The output takes bits 27 .. 58 of state ^ (state >>
// 18) and rotates them right by the top five bits, 0 .. 31. Counter and pos keep their defaults,
// so the first draw triggers a refill.
RandomStream stream_from_seed(uint64_t value) {
  RandomStream s;
  uint64_t state = value;
  for (int i = 0; i < 8; ++i) {
    state = state * PCG_MULTIPLIER + PCG_INCREMENT;
    const uint32_t x = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    const int rot = static_cast<int>(state >> 59);
    s.key[i] = std::rotr(x, rot);
  }
  return s;
}

void chacha8_block(const std::array<uint32_t, 8>& key, uint64_t counter, uint64_t nonce,
                   uint32_t out[CHACHA_BLOCK_WORDS]) {
  uint32_t in[16];
  for (int i = 0; i < 4; ++i) in[i] = SIGMA[i];
  for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
  in[12] = static_cast<uint32_t>(counter);
  in[13] = static_cast<uint32_t>(counter >> 32);
  in[14] = static_cast<uint32_t>(nonce);
  in[15] = static_cast<uint32_t>(nonce >> 32);
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  for (int r = 0; r < CHACHA_DOUBLE_ROUNDS; ++r) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

// Replaces the whole buffer, so any unread words are dropped; next_word32 and draws_from_end call
// it only once pos reaches 64. Advancing the counter by four keeps consecutive refills on fresh
// blocks.
void refill(RandomStream& s) {
#if defined(__SSE2__)
  chacha8_four_blocks(s.key, s.counter, s.nonce, s.buffer.data());
#else
  for (uint64_t j = 0; j < 4; ++j)
    chacha8_block(s.key, s.counter + j, s.nonce, s.buffer.data() + j * CHACHA_BLOCK_WORDS);
#endif
  s.counter += 4;
  s.pos = 0;
}

uint64_t draw_index(RandomStream& s, uint64_t b) {
  ensure(b != 0, "draw_index needs a bound of at least 1");
  // Bounds that fit in 32 bits spend one word per attempt; larger bounds spend two. For b = 3, the
  // leading-zero count is 30 and zone = 0xBFFFFFFF: a word is accepted when the low half of word *
  // 3 is at most zone, and the high half, 0 .. 2, is returned.
  if (b <= 0xFFFFFFFFu) {
    const uint32_t b32 = static_cast<uint32_t>(b);
    const uint32_t zone = (b32 << std::countl_zero(b32)) - 1u;
    for (;;) {
      const uint64_t p = static_cast<uint64_t>(next_word32(s)) * b32;
      if (static_cast<uint32_t>(p) <= zone) return p >> 32;
    }
  }
  const uint64_t zone = (b << std::countl_zero(b)) - 1u;
  for (;;) {
    const unsigned __int128 p = static_cast<unsigned __int128>(next_word64(s)) * b;
    if (static_cast<uint64_t>(p) <= zone) return static_cast<uint64_t>(p >> 64);
  }
}

void draws_from_end(RandomStream& s, uint64_t top, uint32_t* out, std::size_t count) {
  ensure(top <= 0xFFFFFFFFu && count < top, "batched draws need bounds of 2 .. 2^32 - 1");
  // The bound falls by one with each accepted draw, so draw k uses top - k.
  uint32_t b = static_cast<uint32_t>(top);
  std::size_t k = 0;
  while (k < count) {
    // The buffer is refilled only when empty, as in next_word32, so exactly the words of the
    // one-by-one calls are consumed.
    if (s.pos >= STREAM_BUFFER_WORDS) refill(s);
    // Every word is tried against the current bound; an accepted one is
    // kept and moves on to the next bound, a rejected one is overwritten.
    std::size_t pos = s.pos;
    while (pos < STREAM_BUFFER_WORDS && k < count) {
      const uint64_t p = static_cast<uint64_t>(s.buffer[pos++]) * b;
      // Recomputed for every word because b may have just dropped; for b = 10, zone = 0x9FFFFFFF.
      const uint32_t zone = (b << std::countl_zero(b)) - 1u;
      out[k] = static_cast<uint32_t>(p >> 32);
      const uint32_t accepted = static_cast<uint32_t>(p) <= zone ? 1u : 0u;
      k += accepted;
      b -= accepted;
    }
    // Stored back so that later next_word32 calls resume after the last word tried.
    s.pos = pos;
  }
}

}  // namespace orvex
