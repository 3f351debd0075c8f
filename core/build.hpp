// The main index's build: sketch, partition runs with their leaf steps,
// reservoir finalisation with pruning, medoid and symmetrisation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/dataset.hpp"
#include "core/graph.hpp"
#include "core/hashprune/reservoir.hpp"
#include "core/metric.hpp"
#include "core/partition/ball_carving.hpp"
#include "core/types.hpp"

namespace orvex {

struct BuildParams {
  uint64_t m = 12;        // hyperplanes (at most 16)
  uint64_t l_max = 64;    // reservoir capacity
  uint64_t r = 64;        // largest out-degree
  uint64_t fanout = 2;    // leaves per row, its own included
  uint64_t c_min = 256;   // carried, not read
  uint64_t c_max = 2048;  // largest carved leaf
  uint64_t runs = 1;      // partition runs (0 counts as 1)
  uint64_t seed = 0;
  float alpha = 1.2f;     // pruning factor
  Metric metric = METRIC_EUCLIDEAN;  // carried, not read: the Dataset is normalised
};

struct BuildResult {
  Graph graph;
  // Per row, the first min(keep, size) entries of its final reservoir in
  // (distance, id) order; all empty when keep is 0.
  std::vector<std::vector<Candidate>> candidates;
  // The rows leaf by leaf (leaf_visit_order of the last run): an order in
  // which later loops over the rows keep nearby rows together.
  std::vector<uint32_t> visit = {};
};

// Builds the graph over the dataset; `keep` leading reservoir entries per
// row are returned as candidate lists.
BuildResult build_index(const Dataset& ds, const BuildParams& params, uint64_t keep);

// The entry node: the first row nearest to the mean of all rows.
uint32_t medoid(const Dataset& ds);

// True when ORVEX_PROFILE is present with a valid Unicode value.
bool profile_enabled();

// The timing lines without their newline: "[orvex] NAME SECONDS s" with the
// name padded to 14 characters and the seconds to 7 with three decimals,
// and "[orvex] run I/N leaves=L repl=X.XXx". Negative seconds print as 0.
std::string phase_text(std::string_view name, double seconds);
std::string run_text(uint64_t run, uint64_t run_count, uint64_t leaves, double replication);

// The same lines, each written to standard error in one write.
void phase_line(std::string_view name, double seconds);
void run_line(uint64_t run, uint64_t run_count, uint64_t leaves, double replication);

// The final graph from the pruned out-neighbour rows (r slots per row, the
// first degrees[u] used): every edge is added in both directions, and a row
// whose union holds more than r distinct ids keeps the r nearest, the others
// all of theirs in ascending id order.
// `visit`, when not empty, is a permutation of the rows: the distance pass
// goes in id steps and walks each step's rows in that order, for the cache.
// The graph does not depend on it.
Graph symmetrize(const Dataset& ds, std::span<const uint32_t> adjacency,
                 std::span<const uint32_t> degrees, uint64_t r, uint32_t entry,
                 std::span<const uint32_t> visit = {});
// The same over compressed out-rows (at most r ids each), which it consumes:
// their memory is given back as the graph is made.
Graph symmetrize_rows_of(const Dataset& ds, IdRows rows, uint64_t r, uint32_t entry,
                         std::span<const uint32_t> visit = {});

// Every row once, leaf by leaf in the order of the leaves (a row first met
// as a replica is placed with that leaf): a walk over the rows in which
// rows near each other come close together.
std::vector<uint32_t> leaf_visit_order(const Leaves& leaves, uint64_t n);

}  // namespace orvex
