// The AVX2 forms of the leaf step's row scans and key sorts. Eight patterns
// per compare; the kept positions of eight are packed to the front with one
// permute, whose indices come from a table made here. The key sorts are
// bitonic networks over four 64-bit lanes per register; rank_of_64 peels
// the smallest values off for a low rank and sorts the 64 for a higher one.
// Built with -mavx2 -mfma (the name says so).
//
// AVX2 compares only signed lanes: 32-bit patterns go through min/max_epu32,
// and 64-bit keys are held with their top bit flipped, so that the signed
// order of the flipped keys is the unsigned order of the keys.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/kernels/forms.hpp"

namespace orvex {

namespace {

// For each 8-bit mask of kept lanes: the kept lanes' numbers in ascending
// order, one byte each, for the permute that packs them to the front.
struct PackTable {
  uint64_t entry[256];
  constexpr PackTable() : entry() {
    for (unsigned m = 0; m < 256; ++m) {
      uint64_t e = 0;
      unsigned n = 0;
      for (unsigned l = 0; l < 8; ++l)
        if ((m >> l) & 1u) e |= static_cast<uint64_t>(l) << (8 * n++);
      entry[m] = e;
    }
  }
};
constexpr PackTable pack_table;

// Lanes of the eight patterns at or below the limit.
inline unsigned lanes_below(const float* at, __m256i limit) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i le = _mm256_cmpeq_epi32(_mm256_min_epu32(v, limit), v);
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(le)));
}

// Writes the positions pos[l] of the lanes l in m to held, packed; eight
// are stored, so held needs room for eight.
inline std::size_t pack(__m256i pos, unsigned m, uint32_t* held) {
  const __m256i lanes = _mm256_cvtepu8_epi32(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&pack_table.entry[m])));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(held),
                      _mm256_permutevar8x32_epi32(pos, lanes));
  return static_cast<std::size_t>(__builtin_popcount(m));
}

// Kept positions of the blocks of eight in [j, end) (end - j a multiple of
// 8), none of them the row's own, from held + count; returns the new count.
// Every store is within the room for c: count <= j and j + 8 <= c.
inline std::size_t keep_blocks(const float* row, std::size_t j, std::size_t end,
                               __m256i limit, uint32_t* held, std::size_t count) {
  const __m256i step = _mm256_set1_epi32(8);
  __m256i pos = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(j)),
                                 _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  for (; j + 16 <= end; j += 16) {
    const unsigned m0 = lanes_below(row + j, limit), m1 = lanes_below(row + j + 8, limit);
    count += pack(pos, m0, held + count);
    pos = _mm256_add_epi32(pos, step);
    count += pack(pos, m1, held + count);
    pos = _mm256_add_epi32(pos, step);
  }
  if (j < end) count += pack(pos, lanes_below(row + j, limit), held + count);
  return count;
}

}  // namespace

std::size_t keep_below_avx2(const float* row, std::size_t c, std::size_t self,
                            uint32_t bound, uint32_t* held) {
  const __m256i limit = _mm256_set1_epi32(static_cast<int>(bound));
  const std::size_t whole = c & ~std::size_t{7};  // the blocks of eight
  const std::size_t own = self & ~std::size_t{7};  // the block holding self
  std::size_t count = 0;
  if (own < whole) {
    count = keep_blocks(row, 0, own, limit, held, count);
    const __m256i pos = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(own)),
                                         _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    count += pack(pos, lanes_below(row + own, limit) & ~(1u << (self - own)), held + count);
    count = keep_blocks(row, own + 8, whole, limit, held, count);
  } else {
    count = keep_blocks(row, 0, whole, limit, held, count);
  }
  _mm256_zeroupper();
  for (std::size_t j = whole; j < c; ++j) {
    uint32_t bits;
    __builtin_memcpy(&bits, row + j, sizeof(bits));
    held[count] = static_cast<uint32_t>(j);
    count += bits <= bound && j != self ? 1 : 0;
  }
  return count;
}

namespace {

// Smallest and largest pattern over [a, b), into vlo and vhi: eight at a
// time, the last eight overlapping the ones before (min and max do not mind
// seeing a pattern twice). Needs b - a >= 8.
inline void range_of(const float* row, std::size_t a, std::size_t b, __m256i& vlo,
                     __m256i& vhi) {
  auto at = [row](std::size_t j) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + j));
  };
  __m256i lo2 = vlo, hi2 = vhi;
  std::size_t j = a;
  for (; j + 16 <= b; j += 16) {
    const __m256i x = at(j), y = at(j + 8);
    vlo = _mm256_min_epu32(vlo, x);
    vhi = _mm256_max_epu32(vhi, x);
    lo2 = _mm256_min_epu32(lo2, y);
    hi2 = _mm256_max_epu32(hi2, y);
  }
  if (j + 8 <= b) {
    const __m256i x = at(j);
    vlo = _mm256_min_epu32(vlo, x);
    vhi = _mm256_max_epu32(vhi, x);
    j += 8;
  }
  if (j < b) {
    const __m256i x = at(b - 8);
    lo2 = _mm256_min_epu32(lo2, x);
    hi2 = _mm256_max_epu32(hi2, x);
  }
  vlo = _mm256_min_epu32(vlo, lo2);
  vhi = _mm256_max_epu32(vhi, hi2);
}

inline void range_short(const float* row, std::size_t a, std::size_t b, uint32_t& lo,
                        uint32_t& hi) {
  for (std::size_t j = a; j < b; ++j) {
    uint32_t bits;
    __builtin_memcpy(&bits, row + j, sizeof(bits));
    lo = bits < lo ? bits : lo;
    hi = bits > hi ? bits : hi;
  }
}

// The smallest of eight lanes, in every lane.
inline __m256i spread_min_epu32(__m256i v) {
  v = _mm256_min_epu32(v, _mm256_permute2x128_si256(v, v, 0x01));
  v = _mm256_min_epu32(v, _mm256_shuffle_epi32(v, 0x4E));
  return _mm256_min_epu32(v, _mm256_shuffle_epi32(v, 0xB1));
}

inline __m256i spread_max_epu32(__m256i v) {
  v = _mm256_max_epu32(v, _mm256_permute2x128_si256(v, v, 0x01));
  v = _mm256_max_epu32(v, _mm256_shuffle_epi32(v, 0x4E));
  return _mm256_max_epu32(v, _mm256_shuffle_epi32(v, 0xB1));
}

}  // namespace

void range_avx2(const float* row, std::size_t c, std::size_t self, uint32_t& lo,
                uint32_t& hi) {
  // The others are [0, self) and [self + 1, c).
  __m256i vlo = _mm256_set1_epi32(-1), vhi = _mm256_setzero_si256();
  uint32_t slo = 0xFFFFFFFFu, shi = 0;
  const std::size_t end = self < c ? self : c;
  if (end >= 8) range_of(row, 0, end, vlo, vhi);
  else range_short(row, 0, end, slo, shi);
  if (self + 1 < c) {
    if (c - (self + 1) >= 8) range_of(row, self + 1, c, vlo, vhi);
    else range_short(row, self + 1, c, slo, shi);
  }
  const uint32_t wlo = static_cast<uint32_t>(_mm256_cvtsi256_si32(spread_min_epu32(vlo)));
  const uint32_t whi = static_cast<uint32_t>(_mm256_cvtsi256_si32(spread_max_epu32(vhi)));
  _mm256_zeroupper();
  lo = wlo < slo ? wlo : slo;
  hi = whi > shi ? whi : shi;
}

namespace {

// Bitonic sort of 64 values in eight registers, value 8 * r + l in lane l of
// register r; the compare-exchanges of lanes in one register blend the
// minima and maxima by a constant mask.
template <std::size_t Size, std::size_t Stride, std::size_t R>
[[gnu::always_inline]] inline void exchange_values(__m256i* v) {
  constexpr auto descending = [](std::size_t value) {
    return Size < 64 && (value & Size) != 0;
  };
  if constexpr (Stride >= 8) {
    constexpr std::size_t rs = Stride / 8;
    if constexpr ((R & rs) == 0) {
      const __m256i lo = _mm256_min_epu32(v[R], v[R + rs]);
      const __m256i hi = _mm256_max_epu32(v[R], v[R + rs]);
      v[R] = descending(8 * R) ? hi : lo;
      v[R + rs] = descending(8 * R) ? lo : hi;
    }
  } else {
    constexpr int take_max = [&] {
      int m = 0;
      for (std::size_t l = 0; l < 8; ++l)
        if (((l & Stride) != 0) != descending(8 * R + l)) m |= 1 << l;
      return m;
    }();
    const __m256i partner = Stride == 4   ? _mm256_permute2x128_si256(v[R], v[R], 0x01)
                            : Stride == 2 ? _mm256_shuffle_epi32(v[R], 0x4E)
                                          : _mm256_shuffle_epi32(v[R], 0xB1);
    v[R] = _mm256_blend_epi32(_mm256_min_epu32(v[R], partner), _mm256_max_epu32(v[R], partner),
                              take_max);
  }
}

template <std::size_t Size, std::size_t Stride>
[[gnu::always_inline]] inline void stage_values(__m256i* v) {
  [&]<std::size_t... R>(std::index_sequence<R...>) {
    (exchange_values<Size, Stride, R>(v), ...);
  }(std::make_index_sequence<8>{});
  if constexpr (Stride > 1) stage_values<Size, Stride / 2>(v);
}

template <std::size_t Size = 2>
[[gnu::always_inline]] inline void sort_values(__m256i* v) {
  stage_values<Size, Size / 2>(v);
  if constexpr (Size < 64) sort_values<Size * 2>(v);
}

// Ranks from this one on sort the 64 values, which takes about as long as
// this many peeling steps.
constexpr std::size_t SORT_RANK = 7;

}  // namespace

uint32_t rank_of_64_avx2(const uint32_t* values, std::size_t rank) {
  __m256i v[8];
  for (int r = 0; r < 8; ++r)
    v[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + 8 * r));
  if (rank >= SORT_RANK) {
    sort_values(v);
    alignas(32) uint32_t sorted[64];
    for (int r = 0; r < 8; ++r) _mm256_store_si256(reinterpret_cast<__m256i*>(sorted + 8 * r), v[r]);
    _mm256_zeroupper();
    return sorted[rank];
  }
  // Peels off the smallest value left (all its copies at once) until the
  // peeled count passes the rank: rank + 1 steps at most.
  std::size_t below = 0;
  for (;;) {
    const __m256i m01 = _mm256_min_epu32(v[0], v[1]), m23 = _mm256_min_epu32(v[2], v[3]);
    const __m256i m45 = _mm256_min_epu32(v[4], v[5]), m67 = _mm256_min_epu32(v[6], v[7]);
    const __m256i want =
        spread_min_epu32(_mm256_min_epu32(_mm256_min_epu32(m01, m23), _mm256_min_epu32(m45, m67)));
    __m256i eq[8];
    for (int r = 0; r < 8; ++r) {
      eq[r] = _mm256_cmpeq_epi32(v[r], want);
      v[r] = _mm256_or_si256(v[r], eq[r]);  // a peeled lane becomes all ones
    }
    // The copies: the 64 lane masks narrowed to bytes (in some order) and
    // counted.
    const __m256i a = _mm256_packs_epi16(_mm256_packs_epi32(eq[0], eq[1]),
                                         _mm256_packs_epi32(eq[2], eq[3]));
    const __m256i b = _mm256_packs_epi16(_mm256_packs_epi32(eq[4], eq[5]),
                                         _mm256_packs_epi32(eq[6], eq[7]));
    const std::size_t copies =
        static_cast<std::size_t>(
            __builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(a)))) +
        static_cast<std::size_t>(
            __builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(b))));
    const uint32_t least = static_cast<uint32_t>(_mm256_cvtsi256_si32(want));
    // All ones only ever stands for peeled lanes once the real all-ones
    // values are reached, and then it is the largest value left.
    if (below + copies > rank || least == 0xFFFFFFFFu) {
      _mm256_zeroupper();
      return least;
    }
    below += copies;
  }
}

namespace {

// Keys in registers carry their top bit flipped (see the top of the file).
// FLIP_PAD is the all-ones key flipped, the padding that sorts after, or
// with, every key.
inline __m256i flip_bits() { return _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull)); }
inline __m256i flip_pad() { return _mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll); }

// Compare-exchange of two registers, lane by lane: lo gets the smaller keys.
[[gnu::always_inline]] inline void exchange_regs(__m256i& lo, __m256i& hi) {
  const __m256i gt = _mm256_cmpgt_epi64(lo, hi);
  const __m256i a = lo;
  lo = _mm256_blendv_epi8(lo, hi, gt);
  hi = _mm256_blendv_epi8(hi, a, gt);
}

// Compare-exchange of lanes Stride (1 or 2) apart in one register. Lanes set
// in `take_max` (bit l for lane l) keep the larger key of their pair. A lane
// takes its partner's key when that one is smaller (a lane keeping the
// smaller) or not smaller (a lane keeping the larger; on equal keys either
// is the same key).
template <int Stride, unsigned TakeMax>
[[gnu::always_inline]] inline __m256i exchange_lanes(__m256i v) {
  const __m256i partner =
      Stride == 1 ? _mm256_shuffle_epi32(v, 0x4E) : _mm256_permute2x128_si256(v, v, 0x01);
  const __m256i flip = _mm256_setr_epi64x((TakeMax & 1u) ? -1 : 0, (TakeMax & 2u) ? -1 : 0,
                                          (TakeMax & 4u) ? -1 : 0, (TakeMax & 8u) ? -1 : 0);
  const __m256i take = _mm256_xor_si256(_mm256_cmpgt_epi64(v, partner), flip);
  return _mm256_blendv_epi8(v, partner, take);
}

// Lanes of keys in the upper half of their pair at Stride 1 or 2.
constexpr unsigned upper_lanes(int stride) { return stride == 1 ? 0xAu : 0xCu; }

// Bitonic network stages over V registers, key 4 * r + l in lane l of
// register r. In the stage of block size Size (the blocks being merged are
// Size / 2 long) and stride Stride, a key block-aligned on Size runs
// ascending when its index & Size is clear, descending when set; Size equal
// to 4 * V takes the direction Desc for the whole run instead.
template <std::size_t V, std::size_t Size, bool Desc>
constexpr bool run_descending(std::size_t key) {
  return Size >= 4 * V ? Desc : (key & Size) != 0;
}

template <std::size_t V, std::size_t Size, std::size_t Stride, bool Desc, std::size_t R>
[[gnu::always_inline]] inline void exchange(__m256i* v) {
  if constexpr (Stride >= 4) {
    constexpr std::size_t rs = Stride / 4;
    if constexpr ((R & rs) == 0) {
      if constexpr (run_descending<V, Size, Desc>(4 * R)) exchange_regs(v[R + rs], v[R]);
      else exchange_regs(v[R], v[R + rs]);
    }
  } else {
    // Within a register the direction may change at Size 2 (every pair) and
    // Size 4 (every other pair); above that it is one per register.
    constexpr unsigned upper = upper_lanes(static_cast<int>(Stride));
    constexpr unsigned descending = Size == 2                              ? 0xCu
                                    : run_descending<V, Size, Desc>(4 * R) ? 0xFu
                                                                           : 0x0u;
    v[R] = exchange_lanes<static_cast<int>(Stride), upper ^ descending>(v[R]);
  }
}

template <std::size_t V, std::size_t Size, std::size_t Stride, bool Desc>
[[gnu::always_inline]] inline void stage(__m256i* v) {
  [&]<std::size_t... R>(std::index_sequence<R...>) {
    (exchange<V, Size, Stride, Desc, R>(v), ...);
  }(std::make_index_sequence<V>{});
  if constexpr (Stride > 1) stage<V, Size, Stride / 2, Desc>(v);
}

// Sorts the 4 * V keys of v, ascending or (Desc) descending.
template <std::size_t V, bool Desc, std::size_t Size = 2>
[[gnu::always_inline]] inline void bitonic_sort(__m256i* v) {
  stage<V, Size, Size / 2, Desc>(v);
  if constexpr (Size < 4 * V) bitonic_sort<V, Desc, Size * 2>(v);
}

// Sorts a bitonic sequence of 4 * V keys, ascending or (Desc) descending.
template <std::size_t V, bool Desc>
[[gnu::always_inline]] inline void bitonic_merge(__m256i* v) {
  stage<V, 4 * V, 2 * V, Desc>(v);
}

// Loads keys [at, at + 4 * V) flipped, the lanes at or past len padded.
template <std::size_t V>
[[gnu::always_inline]] inline void load_keys(const uint64_t* keys, std::size_t len,
                                             std::size_t at, __m256i* v) {
  const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
  for (std::size_t r = 0; r < V; ++r) {
    const std::size_t first = at + 4 * r;
    if (first >= len) {
      v[r] = flip_pad();
    } else if (first + 4 <= len) {
      v[r] = _mm256_xor_si256(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + first)), flip_bits());
    } else {
      const __m256i in =
          _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(len - first)), lane);
      const __m256i x = _mm256_xor_si256(
          _mm256_maskload_epi64(reinterpret_cast<const long long*>(keys + first), in),
          flip_bits());
      v[r] = _mm256_blendv_epi8(flip_pad(), x, in);
    }
  }
}

// Stores the lanes of keys [at, at + 4 * V) below len, flipped back.
template <std::size_t V>
[[gnu::always_inline]] inline void store_keys(uint64_t* keys, std::size_t len, std::size_t at,
                                              const __m256i* v) {
  const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
  for (std::size_t r = 0; r < V; ++r) {
    const std::size_t first = at + 4 * r;
    const __m256i x = _mm256_xor_si256(v[r], flip_bits());
    if (first + 4 <= len) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(keys + first), x);
    } else if (first < len) {
      const __m256i in =
          _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(len - first)), lane);
      _mm256_maskstore_epi64(reinterpret_cast<long long*>(keys + first), in, x);
    }
  }
}

// Keys of more than one block of CHUNK are sorted in a buffer of flipped
// keys: each chunk by the network in registers, then the bitonic merges,
// whose strides of a chunk and more go through memory.
constexpr std::size_t CHUNK_REGS = 8;
constexpr std::size_t CHUNK = 4 * CHUNK_REGS;

inline __m256i* regs_at(__m256i* buf, std::size_t key) { return buf + key / 4; }

// Sorts the chunks of buf[0, n) keys (n a multiple of CHUNK), alternately
// ascending and descending, so that pairs of chunks are bitonic.
inline void sort_chunks(__m256i* buf, std::size_t n) {
  for (std::size_t at = 0; at < n; at += 2 * CHUNK) {
    __m256i v[CHUNK_REGS];
    for (std::size_t r = 0; r < CHUNK_REGS; ++r) v[r] = regs_at(buf, at)[r];
    bitonic_sort<CHUNK_REGS, false>(v);
    for (std::size_t r = 0; r < CHUNK_REGS; ++r) regs_at(buf, at)[r] = v[r];
    for (std::size_t r = 0; r < CHUNK_REGS; ++r) v[r] = regs_at(buf, at + CHUNK)[r];
    bitonic_sort<CHUNK_REGS, true>(v);
    for (std::size_t r = 0; r < CHUNK_REGS; ++r) regs_at(buf, at + CHUNK)[r] = v[r];
  }
}

// Merges the bitonic blocks of `size` keys in buf[0, n) (size a power of two
// above CHUNK, n a multiple of it): with size < n alternately ascending and
// descending, so that pairs of blocks are bitonic; with size == n ascending,
// or descending when `desc`.
inline void merge_blocks(__m256i* buf, std::size_t n, std::size_t size, bool desc_whole) {
  for (std::size_t at = 0; at < n; at += size) {
    const bool desc = size < n ? (at & size) != 0 : desc_whole;
    for (std::size_t stride = size / 2; stride >= CHUNK; stride /= 2) {
      for (std::size_t lo = at; lo < at + size; lo += 2 * stride) {
        __m256i* a = regs_at(buf, lo);
        __m256i* b = regs_at(buf, lo + stride);
        for (std::size_t r = 0; r < stride / 4; ++r) {
          if (desc) exchange_regs(b[r], a[r]);
          else exchange_regs(a[r], b[r]);
        }
      }
    }
    for (std::size_t c = at; c < at + size; c += CHUNK) {
      __m256i v[CHUNK_REGS];
      for (std::size_t r = 0; r < CHUNK_REGS; ++r) v[r] = regs_at(buf, c)[r];
      if (desc) bitonic_merge<CHUNK_REGS, true>(v);
      else bitonic_merge<CHUNK_REGS, false>(v);
      for (std::size_t r = 0; r < CHUNK_REGS; ++r) regs_at(buf, c)[r] = v[r];
    }
  }
}

// Sorts buf[0, n) (n a power of two, CHUNK < n), ascending or (desc)
// descending.
inline void sort_buffer(__m256i* buf, std::size_t n, bool desc) {
  sort_chunks(buf, n);
  for (std::size_t size = 2 * CHUNK; size <= n; size *= 2) merge_blocks(buf, n, size, desc);
}

inline void load_buffer(const uint64_t* keys, std::size_t len, std::size_t at, std::size_t n,
                        __m256i* buf) {
  for (std::size_t c = 0; c < n; c += CHUNK) load_keys<CHUNK_REGS>(keys, len, at + c, buf + c / 4);
}

// Sorts len <= 4 * V keys into v, padded.
template <std::size_t V>
void sort_registers(const uint64_t* keys, std::size_t len, __m256i* v) {
  load_keys<V>(keys, len, 0, v);
  bitonic_sort<V, false>(v);
}

template <std::size_t V>
void sort_in_registers(uint64_t* keys, std::size_t len) {
  __m256i v[V];
  sort_registers<V>(keys, len, v);
  store_keys<V>(keys, len, 0, v);
}

constexpr std::size_t MAX_KEYS = 256;  // SORT_KEYS_MAX

}  // namespace

void sort_keys_avx2(uint64_t* keys, std::size_t len) {
  if (len <= 4) {
    sort_in_registers<1>(keys, len);
  } else if (len <= 8) {
    sort_in_registers<2>(keys, len);
  } else if (len <= 16) {
    sort_in_registers<4>(keys, len);
  } else if (len <= CHUNK) {
    sort_in_registers<CHUNK_REGS>(keys, len);
  } else {
    __m256i buf[MAX_KEYS / 4];
    std::size_t n = 2 * CHUNK;
    while (n < len) n *= 2;
    load_buffer(keys, len, 0, n, buf);
    sort_buffer(buf, n, false);
    for (std::size_t c = 0; c < n; c += CHUNK) store_keys<CHUNK_REGS>(keys, len, c, buf + c / 4);
  }
  _mm256_zeroupper();
}

uint64_t smallest_keys_avx2(uint64_t* keys, std::size_t len) {
  constexpr std::size_t BLOCK = 64;  // SMALLEST_KEYS
  if (len <= BLOCK) {
    sort_keys_avx2(keys, len);
    return ~uint64_t{0};
  }
  // The 64 smallest so far, ascending; each further block of 64, sorted
  // descending, meets them lane by lane, so that the pairwise minima are the
  // 64 smallest of both as a bitonic sequence, which one merge sorts. The
  // pairwise maxima are set aside, and the smallest of them all is the 65th.
  // The first block takes the 1 to 64 keys past the whole blocks, padded,
  // so that every later block is whole; a short one sorts in fewer lanes.
  __m256i best[BLOCK / 4], block[BLOCK / 4];
  const std::size_t first = len - BLOCK * ((len - 1) / BLOCK);
  std::size_t used = CHUNK_REGS;  // registers of best that the sort filled
  if (first <= 4) {
    sort_registers<1>(keys, first, best);
    used = 1;
  } else if (first <= 8) {
    sort_registers<2>(keys, first, best);
    used = 2;
  } else if (first <= 16) {
    sort_registers<4>(keys, first, best);
    used = 4;
  } else if (first <= CHUNK) {
    sort_registers<CHUNK_REGS>(keys, first, best);
  } else {
    load_buffer(keys, first, 0, BLOCK, best);
    sort_buffer(best, BLOCK, false);
    used = BLOCK / 4;
  }
  for (std::size_t r = used; r < BLOCK / 4; ++r) best[r] = flip_pad();
  __m256i rest = flip_pad();
  for (std::size_t at = first; at < len; at += BLOCK) {
    load_buffer(keys, len, at, BLOCK, block);
    sort_buffer(block, BLOCK, true);
    for (std::size_t r = 0; r < BLOCK / 4; ++r) {
      __m256i lo = best[r], hi = block[r];
      exchange_regs(lo, hi);
      best[r] = lo;
      const __m256i gt = _mm256_cmpgt_epi64(rest, hi);
      rest = _mm256_blendv_epi8(rest, hi, gt);
    }
    merge_blocks(best, BLOCK, BLOCK, false);
  }
  for (std::size_t c = 0; c < BLOCK; c += CHUNK) store_keys<CHUNK_REGS>(keys, len, c, best + c / 4);
  // The smallest lane of rest.
  __m256i r = rest;
  __m256i s = _mm256_permute2x128_si256(r, r, 0x01);
  r = _mm256_blendv_epi8(r, s, _mm256_cmpgt_epi64(r, s));
  s = _mm256_shuffle_epi32(r, 0x4E);
  r = _mm256_blendv_epi8(r, s, _mm256_cmpgt_epi64(r, s));
  const uint64_t next =
      static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(r))) ^ 0x8000000000000000ull;
  _mm256_zeroupper();
  return next;
}

}  // namespace orvex
