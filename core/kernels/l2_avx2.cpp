// The AVX2 form of l2_sq_rows: four rows per pass share the loads of `a`,
// their prefixes combined lane-wise. Built with -mavx2 -mfma (the name says
// so); it gives l2_sq's bits, no step is fused.
#include <immintrin.h>

#include "core/kernels/forms.hpp"
#include "core/kernels/l2.inc"

namespace orvex {

void l2_sq_rows_avx2(const float* a, const float* const* bs, size_t count, size_t len,
                     float* out) {
  const size_t prefix = len & ~size_t{7};
  __m256 lo[4], hi[4];
  size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    lane_sums_8x2<4>(a, bs + j, prefix, lo, hi);
    finish4(_mm256_add_ps(lo[0], hi[0]), _mm256_add_ps(lo[1], hi[1]),
            _mm256_add_ps(lo[2], hi[2]), _mm256_add_ps(lo[3], hi[3]), a, bs + j, prefix, len,
            out + j);
  }
  for (; j < count; ++j) {
    lane_sums_8x2<1>(a, bs + j, prefix, lo, hi);
    out[j] = l2_tail(combine1(_mm256_add_ps(lo[0], hi[0])), a, bs[j], prefix, len);
  }
  _mm256_zeroupper();
}

}  // namespace orvex
