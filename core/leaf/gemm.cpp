#include "core/leaf/gemm.hpp"

#include <cstring>

#include <xmmintrin.h>

#include "matmul/sgemm.hpp"

namespace orvex {

namespace {

// Rows ahead of the copy whose cache lines are requested while gathering.
constexpr uint64_t GATHER_PREFETCH_AHEAD = 8;

}  // namespace

// Grows a scratch buffer to `count` floats; it never shrinks, so a worker's
// later, smaller leaves reuse it. Callers overwrite every element they read.
void fit(std::vector<float>& v, uint64_t count) {
  const std::size_t len = checked_len(count, sizeof(float));
  if (v.size() < len) v.resize(len);
}

void gather_leaf(const Dataset& ds, std::span<const uint32_t> ids, LeafScratch& scratch) {
  const uint64_t c = ids.size();
  const uint64_t d = ds.d;
  fit(scratch.x, checked_mul(c, d));
  float* x = scratch.x.data();
  for (uint64_t i = 0; i < c; ++i) {
    if (i + GATHER_PREFETCH_AHEAD < c) prefetch_floats(ds.row(ids[i + GATHER_PREFETCH_AHEAD]).data(), d);
    const std::span<const float> src = ds.row(ids[i]);
    if (d != 0) std::memcpy(x + i * d, src.data(), d * sizeof(float));
  }
  fit(scratch.norms, c);
  float* s = scratch.norms.data();
  for (uint64_t i = 0; i < c; ++i) s[i] = at(ds.norms, ids[i]);
}

void pack_leaf(LeafScratch& scratch, uint64_t c, uint64_t d) {
  // B(l, j) = X(j, l): the transpose read in place.
  pack_b(d, c, scratch.x.data(), 1, static_cast<int64_t>(d), scratch.xt);
}

void leaf_distance_rows(const LeafScratch& gathered, uint64_t c, uint64_t d, uint64_t first,
                        uint64_t rows, float* out) {
  const float* x = gathered.x.data();
  const float* s = gathered.norms.data();
  const int64_t sd = static_cast<int64_t>(d), sc = static_cast<int64_t>(c);
  // Rows [first, first + rows) of X * X^T. Every element is its depth-order
  // sum whatever the tile it falls in, so these rows carry the bits of the
  // whole product. With beta = 0 the old contents of out are never read.
  // X^T was packed once for all blocks of the leaf.
  sgemm_packed_b(rows, d, c, 1.0f, x + first * d, sd, 1, gathered.xt, 0.0f, out, sc, 1);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t i = first + r;
    float* gi = out + r * c;
    const float si = s[i];
    // The same single-precision steps four at a time: the sum of the norms,
    // the doubled dot product and the difference, each rounded; a mask of
    // t > 0 then turns NaN, negative and -0 into +0.
    const __m128 vsi = _mm_set1_ps(si);
    const __m128 zero = _mm_setzero_ps();
    uint64_t j = 0;
    for (; j + 4 <= c; j += 4) {
      const __m128 dot = _mm_loadu_ps(gi + j);
      const __m128 t = _mm_sub_ps(_mm_add_ps(vsi, _mm_loadu_ps(s + j)), _mm_add_ps(dot, dot));
      _mm_storeu_ps(gi + j, _mm_and_ps(_mm_cmpgt_ps(t, zero), t));
    }
    for (; j < c; ++j) {
      const float dot = gi[j];
      const float t = (si + s[j]) - (dot + dot);
      gi[j] = t > 0.0f ? t : 0.0f;  // NaN, negative and -0 all become +0
    }
    gi[i] = 0.0f;
  }
}

void leaf_distance_matrix_into(const Dataset& ds, std::span<const uint32_t> ids,
                               LeafScratch& scratch) {
  const uint64_t c = ids.size();
  gather_leaf(ds, ids, scratch);
  pack_leaf(scratch, c, ds.d);
  fit(scratch.g, checked_mul(c, c));
  leaf_distance_rows(scratch, c, ds.d, 0, c, scratch.g.data());
}

std::vector<float> leaf_distance_matrix(const Dataset& ds, std::span<const uint32_t> ids) {
  LeafScratch scratch;
  leaf_distance_matrix_into(ds, ids, scratch);
  scratch.g.resize(ids.size() * ids.size());
  return std::move(scratch.g);
}

}  // namespace orvex
