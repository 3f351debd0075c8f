// One run's partition of the rows into leaves: recursive random-leader ball
// carving into leaves of at most c_max rows, then replicas that add every row
// to up to fanout - 1 further leaves whose centroids lie nearest. Everything
// is fixed by the rows, c_max, fanout and the run seed; the carving draws and
// groups on one thread in a fixed order (only each step's nearest-leader
// labels, one per id, are shared out over the pool) and the replica loop's
// output is joined in row order, so the leaves do not depend on the thread
// count.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/dataset.hpp"
#include "core/random.hpp"

namespace orvex {

inline constexpr uint64_t MAX_LEADERS = 64;      // most leaders in one carving step
inline constexpr uint64_t CARVE_MAX_DEPTH = 23;  // deeper steps never recurse
inline constexpr double CARVE_BALANCE = 0.9;     // larger groups fall back to chunks
inline constexpr uint64_t CARVE_RNG_TAG = 0x9E3779B97F4A7C15;

inline constexpr uint64_t GROUPED_MIN_LEAVES = 257;  // from here on, replicas probe groups
inline constexpr uint64_t GROUP_PROBES = 3;          // groups probed per row
inline constexpr uint64_t PIVOT_RNG_TAG = 0xA5A55A5A12349876;

using Leaf = std::vector<uint32_t>;
using Leaves = std::vector<Leaf>;

struct ReplicaPair {
  uint32_t leaf;
  uint32_t row;
};

// The leaves of one run. Each leaf lists its carved ids (ascending, or in
// shuffled order for a fallback chunk), then its replica ids ascending.
// c_max = 0 with n >= 1 is a fault.
Leaves ball_carving(const Dataset& ds, uint64_t c_max, uint64_t fanout, uint64_t run_seed);

// Carves `ids` (consumed) at `depth`, appending its leaves to `leaves`
// depth first; all draws come from `stream`. Large steps label their ids in
// a parallel loop on the current pool.
void carve(const Dataset& ds, uint64_t c_max, std::vector<uint32_t> ids, uint64_t depth,
           RandomStream& stream, Leaves& leaves);

// Home leaf of every row 0..n-1 (zero for a row in no leaf).
std::vector<uint32_t> leaf_of(const Leaves& leaves, uint64_t n);

// L x d mean rows of the leaves, each coordinate summed in member order and
// multiplied by the single-precision reciprocal of the leaf size.
std::vector<float> leaf_centroids(const Dataset& ds, const Leaves& leaves);

// Pivot groups of the grouped replica path: P = ceil(sqrt(L)) pivots drawn by
// one shuffle of the leaf indices; every leaf joins the group of its nearest
// pivot (strictly nearer wins, so ties go to the earlier pivot).
struct PivotGroups {
  std::vector<uint64_t> pivots;             // P leaf indices
  std::vector<std::vector<uint32_t>> groups;  // P member lists, ascending
  std::vector<float> centroids;             // P x d unweighted means (zero when empty)
};
PivotGroups pivot_groups(std::span<const float> leaf_centroids, uint64_t leaves, uint64_t d,
                         uint64_t run_seed);

// For every row, up to extra_leaves further leaves nearest first, as
// (leaf, row) pairs in row order. Below GROUPED_MIN_LEAVES leaves every leaf
// is a candidate; from there on only the leaves of the GROUP_PROBES nearest
// pivot groups. Runs a parallel loop over the rows on the current pool.
std::vector<ReplicaPair> assign_replicas(const Dataset& ds, uint64_t leaves,
                                         std::span<const uint32_t> leaf_of,
                                         std::span<const float> leaf_centroids,
                                         uint64_t extra_leaves, uint64_t run_seed);

// The (at most) k candidate leaves nearest to `row`, nearest first, ties to
// the earlier candidate; `skip` is never taken. Sorting a buffer that holds a
// NaN distance is a fault.
std::vector<uint32_t> nearest_leaf_centroids(std::span<const float> row,
                                             std::span<const float> leaf_centroids, uint64_t d,
                                             uint64_t k, uint32_t skip,
                                             std::span<const uint32_t> candidates);

}  // namespace orvex
