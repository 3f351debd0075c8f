// The baseline kernel set: 8 x 4 register tiles in 128-bit vectors, for every
// x86-64 processor. One kernel serves full and border tiles alike.
#include <emmintrin.h>

#include "matmul/kernels.hpp"

namespace orvex {

void tile_kernel_sse2(uint64_t depth, float alpha, const float* a_panel, const float* b_panel,
                      float beta, float* c, int64_t c_row_stride, int64_t c_col_stride,
                      uint64_t rows, uint64_t cols, float* buffer) {
  // Sums of column j: lo[j] rows 0-3, hi[j] rows 4-7.
  __m128 lo[4], hi[4];
  for (int j = 0; j < 4; ++j) lo[j] = hi[j] = _mm_setzero_ps();

  auto step = [&](uint64_t l) {
    const __m128 a_lo = _mm_load_ps(a_panel + 8 * l);
    const __m128 a_hi = _mm_load_ps(a_panel + 8 * l + 4);
    for (int j = 0; j < 4; ++j) {
      const __m128 bj = _mm_set1_ps(b_panel[4 * l + j]);
      lo[j] = _mm_add_ps(lo[j], _mm_mul_ps(a_lo, bj));
      hi[j] = _mm_add_ps(hi[j], _mm_mul_ps(a_hi, bj));
    }
  };
  uint64_t l = 0;
  for (; l + 4 <= depth; l += 4) {
    step(l);
    step(l + 1);
    step(l + 2);
    step(l + 3);
  }
  for (; l < depth; ++l) step(l);

  const __m128 va = _mm_set1_ps(alpha);
  for (int j = 0; j < 4; ++j) {
    _mm_store_ps(buffer + 8 * j, _mm_mul_ps(va, lo[j]));
    _mm_store_ps(buffer + 8 * j + 4, _mm_mul_ps(va, hi[j]));
  }

  const bool zero = beta == 0.0f;  // -0.0 too; a NaN beta is not zero
  for (uint64_t j = 0; j < cols; ++j) {
    for (uint64_t i = 0; i < rows; ++i) {
      float* const e = c + static_cast<int64_t>(i) * c_row_stride +
                       static_cast<int64_t>(j) * c_col_stride;
      const float t = buffer[i + 8 * j];
      *e = zero ? t : t + beta * *e;
    }
  }
}

}  // namespace orvex
