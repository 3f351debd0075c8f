// The AVX-512F forms of the leaf step's row scans and key sorts: sixteen
// patterns per compare, and the kept positions written with one
// compress-store per sixteen; the sorts of held keys are bitonic networks
// over 64-bit lanes. Built with -mavx512f (the name says so).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/kernels/forms.hpp"

namespace orvex {

namespace {

// Lanes of the 16 positions [j, j + 16) that lie below `end` and are not
// `self`.
inline __mmask16 lanes(std::size_t j, std::size_t end, std::size_t self) {
  __mmask16 m = end - j >= 16 ? static_cast<__mmask16>(0xFFFF)
                              : static_cast<__mmask16>((1u << (end - j)) - 1u);
  if (self >= j && self < j + 16) m = static_cast<__mmask16>(m & ~(1u << (self - j)));
  return m;
}

}  // namespace

std::size_t keep_below_avx512(const float* row, std::size_t c, std::size_t self,
                              uint32_t bound, uint32_t* held) {
  const __m512i limit = _mm512_set1_epi32(static_cast<int>(bound));
  const __m512i step = _mm512_set1_epi32(16);
  __m512i pos = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  std::size_t count = 0;
  for (std::size_t j = 0; j < c; j += 16) {
    const __mmask16 m = lanes(j, c, self);
    const __m512i v = _mm512_maskz_loadu_epi32(m, row + j);
    const __mmask16 keep = _mm512_mask_cmple_epu32_mask(m, v, limit);
    _mm512_mask_compressstoreu_epi32(held + count, keep, pos);
    count += static_cast<std::size_t>(__builtin_popcount(keep));
    pos = _mm512_add_epi32(pos, step);
  }
  _mm256_zeroupper();
  return count;
}

void range_avx512(const float* row, std::size_t c, std::size_t self, uint32_t& lo,
                  uint32_t& hi) {
  __m512i vlo = _mm512_set1_epi32(-1), vhi = _mm512_setzero_si512();
  for (std::size_t j = 0; j < c; j += 16) {
    const __mmask16 m = lanes(j, c, self);
    const __m512i v = _mm512_maskz_loadu_epi32(m, row + j);
    vlo = _mm512_mask_min_epu32(vlo, m, vlo, v);
    vhi = _mm512_mask_max_epu32(vhi, m, vhi, v);
  }
  lo = _mm512_reduce_min_epu32(vlo);
  hi = _mm512_reduce_max_epu32(vhi);
  _mm256_zeroupper();
}

namespace {

// Bitonic sort of 8 * V keys held in V registers, key 8 * r + l in lane l of
// register r. Every stage is unrolled at compile time, so that each blend
// mask is a constant.

// Compare-exchange of keys that are Stride apart, within blocks of Size
// keys that are sorted ascending when block-aligned on 2 * Size, descending
// otherwise; for register R.
template <std::size_t Size, std::size_t Stride, std::size_t R>
[[gnu::always_inline]] inline void exchange(__m512i* v) {
  if constexpr (Stride >= 8) {
    constexpr std::size_t rs = Stride / 8;
    if constexpr ((R & rs) == 0) {
      const __m512i lo = _mm512_min_epu64(v[R], v[R + rs]);
      const __m512i hi = _mm512_max_epu64(v[R], v[R + rs]);
      constexpr bool descending = ((8 * R) & Size) != 0;
      v[R] = descending ? hi : lo;
      v[R + rs] = descending ? lo : hi;
    }
  } else {
    // Lanes l and l ^ Stride meet; a lane in take_max keeps the larger key:
    // the upper lane of a pair in an ascending block, the lower one in a
    // descending block.
    constexpr unsigned upper = Stride == 1 ? 0xAAu : Stride == 2 ? 0xCCu : 0xF0u;
    constexpr unsigned descending = Size == 2   ? 0xCCu
                                    : Size == 4 ? 0xF0u
                                    : ((8 * R) & Size) != 0 ? 0xFFu
                                                            : 0x00u;
    constexpr int s = static_cast<int>(Stride);
    const __m512i partner = _mm512_permutexvar_epi64(
        _mm512_setr_epi64(0 ^ s, 1 ^ s, 2 ^ s, 3 ^ s, 4 ^ s, 5 ^ s, 6 ^ s, 7 ^ s), v[R]);
    v[R] = _mm512_mask_blend_epi64(static_cast<__mmask8>(upper ^ descending),
                                   _mm512_min_epu64(v[R], partner),
                                   _mm512_max_epu64(v[R], partner));
  }
}

template <std::size_t V, std::size_t Size, std::size_t Stride>
[[gnu::always_inline]] inline void stage(__m512i* v) {
  [&]<std::size_t... R>(std::index_sequence<R...>) {
    (exchange<Size, Stride, R>(v), ...);
  }(std::make_index_sequence<V>{});
  if constexpr (Stride > 1) stage<V, Size, Stride / 2>(v);
}

template <std::size_t V, std::size_t Size = 2>
[[gnu::always_inline]] inline void bitonic_sort(__m512i* v) {
  stage<V, Size, Size / 2>(v);
  if constexpr (Size < 8 * V) bitonic_sort<V, Size * 2>(v);
}

inline __mmask8 lanes_below(std::size_t len, std::size_t at) {
  return len >= at + 8 ? static_cast<__mmask8>(0xFF)
         : len > at    ? static_cast<__mmask8>((1u << (len - at)) - 1u)
                       : static_cast<__mmask8>(0);
}

// Loads len keys into 8 * V lanes, the rest all ones (which sort after, or
// with, every key), sorts and stores the first len.
template <std::size_t V>
void sort_padded(uint64_t* keys, std::size_t len) {
  __m512i v[V];
  const __m512i pad = _mm512_set1_epi64(-1);
  for (std::size_t r = 0; r < V; ++r)
    v[r] = _mm512_mask_loadu_epi64(pad, lanes_below(len, 8 * r), keys + 8 * r);
  bitonic_sort<V>(v);
  for (std::size_t r = 0; r < V; ++r)
    _mm512_mask_storeu_epi64(keys + 8 * r, lanes_below(len, 8 * r), v[r]);
}

// Loads the 64 keys from `at` (all ones past len) and sorts them.
inline void load_sorted_block(const uint64_t* keys, std::size_t len, std::size_t at,
                              __m512i* v) {
  const __m512i pad = _mm512_set1_epi64(-1);
  for (std::size_t r = 0; r < 8; ++r)
    v[r] = _mm512_mask_loadu_epi64(pad, lanes_below(len, at + 8 * r), keys + at + 8 * r);
  bitonic_sort<8>(v);
}

}  // namespace

uint64_t smallest_keys_avx512(uint64_t* keys, std::size_t len) {
  // The 64 smallest so far, ascending; each further block of 64, sorted,
  // meets them in reverse, so that the pairwise minima are the 64 smallest
  // of both as a bitonic sequence, which one merge sorts. The pairwise
  // maxima are set aside, and the smallest of them all is the 65th.
  __m512i best[8], block[8];
  load_sorted_block(keys, len, 0, best);
  __m512i rest = _mm512_set1_epi64(-1);
  const __m512i reverse = _mm512_setr_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  for (std::size_t at = 64; at < len; at += 64) {
    load_sorted_block(keys, len, at, block);
    for (std::size_t r = 0; r < 8; ++r) {
      const __m512i b = _mm512_permutexvar_epi64(reverse, block[7 - r]);
      rest = _mm512_min_epu64(rest, _mm512_max_epu64(best[r], b));
      best[r] = _mm512_min_epu64(best[r], b);
    }
    stage<8, 128, 32>(best);  // blocks of 128 are all ascending here
  }
  for (std::size_t r = 0; r < 8; ++r)
    _mm512_mask_storeu_epi64(keys + 8 * r, lanes_below(len, 8 * r), best[r]);
  const uint64_t next = _mm512_reduce_min_epu64(rest);
  _mm256_zeroupper();
  return next;
}

uint32_t rank_of_64_avx512(const uint32_t* values, std::size_t rank) {
  // Peels off the smallest value left (all its copies at once) until the
  // peeled count passes the rank: rank + 1 steps at most, few when it is low.
  __m512i v[4];
  for (int r = 0; r < 4; ++r) v[r] = _mm512_loadu_si512(values + 16 * r);
  const __m512i none = _mm512_set1_epi32(-1);
  std::size_t below = 0;
  for (;;) {
    const __m512i m4 = _mm512_min_epu32(_mm512_min_epu32(v[0], v[1]), _mm512_min_epu32(v[2], v[3]));
    const uint32_t least = _mm512_reduce_min_epu32(m4);
    const __m512i want = _mm512_set1_epi32(static_cast<int>(least));
    std::size_t copies = 0;
    for (int r = 0; r < 4; ++r) {
      const __mmask16 eq = _mm512_cmpeq_epi32_mask(v[r], want);
      copies += static_cast<std::size_t>(__builtin_popcount(eq));
      v[r] = _mm512_mask_mov_epi32(v[r], eq, none);
    }
    // All ones only ever stands for peeled lanes once the real all-ones
    // values are reached, and then it is the largest value left.
    if (below + copies > rank || least == 0xFFFFFFFFu) {
      _mm256_zeroupper();
      return least;
    }
    below += copies;
  }
}

void sort_keys_avx512(uint64_t* keys, std::size_t len) {
  if (len <= 8) sort_padded<1>(keys, len);
  else if (len <= 16) sort_padded<2>(keys, len);
  else if (len <= 32) sort_padded<4>(keys, len);
  else if (len <= 64) sort_padded<8>(keys, len);
  else if (len <= 128) sort_padded<16>(keys, len);
  else sort_padded<32>(keys, len);
  _mm256_zeroupper();
}

}  // namespace orvex

#pragma GCC diagnostic pop
