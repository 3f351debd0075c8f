// The 8 x 8 tile kernels of the avx kernel set: a multiply, then an add
// (two roundings per step). Compiled with -mavx; uses intrinsics and inline
// assembly only, so nothing in here can leak into baseline code. Shares its
// layout with the fused kernels of kernels_fma.cpp.
//
// Lane layout of the accumulators, per depth step with p, q the two panels'
// 8 values (p = A and q = B, or exchanged for a column-major tile):
//   P0 = (p0 p0 p2 p2 p4 p4 p6 p6)   P1 = (p2 p2 p0 p0 p6 p6 p4 p4)
//   P2 = (p1 p1 p3 p3 p5 p5 p7 p7)   P3 = (p3 p3 p1 p1 p7 p7 p5 p5)
//   q' = (q4 q5 q6 q7 q0 q1 q2 q3)
// acc k (k < 4) sums Pk * q and acc 4 + k sums Pk * q', so lane L of acc k
// holds element (Pk[L], L) and of acc 4 + k element (Pk[L], L ^ 4). Every
// element gets one product per step and no value is broadcast.
#include <immintrin.h>

#include "matmul/kernels.hpp"

namespace orvex {

namespace {

// How far ahead (in floats) the A panel is fetched into L1: a packed A
// block of full depth is larger than L1, so each tile's A panel comes from
// L2, while the B panel stays in L1 across the row tiles.
constexpr uint64_t prefetch_ahead = 512;

// A hint only: the address may lie past the panel (integer arithmetic, so
// no pointer leaves its object).
__attribute__((always_inline)) inline void prefetch_l1(const float* base, uint64_t floats) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(base) +
                                             floats * sizeof(float)),
               _MM_HINT_T0);
}

// Rows of the tile back out of the accumulators (lane blends, then 128-bit
// half exchanges). row[r] holds elements (r, 0) ... (r, 7).
__attribute__((always_inline)) inline void regroup(const __m256 acc[8], __m256 row[8]) {
  const __m256 b01 = _mm256_blend_ps(acc[0], acc[1], 0xCC);  // r0 c0-3 | r4 c4-7
  const __m256 b10 = _mm256_blend_ps(acc[1], acc[0], 0xCC);  // r2 c0-3 | r6 c4-7
  const __m256 b23 = _mm256_blend_ps(acc[2], acc[3], 0xCC);  // r1 c0-3 | r5 c4-7
  const __m256 b32 = _mm256_blend_ps(acc[3], acc[2], 0xCC);  // r3 c0-3 | r7 c4-7
  const __m256 b45 = _mm256_blend_ps(acc[4], acc[5], 0xCC);  // r0 c4-7 | r4 c0-3
  const __m256 b54 = _mm256_blend_ps(acc[5], acc[4], 0xCC);  // r2 c4-7 | r6 c0-3
  const __m256 b67 = _mm256_blend_ps(acc[6], acc[7], 0xCC);  // r1 c4-7 | r5 c0-3
  const __m256 b76 = _mm256_blend_ps(acc[7], acc[6], 0xCC);  // r3 c4-7 | r7 c0-3
  row[0] = _mm256_permute2f128_ps(b01, b45, 0x20);
  row[4] = _mm256_permute2f128_ps(b45, b01, 0x31);
  row[2] = _mm256_permute2f128_ps(b10, b54, 0x20);
  row[6] = _mm256_permute2f128_ps(b54, b10, 0x31);
  row[1] = _mm256_permute2f128_ps(b23, b67, 0x20);
  row[5] = _mm256_permute2f128_ps(b67, b23, 0x31);
  row[3] = _mm256_permute2f128_ps(b32, b76, 0x20);
  row[7] = _mm256_permute2f128_ps(b76, b32, 0x31);
}

}  // namespace

void tile_kernel_avx(uint64_t depth, float alpha, const float* a_panel, const float* b_panel,
                     float beta, float* c, int64_t c_row_stride, int64_t c_col_stride) {
  // A column-major tile is computed transposed, so that it is stored as
  // whole contiguous columns; each product is the same either way.
  const float* p = a_panel;
  const float* q = b_panel;
  int64_t rs = c_row_stride, cs = c_col_stride;
  if (rs == 1) {
    p = b_panel;
    q = a_panel;
    rs = c_col_stride;
    cs = c_row_stride;
  }

  // The C tile is written once, at the end: fetch its rows meanwhile (both
  // ends of each row, which may straddle two cache lines).
  for (int r = 0; r < 8; ++r) {
    _mm_prefetch(reinterpret_cast<const char*>(c + r * rs), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c + r * rs + 7 * cs), _MM_HINT_T0);
  }

  __m256 c0 = _mm256_setzero_ps(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
  // One depth step. P0 and P2 come straight from memory as duplicating
  // loads (no shuffle unit needed); P1, P3 are in-half permutations and q'
  // the half exchange.
  const auto step = [&](const float* ps, const float* qs) __attribute__((always_inline)) {
    const __m256 vq = _mm256_load_ps(qs);
    const __m256 vqx = _mm256_permute2f128_ps(vq, vq, 0x01);
    __m256 t;
    __asm__("vmovsldup %1, %0" : "=x"(t) : "m"(*reinterpret_cast<const __m256*>(ps)));
    c0 = _mm256_add_ps(_mm256_mul_ps(t, vq), c0);
    c4 = _mm256_add_ps(_mm256_mul_ps(t, vqx), c4);
    __asm__("vpermilps $0x0A, %1, %0" : "=x"(t) : "m"(*reinterpret_cast<const __m256*>(ps)));
    c1 = _mm256_add_ps(_mm256_mul_ps(t, vq), c1);
    c5 = _mm256_add_ps(_mm256_mul_ps(t, vqx), c5);
    __asm__("vmovshdup %1, %0" : "=x"(t) : "m"(*reinterpret_cast<const __m256*>(ps)));
    c2 = _mm256_add_ps(_mm256_mul_ps(t, vq), c2);
    c6 = _mm256_add_ps(_mm256_mul_ps(t, vqx), c6);
    __asm__("vpermilps $0x5F, %1, %0" : "=x"(t) : "m"(*reinterpret_cast<const __m256*>(ps)));
    c3 = _mm256_add_ps(_mm256_mul_ps(t, vq), c3);
    c7 = _mm256_add_ps(_mm256_mul_ps(t, vqx), c7);
  };
  uint64_t l = 0;
  for (; l + 4 <= depth; l += 4) {
    prefetch_l1(a_panel + 8 * l, prefetch_ahead);
    prefetch_l1(a_panel + 8 * l, prefetch_ahead + 16);
    step(p + 8 * l, q + 8 * l);
    step(p + 8 * l + 8, q + 8 * l + 8);
    step(p + 8 * l + 16, q + 8 * l + 16);
    step(p + 8 * l + 24, q + 8 * l + 24);
  }
  for (; l < depth; ++l) step(p + 8 * l, q + 8 * l);
  const __m256 acc[8] = {c0, c1, c2, c3, c4, c5, c6, c7};

  __m256 row[8];
  regroup(acc, row);

  // C <- fl(fl(alpha * s) + 0) without reading C when beta is zero (either
  // sign), else fl(fl(alpha * s) + fl(beta * x)).
  const bool zero = beta == 0.0f;
  const __m256 va = _mm256_set1_ps(alpha);
  const __m256 vb = _mm256_set1_ps(beta);
  for (int r = 0; r < 8; ++r) {
    float* const dst = c + r * rs;
    if (cs == 1) {
      const __m256 add = zero ? _mm256_setzero_ps() : _mm256_mul_ps(vb, _mm256_loadu_ps(dst));
      _mm256_storeu_ps(dst, _mm256_add_ps(_mm256_mul_ps(va, row[r]), add));
    } else {
      alignas(32) float x[8];
      __m256 add = _mm256_setzero_ps();
      if (!zero) {
        for (int e = 0; e < 8; ++e) x[e] = dst[e * cs];
        add = _mm256_mul_ps(vb, _mm256_load_ps(x));
      }
      _mm256_store_ps(x, _mm256_add_ps(_mm256_mul_ps(va, row[r]), add));
      for (int e = 0; e < 8; ++e) dst[e * cs] = x[e];
    }
  }
}

void edge_tile_kernel_avx(uint64_t depth, float alpha, const float* a_panel,
                          const float* b_panel, float beta, float* c, int64_t c_row_stride,
                          int64_t c_col_stride, uint64_t rows, uint64_t cols, float* buffer) {
  // The whole tile M into the buffer, column by column (element (i, j) at
  // i + 8j); its old content is not read.
  tile_kernel_avx(depth, alpha, a_panel, b_panel, 0.0f, buffer, 1, 8);
  const bool zero = beta == 0.0f;
  for (uint64_t j = 0; j < cols; ++j) {
    for (uint64_t i = 0; i < rows; ++i) {
      float* const e = c + static_cast<int64_t>(i) * c_row_stride +
                       static_cast<int64_t>(j) * c_col_stride;
      const float t = buffer[i + 8 * j];
      if (zero) {
        *e = t;
      } else {
        const float scaled = *e * beta;
        *e = scaled + t;
      }
    }
  }
}

}  // namespace orvex
