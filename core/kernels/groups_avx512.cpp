// The AVX-512 forms of the grouped-rows kernels: the sixteen rows of a group
// in the lanes of one register; l2_sq_groups gives l2_sq's bits, dot_groups
// takes one fused step per element. Built with -mavx512f (the name says so).
#include <immintrin.h>

#include "core/kernels/forms.hpp"

namespace orvex {

void l2_sq_groups_avx512(const float* const* qs, size_t nq, const float* groups, size_t count,
                         size_t len, float* out, size_t out_stride) {
  const size_t prefix = len & ~size_t{7};
  const size_t blocks16 = prefix & ~size_t{15};
  for (size_t g = 0; g * 16 < count; ++g) {
    // A group's 16 rows (len * 64 bytes) stay in the first-level cache
    // while every query passes over them.
    const float* rows = groups + g * 16 * len;
    const size_t lanes = count - g * 16 < 16 ? count - g * 16 : 16;
    const __mmask16 keep = static_cast<__mmask16>((1u << lanes) - 1u);
    for (size_t q = 0; q < nq; ++q) {
      const float* a = qs[q];
      // s[j] holds lane sum s_j of all 16 rows: element t of the prefix goes
      // to s[t mod 16], as in l2_sq.
      __m512 s[16];
#pragma GCC unroll 16
      for (int j = 0; j < 16; ++j) s[j] = _mm512_setzero_ps();
      size_t t = 0;
      for (; t < blocks16; t += 16) {
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j) {
          const __m512 x = _mm512_sub_ps(_mm512_set1_ps(a[t + j]),
                                         _mm512_loadu_ps(rows + (t + j) * 16));
          s[j] = _mm512_add_ps(s[j], _mm512_mul_ps(x, x));
        }
      }
      if (t < prefix) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
          const __m512 x = _mm512_sub_ps(_mm512_set1_ps(a[t + j]),
                                         _mm512_loadu_ps(rows + (t + j) * 16));
          s[j] = _mm512_add_ps(s[j], _mm512_mul_ps(x, x));
        }
      }
      // A_j = s_j + s_(8+j), B_j = s_(4+j) + s_(12+j), then
      // (((B0+B1)+B2)+B3) + (((A0+A1)+A2)+A3), lane-wise for 16 rows.
      __m512 A[4], B[4];
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        A[j] = _mm512_add_ps(s[j], s[8 + j]);
        B[j] = _mm512_add_ps(s[4 + j], s[12 + j]);
      }
      __m512 total = _mm512_add_ps(
          _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(B[0], B[1]), B[2]), B[3]),
          _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(A[0], A[1]), A[2]), A[3]));
      for (t = prefix; t < len; ++t) {
        const __m512 x = _mm512_sub_ps(_mm512_set1_ps(a[t]), _mm512_loadu_ps(rows + t * 16));
        total = _mm512_add_ps(total, _mm512_mul_ps(x, x));
      }
      _mm512_mask_storeu_ps(out + q * out_stride + g * 16, keep, total);
    }
  }
  _mm256_zeroupper();
}

void dot_groups_avx512(const float* const* qs, size_t nq, const float* groups, size_t count,
                       size_t len, float* out, size_t out_stride) {
  for (size_t g = 0; g * 16 < count; ++g) {
    const float* rows = groups + g * 16 * len;
    const size_t lanes = count - g * 16 < 16 ? count - g * 16 : 16;
    const __mmask16 keep = static_cast<__mmask16>((1u << lanes) - 1u);
    size_t q = 0;
    // Eight queries per pass share each load of the rows and keep eight
    // independent sums in flight.
    for (; q + 8 <= nq; q += 8) {
      const float* const* a = qs + q;
      __m512 s[8];
#pragma GCC unroll 8
      for (int r = 0; r < 8; ++r) s[r] = _mm512_setzero_ps();
      for (size_t t = 0; t < len; ++t) {
        const __m512 y = _mm512_loadu_ps(rows + t * 16);
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r)
          s[r] = _mm512_fmadd_ps(_mm512_set1_ps(a[r][t]), y, s[r]);
      }
#pragma GCC unroll 8
      for (int r = 0; r < 8; ++r) _mm512_mask_storeu_ps(out + (q + r) * out_stride + g * 16, keep, s[r]);
    }
    // One query at a time: four sums over t mod 4.
    for (; q < nq; ++q) {
      const float* a = qs[q];
      __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
      size_t t = 0;
      for (; t + 4 <= len; t += 4) {
        s0 = _mm512_fmadd_ps(_mm512_set1_ps(a[t]), _mm512_loadu_ps(rows + t * 16), s0);
        s1 = _mm512_fmadd_ps(_mm512_set1_ps(a[t + 1]), _mm512_loadu_ps(rows + (t + 1) * 16), s1);
        s2 = _mm512_fmadd_ps(_mm512_set1_ps(a[t + 2]), _mm512_loadu_ps(rows + (t + 2) * 16), s2);
        s3 = _mm512_fmadd_ps(_mm512_set1_ps(a[t + 3]), _mm512_loadu_ps(rows + (t + 3) * 16), s3);
      }
      for (; t < len; ++t)
        s0 = _mm512_fmadd_ps(_mm512_set1_ps(a[t]), _mm512_loadu_ps(rows + t * 16), s0);
      const __m512 total = _mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3));
      _mm512_mask_storeu_ps(out + q * out_stride + g * 16, keep, total);
    }
  }
  _mm256_zeroupper();
}

}  // namespace orvex
