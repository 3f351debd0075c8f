// Every form of every kernel family, in plain types: the plain forms (in
// their modules, at the x86-64 baseline) and the instruction-set forms of
// this folder, which include this header and no other of the project's.
// Declarations only: no inline code here may be instantiated by a file built
// for a wider set. The contracts that the forms share are stated in the
// modules that call them; table.hpp says which form each level runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace orvex {

// ------------------------------------------------------------------- l2
// Squared Euclidean distance over len floats in l2_sq's fixed lane order
// (core/metric.hpp); every form gives the same bits.
float l2_sq_scalar(const float* a, const float* b, size_t len);  // the reference loop
float l2_sq_sse2(const float* a, const float* b, size_t len);    // plain: core/metric.cpp
float l2_sq_avx(const float* a, const float* b, size_t len);     // l2_avx.cpp
float l2_sq_avx512(const float* a, const float* b, size_t len);  // l2_avx512.cpp

// One row against many: out[j] = l2_sq(a, bs[j]), with the same bits.
void l2_sq_rows_single(const float* a, const float* const* bs, size_t count, size_t len,
                       float* out);  // plain: core/metric.cpp
void l2_sq_rows_avx(const float* a, const float* const* bs, size_t count, size_t len,
                    float* out);
void l2_sq_rows_avx2(const float* a, const float* const* bs, size_t count, size_t len,
                     float* out);
void l2_sq_rows_avx512(const float* a, const float* const* bs, size_t count, size_t len,
                       float* out);

// --------------------------------------------------------------- groups
// Rows grouped for scans of many queries (core/metric.hpp, group_rows):
// groups of GROUP_ROWS rows, element-major within a group. l2_sq_groups
// gives l2_sq's bits; dot_groups gives screening dot products (fused in the
// wide forms), out[q * out_stride + j] for the count rows.
inline constexpr size_t GROUP_ROWS = 16;
void l2_sq_groups_scalar(const float* const* qs, size_t nq, const float* groups, size_t count,
                         size_t len, float* out, size_t out_stride);  // plain: core/metric.cpp
void l2_sq_groups_avx2(const float* const* qs, size_t nq, const float* groups, size_t count,
                       size_t len, float* out, size_t out_stride);
void l2_sq_groups_avx512(const float* const* qs, size_t nq, const float* groups, size_t count,
                         size_t len, float* out, size_t out_stride);
void dot_groups_scalar(const float* const* qs, size_t nq, const float* groups, size_t count,
                       size_t len, float* out, size_t out_stride);  // plain: core/metric.cpp
void dot_groups_avx2(const float* const* qs, size_t nq, const float* groups, size_t count,
                     size_t len, float* out, size_t out_stride);
void dot_groups_avx512(const float* const* qs, size_t nq, const float* groups, size_t count,
                       size_t len, float* out, size_t out_stride);

// ----------------------------------------------------------------- gram
// Screening dot products among count rows of len floats: g[i * stride + j]
// for i < count and j in [i, count); stride >= count is a multiple of 16, g
// has room for gram_rows(count) rows of stride (core/metric.hpp), xt is
// scratch of len * stride floats (the plain form does not use it).
void gram_upper_plain(const float* const* rows, size_t count, size_t len, float* xt, float* g,
                      size_t stride);  // prune_plain.cpp
void gram_upper_avx2(const float* const* rows, size_t count, size_t len, float* xt, float* g,
                     size_t stride);
void gram_upper_avx512(const float* const* rows, size_t count, size_t len, float* xt, float* g,
                       size_t stride);
// The same Gram a few rows at a time, for a screen that reads only some
// rows, each at only some columns. gram_transpose fills xt (len * stride
// floats, zero past count, in the layout its gram_rows reads) from the count
// rows; gram_rows then makes rows which[0 .. taken - 1] (1 <= taken <= 6)
// over at least every block of 8 columns from `from` (a multiple of 8) with
// a bit set in live (stride / 64 + 1 words): there g[i * stride + j] has the
// bits gram_upper of the same level gives.
void gram_transpose_avx2(const float* const* rows, size_t count, size_t len, float* xt,
                         size_t stride);
void gram_rows_avx2(const float* const* rows, const uint32_t* which, size_t taken, size_t len,
                    const float* xt, float* g, size_t stride, const uint64_t* live,
                    size_t from);

// ---------------------------------------------------------------- prune
// The buffers of RobustPrune's screened passes for count candidates, sized
// and filled by robust_prune_into (stride = count rounded up to 16).
struct ScreenBuffers {
  float* xt;                // d x stride
  float* gram;              // gram_rows(count) x stride
  const float* norm;        // stride: squared norms, NaN where not screened, 0 past count
  const float* dist;        // stride: distances to p, 0 past count
  uint64_t* live;           // stride / 64 + 1 words, all zero
  uint32_t* open;           // count
  const float** open_rows;  // count + 8
  float* exact;             // count + 8
};

// RobustPrune's passes with the test screened by the Gram of the candidates
// (core/robust_prune.cpp): rows and ids of the count >= 2 sorted candidates,
// out[0] already the first; returns how many are chosen (at most r >= 2),
// the same choices as the measured passes.
size_t prune_screened_plain(const float* const* rows, const uint32_t* ids, size_t count,
                            size_t stride, size_t d, float a2, float margin, float floor,
                            uint64_t r, const ScreenBuffers& b, uint32_t* out);  // prune_plain.cpp
size_t prune_screened_avx2(const float* const* rows, const uint32_t* ids, size_t count,
                           size_t stride, size_t d, float a2, float margin, float floor,
                           uint64_t r, const ScreenBuffers& b, uint32_t* out);
size_t prune_screened_avx512(const float* const* rows, const uint32_t* ids, size_t count,
                             size_t stride, size_t d, float a2, float margin, float floor,
                             uint64_t r, const ScreenBuffers& b, uint32_t* out);

// -------------------------------------------------------------- rowscan
// The leaf step's scans over one row of c floats compared as bit patterns,
// skipping position self (core/hashprune/row_scan.hpp). keep_below writes
// the positions j != self with pattern <= bound to held, ascending (room for
// c), and returns how many; range gives the smallest and largest pattern
// (c >= 2).
size_t keep_below_scalar(const float* row, size_t c, size_t self, uint32_t bound,
                         uint32_t* held);  // plain: core/hashprune/row_scan.cpp
size_t keep_below_avx2(const float* row, size_t c, size_t self, uint32_t bound, uint32_t* held);
size_t keep_below_avx512(const float* row, size_t c, size_t self, uint32_t bound,
                         uint32_t* held);
void range_scalar(const float* row, size_t c, size_t self, uint32_t& lo, uint32_t& hi);
void range_avx2(const float* row, size_t c, size_t self, uint32_t& lo, uint32_t& hi);
void range_avx512(const float* row, size_t c, size_t self, uint32_t& lo, uint32_t& hi);

// ----------------------------------------------------------------- keys
// sort_keys sorts len <= SORT_KEYS_MAX keys ascending. smallest_keys puts the
// SMALLEST_KEYS smallest of len keys (all when fewer) ascending at the front
// and returns the next smallest, all ones when there is none. rank_of_64
// gives the value of a rank (0 the smallest, below 64) among 64 values.
inline constexpr size_t SORT_KEYS_MAX = 256;
inline constexpr size_t SMALLEST_KEYS = 64;
void sort_keys_scalar(uint64_t* keys, size_t len);  // plain: core/hashprune/row_scan.cpp
void sort_keys_avx2(uint64_t* keys, size_t len);
void sort_keys_avx512(uint64_t* keys, size_t len);
uint64_t smallest_keys_scalar(uint64_t* keys, size_t len);
uint64_t smallest_keys_avx2(uint64_t* keys, size_t len);
uint64_t smallest_keys_avx512(uint64_t* keys, size_t len);
uint32_t rank_of_64_scalar(const uint32_t* values, size_t rank);
uint32_t rank_of_64_avx2(const uint32_t* values, size_t rank);
uint32_t rank_of_64_avx512(const uint32_t* values, size_t rank);

// -------------------------------------------------------------- project
// The sketch's projections: planes transposed to d x MAX_PLANES, proj[i * m
// + k] the sum of row i against plane k, one rounded product per add in
// ascending coordinate order (core/hashprune/hyperplanes.hpp).
inline constexpr uint64_t MAX_PLANES = 16;  // codes are 16 bits wide
void project_rows_portable(const float* planes_t, const float* rows, uint64_t n, uint64_t d,
                           uint64_t m, float* proj);  // plain: core/hashprune/hyperplanes.cpp
void project_rows_avx2(const float* planes_t, const float* rows, uint64_t n, uint64_t d,
                       uint64_t m, float* proj);
void project_rows_avx512(const float* planes_t, const float* rows, uint64_t n, uint64_t d,
                         uint64_t m, float* proj);

// ------------------------------------------------------------------ sq8
// The 8-bit quantiser's weighted code distance in its fixed order
// (core/hnsw.hpp); the rows form gives out[r] = distance(a, bs[r]).
float sq8_l2_sq_sse2(const uint8_t* a, const uint8_t* b, const float* w,
                     size_t d);  // plain: core/hnsw.cpp
float sq8_l2_sq_avx2(const uint8_t* a, const uint8_t* b, const float* w, size_t d);
void sq8_l2_sq_rows_sse2(const uint8_t* a, const uint8_t* const* bs, size_t count,
                         const float* w, size_t d, float* out);
void sq8_l2_sq_rows_avx2(const uint8_t* a, const uint8_t* const* bs, size_t count,
                         const float* w, size_t d, float* out);

}  // namespace orvex
