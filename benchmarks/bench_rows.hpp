// Random clustered rows for the native benchmarks: Gaussian clusters of unit
// spread around `clusters` centres whose coordinates have spread `spread`,
// generated in parallel from per-block streams, so a given (n, d, seed)
// gives the same rows on every thread count.
#pragma once

#include <math.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/random.hpp"
#include "core/support.hpp"

namespace orvex::bench {

inline float normal(RandomStream& s) {
  float u1 = unit_f32(next_word32(s));
  if (u1 < 1e-9f) u1 = 1e-9f;
  const float u2 = unit_f32(next_word32(s));
  return sqrtf(-2.0f * logf(u1)) * cosf(6.2831855f * u2);
}

inline std::vector<float> clustered_rows(uint64_t n, uint64_t d, uint64_t seed,
                                         uint64_t clusters, float spread) {
  std::vector<float> centres(clusters * d);
  RandomStream cs = stream_from_seed(seed);
  for (float& c : centres) c = spread * normal(cs);
  std::vector<float> rows(n * d);
  const uint64_t block = 4096;
  parallel_for((n + block - 1) / block, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t b = lo; b < hi; ++b) {
      RandomStream s = stream_from_seed(seed + 0x1000 * b + 1);
      for (uint64_t i = b * block; i < std::min(n, (b + 1) * block); ++i) {
        const uint64_t c = next_word32(s) % clusters;
        for (uint64_t j = 0; j < d; ++j) rows[i * d + j] = centres[c * d + j] + normal(s);
      }
    }
  });
  return rows;
}

}  // namespace orvex::bench
