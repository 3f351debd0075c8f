// The squared-distance matrix of one leaf: its rows gathered into a block,
// one matrix multiply for all dot products, then norms + norms - 2 * dot.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/dataset.hpp"
#include "matmul/sgemm.hpp"

namespace orvex {

// Buffers of one leaf computation, kept by a worker across its leaves so
// that a leaf allocates only when it is larger than every earlier one.
struct LeafScratch {
  std::vector<float> x;      // gathered rows, c x d
  std::vector<float> g;      // the c x c matrix, or a block of its rows
  std::vector<float> norms;  // gathered squared norms
  PackedB xt;                // X^T packed once for the leaf's row blocks
};

// c x c row-major squared distances between the rows ids[i] and ids[j]:
// exactly +0 on the diagonal, elsewhere (s_i + s_j) - 2 * dot_ij, with
// negative, -0 and NaN results stored as +0.
std::vector<float> leaf_distance_matrix(const Dataset& ds, std::span<const uint32_t> ids);

// Copies the rows and squared norms of the ids into scratch.x and
// scratch.norms. A Dataset without columns has no norms, so a leaf of one
// or more rows faults here.
void gather_leaf(const Dataset& ds, std::span<const uint32_t> ids, LeafScratch& scratch);

// Packs X^T of the gathered leaf of c rows of d floats into scratch.xt, which
// every block of rows of its matrix then reads.
void pack_leaf(LeafScratch& scratch, uint64_t c, uint64_t d);

// Rows [first, first + rows) of the distance matrix of the gathered and
// packed leaf of c rows of d floats, into out (rows x c, row-major), with the
// same bits as the whole matrix.
void leaf_distance_rows(const LeafScratch& gathered, uint64_t c, uint64_t d, uint64_t first,
                        uint64_t rows, float* out);

// Grows v to at least `count` floats (never shrinks); the count is checked.
void fit(std::vector<float>& v, uint64_t count);

// The same matrix, written to scratch.g (at least c * c floats).
void leaf_distance_matrix_into(const Dataset& ds, std::span<const uint32_t> ids,
                               LeafScratch& scratch);

}  // namespace orvex
