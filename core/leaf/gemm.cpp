#include "core/leaf/gemm.hpp"

#include <cstring>

#include "matmul/sgemm.hpp"

namespace orvex {

namespace {

// Grows a scratch buffer to `count` floats; it never shrinks, so a worker's
// later, smaller leaves reuse it. Callers overwrite every element they read.
void fit(std::vector<float>& v, uint64_t count) {
  const std::size_t len = checked_len(count, sizeof(float));
  if (v.size() < len) v.resize(len);
}

}  // namespace

void leaf_distance_matrix_into(const Dataset& ds, std::span<const uint32_t> ids,
                               LeafScratch& scratch) {
  const uint64_t c = ids.size();
  const uint64_t d = ds.d;
  fit(scratch.x, checked_mul(c, d));
  fit(scratch.g, checked_mul(c, c));
  float* x = scratch.x.data();
  for (uint64_t i = 0; i < c; ++i) {
    const std::span<const float> src = ds.row(ids[i]);
    if (d != 0) std::memcpy(x + i * d, src.data(), d * sizeof(float));
  }
  float* g = scratch.g.data();
  const int64_t sd = static_cast<int64_t>(d), sc = static_cast<int64_t>(c);
  // G = X * X^T; with beta = 0 the old contents of G are never read.
  sgemm(c, d, c, 1.0f, x, sd, 1, x, 1, sd, 0.0f, g, sc, 1);

  fit(scratch.norms, c);
  float* s = scratch.norms.data();
  for (uint64_t i = 0; i < c; ++i) s[i] = at(ds.norms, ids[i]);

  for (uint64_t i = 0; i < c; ++i) {
    float* gi = g + i * c;
    const float si = s[i];
    for (uint64_t j = 0; j < c; ++j) {
      const float dot = gi[j];
      const float t = (si + s[j]) - (dot + dot);
      gi[j] = t > 0.0f ? t : 0.0f;  // NaN, negative and -0 all become +0
    }
    gi[i] = 0.0f;
  }
}

std::vector<float> leaf_distance_matrix(const Dataset& ds, std::span<const uint32_t> ids) {
  LeafScratch scratch;
  leaf_distance_matrix_into(ds, ids, scratch);
  scratch.g.resize(ids.size() * ids.size());
  return std::move(scratch.g);
}

}  // namespace orvex
