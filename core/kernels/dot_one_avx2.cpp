// Compiled with AVX2 and FMA; includes no inline code of shared headers.
#include <immintrin.h>

#include <cstddef>

#include "core/kernels/dot_one.hpp"

namespace orvex {

void dot_one_groups_avx2(const float* q, const float* groups, std::size_t count,
                         std::size_t len, float* out) {
  constexpr std::size_t G = 16;  // rows of a group
  // Each group holds 16 rows depth-major: depth step t of the group is 16 consecutive floats, row
  // j at offset t*16 + j, so a group spans 16*len floats.
  for (std::size_t g = 0; g * G < count; ++g) {
    const float* rows = groups + g * G * len;
    // Four lane sums per half group, one per depth step mod 4: eight
    // chains of multiply-adds in flight.
    __m256 lo0 = _mm256_setzero_ps(), lo1 = lo0, lo2 = lo0, lo3 = lo0;
    __m256 hi0 = lo0, hi1 = lo0, hi2 = lo0, hi3 = lo0;
    std::size_t t = 0;
    // Unrolled by four depth steps, step t+k feeding chains lo_k and hi_k; with len 10, steps 0..7
    // use all four pairs and steps 8 and 9 go to lo0 and hi0.
    for (; t + 4 <= len; t += 4) {
      const float* r = rows + t * G;
      const __m256 x0 = _mm256_broadcast_ss(q + t), x1 = _mm256_broadcast_ss(q + t + 1);
      const __m256 x2 = _mm256_broadcast_ss(q + t + 2), x3 = _mm256_broadcast_ss(q + t + 3);
      lo0 = _mm256_fmadd_ps(x0, _mm256_loadu_ps(r), lo0);
      hi0 = _mm256_fmadd_ps(x0, _mm256_loadu_ps(r + 8), hi0);
      lo1 = _mm256_fmadd_ps(x1, _mm256_loadu_ps(r + 16), lo1);
      hi1 = _mm256_fmadd_ps(x1, _mm256_loadu_ps(r + 24), hi1);
      lo2 = _mm256_fmadd_ps(x2, _mm256_loadu_ps(r + 32), lo2);
      hi2 = _mm256_fmadd_ps(x2, _mm256_loadu_ps(r + 40), hi2);
      lo3 = _mm256_fmadd_ps(x3, _mm256_loadu_ps(r + 48), lo3);
      hi3 = _mm256_fmadd_ps(x3, _mm256_loadu_ps(r + 56), hi3);
    }
    for (; t < len; ++t) {
      const __m256 x = _mm256_broadcast_ss(q + t);
      lo0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(rows + t * G), lo0);
      hi0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(rows + t * G + 8), hi0);
    }
    // The four chains of each half are added pairwise; lane j of lo is row j of the group, lane j
    // of hi is row j+8.
    const __m256 lo = _mm256_add_ps(_mm256_add_ps(lo0, lo1), _mm256_add_ps(lo2, lo3));
    const __m256 hi = _mm256_add_ps(_mm256_add_ps(hi0, hi1), _mm256_add_ps(hi2, hi3));
    float* o = out + g * G;
    // The last group may be partial: with count 20, group 1 has 4 rows, so its sums pass through
    // tmp and only four entries of out are written.
    const std::size_t lanes = count - g * G < G ? count - g * G : G;
    if (lanes == G) {
      _mm256_storeu_ps(o, lo);
      _mm256_storeu_ps(o + 8, hi);
    } else {
      alignas(32) float tmp[G];
      _mm256_store_ps(tmp, lo);
      _mm256_store_ps(tmp + 8, hi);
      for (std::size_t i = 0; i < lanes; ++i) o[i] = tmp[i];
    }
  }
  // Clears the upper register halves before returning, so that following SSE code pays no
  // transition penalty.
  _mm256_zeroupper();
}

}  // namespace orvex
