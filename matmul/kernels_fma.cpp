// The 8 x 8 tile kernels with fused multiply-add (kernel sets fma and
// fma_avx2). Compiled with -mavx -mfma; intrinsics and inline assembly only,
// so nothing in here can leak into baseline code.
#include <immintrin.h>

#include "matmul/kernels.hpp"
#include "matmul/tile_8x8.inc"

namespace orvex {

void tile_kernel_fma(uint64_t depth, float alpha, const float* a_panel, const float* b_panel,
                     float beta, float* c, int64_t c_row_stride, int64_t c_col_stride) {
  tile_8x8<true>(depth, alpha, a_panel, b_panel, beta, c, c_row_stride, c_col_stride);
}

void edge_tile_kernel_fma(uint64_t depth, float alpha, const float* a_panel,
                          const float* b_panel, float beta, float* c, int64_t c_row_stride,
                          int64_t c_col_stride, uint64_t rows, uint64_t cols, float* buffer) {
  edge_tile_8x8<true>(depth, alpha, a_panel, b_panel, beta, c, c_row_stride, c_col_stride, rows,
                      cols, buffer);
}

namespace {

// One depth step of the twelve-column kernel at byte offset OFF into the A
// panel: q and its half exchange q' as in the 8 x 8 tile, plus h, the four
// extra columns repeated in both halves. P0 ... P3 each meet q, q' and h, so
// acc 8 + k holds (Pk[L], column L mod 4) of the extra columns.
#define ORVEX_WIDE_STEP(OFF)                              \
  "vmovaps " #OFF "(%[p],%[qo]), %[vq]\n\t"               \
  "vperm2f128 $1, %[vq], %[vq], %[vx]\n\t"                \
  "vbroadcastf128 " #OFF "(%[p],%[ho]), %[vh]\n\t"        \
  "vmovsldup " #OFF "(%[p]), %[t]\n\t"                    \
  "vfmadd231ps %[vq], %[t], %[c0]\n\t"                    \
  "vfmadd231ps %[vx], %[t], %[c4]\n\t"                    \
  "vfmadd231ps %[vh], %[t], %[e0]\n\t"                    \
  "vpermilps $0x0A, " #OFF "(%[p]), %[t]\n\t"             \
  "vfmadd231ps %[vq], %[t], %[c1]\n\t"                    \
  "vfmadd231ps %[vx], %[t], %[c5]\n\t"                    \
  "vfmadd231ps %[vh], %[t], %[e1]\n\t"                    \
  "vmovshdup " #OFF "(%[p]), %[t]\n\t"                    \
  "vfmadd231ps %[vq], %[t], %[c2]\n\t"                    \
  "vfmadd231ps %[vx], %[t], %[c6]\n\t"                    \
  "vfmadd231ps %[vh], %[t], %[e2]\n\t"                    \
  "vpermilps $0x5F, " #OFF "(%[p]), %[t]\n\t"             \
  "vfmadd231ps %[vq], %[t], %[c3]\n\t"                    \
  "vfmadd231ps %[vx], %[t], %[c7]\n\t"                    \
  "vfmadd231ps %[vh], %[t], %[e3]\n\t"

// The fused combination of one row (or half row) with C, as in the full
// 8 x 8 tile: fma(alpha, s, +0) without reading C when beta is zero, else
// fma(alpha, s, fl(beta * x)).
template <int Lanes>
__attribute__((always_inline)) inline void store_row(float* dst, int64_t cs, __m256 s,
                                                     float alpha, float beta, bool zero) {
  alignas(32) float x[8] = {};
  if (cs == 1) {
    if constexpr (Lanes == 8) {
      const __m256 add =
          zero ? _mm256_setzero_ps() : _mm256_mul_ps(_mm256_set1_ps(beta), _mm256_loadu_ps(dst));
      _mm256_storeu_ps(dst, _mm256_fmadd_ps(_mm256_set1_ps(alpha), s, add));
    } else {
      const __m128 add =
          zero ? _mm_setzero_ps() : _mm_mul_ps(_mm_set1_ps(beta), _mm_loadu_ps(dst));
      _mm_storeu_ps(dst, _mm_fmadd_ps(_mm_set1_ps(alpha), _mm256_castps256_ps128(s), add));
    }
    return;
  }
  __m256 add = _mm256_setzero_ps();
  if (!zero) {
    for (int e = 0; e < Lanes; ++e) x[e] = dst[e * cs];
    add = _mm256_mul_ps(_mm256_set1_ps(beta), _mm256_load_ps(x));
  }
  _mm256_store_ps(x, _mm256_fmadd_ps(_mm256_set1_ps(alpha), s, add));
  for (int e = 0; e < Lanes; ++e) dst[e * cs] = x[e];
}

}  // namespace

void wide_tile_kernel_fma(uint64_t depth, float alpha, const float* a_panel,
                          const float* b_panel, const float* b_half, float beta, float* c,
                          float* c_half, int64_t c_row_stride, int64_t c_col_stride) {
  const int64_t rs = c_row_stride, cs = c_col_stride;
  for (int r = 0; r < 8; ++r) {
    _mm_prefetch(reinterpret_cast<const char*>(c + r * rs), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c + r * rs + 7 * cs), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c_half + r * rs + 3 * cs), _MM_HINT_T0);
  }
  __m256 c0, c1, c2, c3, c4, c5, c6, c7, e0, e1, e2, e3, vq, vx, vh, t;
  // Byte offsets from the A panel to the B panel, to the extra columns and
  // to the point fetched into L1 (the A panel comes from L2; integer
  // arithmetic, the panels share one scratch block and the prefetch point
  // may lie past it).
  const uintptr_t base = reinterpret_cast<uintptr_t>(a_panel);
  const int64_t qo = static_cast<int64_t>(reinterpret_cast<uintptr_t>(b_panel) - base);
  const int64_t ho = static_cast<int64_t>(reinterpret_cast<uintptr_t>(b_half) - base);
  const float* cur = a_panel;
  const float* const end4 = a_panel + 32 * (depth / 4);
  const float* const end = a_panel + 8 * depth;
  // Four steps per pass, then single steps; every register is in use (12
  // sums, q, q', h and one permuted A vector), which is why this is written
  // out rather than left to the compiler. The sums start at +0.0.
  __asm__ volatile(
      "vxorps %[c0], %[c0], %[c0]\n\t"
      "vxorps %[c1], %[c1], %[c1]\n\t"
      "vxorps %[c2], %[c2], %[c2]\n\t"
      "vxorps %[c3], %[c3], %[c3]\n\t"
      "vxorps %[c4], %[c4], %[c4]\n\t"
      "vxorps %[c5], %[c5], %[c5]\n\t"
      "vxorps %[c6], %[c6], %[c6]\n\t"
      "vxorps %[c7], %[c7], %[c7]\n\t"
      "vxorps %[e0], %[e0], %[e0]\n\t"
      "vxorps %[e1], %[e1], %[e1]\n\t"
      "vxorps %[e2], %[e2], %[e2]\n\t"
      "vxorps %[e3], %[e3], %[e3]\n\t"
      "cmp %[end4], %[p]\n\t"
      "je 2f\n\t"
      "1:\n\t"
      ORVEX_WIDE_STEP(0)
      ORVEX_WIDE_STEP(32)
      "prefetcht0 2048(%[p])\n\t"
      ORVEX_WIDE_STEP(64)
      ORVEX_WIDE_STEP(96)
      "prefetcht0 2112(%[p])\n\t"
      "add $128, %[p]\n\t"
      "cmp %[end4], %[p]\n\t"
      "jne 1b\n\t"
      "2:\n\t"
      "cmp %[end], %[p]\n\t"
      "je 4f\n\t"
      "3:\n\t"
      ORVEX_WIDE_STEP(0)
      "add $32, %[p]\n\t"
      "cmp %[end], %[p]\n\t"
      "jne 3b\n\t"
      "4:\n\t"
      : [p] "+r"(cur), [c0] "=&x"(c0), [c1] "=&x"(c1), [c2] "=&x"(c2), [c3] "=&x"(c3),
        [c4] "=&x"(c4), [c5] "=&x"(c5), [c6] "=&x"(c6), [c7] "=&x"(c7), [e0] "=&x"(e0),
        [e1] "=&x"(e1), [e2] "=&x"(e2), [e3] "=&x"(e3), [vq] "=&x"(vq), [vx] "=&x"(vx),
        [vh] "=&x"(vh), [t] "=&x"(t)
      : [qo] "r"(qo), [ho] "r"(ho), [end4] "r"(end4), [end] "r"(end)
      : "cc", "memory");

  const __m256 acc[8] = {c0, c1, c2, c3, c4, c5, c6, c7};
  __m256 row[8];
  regroup(acc, row);
  // The extra columns: blends of the pairs give row r in the low half and
  // row r + 4 in the high half.
  const __m256 h04 = _mm256_blend_ps(e0, e1, 0xCC);
  const __m256 h26 = _mm256_blend_ps(e1, e0, 0xCC);
  const __m256 h15 = _mm256_blend_ps(e2, e3, 0xCC);
  const __m256 h37 = _mm256_blend_ps(e3, e2, 0xCC);
  const bool zero = beta == 0.0f;  // -0.0 too; a NaN beta is not zero
  if (cs == 1 && zero) {
    // The leaf call's case, straight through: contiguous rows, C not read.
    // A half-row pair goes through one multiply-add, the same per lane.
    const __m256 va = _mm256_set1_ps(alpha), z = _mm256_setzero_ps();
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) _mm256_storeu_ps(c + r * rs, _mm256_fmadd_ps(va, row[r], z));
    const __m256 pairs[4] = {h04, h15, h26, h37};
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      const __m256 v = _mm256_fmadd_ps(va, pairs[r], z);
      _mm_storeu_ps(c_half + r * rs, _mm256_castps256_ps128(v));
      _mm_storeu_ps(c_half + (r + 4) * rs, _mm256_extractf128_ps(v, 1));
    }
    return;
  }
  const __m256 half[8] = {h04,
                          h15,
                          h26,
                          h37,
                          _mm256_permute2f128_ps(h04, h04, 0x01),
                          _mm256_permute2f128_ps(h15, h15, 0x01),
                          _mm256_permute2f128_ps(h26, h26, 0x01),
                          _mm256_permute2f128_ps(h37, h37, 0x01)};
  for (int r = 0; r < 8; ++r) {
    store_row<8>(c + r * rs, cs, row[r], alpha, beta, zero);
    store_row<4>(c_half + r * rs, cs, half[r], alpha, beta, zero);
  }
}

#undef ORVEX_WIDE_STEP

}  // namespace orvex
