// The 8 x 8 tile kernels of the avx kernel set: a multiply, then an add
// (two roundings per step). Compiled with -mavx; intrinsics and inline
// assembly only, so nothing in here can leak into baseline code.
#include <immintrin.h>

#include "matmul/kernels.hpp"
#include "matmul/tile_8x8.inc"

namespace orvex {

void tile_kernel_avx(uint64_t depth, float alpha, const float* a_panel, const float* b_panel,
                     float beta, float* c, int64_t c_row_stride, int64_t c_col_stride) {
  tile_8x8<false>(depth, alpha, a_panel, b_panel, beta, c, c_row_stride, c_col_stride);
}

void edge_tile_kernel_avx(uint64_t depth, float alpha, const float* a_panel,
                          const float* b_panel, float beta, float* c, int64_t c_row_stride,
                          int64_t c_col_stride, uint64_t rows, uint64_t cols, float* buffer) {
  edge_tile_8x8<false>(depth, alpha, a_panel, b_panel, beta, c, c_row_stride, c_col_stride, rows,
                      cols, buffer);
}

}  // namespace orvex
