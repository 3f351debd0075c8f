// The metric byte, its parser, the squared-Euclidean distance kernel and the
// conversion of squared distances into reported ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/kernels.hpp"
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
// rounded before it is added (no fused multiply-add). All variants below
// give the same bits; core/kernels.cpp picks one per level.
float l2_sq_scalar(const float* a, const float* b, std::size_t len);
float l2_sq_sse2(const float* a, const float* b, std::size_t len);
float l2_sq_avx(const float* a, const float* b, std::size_t len);  // needs AVX
float l2_sq_avx512(const float* a, const float* b, std::size_t len);  // needs AVX-512F

// One row against many: out[j] = l2_sq(a, bs[j]) over len floats, with the
// same bits, several rows per pass so that scans over many rows are not bound
// by the latency of one sum at a time.
void l2_sq_rows(const float* a, const float* const* bs, std::size_t count, std::size_t len,
                float* out);
void l2_sq_rows_single(const float* a, const float* const* bs, std::size_t count,
                       std::size_t len, float* out);
void l2_sq_rows_avx(const float* a, const float* const* bs, std::size_t count, std::size_t len,
                    float* out);  // needs AVX
void l2_sq_rows_avx512(const float* a, const float* const* bs, std::size_t count,
                       std::size_t len, float* out);  // needs AVX-512F
void l2_sq_rows_avx2(const float* a, const float* const* bs, std::size_t count, std::size_t len,
                     float* out);  // needs AVX2

// Rows laid out for scans of many queries: groups of GROUP_ROWS rows, the
// element t of a group's rows side by side (element-major), the last group
// padded with zero rows. A vector kernel then holds sixteen (query, row)
// pairs in the lanes of each lane sum and combines them in l2_sq's order
// without moving data between lanes.
inline constexpr std::size_t GROUP_ROWS = 16;
std::vector<float> group_rows(const float* const* rows, std::size_t count, std::size_t len);

// Several queries against grouped rows: out[q * out_stride + j] =
// l2_sq(qs[q], row j) over len floats, with the same bits, for the `count`
// rows of `groups` (made by group_rows). A group stays in cache while every
// query passes over it, so the rows are read once for all the queries.
void l2_sq_groups(const float* const* qs, std::size_t nq, const float* groups, std::size_t count,
                  std::size_t len, float* out, std::size_t out_stride);
void l2_sq_groups_scalar(const float* const* qs, std::size_t nq, const float* groups,
                         std::size_t count, std::size_t len, float* out, std::size_t out_stride);
void l2_sq_groups_avx512(const float* const* qs, std::size_t nq, const float* groups,
                         std::size_t count, std::size_t len, float* out,
                         std::size_t out_stride);  // needs AVX-512F
void l2_sq_groups_avx2(const float* const* qs, std::size_t nq, const float* groups,
                       std::size_t count, std::size_t len, float* out,
                       std::size_t out_stride);  // needs AVX2

// The bound that screening by dot products rests on. With S = |x|^2 + |y|^2
// computed in single precision and g ~ x.y from one of the screening kernels
// below, A = S - 2g lies within (4d + 8) * 2^-24 * S of the exact squared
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

// Dot products of several queries with grouped rows, for screening only:
// out[q * out_stride + j] ~ dot(qs[q], row j) over len floats, summed in no
// fixed order (the variants differ in their last bits). The plain variant
// rounds each product and each sum; the AVX2 and AVX-512 variants add each
// product to its lane sum in one fused multiply-add. The standard bound
// |out - exact| <= len * 2^-24 / (1 - len * 2^-24) * sum |q_t * r_t| holds
// for all of them, up to underflow: it only needs every term q_t * r_t to
// pass through at most len roundings on its way into the result, and a fused
// step rounds a product and its add once where the unfused pair rounds
// twice, so a fused sum has no more roundings per term than the same sum
// unfused. The lone query's form (core/kernels/dot_one.hpp) splits each
// lane's sum into four chains by depth step mod 4 and adds the chains
// pairwise: a term passes at most ceil(len / 4) fused steps and two adds,
// no more than len roundings for len >= 4 (shorter rows take one chain), so
// the same bound and screening_factor cover it.
void dot_groups(const float* const* qs, std::size_t nq, const float* groups, std::size_t count,
                std::size_t len, float* out, std::size_t out_stride);
void dot_groups_scalar(const float* const* qs, std::size_t nq, const float* groups,
                       std::size_t count, std::size_t len, float* out, std::size_t out_stride);
void dot_groups_avx512(const float* const* qs, std::size_t nq, const float* groups,
                       std::size_t count, std::size_t len, float* out,
                       std::size_t out_stride);  // needs AVX-512F
void dot_groups_avx2(const float* const* qs, std::size_t nq, const float* groups,
                     std::size_t count, std::size_t len, float* out,
                     std::size_t out_stride);  // needs AVX2 and FMA

// Dot products among `count` rows of `len` floats, for screening only (in
// no fixed order and fused): g[i * stride + j] ~ dot(rows[i], rows[j]) for
// every i < count and every j in [i, count), where stride >= count is a
// multiple of 16; other entries of g are left undefined. xt is scratch of
// len * stride floats, g has room for gram_rows(count) rows of stride.
// The standard bound of dot_groups above holds for these too.
inline std::size_t gram_rows(std::size_t count) { return (count + 5) / 6 * 6; }
void gram_upper_avx2(const float* const* rows, std::size_t count, std::size_t len, float* xt,
                     float* g, std::size_t stride);  // needs AVX2 and FMA
void gram_upper_avx512(const float* const* rows, std::size_t count, std::size_t len, float* xt,
                       float* g, std::size_t stride);  // needs AVX-512F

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
