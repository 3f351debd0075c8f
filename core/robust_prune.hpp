// Reservoir finalisation and RobustPrune: every row's reservoir becomes its
// candidate list sorted by (distance, id), whose head is kept for the build's
// result and which is thinned greedily into at most r out-neighbours, a
// candidate being dropped once a chosen neighbour covers it by alpha.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/dataset.hpp"
#include "core/hashprune/reservoir.hpp"
#include "core/kernels/table.hpp"
#include "core/types.hpp"

namespace orvex {

// Buffers of one pruning worker, reused across its rows.
struct PruneScratch {
  std::vector<const float*> rows;  // rows of the live candidates
  std::vector<float> dists;        // their distances to p
  std::vector<uint32_t> live;      // their ids
  std::vector<float> pair;         // their distances to the latest choice
  // The screen by dot products: the transposed rows, the dot products among
  // them, squared norms and distances padded to whole vectors, the live
  // candidates as bits, the pairs left open.
  std::vector<float> xt;
  std::vector<float> gram;
  std::vector<float> pad;
  std::vector<uint64_t> bits;
  std::vector<uint32_t> open;
  std::vector<const float*> open_rows;
};

// Sorts `candidates` by (dist, id), drops p itself, and returns at most r
// ids chosen nearest first: a candidate j is pruned by a chosen s when
// dist(p, j) > alpha^2 * dist(s, j), the latter measured afresh from the
// rows. `forms` is the row of the kernel table it runs (tests pass those of
// each level).
std::vector<uint32_t> robust_prune(const Dataset& ds, uint32_t p,
                                   std::vector<Candidate>& candidates, float alpha, uint64_t r,
                                   const Kernels& forms = kernels);

// The same, writing the chosen ids to `out` (room for r) and returning how
// many; `candidates` must already be sorted by (dist, id) and is trimmed of
// p in place.
std::size_t robust_prune_into(const Dataset& ds, uint32_t p, std::vector<Candidate>& candidates,
                              float alpha, uint64_t r, PruneScratch& scratch,
                              std::span<uint32_t> out, const Kernels& forms = kernels);

// Faults unless `visit` is empty or holds every row of 0 .. n - 1 once: the
// loops that walk rows in that order let each row's worker write its row
// alone.
void ensure_visit_order(std::span<const uint32_t> visit, std::size_t n);

// Consumes the cells: for every row i (in parallel) its reservoir is sorted,
// the first min(keep, size) candidates are copied out, and the pruned ids go
// to the first degrees[i] slots of adjacency row i (r slots per row).
// Returns the n kept lists in row order. A poisoned cell is a fault.
// `visit`, when not empty, is a permutation of the rows giving the order in
// which the loop walks them (rows whose candidates share rows next to each
// other, for the cache); the result does not depend on it.
std::vector<std::vector<Candidate>> finalize_reservoirs(ReservoirCells& cells,
                                                        std::span<uint32_t> adjacency,
                                                        std::span<uint32_t> degrees,
                                                        uint64_t keep, const Dataset& ds,
                                                        float alpha, uint64_t r,
                                                        std::span<const uint32_t> visit = {});

// The same, with row i's pruned ids written to the first degrees[i] slots of
// its own reservoir's room (cells.slots(i)), so that no second n-row buffer
// is needed; cells.take_rows then gathers them. With keep = 0 it returns no
// lists (rather than n empty ones, which the caller makes once memory is
// lower).
std::vector<std::vector<Candidate>> finalize_reservoirs_in_place(
    ReservoirCells& cells, std::span<uint32_t> degrees, uint64_t keep, const Dataset& ds,
    float alpha, uint64_t r, std::span<const uint32_t> visit = {});

}  // namespace orvex
