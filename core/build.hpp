// The main index's build: sketch, partition runs with their leaf steps,
// reservoir finalisation with pruning, medoid and symmetrisation.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/dataset.hpp"
#include "core/graph.hpp"
#include "core/metric.hpp"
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
};

// Builds the graph over the dataset; `keep` leading reservoir entries per
// row are returned as candidate lists.
BuildResult build_index(const Dataset& ds, const BuildParams& params, uint64_t keep);

// The entry node: the first row nearest to the mean of all rows.
uint32_t medoid(const Dataset& ds);

// True when ORVEX_PROFILE is present with a valid Unicode value.
bool profile_enabled();

}  // namespace orvex
