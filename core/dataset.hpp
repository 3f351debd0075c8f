// The read-only view of n rows of d floats that every search and build works
// on, with the squared norm of every row.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/metric.hpp"

namespace orvex {

struct Dataset {
  std::vector<float> norms;     // squared norm of every row of `data`
  std::span<const float> data;  // n*d row-major: the caller's rows or `owned`
  uint64_t n = 0;
  uint64_t d = 0;
  uint8_t normalized = 0;  // 1 when `data` is the unit-normalised copy (cosine)
  std::vector<float> owned;  // backing store of the cosine copy, or of rows handed over

  Dataset() = default;
  Dataset(Dataset&&) = default;
  Dataset& operator=(Dataset&&) = default;
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;

  // The d floats of row i; a row past the data is an index fault.
  std::span<const float> row(uint64_t i,
                             std::source_location where = std::source_location::current()) const {
    uint64_t start, end;
    if (__builtin_mul_overflow(i, d, &start) || __builtin_add_overflow(start, d, &end) ||
        end > data.size()) [[unlikely]]
      fault_range(i * d, i * d + d, data.size(), where);
    return data.subspan(start, d);
  }
};

// Scales every row of d floats in place to unit length, as the cosine metric
// wants both base rows and queries: zero rows and rows holding a NaN stay as
// they are; a row holding an infinity becomes zeros with NaN in place of the
// infinite entries; a finite row too large or too small for its squared norm
// to be an ordinary float is still made a unit row.
void normalize_rows(std::span<float> rows, uint64_t d);

// Under Euclidean the rows are borrowed and must outlive the Dataset; under
// cosine they are copied and normalised by normalize_rows. A length other
// than n*d is a fault, raised before anything is allocated.
Dataset make_dataset(const float* rows, uint64_t length, uint64_t n, uint64_t d, Metric metric);

// The same Dataset over rows that it takes over instead of borrowing or
// copying: under cosine they are normalised in place, with make_dataset's
// bits, so a long-lived holder keeps one copy of the rows. A length other
// than n*d is a fault, raised before anything is allocated.
Dataset adopt_dataset(std::vector<float>&& rows, uint64_t n, uint64_t d, Metric metric);

}  // namespace orvex
