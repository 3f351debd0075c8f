// The AVX-512 forms of l2_sq and l2_sq_rows: the sixteen lane sums of a row
// in one register. Built with -mavx512f (the name says so).
// GCC 12's headers build the pass-through operand of several AVX-512
// intrinsics from a self-initialised variable, which its own warnings
// then report once the intrinsics are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "core/kernels/forms.hpp"
#include "core/kernels/l2.inc"

namespace orvex {

namespace {

// The sixteen lane sums s0..s15 of one row in one register: blocks of 16,
// then one optional block of 8 into lanes 0-7 (the loads of that block read
// only its 8 floats).
inline __m512 lane_sums(const float* a, const float* b, size_t prefix) {
  __m512 s = _mm512_setzero_ps();
  size_t p = 0;
  for (; p + 16 <= prefix; p += 16) {
    const __m512 t = _mm512_sub_ps(_mm512_loadu_ps(a + p), _mm512_loadu_ps(b + p));
    s = _mm512_add_ps(s, _mm512_mul_ps(t, t));
  }
  if (p < prefix) {
    const __m512 t = _mm512_sub_ps(_mm512_maskz_loadu_ps(0xFF, a + p),
                                   _mm512_maskz_loadu_ps(0xFF, b + p));
    s = _mm512_mask_add_ps(s, 0xFF, s, _mm512_mul_ps(t, t));
  }
  return s;
}

// Lanes 0-3: A_j = s_j + s_(8+j); lanes 4-7: B_j = s_(4+j) + s_(12+j).
inline __m256 a_and_b(__m512 s) {
  return _mm256_add_ps(_mm512_castps512_ps256(s),
                       _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(s), 1)));
}

}  // namespace

float l2_sq_avx512(const float* a, const float* b, size_t len) {
  const size_t prefix = len & ~size_t{7};
  const float out = l2_tail(combine1(a_and_b(lane_sums(a, b, prefix))), a, b, prefix, len);
  _mm256_zeroupper();
  return out;
}

void l2_sq_rows_avx512(const float* a, const float* const* bs, size_t count, size_t len,
                       float* out) {
  const size_t prefix = len & ~size_t{7};
  size_t j = 0;
  // Eight rows per pass share the loads of `a`.
  for (; j + 8 <= count; j += 8) {
    const float* const* b = bs + j;
    // Fully unrolled, so that the eight sums stay in registers.
    __m512 s[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) s[r] = _mm512_setzero_ps();
    size_t p = 0;
    for (; p + 16 <= prefix; p += 16) {
      const __m512 x = _mm512_loadu_ps(a + p);
#pragma GCC unroll 8
      for (int r = 0; r < 8; ++r) {
        const __m512 t = _mm512_sub_ps(x, _mm512_loadu_ps(b[r] + p));
        s[r] = _mm512_add_ps(s[r], _mm512_mul_ps(t, t));
      }
    }
    if (p < prefix) {
      const __m512 x = _mm512_maskz_loadu_ps(0xFF, a + p);
#pragma GCC unroll 8
      for (int r = 0; r < 8; ++r) {
        const __m512 t = _mm512_sub_ps(x, _mm512_maskz_loadu_ps(0xFF, b[r] + p));
        s[r] = _mm512_mask_add_ps(s[r], 0xFF, s[r], _mm512_mul_ps(t, t));
      }
    }
    finish4(a_and_b(s[0]), a_and_b(s[1]), a_and_b(s[2]), a_and_b(s[3]), a, b, prefix, len,
            out + j);
    finish4(a_and_b(s[4]), a_and_b(s[5]), a_and_b(s[6]), a_and_b(s[7]), a, b + 4, prefix, len,
            out + j + 4);
  }
  for (; j + 4 <= count; j += 4) {
    const float* const* b = bs + j;
    finish4(a_and_b(lane_sums(a, b[0], prefix)), a_and_b(lane_sums(a, b[1], prefix)),
            a_and_b(lane_sums(a, b[2], prefix)), a_and_b(lane_sums(a, b[3], prefix)), a, b,
            prefix, len, out + j);
  }
  for (; j < count; ++j)
    out[j] = l2_tail(combine1(a_and_b(lane_sums(a, bs[j], prefix))), a, bs[j], prefix, len);
  _mm256_zeroupper();
}

}  // namespace orvex

#pragma GCC diagnostic pop
