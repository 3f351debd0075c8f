// The squared-distance matrix of one leaf: its rows gathered into a block,
// one matrix multiply for all dot products, then norms + norms - 2 * dot.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/dataset.hpp"

namespace orvex {

// Buffers of one leaf computation, kept by a worker across its leaves so
// that a leaf allocates only when it is larger than every earlier one.
struct LeafScratch {
  std::vector<float> x;      // gathered rows, c x d
  std::vector<float> g;      // the c x c matrix
  std::vector<float> norms;  // gathered squared norms
};

// c x c row-major squared distances between the rows ids[i] and ids[j]:
// exactly +0 on the diagonal, elsewhere (s_i + s_j) - 2 * dot_ij, with
// negative, -0 and NaN results stored as +0.
std::vector<float> leaf_distance_matrix(const Dataset& ds, std::span<const uint32_t> ids);

// The same matrix, written to scratch.g (resized to c * c).
void leaf_distance_matrix_into(const Dataset& ds, std::span<const uint32_t> ids,
                               LeafScratch& scratch);

}  // namespace orvex
