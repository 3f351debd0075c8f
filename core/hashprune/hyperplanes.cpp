// The hyperplane sketch: sampling the planes, and the projections with their plain form.
#include "core/hashprune/hyperplanes.hpp"

#include <math.h>

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/metric.hpp"
#include "core/random.hpp"

namespace orvex {

Hyperplanes sample_hyperplanes(uint64_t m, uint64_t d, uint64_t seed) {
  if (m > MAX_PLANES) fault("m must be <= 16 (code packs into u16)");
  Hyperplanes hp;
  hp.planes = zeroed<float>(checked_mul(m, d));
  hp.m = m;
  hp.d = d;
  RandomStream stream = stream_from_seed(seed);
  for (float& value : hp.planes) {
    const uint32_t w1 = next_word32(stream);
    const uint32_t w2 = next_word32(stream);
    float u1 = unit_f32(w1);
    if (!(u1 > PLANE_U_MIN)) u1 = PLANE_U_MIN;
    const float u2 = unit_f32(w2);
    const float radius = std::sqrt(-2.0f * logf(u1));
    const float angle = u2 * PLANE_TWO_PI;
    value = cosf(angle) * radius;
  }
  return hp;
}

void project_rows_portable(const float* planes_t, const float* rows, uint64_t n, uint64_t d,
                           uint64_t m, float* proj) {
  const float* const pt = planes_t;
  for (uint64_t i = 0; i < n; ++i) {
    const float* row = rows + i * d;
    alignas(16) float acc[MAX_PLANES];
#if defined(__SSE2__)
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
    __m128 a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
    for (uint64_t c = 0; c < d; ++c) {
      const __m128 x = _mm_set1_ps(row[c]);
      const float* p = pt + c * MAX_PLANES;
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(p), x));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(p + 4), x));
      a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(p + 8), x));
      a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(p + 12), x));
    }
    _mm_store_ps(acc, a0);
    _mm_store_ps(acc + 4, a1);
    _mm_store_ps(acc + 8, a2);
    _mm_store_ps(acc + 12, a3);
#else
    for (uint64_t k = 0; k < MAX_PLANES; ++k) acc[k] = 0.0f;
    for (uint64_t c = 0; c < d; ++c)
      for (uint64_t k = 0; k < MAX_PLANES; ++k) {
        const float prod = pt[c * MAX_PLANES + k] * row[c];
        acc[k] = acc[k] + prod;
      }
#endif
    for (uint64_t k = 0; k < m; ++k) proj[i * m + k] = acc[k];
  }
}

std::vector<float> project_rows(const Hyperplanes& hp, const Dataset& ds) {
  const uint64_t m = hp.m, d = hp.d, n = ds.n;
  ensure_eq(d, ds.d, "planes and rows differ in length");
  ensure(m <= MAX_PLANES, "m must be <= 16 (code packs into u16)");
  ensure(hp.planes.size() == checked_mul(m, d), "planes do not hold m*d values");
  std::vector<float> proj = zeroed<float>(checked_mul(n, m));
  if (m == 0) return proj;

  // Planes transposed to d x 16 (unused planes zero), so that one pass over a
  // row feeds all planes at once; each plane still sums its products in
  // ascending coordinate order, one rounded product per add.
  std::vector<float> pt = zeroed<float>(checked_mul(d, MAX_PLANES));
  for (uint64_t k = 0; k < m; ++k)
    for (uint64_t c = 0; c < d; ++c) pt[c * MAX_PLANES + k] = hp.planes[k * d + c];

  // Every row is read (n * d floats), so a short data buffer faults here.
  const float* rows = slice(ds.data, 0, checked_mul(n, d)).data();
  kernels.project_rows(pt.data(), rows, n, d, m, proj.data());
  return proj;
}

}  // namespace orvex
