// The plain forms of the screen: the Gram by plain dot products, and
// RobustPrune's screened passes one candidate at a time. The baseline does
// not run them (its passes measure every pair, which costs less than a
// plain Gram); they are the reference of the screen's vector forms.
#include "core/kernels/forms.hpp"
#include "core/kernels/prune.inc"

namespace orvex {

namespace {

struct Lane1 {
  using V = float;
  using M = unsigned;
  static constexpr size_t W = 1;
  static V set1(float x) { return x; }
  static V load(const float* p) { return *p; }
  static V add(V x, V y) { return x + y; }
  static V sub(V x, V y) { return x - y; }
  static V mul(V x, V y) { return x * y; }
  static M gt(M m, V x, V y) { return m & (x > y ? 1u : 0u); }
  static M le(M m, V x, V y) { return m & (x <= y ? 1u : 0u); }
  static constexpr auto gram = gram_upper_plain;
  static constexpr auto rows = l2_sq_rows_single;
  static void finish() {}
};

}  // namespace

void gram_upper_plain(const float* const* rows, size_t count, size_t len, float*, float* g,
                      size_t stride) {
  for (size_t i = 0; i < count; ++i)
    for (size_t j = i; j < count; ++j) {
      float s = 0.0f;
      for (size_t t = 0; t < len; ++t) s = s + rows[i][t] * rows[j][t];
      g[i * stride + j] = s;
    }
}

size_t prune_screened_plain(const float* const* rows, const uint32_t* ids, size_t count,
                            size_t stride, size_t d, float a2, float margin, float floor,
                            uint64_t r, const ScreenBuffers& b, uint32_t* out) {
  return prune_screened_lanes<Lane1, false>(rows, ids, count, stride, d, a2, margin, floor, r, b,
                                            out);
}

}  // namespace orvex
