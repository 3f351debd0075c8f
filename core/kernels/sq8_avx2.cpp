// The code distance of the 8-bit quantiser with AVX2: one 256-bit register
// holds both four-lane sums (lanes 0-3 the low half of each block of eight,
// lanes 4-7 the high half), so the sums and their order are those of the
// SSE2 form. Several rows per pass hide the latency of the additions.
// Built with -mavx2 -mfma (the name says so); no step is fused.
#include <immintrin.h>

#include "core/kernels/forms.hpp"

namespace orvex {

namespace {

// The eight codes at p as floats.
__m256 load8(const uint8_t* p) {
  return _mm256_cvtepi32_ps(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

float finish(__m256 acc, const uint8_t* a, const uint8_t* b, const float* w, size_t d) {
  alignas(32) float s[8];
  _mm256_store_ps(s, acc);
  float total = (((s[0] + s[1]) + s[2]) + s[3]) + (((s[4] + s[5]) + s[6]) + s[7]);
  for (size_t j = d / 8 * 8; j < d; ++j) {
    const float diff = static_cast<float>(a[j]) - static_cast<float>(b[j]);
    total = total + (w[j] * diff) * diff;
  }
  return total;
}

}  // namespace

float sq8_l2_sq_avx2(const uint8_t* a, const uint8_t* b, const float* w, size_t d) {
  __m256 acc = _mm256_setzero_ps();
  for (size_t j = 0; j + 8 <= d; j += 8) {
    const __m256 diff = _mm256_sub_ps(load8(a + j), load8(b + j));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(w + j), diff), diff));
  }
  return finish(acc, a, b, w, d);
}

void sq8_l2_sq_rows_avx2(const uint8_t* a, const uint8_t* const* bs, size_t count,
                         const float* w, size_t d, float* out) {
  size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const uint8_t* b0 = bs[r];
    const uint8_t* b1 = bs[r + 1];
    const uint8_t* b2 = bs[r + 2];
    const uint8_t* b3 = bs[r + 3];
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    __m256 s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    for (size_t j = 0; j + 8 <= d; j += 8) {
      const __m256 va = load8(a + j);
      const __m256 wj = _mm256_loadu_ps(w + j);
      const __m256 d0 = _mm256_sub_ps(va, load8(b0 + j));
      const __m256 d1 = _mm256_sub_ps(va, load8(b1 + j));
      const __m256 d2 = _mm256_sub_ps(va, load8(b2 + j));
      const __m256 d3 = _mm256_sub_ps(va, load8(b3 + j));
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_mul_ps(wj, d0), d0));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_mul_ps(wj, d1), d1));
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(_mm256_mul_ps(wj, d2), d2));
      s3 = _mm256_add_ps(s3, _mm256_mul_ps(_mm256_mul_ps(wj, d3), d3));
    }
    out[r] = finish(s0, a, b0, w, d);
    out[r + 1] = finish(s1, a, b1, w, d);
    out[r + 2] = finish(s2, a, b2, w, d);
    out[r + 3] = finish(s3, a, b3, w, d);
  }
  for (; r < count; ++r) out[r] = sq8_l2_sq_avx2(a, bs[r], w, d);
}

}  // namespace orvex
