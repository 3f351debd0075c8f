// What the fma_avx2 kernel set has of its own: the panel packing built for
// AVX2 (same layout and bit copies as pack_panels; its tile kernels are the
// fma ones). Compiled with -mavx2 -mfma; uses intrinsics only.
#include <immintrin.h>

#include "matmul/kernels.hpp"

namespace orvex {

namespace {

inline int64_t at(uint64_t i, int64_t stride) { return static_cast<int64_t>(i) * stride; }

// In-lane 4 x 4 transpose of four vectors.
__attribute__((always_inline)) inline void transpose4_in_lanes(__m256& r0, __m256& r1,
                                                               __m256& r2, __m256& r3) {
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
  const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
  const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
  r0 = _mm256_shuffle_ps(t0, t2, 0x44);
  r1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  r2 = _mm256_shuffle_ps(t1, t3, 0x44);
  r3 = _mm256_shuffle_ps(t1, t3, 0xEE);
}

__attribute__((always_inline)) inline __m256 load_halves(const float* lo, const float* hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

// A full 8-lane panel of 8 rows with unit depth stride: 8 x 8 blocks, the
// half exchange done by the loads, the rest in-lane. When another panel
// follows (next_rows true), its rows are requested a cache line per row every
// 16 steps: each panel starts 8 fresh row streams, too short for the
// hardware prefetcher to pick up (the leaf call packs the whole of X^T per
// 64 rows of G, mostly from beyond L2).
void pack_panel8_transpose(uint64_t depth, float* dst, const float* src, int64_t panel_stride,
                           bool next_rows) {
  const float* row[8];
  for (int t = 0; t < 8; ++t) row[t] = src + at(t, panel_stride);
  // Integer addresses: the next panel's rows are only hinted at.
  const uintptr_t next = reinterpret_cast<uintptr_t>(src) +
                         static_cast<uintptr_t>(at(8, panel_stride)) * sizeof(float);
  const uintptr_t row_bytes = static_cast<uintptr_t>(panel_stride) * sizeof(float);
  uint64_t l = 0;
  for (; l + 8 <= depth; l += 8) {
    if (next_rows && l % 16 == 0) {
      for (uintptr_t t = 0; t < 8; ++t)
        _mm_prefetch(reinterpret_cast<const char*>(next + t * row_bytes + l * sizeof(float)),
                     _MM_HINT_T0);
    }
    // Lane half 0 of r_k holds row k, half 1 row k + 4; x for steps l..l+3,
    // y for steps l+4..l+7.
    __m256 x0 = load_halves(row[0] + l, row[4] + l), y0 = load_halves(row[0] + l + 4, row[4] + l + 4);
    __m256 x1 = load_halves(row[1] + l, row[5] + l), y1 = load_halves(row[1] + l + 4, row[5] + l + 4);
    __m256 x2 = load_halves(row[2] + l, row[6] + l), y2 = load_halves(row[2] + l + 4, row[6] + l + 4);
    __m256 x3 = load_halves(row[3] + l, row[7] + l), y3 = load_halves(row[3] + l + 4, row[7] + l + 4);
    transpose4_in_lanes(x0, x1, x2, x3);
    transpose4_in_lanes(y0, y1, y2, y3);
    float* const out = dst + 8 * l;
    _mm256_storeu_ps(out + 0, x0);
    _mm256_storeu_ps(out + 8, x1);
    _mm256_storeu_ps(out + 16, x2);
    _mm256_storeu_ps(out + 24, x3);
    _mm256_storeu_ps(out + 32, y0);
    _mm256_storeu_ps(out + 40, y1);
    _mm256_storeu_ps(out + 48, y2);
    _mm256_storeu_ps(out + 56, y3);
  }
  if (l < depth) pack_panel_generic(depth - l, 8, 8, dst + 8 * l, src + l, panel_stride, 1);
}

}  // namespace

void pack_panels_avx2(uint64_t depth, uint64_t len, float* dst, const float* src,
                      int64_t panel_stride, int64_t depth_stride, uint64_t width) {
  for (uint64_t first = 0; first < len; first += width) {
    const uint64_t lanes = len - first < width ? len - first : width;
    float* const panel = dst + first * depth;
    const float* const lane0 = src + at(first, panel_stride);
    if (lanes == 8 && width == 8 && panel_stride == 1) {
      for (uint64_t l = 0; l < depth; ++l)
        _mm256_storeu_ps(panel + 8 * l, _mm256_loadu_ps(lane0 + at(l, depth_stride)));
    } else if (lanes == 8 && width == 8 && depth_stride == 1) {
      pack_panel8_transpose(depth, panel, lane0, panel_stride, first + 2 * width <= len);
    } else {
      pack_panel_generic(depth, lanes, width, panel, lane0, panel_stride, depth_stride);
    }
  }
}

}  // namespace orvex
