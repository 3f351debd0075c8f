// The metric byte, its parser, the squared-Euclidean distance kernel and the
// conversion of squared distances into reported ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/kernels/table.hpp"
#include "core/support.hpp"

namespace orvex {

using Metric = uint8_t;
inline constexpr Metric METRIC_EUCLIDEAN = 0;
inline constexpr Metric METRIC_COSINE = 1;
inline constexpr Metric METRIC_UNKNOWN = 2;

// "l2", "euclidean", "euclidian" -> Euclidean; "cosine", "angular" -> cosine;
// matched whole after ASCII lower-casing; anything else is not recognised.
Metric parse_metric(std::string_view text);

// The squared Euclidean distance over the first `len` floats, summed in one
// fixed order: sixteen lane sums over the prefix rounded down to a multiple
// of 8 (blocks of 16, then one block of 8 into lanes 0-7), combined as
// (((B0+B1)+B2)+B3) + (((A0+A1)+A2)+A3) with A_j = s_j + s_(8+j) and
// B_j = s_(4+j) + s_(12+j), then the tail added one by one. Every term is
// rounded before it is added (no fused multiply-add). Every form of l2_sq
// and l2_sq_rows (core/kernels/) gives these bits; l2_sq_scalar is the
// reference loop.

// Rows laid out for scans of many queries: groups of GROUP_ROWS rows, the
// element t of a group's rows side by side (element-major), the last group
// padded with zero rows. A vector kernel then holds sixteen (query, row)
// pairs in the lanes of each lane sum and combines them in l2_sq's order
// without moving data between lanes.
// GROUP_ROWS is 16 (core/kernels/forms.hpp).
std::vector<float> group_rows(const float* const* rows, std::size_t count, std::size_t len);

// Several queries against grouped rows: l2_sq_groups gives out[q *
// out_stride + j] = l2_sq(qs[q], row j) over len floats, with the same bits,
// for the `count` rows of `groups` (made by group_rows). A group stays in
// cache while every query passes over it, so the rows are read once for all
// the queries.

// The bound that screening by dot products rests on. With S = |x|^2 + |y|^2
// computed in single precision and g ~ x.y from one of the screening kernels
// (dot_groups, gram_upper below), A = S - 2g lies within (4d + 8) * 2^-24 * S of the exact squared
// distance and so does l2_sq's value, up to underflow. E = screening_factor(d)
// * S + SCREEN_FLOOR is twice that plus a floor for underflow, so that
// A - E < l2_sq < A + E also after the rounding of these sums. Rows of squared
// norm SCREEN_NORM_LIMIT or more (or not finite) are never screened, and the
// bound needs screening_fits(d).
inline constexpr float SCREEN_NORM_LIMIT = 0x1p100f;
inline constexpr float SCREEN_FLOOR = 0x1p-100f;

inline bool screening_fits(uint64_t d) { return d < (uint64_t{1} << 18); }

inline float screening_factor(uint64_t d) {
  return static_cast<float>(static_cast<double>(8 * d + 64) * 0x1p-24);
}

// The squared norm of a row, for screening only (any summation order will
// do).
inline float sq_norm(const float* x, uint64_t d) {
  float acc[8] = {};
  uint64_t t = 0;
  for (; t + 8 <= d; t += 8)
    for (int l = 0; l < 8; ++l) acc[l] = acc[l] + x[t + l] * x[t + l];
  for (; t < d; ++t) acc[0] = acc[0] + x[t] * x[t];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// dot_groups: dot products of several queries with grouped rows, for
// screening only: out[q * out_stride + j] ~ dot(qs[q], row j) over len
// floats, summed in no fixed order (the forms differ in their last bits).
// The plain form rounds each product and each sum; the AVX2 and AVX-512
// forms add each product to its lane sum in one fused multiply-add. The
// standard bound |out - exact| <= len * 2^-24 / (1 - len * 2^-24) * sum |q_t * r_t| holds
// for all of them, up to underflow: it only needs every term q_t * r_t to
// pass through at most len roundings on its way into the result, and a fused
// step rounds a product and its add once where the unfused pair rounds
// twice, so a fused sum has no more roundings per term than the same sum
// unfused. The AVX2 form of a lone query (nq = 1) splits each lane's sum
// into four chains by depth step mod 4 and adds the chains pairwise: a term
// passes at most ceil(len / 4) fused steps and two adds, no more than len
// roundings for len >= 4 (shorter rows take one chain), so the same bound
// and screening_factor cover it.
//
// gram_upper: dot products among `count` rows of `len` floats, for
// screening only (in no fixed order, fused in the vector forms):
// g[i * stride + j] ~ dot(rows[i], rows[j]) for every i < count and every
// j in [i, count), where stride >= count is a multiple of 16; other entries of g are left undefined. xt is scratch of
// len * stride floats, g has room for gram_rows(count) rows of stride.
// The standard bound of dot_groups above holds for these too.
inline std::size_t gram_rows(std::size_t count) { return (count + 5) / 6 * 6; }

// l2_sq over all of `a`; `b` must hold at least as many floats (elements of
// b past that are not read), else an index fault.
inline float l2_sq(std::span<const float> a, std::span<const float> b,
                   std::source_location where = std::source_location::current()) {
  if (b.size() < a.size()) [[unlikely]] fault_range(0, a.size(), b.size(), where);
  return kernels.l2_sq(a.data(), b.data(), a.size());
}

// Squared distance -> reported distance: negative values, -0 and NaN become
// +0; then the square root (Euclidean) or half the value (cosine).
inline float report_distance(float x, uint8_t normalized) {
  const float r = x > 0.0f ? x : 0.0f;
  return normalized ? r * 0.5f : std::sqrt(r);
}

}  // namespace orvex
