// Row sets shared by the C++ tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "core/kernels/table.hpp"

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

}  // namespace orvex::test
