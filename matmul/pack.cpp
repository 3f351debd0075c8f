// Panel packing at the x86-64 baseline: turns any strided block into
// step-major panels (the lane values of one depth step side by side), so the
// kernels read both operands sequentially. Packed values are bit copies.
#include <emmintrin.h>

#include <cstring>

#include "matmul/kernels.hpp"

namespace orvex {

void pack_panel_generic(uint64_t depth, uint64_t lanes, uint64_t width, float* dst,
                        const float* src, int64_t panel_stride, int64_t depth_stride) {
  for (uint64_t l = 0; l < depth; ++l) {
    float* const step = dst + l * width;
    const float* const col = src + static_cast<int64_t>(l) * depth_stride;
    for (uint64_t t = 0; t < lanes; ++t) step[t] = col[static_cast<int64_t>(t) * panel_stride];
    for (uint64_t t = lanes; t < width; ++t) step[t] = 0.0f;
  }
}

namespace {

inline int64_t at(uint64_t i, int64_t stride) { return static_cast<int64_t>(i) * stride; }

// A full panel whose lanes are `width` rows of unit depth stride (the
// transposing case): 4 x 4 blocks through SSE registers.
void pack_panel_transpose(uint64_t depth, uint64_t width, float* dst, const float* src,
                          int64_t panel_stride) {
  uint64_t l = 0;
  for (; l + 4 <= depth; l += 4) {
    for (uint64_t t = 0; t < width; t += 4) {
      __m128 r0 = _mm_loadu_ps(src + at(t + 0, panel_stride) + l);
      __m128 r1 = _mm_loadu_ps(src + at(t + 1, panel_stride) + l);
      __m128 r2 = _mm_loadu_ps(src + at(t + 2, panel_stride) + l);
      __m128 r3 = _mm_loadu_ps(src + at(t + 3, panel_stride) + l);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_storeu_ps(dst + (l + 0) * width + t, r0);
      _mm_storeu_ps(dst + (l + 1) * width + t, r1);
      _mm_storeu_ps(dst + (l + 2) * width + t, r2);
      _mm_storeu_ps(dst + (l + 3) * width + t, r3);
    }
  }
  if (l < depth)
    pack_panel_generic(depth - l, width, width, dst + l * width, src + l, panel_stride, 1);
}

}  // namespace

void pack_panels(uint64_t depth, uint64_t len, float* dst, const float* src,
                 int64_t panel_stride, int64_t depth_stride, uint64_t width) {
  for (uint64_t first = 0; first < len; first += width) {
    const uint64_t lanes = len - first < width ? len - first : width;
    float* const panel = dst + first * depth;
    const float* const lane0 = src + at(first, panel_stride);
    if (lanes == width && panel_stride == 1) {
      for (uint64_t l = 0; l < depth; ++l)
        std::memcpy(panel + l * width, lane0 + at(l, depth_stride), width * sizeof(float));
    } else if (lanes == width && depth_stride == 1 && width % 4 == 0) {
      pack_panel_transpose(depth, width, panel, lane0, panel_stride);
    } else {
      pack_panel_generic(depth, lanes, width, panel, lane0, panel_stride, depth_stride);
    }
  }
}

}  // namespace orvex
