// The screened pruning loop and its Gram for processors with AVX2 and FMA
// (see robust_prune.cpp for the bound it rests on). Like the other files
// built for a wider set, it uses intrinsics and plain loops only: no inline
// function of a shared header is instantiated here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "core/metric.hpp"
#include "core/robust_prune.hpp"

namespace orvex {

namespace {

// v[c] becomes column c of the 8 x 8 block whose rows were v[0..7].
inline void transpose8(__m256* v) {
  __m256 t[8], u[8];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(v[2 * i], v[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(v[2 * i], v[2 * i + 1]);
  }
  // u[4q + c]: in each 128-bit lane k, column 4k + c of rows 4q .. 4q + 3.
#pragma GCC unroll 2
  for (int q = 0; q < 2; ++q) {
    u[4 * q] = _mm256_shuffle_ps(t[4 * q], t[4 * q + 2], 0x44);
    u[4 * q + 1] = _mm256_shuffle_ps(t[4 * q], t[4 * q + 2], 0xEE);
    u[4 * q + 2] = _mm256_shuffle_ps(t[4 * q + 1], t[4 * q + 3], 0x44);
    u[4 * q + 3] = _mm256_shuffle_ps(t[4 * q + 1], t[4 * q + 3], 0xEE);
  }
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) {
    v[c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x20);
    v[4 + c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x31);
  }
}

// Six rows of g over 8 * W columns from j: the rows' elements broadcast
// against the transposed columns, one fused step per element (6 x 2 tiles
// fill twelve of the sixteen registers with sums).
template <int W>
inline void gram_tile(const float* const* a, const float* xt, std::size_t len,
                      std::size_t stride, std::size_t j, float* g) {
  __m256 acc[6][W];
#pragma GCC unroll 6
  for (int r = 0; r < 6; ++r)
#pragma GCC unroll 2
    for (int w = 0; w < W; ++w) acc[r][w] = _mm256_setzero_ps();
  for (std::size_t t = 0; t < len; ++t) {
    const float* col = xt + t * stride + j;
    __m256 b[W];
#pragma GCC unroll 2
    for (int w = 0; w < W; ++w) b[w] = _mm256_loadu_ps(col + 8 * w);
#pragma GCC unroll 6
    for (int r = 0; r < 6; ++r) {
      const __m256 x = _mm256_broadcast_ss(a[r] + t);
#pragma GCC unroll 2
      for (int w = 0; w < W; ++w) acc[r][w] = _mm256_fmadd_ps(x, b[w], acc[r][w]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < 6; ++r)
#pragma GCC unroll 2
    for (int w = 0; w < W; ++w) _mm256_storeu_ps(g + r * stride + j + 8 * w, acc[r][w]);
}

}  // namespace

void gram_upper_avx2(const float* const* rows, size_t count, size_t len, float* xt, float* g,
                     size_t stride) {
  // xt = the rows transposed, 8 x 8 blocks at a time (zero past count); the
  // masked loads read nothing past a row's end.
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (size_t j0 = 0; j0 < stride; j0 += 8) {
    for (size_t t0 = 0; t0 < len; t0 += 8) {
      const size_t cols = len - t0 < 8 ? len - t0 : 8;
      const __m256i cm = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(cols)), lane);
      __m256 v[8];
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i)
        v[i] = j0 + i < count ? _mm256_maskload_ps(rows[j0 + i] + t0, cm) : _mm256_setzero_ps();
      transpose8(v);
      for (size_t c = 0; c < cols; ++c) _mm256_storeu_ps(xt + (t0 + c) * stride + j0, v[c]);
    }
  }
  for (size_t i0 = 0; i0 < count; i0 += 6) {
    // Rows past the last repeat it; their results are not read.
    const float* a[6];
    for (size_t r = 0; r < 6; ++r) a[r] = rows[i0 + r < count ? i0 + r : count - 1];
    float* gi = g + i0 * stride;
    // From the block of 8 that holds the diagonal: an odd one first alone,
    // then pairs (stride is a multiple of 16).
    size_t j = i0 & ~size_t{7};
    if (j % 16 != 0) {
      gram_tile<1>(a, xt, len, stride, j, gi);
      j += 8;
    }
    for (; j < stride; j += 16) gram_tile<2>(a, xt, len, stride, j, gi);
  }
  _mm256_zeroupper();
}

std::size_t prune_screened_avx2(const float* const* rows, const uint32_t* ids,
                                std::size_t count, std::size_t stride, std::size_t d, float a2,
                                float margin, float floor, uint64_t r, const ScreenBuffers& buf,
                                uint32_t* out) {
  gram_upper_avx2(rows, count, d, buf.xt, buf.gram, stride);
  const float* pad_norm = buf.norm;
  const float* pad_dist = buf.dist;
  const float* dist = buf.dist;
  const std::size_t words = stride / 64 + 1;
  uint64_t* live = buf.live;
  for (std::size_t j = 1; j < count; ++j) live[j / 64] |= uint64_t{1} << (j % 64);

  const __m256 va2 = _mm256_set1_ps(a2), vm = _mm256_set1_ps(margin);
  const __m256 vfloor = _mm256_set1_ps(floor), two = _mm256_set1_ps(2.0f);
  std::size_t chosen = 1;
  std::size_t s = 0;
  for (;;) {
    const float* g_s = buf.gram + s * stride;
    const float s_norm = pad_norm[s];
    const __m256 vs = _mm256_set1_ps(s_norm);
    const bool all_open = s_norm != s_norm;  // NaN: every pair is measured
    std::size_t n_open = 0;
    for (std::size_t b = (s + 1) & ~std::size_t{7}; b < stride; b += 8) {
      const unsigned m = static_cast<unsigned>(live[b / 64] >> (b % 64)) & 0xFFu;
      if (m == 0) continue;
      unsigned open = m;
      if (!all_open) {
        const __m256 sum = _mm256_add_ps(vs, _mm256_loadu_ps(pad_norm + b));
        const __m256 a = _mm256_sub_ps(sum, _mm256_mul_ps(two, _mm256_loadu_ps(g_s + b)));
        const __m256 e = _mm256_add_ps(_mm256_mul_ps(vm, sum), vfloor);
        const __m256 dv = _mm256_loadu_ps(pad_dist + b);
        // Ordered compares: a NaN anywhere fails both and leaves the pair open.
        const unsigned cut =
            m & static_cast<unsigned>(_mm256_movemask_ps(
                    _mm256_cmp_ps(dv, _mm256_mul_ps(va2, _mm256_add_ps(a, e)), _CMP_GT_OQ)));
        const unsigned stay =
            m & static_cast<unsigned>(_mm256_movemask_ps(
                    _mm256_cmp_ps(dv, _mm256_mul_ps(va2, _mm256_sub_ps(a, e)), _CMP_LE_OQ)));
        live[b / 64] &= ~(static_cast<uint64_t>(cut) << (b % 64));
        open = m & ~cut & ~stay;
      }
      for (unsigned bits = open; bits != 0; bits &= bits - 1) {
        const std::size_t j = b + static_cast<std::size_t>(__builtin_ctz(bits));
        buf.open[n_open] = static_cast<uint32_t>(j);
        buf.open_rows[n_open] = rows[j];
        ++n_open;
      }
    }
    if (n_open > 0) {
      const std::size_t padded = (n_open + 7) / 8 * 8;
      for (std::size_t k = n_open; k < padded; ++k) buf.open_rows[k] = rows[s];
      float* exact = buf.exact;
      l2_sq_rows(rows[s], buf.open_rows, padded, d, exact);
      for (std::size_t k = 0; k < n_open; ++k) {
        const uint32_t j = buf.open[k];
        // A NaN on either side clears nothing.
        if (dist[j] > a2 * exact[k]) live[j / 64] &= ~(uint64_t{1} << (j % 64));
      }
    }
    // The nearest survivor is the next choice.
    std::size_t next = count;
    for (std::size_t w = (s + 1) / 64; w < words; ++w) {
      const uint64_t bits = live[w];
      if (bits != 0) {
        next = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
        break;
      }
    }
    if (next >= count) break;
    out[chosen++] = ids[next];
    // Once out is full, a further pruning pass would change nothing.
    if (chosen == r) break;
    live[next / 64] &= ~(uint64_t{1} << (next % 64));
    s = next;
  }
  _mm256_zeroupper();
  return chosen;
}

}  // namespace orvex

#pragma GCC diagnostic pop
