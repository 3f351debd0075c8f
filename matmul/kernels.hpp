/* Packing routines and tile kernels of the matrix multiply. Declarations only,
 * on plain C headers: the kernel files, compiled with their own instruction
 * sets, include this and nothing else of ours, so no inline code from here
 * can end up in baseline code compiled for AVX. */
#pragma once

#include <stdint.h>

namespace orvex {

/* One panel of `width` lanes over `depth` steps, lane by lane: lane t of
 * step l is src[t * panel_stride + l * depth_stride] for t < lanes and +0.0
 * from `lanes` to width - 1. Baseline code, the fallback of both packers. */
void pack_panel_generic(uint64_t depth, uint64_t lanes, uint64_t width, float* dst,
                        const float* src, int64_t panel_stride, int64_t depth_stride);

/* Writes ceil(len / width) panels of `width` lanes over `depth` steps to dst,
 * step-major: lane t of step l of panel p is
 * src[(p * width + t) * panel_stride + l * depth_stride], and +0.0 for lanes
 * at or past len. depth, len >= 1. */
void pack_panels(uint64_t depth, uint64_t len, float* dst, const float* src,
                 int64_t panel_stride, int64_t depth_stride, uint64_t width);
/* The same contract and output, built for AVX2 (kernels_fma_avx2.cpp). */
void pack_panels_avx2(uint64_t depth, uint64_t len, float* dst, const float* src,
                      int64_t panel_stride, int64_t depth_stride, uint64_t width);

/* 8x4 tile of the baseline set from an 8-lane A panel and a 4-lane B panel;
 * writes the first rows x cols elements at c. buffer: the thread's 64-float
 * tile buffer (32 floats used). */
void tile_kernel_sse2(uint64_t depth, float alpha, const float* a_panel, const float* b_panel,
                      float beta, float* c, int64_t c_row_stride, int64_t c_col_stride,
                      uint64_t rows, uint64_t cols, float* buffer);

/* Full 8x8 tiles: depth in 1..256, both panels 8 lanes wide and 32-byte
 * aligned; all 64 elements at c are written, read only when beta != 0. */
void tile_kernel_avx(uint64_t depth, float alpha, const float* a_panel, const float* b_panel,
                     float beta, float* c, int64_t c_row_stride, int64_t c_col_stride);
void tile_kernel_fma(uint64_t depth, float alpha, const float* a_panel, const float* b_panel,
                     float beta, float* c, int64_t c_row_stride, int64_t c_col_stride);

/* Border tiles: the full kernel into buffer (the thread's 32-byte aligned
 * 64-float tile buffer), then only the first rows x cols elements of C are
 * read (when beta != 0) and written. */
void edge_tile_kernel_avx(uint64_t depth, float alpha, const float* a_panel,
                          const float* b_panel, float beta, float* c, int64_t c_row_stride,
                          int64_t c_col_stride, uint64_t rows, uint64_t cols, float* buffer);
void edge_tile_kernel_fma(uint64_t depth, float alpha, const float* a_panel,
                          const float* b_panel, float beta, float* c, int64_t c_row_stride,
                          int64_t c_col_stride, uint64_t rows, uint64_t cols, float* buffer);

/* Twelve columns at once for the fused sets: the full 8 x 8 tile of b_panel
 * at c, and four more columns from b_half (4 of another panel's 8 lanes per
 * step, the step stride still 8 floats) at c_half. Each element gets the
 * value that tile_kernel_fma gives it in a full tile. Only for tiles that
 * tile_kernel_fma would not transpose (c_row_stride != 1); depth in
 * 1..256, a_panel and b_panel 32-byte aligned, b_half 16-byte aligned. */
void wide_tile_kernel_fma(uint64_t depth, float alpha, const float* a_panel,
                          const float* b_panel, const float* b_half, float beta, float* c,
                          float* c_half, int64_t c_row_stride, int64_t c_col_stride);

}  // namespace orvex
