#include "core/dataset.hpp"

#include <cmath>

namespace orvex {

namespace {

// Sum of squares in element order, each square rounded before the add.
float sum_squares(const float* v, uint64_t d) {
  float s = 0.0f;
  for (uint64_t j = 0; j < d; ++j) {
    const float sq = v[j] * v[j];
    s = s + sq;
  }
  return s;
}

}  // namespace

Dataset make_dataset(const float* rows, uint64_t length, uint64_t n, uint64_t d, Metric metric) {
  uint64_t nd;
  const bool wrapped = __builtin_mul_overflow(n, d, &nd);
  if (wrapped) nd = n * d;  // the product in unsigned 64-bit arithmetic
  ensure_eq(length, nd, "data length must equal n*d");

  Dataset ds;
  ds.n = n;
  ds.d = d;
  ds.normalized = metric;
  if (metric == METRIC_COSINE) {
    if (length > 0) {
      ds.owned.assign(rows, rows + checked_len(length, sizeof(float)));
      float* data = ds.owned.data();
      for (uint64_t i = 0; i < n; ++i) {
        float* v = data + i * d;
        const float s = sum_squares(v, d);
        if (s > 0.0f) {
          const float root = std::sqrt(s);
          const float h = 1.0f / root;
          for (uint64_t j = 0; j < d; ++j) v[j] = v[j] * h;
        }
      }
    }
    ds.data = std::span<const float>(ds.owned.data(), ds.owned.size());
  } else {
    ds.data = std::span<const float>(rows, static_cast<std::size_t>(length));
  }

  if (d > 0) {
    ds.norms.resize(static_cast<std::size_t>(length / d));
    for (uint64_t i = 0; i < n; ++i) ds.norms[i] = sum_squares(ds.data.data() + i * d, d);
  }
  return ds;
}

}  // namespace orvex
