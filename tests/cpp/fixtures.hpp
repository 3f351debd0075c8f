// Row sets and reference rules shared by the C++ tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "core/dataset.hpp"
#include "core/kernels/table.hpp"
#include "core/metric.hpp"
#include "core/support.hpp"
#include "core/types.hpp"

namespace orvex::test {

// Gaussian clusters: `n` rows of `d` floats, each a random one of `clusters`
// centres (drawn with standard deviation `spread`) plus unit noise.
inline std::vector<float> clustered(std::size_t n, std::size_t d, std::size_t clusters,
                                    uint32_t seed, float spread = 3.0f) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> g;
  std::vector<float> centres(clusters * d);
  for (auto& c : centres) c = spread * g(gen);
  std::vector<float> v(n * d);
  std::uniform_int_distribution<std::size_t> pick(0, clusters - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = pick(gen);
    for (std::size_t j = 0; j < d; ++j) v[i * d + j] = centres[c * d + j] + g(gen);
  }
  return v;
}

// Every instruction-set level this processor runs (up to the build's cap),
// lowest first: the forms of each are checked against the plain ones.
inline std::vector<int> run_levels() {
  std::vector<int> levels;
  for (int level = ISA_SSE2; level <= isa_level(); ++level) levels.push_back(level);
  return levels;
}

// The pruning rule written out literally: alive flags, and one l2_sq per
// pair of a choice and a live later candidate at a positive distance.
inline std::vector<uint32_t> literal_prune(const Dataset& ds, uint32_t p,
                                           std::vector<Candidate> c, float alpha, uint64_t r) {
  sort_by_dist_id(std::span<Candidate>(c));
  std::erase_if(c, [p](const Candidate& x) { return x.id == p; });
  std::vector<uint8_t> alive(c.size(), 1);
  std::vector<uint32_t> out;
  const float a2 = alpha * alpha;
  for (std::size_t s = 0; s < c.size() && out.size() < r; ++s) {
    if (!alive[s]) continue;
    out.push_back(c[s].id);
    for (std::size_t j = s + 1; j < c.size(); ++j) {
      if (!alive[j] || !(c[j].dist > 0.0f)) continue;
      const float dd = l2_sq(ds.row(c[s].id), ds.row(c[j].id));
      if (c[j].dist > a2 * dd) alive[j] = 0;
    }
  }
  return out;
}

}  // namespace orvex::test
