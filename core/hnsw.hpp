// The HNSW comparison backend: a hierarchical navigable small-world graph
// built in parallel over all rows of one call (on the float rows or on 8-bit
// codes of them), answering self-kNN for every row, then thrown away.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/dataset.hpp"
#include "core/support.hpp"
#include "core/types.hpp"

namespace orvex {

// ------------------------------------------------------------ parameters

using Quantize = uint8_t;
inline constexpr Quantize QUANTIZE_NONE = 0;
inline constexpr Quantize QUANTIZE_SQ8 = 1;

struct HnswParams {
  uint64_t m = 16;                 // links per level (twice that on level 0)
  uint64_t ef_construction = 200;  // search width while inserting
  uint64_t ef_search = 64;         // requested level-0 width of the queries
  uint64_t seed = 0;               // seeds the level draw
  Quantize quantize = QUANTIZE_NONE;
};

// ------------------------------------------------ 8-bit scalar quantiser

// One byte per coordinate; a code c of dimension j stands for
// min_j + c * scale_j. Only scale_j^2 is kept: it is all the distance needs.
struct Sq8Store {
  std::vector<uint8_t> codes;  // n*d, row-major
  std::vector<float> weights;  // d entries, scale_j * scale_j
  uint64_t d = 0;
};

// Per-dimension minimum and maximum over all rows (NaN ignored), then codes
// rounded half away from zero and clamped to 0..255.
Sq8Store sq8_train_encode(const Dataset& ds);

// Weighted squared code distance of stored rows a and b, summed in one fixed
// order: two four-lane sums over blocks of eight dimensions, combined
// ((lo0+lo1)+lo2)+lo3 + ((hi0+hi1)+hi2)+hi3, then the tail one by one.
float sq8_l2_sq(const Sq8Store& s, uint64_t a, uint64_t b);

// The same sum over raw code rows is the kernel family sq8_l2_sq (plain
// form here, in hnsw.cpp; AVX2 form in core/kernels/); every form gives the
// same bits, and the rows form gives out[r] = distance(a, bs[r]).

// ----------------------------------------------------------------- levels

inline constexpr uint64_t LEVEL_CAP = 24;
inline constexpr double LEVEL_U_MIN = 1e-12;

// level[i] = min(floor(-ln(max(u_i, 1e-12)) / ln(m)), 24) from the stream of
// seed ^ LEVEL_RNG_TAG; fixed by seed, m and n alone.
std::vector<uint64_t> draw_levels(uint64_t n, uint64_t m, uint64_t seed);

// ------------------------------------------------------------- the graph

// The link limit of a level: 2m on level 0, m above.
inline uint64_t max_links(uint64_t m, uint64_t level) { return level == 0 ? m << 1 : m; }

// Each list on cache lines of its own, so that threads working on
// neighbouring nodes do not contend for one line.
struct alignas(64) LockedList {
  PoisonMutex lock;
  std::vector<uint32_t> ids;
};

// The graph while it is built: per node, one locked list per level
// 0..level[i], all in one array (node i's at first[i] .. first[i+1]-1).
struct HnswBuildGraph {
  std::vector<uint64_t> first;  // n + 1 offsets
  std::vector<LockedList> lists;

  uint64_t nodes() const { return first.empty() ? 0 : first.size() - 1; }
  // Node's list at `level`; a node or level the graph lacks is an index fault.
  LockedList& list(uint32_t node, uint64_t level,
                   std::source_location where = std::source_location::current()) {
    checked_index(node, nodes(), where);
    const uint64_t start = first[node];
    checked_index(level, first[node + 1] - start, where);
    return lists[start + level];
  }
};

HnswBuildGraph make_build_graph(std::span<const uint64_t> levels);

struct EntryPoint {
  PoisonSharedMutex lock;
  uint32_t entry = 0;
  uint64_t max_level = 0;
};

// The finished graph: per node, its lists at levels 0..level[i], no locks.
struct HnswIndex {
  std::vector<std::vector<std::vector<uint32_t>>> graph;
  uint64_t max_level = 0;
  uint32_t entry = 0;
};

// Moves every list out of its lock, in place; a poisoned lock is a fault.
std::vector<std::vector<std::vector<uint32_t>>> freeze_graph(HnswBuildGraph& g);

// Where node-to-node distances come from: the float rows, or the codes when
// `codes` is set. Either way the answers' distances come from the rows.
struct HnswSpace {
  const Dataset* rows = nullptr;
  const Sq8Store* codes = nullptr;
};

// ------------------------------------------------------- search primitives

// Visit marks of one task, cleared by advancing the epoch.
struct VisitedSet {
  std::vector<uint32_t> marks;
  uint32_t epoch = 0;

  explicit VisitedSet(uint64_t n) : marks(zeroed<uint32_t>(n > 0 ? n : 1)) {}

  void start() {
    if (++epoch == 0) {
      std::fill(marks.begin(), marks.end(), 0u);
      epoch = 1;
    }
  }
  bool visited(uint32_t v) const { return at(marks, v) == epoch; }
  void mark(uint32_t v) { at(marks, v) = epoch; }
};

// Best-first search of one level from `entry`, keeping up to max(ef, 1)
// nodes. Returns them in the storage order of the result heap (unsorted).
std::vector<Candidate> search_layer(const HnswSpace& space, HnswBuildGraph& g, uint32_t q,
                                    uint32_t entry, uint64_t ef, uint64_t level,
                                    VisitedSet& visited);
std::vector<Candidate> search_layer(const HnswSpace& space, const HnswIndex& g, uint32_t q,
                                    uint32_t entry, uint64_t ef, uint64_t level,
                                    VisitedSet& visited);

// At most `m` spread-out links among `candidates` (sorted here in place by
// distance, ties by id): a candidate is dropped when it lies nearer to a kept
// one than to `base`. Returns the kept ids in that order.
std::vector<uint32_t> select_neighbors(const HnswSpace& space, std::vector<Candidate>& candidates,
                                       uint32_t base, uint64_t m);

// The id of the first entry of smallest distance; none for an empty list.
std::optional<uint32_t> closest(std::span<const Candidate> list);

// ------------------------------------------------------------ insertion

// Links node i (1 <= i < n) into the graph while other threads link theirs.
void hnsw_insert(const HnswSpace& space, HnswBuildGraph& g, EntryPoint& ep,
                 std::span<const uint64_t> levels, const HnswParams& params, uint32_t i,
                 VisitedSet& visited);

// Builds the graph over all rows and answers self-kNN for every row.
KnnResult hnsw_build_self_knn(const Dataset& ds, const HnswParams& params, uint64_t n_neighbors);

}  // namespace orvex
