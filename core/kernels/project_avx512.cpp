// The AVX-512F form of the sketch's projections: all sixteen planes in the
// lanes of one register. Built with -mavx512f (the name says so).
#include <immintrin.h>

#include "core/kernels/forms.hpp"

namespace orvex {

// All 16 plane lanes in one register, each lane the same sum as the plain
// loop: +0, then one rounded product added per coordinate, in ascending
// order (no fused step: the file is built without FMA and contraction is
// off). Four rows at a time keep four independent chains of adds in flight.
// Built for the wider set, the file uses intrinsics and plain loops only (no
// inline function of a shared header is instantiated here).
void project_rows_avx512(const float* planes_t, const float* rows, uint64_t n, uint64_t d,
                         uint64_t m, float* proj) {
  const __mmask16 lanes = static_cast<__mmask16>((uint32_t{1} << m) - 1);
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float* r0 = rows + i * d;
    const float* r1 = r0 + d;
    const float* r2 = r1 + d;
    const float* r3 = r2 + d;
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    __m512 a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
    for (uint64_t c = 0; c < d; ++c) {
      const __m512 p = _mm512_loadu_ps(planes_t + c * MAX_PLANES);
      a0 = _mm512_add_ps(a0, _mm512_mul_ps(p, _mm512_set1_ps(r0[c])));
      a1 = _mm512_add_ps(a1, _mm512_mul_ps(p, _mm512_set1_ps(r1[c])));
      a2 = _mm512_add_ps(a2, _mm512_mul_ps(p, _mm512_set1_ps(r2[c])));
      a3 = _mm512_add_ps(a3, _mm512_mul_ps(p, _mm512_set1_ps(r3[c])));
    }
    _mm512_mask_storeu_ps(proj + i * m, lanes, a0);
    _mm512_mask_storeu_ps(proj + (i + 1) * m, lanes, a1);
    _mm512_mask_storeu_ps(proj + (i + 2) * m, lanes, a2);
    _mm512_mask_storeu_ps(proj + (i + 3) * m, lanes, a3);
  }
  for (; i < n; ++i) {
    const float* r = rows + i * d;
    __m512 a = _mm512_setzero_ps();
    for (uint64_t c = 0; c < d; ++c)
      a = _mm512_add_ps(a, _mm512_mul_ps(_mm512_loadu_ps(planes_t + c * MAX_PLANES),
                                         _mm512_set1_ps(r[c])));
    _mm512_mask_storeu_ps(proj + i * m, lanes, a);
  }
}

}  // namespace orvex
