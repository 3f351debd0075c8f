// The AVX2 (with FMA) form of RobustPrune's screened passes: eight
// candidates per screen, the Gram's rows made as the passes need them.
// Built with -mavx2 -mfma (the name says so).
#include <immintrin.h>

#include "core/kernels/forms.hpp"
#include "core/kernels/prune.inc"

namespace orvex {

namespace {

struct Lanes8 {
  using V = __m256;
  using M = unsigned;
  static constexpr size_t W = 8;
  static V set1(float x) { return _mm256_set1_ps(x); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static V add(V x, V y) { return _mm256_add_ps(x, y); }
  static V sub(V x, V y) { return _mm256_sub_ps(x, y); }
  static V mul(V x, V y) { return _mm256_mul_ps(x, y); }
  static M gt(M m, V x, V y) {
    return m & static_cast<M>(_mm256_movemask_ps(_mm256_cmp_ps(x, y, _CMP_GT_OQ)));
  }
  static M le(M m, V x, V y) {
    return m & static_cast<M>(_mm256_movemask_ps(_mm256_cmp_ps(x, y, _CMP_LE_OQ)));
  }
  static constexpr auto gram = gram_upper_avx2;
  static constexpr auto rows = l2_sq_rows_avx2;
  static constexpr auto transpose = gram_transpose_avx2;
  static constexpr auto gram_rows = gram_rows_avx2;
  static void finish() { _mm256_zeroupper(); }
};

}  // namespace

size_t prune_screened_avx2(const float* const* rows, const uint32_t* ids, size_t count,
                           size_t stride, size_t d, float a2, float margin, float floor,
                           uint64_t r, const ScreenBuffers& b, uint32_t* out) {
  return prune_screened_lazy<Lanes8>(rows, ids, count, stride, d, a2, margin, floor, r, b, out);
}

}  // namespace orvex
