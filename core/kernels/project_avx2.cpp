// The AVX2 form of the sketch's projections: sixteen plane lanes in two
// registers. Built with -mavx2 -mfma (the name says so); it uses no FMA.
#include <immintrin.h>

#include <cstring>

#include "core/kernels/forms.hpp"

namespace orvex {

// The 16 plane lanes in two registers, each lane the same sum as the plain
// loop: +0, then one rounded product added per coordinate, in ascending
// order (explicit multiply and add; contraction is off, so no fused step).
// Four rows at a time keep eight independent chains of adds in flight, which
// the adds' latency needs. Built for AVX2, the file uses intrinsics and
// plain loops only (no inline function of a shared header is instantiated
// here).
void project_rows_avx2(const float* planes_t, const float* rows, uint64_t n, uint64_t d,
                       uint64_t m, float* proj) {
  alignas(32) float acc[4][MAX_PLANES];
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float* r0 = rows + i * d;
    const float* r1 = r0 + d;
    const float* r2 = r1 + d;
    const float* r3 = r2 + d;
    __m256 a0 = _mm256_setzero_ps(), b0 = _mm256_setzero_ps();
    __m256 a1 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), b2 = _mm256_setzero_ps();
    __m256 a3 = _mm256_setzero_ps(), b3 = _mm256_setzero_ps();
    for (uint64_t c = 0; c < d; ++c) {
      const __m256 lo = _mm256_loadu_ps(planes_t + c * MAX_PLANES);
      const __m256 hi = _mm256_loadu_ps(planes_t + c * MAX_PLANES + 8);
      const __m256 x0 = _mm256_broadcast_ss(r0 + c);
      const __m256 x1 = _mm256_broadcast_ss(r1 + c);
      const __m256 x2 = _mm256_broadcast_ss(r2 + c);
      const __m256 x3 = _mm256_broadcast_ss(r3 + c);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(lo, x0));
      b0 = _mm256_add_ps(b0, _mm256_mul_ps(hi, x0));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(lo, x1));
      b1 = _mm256_add_ps(b1, _mm256_mul_ps(hi, x1));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(lo, x2));
      b2 = _mm256_add_ps(b2, _mm256_mul_ps(hi, x2));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(lo, x3));
      b3 = _mm256_add_ps(b3, _mm256_mul_ps(hi, x3));
    }
    _mm256_store_ps(acc[0], a0);
    _mm256_store_ps(acc[0] + 8, b0);
    _mm256_store_ps(acc[1], a1);
    _mm256_store_ps(acc[1] + 8, b1);
    _mm256_store_ps(acc[2], a2);
    _mm256_store_ps(acc[2] + 8, b2);
    _mm256_store_ps(acc[3], a3);
    _mm256_store_ps(acc[3] + 8, b3);
    for (uint64_t r = 0; r < 4; ++r) std::memcpy(proj + (i + r) * m, acc[r], m * sizeof(float));
  }
  for (; i < n; ++i) {
    const float* r = rows + i * d;
    __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
    for (uint64_t c = 0; c < d; ++c) {
      const __m256 x = _mm256_broadcast_ss(r + c);
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(planes_t + c * MAX_PLANES), x));
      b = _mm256_add_ps(b, _mm256_mul_ps(_mm256_loadu_ps(planes_t + c * MAX_PLANES + 8), x));
    }
    _mm256_store_ps(acc[0], a);
    _mm256_store_ps(acc[0] + 8, b);
    std::memcpy(proj + i * m, acc[0], m * sizeof(float));
  }
}

}  // namespace orvex
