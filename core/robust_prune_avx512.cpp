// The screened pruning loop for processors with AVX-512F (see
// robust_prune.cpp for the bound it rests on).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cmath>

#include "core/metric.hpp"
#include "core/robust_prune.hpp"

namespace orvex {

std::size_t prune_screened_avx512(const float* const* rows, const float* dist, const float* norms,
                                  const uint32_t* ids, std::size_t count, std::size_t d,
                                  float a2, float margin, float floor, uint64_t r,
                                  PruneScratch& sc, uint32_t* out) {
  const std::size_t stride = (count + 15) & ~std::size_t{15};
  if (sc.xt.size() < d * stride) sc.xt.resize(d * stride);
  if (sc.gram.size() < gram_rows(count) * stride) sc.gram.resize(gram_rows(count) * stride);
  gram_upper_avx512(rows, count, d, sc.xt.data(), sc.gram.data(), stride);
  // Distances and norms padded to whole vectors; the live bits mask the pad.
  sc.pad.resize(2 * stride);
  float* pad_norm = sc.pad.data();
  float* pad_dist = pad_norm + stride;
  for (std::size_t j = 0; j < count; ++j) {
    pad_norm[j] = norms[j];
    pad_dist[j] = dist[j];
  }
  for (std::size_t j = count; j < stride; ++j) pad_norm[j] = pad_dist[j] = 0.0f;
  const std::size_t words = stride / 64 + 1;
  sc.bits.assign(words, 0);
  uint64_t* live = sc.bits.data();
  for (std::size_t j = 1; j < count; ++j) live[j / 64] |= uint64_t{1} << (j % 64);
  sc.open.resize(count);
  sc.open_rows.resize(count + 8);
  if (sc.pair.size() < count + 8) sc.pair.resize(count + 8);

  const __m512 va2 = _mm512_set1_ps(a2), vm = _mm512_set1_ps(margin);
  const __m512 vfloor = _mm512_set1_ps(floor), two = _mm512_set1_ps(2.0f);
  std::size_t chosen = 1;
  std::size_t s = 0;
  for (;;) {
    const float* g_s = sc.gram.data() + s * stride;
    const float s_norm = pad_norm[s];
    const __m512 vs = _mm512_set1_ps(s_norm);
    const bool all_open = std::isnan(s_norm);  // every pair is measured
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
        sc.open[n_open] = static_cast<uint32_t>(j);
        sc.open_rows[n_open] = rows[j];
        ++n_open;
      }
    }
    if (n_open > 0) {
      const std::size_t padded = (n_open + 7) / 8 * 8;
      for (std::size_t k = n_open; k < padded; ++k) sc.open_rows[k] = rows[s];
      float* exact = sc.pair.data();
      l2_sq_rows(rows[s], sc.open_rows.data(), padded, d, exact);
      for (std::size_t k = 0; k < n_open; ++k) {
        const uint32_t j = sc.open[k];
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
