// The metric parser, the plain forms of l2_sq, l2_sq_rows and the
// grouped-rows kernels, and the grouping of rows.
#include "core/metric.hpp"

#include <emmintrin.h>

namespace orvex {

// Empty text gives METRIC_UNKNOWN; only ASCII A-Z are folded to lower case, so any other byte must
// match exactly.
Metric parse_metric(std::string_view text) {
  if (text.empty()) return METRIC_UNKNOWN;
  std::string low(text);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  if (low == "l2" || low == "euclidean" || low == "euclidian") return METRIC_EUCLIDEAN;
  if (low == "cosine" || low == "angular") return METRIC_COSINE;
  return METRIC_UNKNOWN;
}

namespace {

// (((B0+B1)+B2)+B3) + (((A0+A1)+A2)+A3), then the tail one by one.
inline float combine_and_tail(const float* A, const float* B, const float* a, const float* b,
                              std::size_t prefix, std::size_t len) {
  // The B sums go first and the tail elements join one at a time in index order, so any form that
  // fills A and B with the same lane sums returns the same bits.
  float total = (((B[0] + B[1]) + B[2]) + B[3]) + (((A[0] + A[1]) + A[2]) + A[3]);
  for (std::size_t i = prefix; i < len; ++i) {
    const float t = a[i] - b[i];
    const float sq = t * t;
    total = total + sq;
  }
  return total;
}

}  // namespace

float l2_sq_scalar(const float* a, const float* b, std::size_t len) {
  float s[16] = {};
  // The multiple of 8 at or below len; for len 27 that is 24: one 16-wide pass, one 8-wide pass
  // into s[0..7], and three tail elements left to combine_and_tail.
  const std::size_t prefix = len & ~std::size_t{7};
  std::size_t p = 0;
  for (; p + 16 <= prefix; p += 16)
    for (int j = 0; j < 16; ++j) {
      const float t = a[p + j] - b[p + j];
      const float sq = t * t;
      s[j] = s[j] + sq;
    }
  // At most one 8-wide pass remains here, since prefix - p is then exactly 8.
  if (p < prefix)
    for (int j = 0; j < 8; ++j) {
      const float t = a[p + j] - b[p + j];
      const float sq = t * t;
      s[j] = s[j] + sq;
    }
  // Lane j pairs with lane j + 8, as s0 + s2 and s1 + s3 do in l2_sq_sse2, so both forms add in
  // the same order.
  float A[4], B[4];
  for (int j = 0; j < 4; ++j) {
    A[j] = s[j] + s[8 + j];
    B[j] = s[4 + j] + s[12 + j];
  }
  return combine_and_tail(A, B, a, b, prefix, len);
}

float l2_sq_sse2(const float* a, const float* b, std::size_t len) {
  // s0..s3 hold lanes 0-3, 4-7, 8-11 and 12-15.
  __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps();
  __m128 s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
  const std::size_t prefix = len & ~std::size_t{7};
  std::size_t p = 0;
  for (; p + 16 <= prefix; p += 16) {
    const __m128 t0 = _mm_sub_ps(_mm_loadu_ps(a + p), _mm_loadu_ps(b + p));
    const __m128 t1 = _mm_sub_ps(_mm_loadu_ps(a + p + 4), _mm_loadu_ps(b + p + 4));
    const __m128 t2 = _mm_sub_ps(_mm_loadu_ps(a + p + 8), _mm_loadu_ps(b + p + 8));
    const __m128 t3 = _mm_sub_ps(_mm_loadu_ps(a + p + 12), _mm_loadu_ps(b + p + 12));
    s0 = _mm_add_ps(s0, _mm_mul_ps(t0, t0));
    s1 = _mm_add_ps(s1, _mm_mul_ps(t1, t1));
    s2 = _mm_add_ps(s2, _mm_mul_ps(t2, t2));
    s3 = _mm_add_ps(s3, _mm_mul_ps(t3, t3));
  }
  // The lone block of eight feeds only lanes 0-7, as in the scalar form.
  if (p < prefix) {
    const __m128 t0 = _mm_sub_ps(_mm_loadu_ps(a + p), _mm_loadu_ps(b + p));
    const __m128 t1 = _mm_sub_ps(_mm_loadu_ps(a + p + 4), _mm_loadu_ps(b + p + 4));
    s0 = _mm_add_ps(s0, _mm_mul_ps(t0, t0));
    s1 = _mm_add_ps(s1, _mm_mul_ps(t1, t1));
  }
  alignas(16) float A[4], B[4];
  _mm_store_ps(A, _mm_add_ps(s0, s2));
  _mm_store_ps(B, _mm_add_ps(s1, s3));
  return combine_and_tail(A, B, a, b, prefix, len);
}

void l2_sq_rows_single(const float* a, const float* const* bs, std::size_t count,
                       std::size_t len, float* out) {
  // Each row is measured alone; no work is shared across rows.
  for (std::size_t j = 0; j < count; ++j) out[j] = l2_sq_sse2(a, bs[j], len);
}

std::vector<float> group_rows(const float* const* rows, std::size_t count, std::size_t len) {
  // Rows are interleaved by groups of GROUP_ROWS: element t of row j sits at the group's base + t
  // * GROUP_ROWS + j % GROUP_ROWS. The count is rounded up to whole groups, and the unused slots
  // of the last group stay zero.
  const std::size_t groups = (count + GROUP_ROWS - 1) / GROUP_ROWS;
  std::vector<float> out = zeroed<float>(checked_mul(checked_mul(groups, GROUP_ROWS), len));
  for (std::size_t j = 0; j < count; ++j) {
    float* dst = out.data() + (j / GROUP_ROWS) * GROUP_ROWS * len + j % GROUP_ROWS;
    for (std::size_t t = 0; t < len; ++t) dst[t * GROUP_ROWS] = rows[j][t];
  }
  return out;
}

void l2_sq_groups_scalar(const float* const* qs, std::size_t nq, const float* groups,
                         std::size_t count, std::size_t len, float* out, std::size_t out_stride) {
  // Each row is copied back out of its group, so that l2_sq_scalar reads it contiguously and
  // returns its own bits.
  std::vector<float> row(len);
  for (std::size_t j = 0; j < count; ++j) {
    const float* src = groups + (j / GROUP_ROWS) * GROUP_ROWS * len + j % GROUP_ROWS;
    for (std::size_t t = 0; t < len; ++t) row[t] = src[t * GROUP_ROWS];
    for (std::size_t q = 0; q < nq; ++q)
      out[q * out_stride + j] = l2_sq_scalar(qs[q], row.data(), len);
  }
}

void dot_groups_scalar(const float* const* qs, std::size_t nq, const float* groups,
                       std::size_t count, std::size_t len, float* out, std::size_t out_stride) {
  for (std::size_t j = 0; j < count; ++j) {
    const float* src = groups + (j / GROUP_ROWS) * GROUP_ROWS * len + j % GROUP_ROWS;
    for (std::size_t q = 0; q < nq; ++q) {
      float s = 0.0f;
      // Here the products are added one by one in index order, not in the lane order of l2_sq.
      for (std::size_t t = 0; t < len; ++t) s = s + qs[q][t] * src[t * GROUP_ROWS];
      out[q * out_stride + j] = s;
    }
  }
}

}  // namespace orvex
