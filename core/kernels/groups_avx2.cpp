// The AVX2 (with FMA) forms of the grouped-rows kernels: l2_sq_groups gives
// l2_sq's bits, dot_groups takes one fused step per element (a lone query's
// in four chains by depth). Built with -mavx2 -mfma (the name says so).
#include <immintrin.h>

#include "core/kernels/forms.hpp"

namespace orvex {

namespace {

// Which of the 8 lanes of each half of a group hold one of its `lanes` rows.
inline __m256i half_mask(size_t lanes, int half) {
  const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(lanes) - 8 * half), idx);
}

inline void store_group(float* dst, __m256 lo, __m256 hi, size_t lanes) {
  if (lanes == 16) {
    _mm256_storeu_ps(dst, lo);
    _mm256_storeu_ps(dst + 8, hi);
  } else {
    _mm256_maskstore_ps(dst, half_mask(lanes, 0), lo);
    _mm256_maskstore_ps(dst + 8, half_mask(lanes, 1), hi);
  }
}

// s += (a_t - row_t)^2 for the 16 rows of a group (rows 0-7 in lo, 8-15 in
// hi), the square rounded before the add.
inline void add_square(const float* a, const float* rows, size_t t, __m256& lo, __m256& hi) {
  const __m256 x = _mm256_broadcast_ss(a + t);
  const __m256 d0 = _mm256_sub_ps(x, _mm256_loadu_ps(rows + t * 16));
  const __m256 d1 = _mm256_sub_ps(x, _mm256_loadu_ps(rows + t * 16 + 8));
  lo = _mm256_add_ps(lo, _mm256_mul_ps(d0, d0));
  hi = _mm256_add_ps(hi, _mm256_mul_ps(d1, d1));
}

// The group's elements one pass of l2_block covers at a time: with 16
// floats per element, a pass over one lane steps 1 KB at a time and so
// maps onto a few sets of the first-level cache; a chunk of 128 elements
// (8 KB of the group) stays there for all the passes.
constexpr size_t CHUNK = 128;

// Lane sums of Q queries against the 16 rows of a group (rows 0-7 in the
// low half, 8-15 in the high half), carried on in s: elements t0 + l,
// t0 + 16 + l, ... below t1 go to lane l < lane_end. The lanes are done P
// at a time (Q * P = 4: eight independent sums keep the adds busy).
template <int Q, int P>
inline void lane_passes(const float* const* a, const float* rows, size_t t0, size_t t1,
                        size_t lane_end, float (*s)[Q][16]) {
  for (size_t l0 = 0; l0 < lane_end; l0 += P) {
    __m256 acc[P][Q][2];
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
      for (int r = 0; r < Q; ++r) {
        acc[p][r][0] = _mm256_load_ps(s[l0 + p][r]);
        acc[p][r][1] = _mm256_load_ps(s[l0 + p][r] + 8);
      }
    for (size_t t = t0; t < t1; t += 16)
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
        for (int r = 0; r < Q; ++r) add_square(a[r], rows, t + l0 + p, acc[p][r][0], acc[p][r][1]);
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
      for (int r = 0; r < Q; ++r) {
        _mm256_store_ps(s[l0 + p][r], acc[p][r][0]);
        _mm256_store_ps(s[l0 + p][r] + 8, acc[p][r][1]);
      }
  }
}

// Q queries against the 16 rows of a group in l2_sq's order: the lane sums
// chunk by chunk of the elements, then the fixed combination and the tail.
template <int Q, int P>
inline void l2_block(const float* const* a, const float* rows, size_t len, size_t prefix,
                     size_t blocks16, float* out, size_t out_stride, size_t lanes) {
  alignas(32) float s[16][Q][16];
  for (int l = 0; l < 16; ++l)
#pragma GCC unroll 4
    for (int r = 0; r < Q; ++r) {
      _mm256_store_ps(s[l][r], _mm256_setzero_ps());
      _mm256_store_ps(s[l][r] + 8, _mm256_setzero_ps());
    }
  for (size_t c0 = 0; c0 < blocks16; c0 += CHUNK)
    lane_passes<Q, P>(a, rows, c0, blocks16 - c0 < CHUNK ? blocks16 : c0 + CHUNK, 16, s);
  // The block of 8 goes to lanes 0-7 (P divides 8).
  if (blocks16 < prefix) lane_passes<Q, P>(a, rows, blocks16, blocks16 + 1, 8, s);
  for (int r = 0; r < Q; ++r) {
    __m256 total[2];
    for (int h = 0; h < 2; ++h) {
      // (((B0+B1)+B2)+B3) + (((A0+A1)+A2)+A3), A_j = s_j + s_(8+j),
      // B_j = s_(4+j) + s_(12+j).
      __m256 A[4], B[4];
      for (int j = 0; j < 4; ++j) {
        A[j] = _mm256_add_ps(_mm256_load_ps(s[j][r] + 8 * h), _mm256_load_ps(s[8 + j][r] + 8 * h));
        B[j] = _mm256_add_ps(_mm256_load_ps(s[4 + j][r] + 8 * h),
                             _mm256_load_ps(s[12 + j][r] + 8 * h));
      }
      total[h] = _mm256_add_ps(
          _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(B[0], B[1]), B[2]), B[3]),
          _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(A[0], A[1]), A[2]), A[3]));
    }
    for (size_t t = prefix; t < len; ++t) add_square(a[r], rows, t, total[0], total[1]);
    store_group(out + r * out_stride, total[0], total[1], lanes);
  }
}

// Q queries against the 16 rows of one group: out[q][t] accumulates
// q_t * row_t lane-wise, one fused step per element.
template <int Q>
inline void dot_block(const float* const* a, const float* rows, size_t len, float* out,
                      size_t out_stride, size_t lanes) {
  __m256 lo[Q], hi[Q];
#pragma GCC unroll 4
  for (int r = 0; r < Q; ++r) lo[r] = hi[r] = _mm256_setzero_ps();
  for (size_t t = 0; t < len; ++t) {
    const __m256 y0 = _mm256_loadu_ps(rows + t * 16), y1 = _mm256_loadu_ps(rows + t * 16 + 8);
#pragma GCC unroll 4
    for (int r = 0; r < Q; ++r) {
      const __m256 x = _mm256_broadcast_ss(a[r] + t);
      lo[r] = _mm256_fmadd_ps(x, y0, lo[r]);
      hi[r] = _mm256_fmadd_ps(x, y1, hi[r]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < Q; ++r) store_group(out + r * out_stride, lo[r], hi[r], lanes);
}

// A lone query against the 16 rows of one group. It shares no load of the
// rows with another query, so its sums are cut across the depth instead:
// four sums per half group, one per depth step mod 4, keep eight chains of
// fused steps in flight and the scan at the speed the rows stream in
// (core/metric.hpp gives the bound for this order).
inline void dot_lone(const float* a, const float* rows, size_t len, float* out, size_t lanes) {
  __m256 lo[4], hi[4];
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) lo[c] = hi[c] = _mm256_setzero_ps();
  size_t t = 0;
  for (; t + 4 <= len; t += 4) {
    const float* r = rows + t * 16;
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      const __m256 x = _mm256_broadcast_ss(a + t + c);
      lo[c] = _mm256_fmadd_ps(x, _mm256_loadu_ps(r + 16 * c), lo[c]);
      hi[c] = _mm256_fmadd_ps(x, _mm256_loadu_ps(r + 16 * c + 8), hi[c]);
    }
  }
  for (; t < len; ++t) {
    const __m256 x = _mm256_broadcast_ss(a + t);
    lo[0] = _mm256_fmadd_ps(x, _mm256_loadu_ps(rows + t * 16), lo[0]);
    hi[0] = _mm256_fmadd_ps(x, _mm256_loadu_ps(rows + t * 16 + 8), hi[0]);
  }
  store_group(out, _mm256_add_ps(_mm256_add_ps(lo[0], lo[1]), _mm256_add_ps(lo[2], lo[3])),
              _mm256_add_ps(_mm256_add_ps(hi[0], hi[1]), _mm256_add_ps(hi[2], hi[3])), lanes);
}

}  // namespace

void l2_sq_groups_avx2(const float* const* qs, size_t nq, const float* groups, size_t count,
                       size_t len, float* out, size_t out_stride) {
  const size_t prefix = len & ~size_t{7};
  const size_t blocks16 = prefix & ~size_t{15};
  for (size_t g = 0; g * 16 < count; ++g) {
    // A group's 16 rows (len * 64 bytes) stay in the first-level cache
    // while every query passes over them.
    const float* rows = groups + g * 16 * len;
    const size_t lanes = count - g * 16 < 16 ? count - g * 16 : 16;
    float* o = out + g * 16;
    size_t q = 0;
    for (; q + 4 <= nq; q += 4)
      l2_block<4, 1>(qs + q, rows, len, prefix, blocks16, o + q * out_stride, out_stride, lanes);
    if (q + 2 <= nq) {
      l2_block<2, 2>(qs + q, rows, len, prefix, blocks16, o + q * out_stride, out_stride, lanes);
      q += 2;
    }
    if (q < nq)
      l2_block<1, 4>(qs + q, rows, len, prefix, blocks16, o + q * out_stride, out_stride, lanes);
  }
  _mm256_zeroupper();
}

void dot_groups_avx2(const float* const* qs, size_t nq, const float* groups, size_t count,
                     size_t len, float* out, size_t out_stride) {
  for (size_t g = 0; g * 16 < count; ++g) {
    const float* rows = groups + g * 16 * len;
    const size_t lanes = count - g * 16 < 16 ? count - g * 16 : 16;
    float* o = out + g * 16;
    if (nq == 1) {
      dot_lone(qs[0], rows, len, o, lanes);
      continue;
    }
    size_t q = 0;
    // Four queries per pass share each load of the rows and keep eight
    // independent sums in flight.
    for (; q + 4 <= nq; q += 4) dot_block<4>(qs + q, rows, len, o + q * out_stride, out_stride, lanes);
    switch (nq - q) {
      case 3: dot_block<3>(qs + q, rows, len, o + q * out_stride, out_stride, lanes); break;
      case 2: dot_block<2>(qs + q, rows, len, o + q * out_stride, out_stride, lanes); break;
      case 1: dot_block<1>(qs + q, rows, len, o + q * out_stride, out_stride, lanes); break;
      default: break;
    }
  }
  _mm256_zeroupper();
}

}  // namespace orvex
