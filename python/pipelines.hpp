// The work that the graph-index entries run with the interpreter lock
// released: build, query, and the per-call timing line. No Python here.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/build.hpp"
#include "core/dataset.hpp"
#include "core/types.hpp"

namespace orvex {

// Inputs up to this many rows (and at most c_max) are answered exactly.
inline constexpr uint64_t BRUTE_FORCE_CAP = 2048;

// Smallest candidate list a build keeps for the warm and reservoir modes.
inline constexpr uint64_t MIN_WARM_KEEP = 32;

// ORVEX_QUERY when present with a valid Unicode value, else "beam".
std::string query_mode();

// Leading reservoir entries a self-kNN build keeps for `mode`.
uint64_t keep_for_mode(const std::string& mode, uint64_t l_max, uint64_t k);

KnnResult build_and_query_pipeline(const Dataset& ds, const BuildParams& params,
                                   std::span<const float> queries, uint64_t n_q, uint64_t k,
                                   uint64_t beam_l, uint64_t runs);

// Exact brute force for n <= min(c_max, BRUTE_FORCE_CAP), else the graph
// route with the query mode of ORVEX_QUERY.
KnnResult build_and_self_knn_pipeline(uint64_t n, const BuildParams& params, const Dataset& ds,
                                      uint64_t k, uint64_t beam_l);

}  // namespace orvex
