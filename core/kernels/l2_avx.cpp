// The AVX forms of l2_sq and l2_sq_rows: 256-bit lane sums, the fixed
// combination one row at a time. Built with -mavx (the name says so).
#include <immintrin.h>

#include "core/kernels/forms.hpp"
#include "core/kernels/l2.inc"

namespace orvex {

namespace {

// N rows at once, each with l2_sq's order.
template <int N>
inline void rows_n(const float* a, const float* const* bs, size_t len, float* out) {
  const size_t prefix = len & ~size_t{7};
  __m256 lo[N], hi[N];
  lane_sums_8x2<N>(a, bs, prefix, lo, hi);
  for (int j = 0; j < N; ++j)
    out[j] = l2_tail(combine1(_mm256_add_ps(lo[j], hi[j])), a, bs[j], prefix, len);
}

}  // namespace

float l2_sq_avx(const float* a, const float* b, size_t len) {
  float out;
  rows_n<1>(a, &b, len, &out);
  _mm256_zeroupper();
  return out;
}

void l2_sq_rows_avx(const float* a, const float* const* bs, size_t count, size_t len,
                    float* out) {
  size_t j = 0;
  for (; j + 4 <= count; j += 4) rows_n<4>(a, bs + j, len, out + j);
  for (; j < count; ++j) rows_n<1>(a, bs + j, len, out + j);
  _mm256_zeroupper();
}

}  // namespace orvex
