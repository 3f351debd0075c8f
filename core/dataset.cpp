#include "core/dataset.hpp"

#include <algorithm>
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

// Sums of squares of ROWS_AT_ONCE consecutive rows, each in element order as
// sum_squares: one independent chain per row, so that the rows' adds run
// side by side instead of each waiting for the one before.
constexpr uint64_t ROWS_AT_ONCE = 8;

void sum_squares_rows(const float* v, uint64_t d, float* out) {
  float s[ROWS_AT_ONCE] = {};
  for (uint64_t j = 0; j < d; ++j)
    for (uint64_t r = 0; r < ROWS_AT_ONCE; ++r) {
      const float x = v[r * d + j];
      const float sq = x * x;
      s[r] = s[r] + sq;
    }
  for (uint64_t r = 0; r < ROWS_AT_ONCE; ++r) out[r] = s[r];
}

// The sum of squares of each of the n rows of d floats.
void row_sums_of_squares(const float* data, uint64_t n, uint64_t d, float* out) {
  uint64_t i = 0;
  for (; i + ROWS_AT_ONCE <= n; i += ROWS_AT_ONCE) sum_squares_rows(data + i * d, d, out + i);
  for (; i < n; ++i) out[i] = sum_squares(data + i * d, d);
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
  float sums[ROWS_AT_ONCE];
  for (uint64_t g = 0; g < n; g += ROWS_AT_ONCE) {
    const uint64_t count = std::min(ROWS_AT_ONCE, n - g);
    // Each row's sum depends on that row alone, so a group's sums are taken
    // before any of its rows is scaled.
    if (count == ROWS_AT_ONCE) sum_squares_rows(data + g * d, d, sums);
    else for (uint64_t r = 0; r < count; ++r) sums[r] = sum_squares(data + (g + r) * d, d);
    for (uint64_t r = 0; r < count; ++r) {
      float* v = data + (g + r) * d;
      const float s = sums[r];
      // Rows of ordinary magnitude take the single-precision rule alone.
      if (!(s >= FLT_MIN && s <= FLT_MAX) && !std::isnan(s) && normalize_wide(v, d)) continue;
      if (s > 0.0f) {
        const float root = std::sqrt(s);
        const float h = 1.0f / root;
        for (uint64_t j = 0; j < d; ++j) v[j] = v[j] * h;
      }
    }
  }
}

namespace {

void check_length(uint64_t length, uint64_t n, uint64_t d) {
  uint64_t nd;
  const bool wrapped = __builtin_mul_overflow(n, d, &nd);
  if (wrapped) nd = n * d;  // the product in unsigned 64-bit arithmetic
  ensure_eq(length, nd, "data length must equal n*d");
}

void fill_norms(Dataset& ds) {
  if (ds.d > 0) {
    ds.norms.resize(static_cast<std::size_t>(ds.data.size() / ds.d));
    row_sums_of_squares(ds.data.data(), ds.n, ds.d, ds.norms.data());
  }
}

}  // namespace

Dataset make_dataset(const float* rows, uint64_t length, uint64_t n, uint64_t d, Metric metric) {
  check_length(length, n, d);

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
  fill_norms(ds);
  return ds;
}

Dataset adopt_dataset(std::vector<float>&& rows, uint64_t n, uint64_t d, Metric metric) {
  check_length(rows.size(), n, d);

  Dataset ds;
  ds.n = n;
  ds.d = d;
  ds.normalized = metric;
  ds.owned = std::move(rows);
  if (metric == METRIC_COSINE) normalize_rows(ds.owned, d);
  ds.data = std::span<const float>(ds.owned.data(), ds.owned.size());
  fill_norms(ds);
  return ds;
}

}  // namespace orvex
