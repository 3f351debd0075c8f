// The screened pruning loop for processors with AVX-512F (see
// robust_prune.cpp for the bound it rests on). Like the other files built
// for the wider set, it uses intrinsics and plain loops only: no inline
// function of a shared header is instantiated here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "core/metric.hpp"
#include "core/robust_prune.hpp"

namespace orvex {

std::size_t prune_screened_avx512(const float* const* rows, const uint32_t* ids,
                                  std::size_t count, std::size_t stride, std::size_t d, float a2,
                                  float margin, float floor, uint64_t r, const ScreenBuffers& buf,
                                  uint32_t* out) {
  gram_upper_avx512(rows, count, d, buf.xt, buf.gram, stride);
  const float* pad_norm = buf.norm;
  const float* pad_dist = buf.dist;
  const float* dist = buf.dist;
  const std::size_t words = stride / 64 + 1;
  uint64_t* live = buf.live;
  for (std::size_t j = 1; j < count; ++j) live[j / 64] |= uint64_t{1} << (j % 64);

  const __m512 va2 = _mm512_set1_ps(a2), vm = _mm512_set1_ps(margin);
  const __m512 vfloor = _mm512_set1_ps(floor), two = _mm512_set1_ps(2.0f);
  std::size_t chosen = 1;
  std::size_t s = 0;
  for (;;) {
    const float* g_s = buf.gram + s * stride;
    const float s_norm = pad_norm[s];
    const __m512 vs = _mm512_set1_ps(s_norm);
    const bool all_open = s_norm != s_norm;  // NaN: every pair is measured
    std::size_t n_open = 0;
    for (std::size_t b = (s + 1) & ~std::size_t{15}; b < stride; b += 16) {
      const __mmask16 m = static_cast<__mmask16>(live[b / 64] >> (b % 64));
      if (m == 0) continue;
      __mmask16 open = m;
      if (!all_open) {
        const __m512 sum = _mm512_add_ps(vs, _mm512_loadu_ps(pad_norm + b));
        const __m512 a = _mm512_sub_ps(sum, _mm512_mul_ps(two, _mm512_loadu_ps(g_s + b)));
        const __m512 e = _mm512_add_ps(_mm512_mul_ps(vm, sum), vfloor);
        const __m512 dv = _mm512_loadu_ps(pad_dist + b);
        // Ordered compares: a NaN anywhere fails both and leaves the pair open.
        const __mmask16 cut =
            _mm512_mask_cmp_ps_mask(m, dv, _mm512_mul_ps(va2, _mm512_add_ps(a, e)), _CMP_GT_OQ);
        const __mmask16 stay =
            _mm512_mask_cmp_ps_mask(m, dv, _mm512_mul_ps(va2, _mm512_sub_ps(a, e)), _CMP_LE_OQ);
        live[b / 64] &= ~(static_cast<uint64_t>(cut) << (b % 64));
        open = static_cast<__mmask16>(m & ~cut & ~stay);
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
