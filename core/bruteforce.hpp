// Exact self-kNN by comparing every row with every row.
#pragma once

#include <cstdint>

#include "core/dataset.hpp"
#include "core/types.hpp"

namespace orvex {

// For every row the `stride` = min(max(n,1), k+1) nearest rows, ties by the
// smaller id, the row's own id moved to the front (unless `stride` exact
// duplicates with smaller ids crowd it out). Rows in parallel.
KnnResult brute_force_self_knn(const Dataset& ds, uint64_t k);

}  // namespace orvex
