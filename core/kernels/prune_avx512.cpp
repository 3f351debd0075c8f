// The AVX-512F form of RobustPrune's screened passes: sixteen candidates
// per screen, the tests straight into mask registers, the whole Gram made
// up front. Built with -mavx512f (the name says so).
#include <immintrin.h>

#include "core/kernels/forms.hpp"
#include "core/kernels/prune.inc"

namespace orvex {

namespace {

struct Lanes16 {
  using V = __m512;
  using M = __mmask16;
  static constexpr size_t W = 16;
  static V set1(float x) { return _mm512_set1_ps(x); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static V add(V x, V y) { return _mm512_add_ps(x, y); }
  static V sub(V x, V y) { return _mm512_sub_ps(x, y); }
  static V mul(V x, V y) { return _mm512_mul_ps(x, y); }
  static M gt(M m, V x, V y) { return _mm512_mask_cmp_ps_mask(m, x, y, _CMP_GT_OQ); }
  static M le(M m, V x, V y) { return _mm512_mask_cmp_ps_mask(m, x, y, _CMP_LE_OQ); }
  static constexpr auto gram = gram_upper_avx512;
  static constexpr auto rows = l2_sq_rows_avx512;
  static void finish() { _mm256_zeroupper(); }
};

}  // namespace

size_t prune_screened_avx512(const float* const* rows, const uint32_t* ids, size_t count,
                             size_t stride, size_t d, float a2, float margin, float floor,
                             uint64_t r, const ScreenBuffers& b, uint32_t* out) {
  return prune_screened_lanes<Lanes16, false>(rows, ids, count, stride, d, a2, margin, floor, r,
                                              b, out);
}

}  // namespace orvex
