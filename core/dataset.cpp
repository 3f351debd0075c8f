#include "core/dataset.hpp"

#include <cfloat>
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

// A finite row whose single-precision sum of squares overflowed, or fell to
// zero or a subnormal, although an entry is non-zero: the sum is taken again
// in double precision, whose range holds the square of every float, so the
// row still becomes a unit row. Returns false when the double sum is 0 (a
// zero row) or not finite (an infinite entry), leaving the row to the
// single-precision rule.
bool normalize_wide(float* v, uint64_t d) {
  double s = 0.0;
  for (uint64_t j = 0; j < d; ++j) s += static_cast<double>(v[j]) * v[j];
  if (!(s > 0.0) || !std::isfinite(s)) return false;
  const double h = 1.0 / std::sqrt(s);
  for (uint64_t j = 0; j < d; ++j) v[j] = static_cast<float>(v[j] * h);
  return true;
}

}  // namespace

void normalize_rows(std::span<float> rows, uint64_t d) {
  if (d == 0) return;
  const uint64_t n = rows.size() / d;
  float* data = rows.data();
  for (uint64_t i = 0; i < n; ++i) {
    float* v = data + i * d;
    const float s = sum_squares(v, d);
    // Rows of ordinary magnitude take the single-precision rule alone.
    if (!(s >= FLT_MIN && s <= FLT_MAX) && !std::isnan(s) && normalize_wide(v, d)) continue;
    if (s > 0.0f) {
      const float root = std::sqrt(s);
      const float h = 1.0f / root;
      for (uint64_t j = 0; j < d; ++j) v[j] = v[j] * h;
    }
  }
}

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
      normalize_rows(ds.owned, d);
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
