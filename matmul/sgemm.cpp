// The multiply's entry: the choice of kernel set from the processor's
// feature word (cpu/features.hpp), the one blocked driver that every set
// shares, B packed ahead for many calls, the empty-product path and the
// per-thread tile buffer. Compiled at the x86-64 baseline; the kernels of
// the wider sets live in their own files.
#include "matmul/sgemm.hpp"

#include <algorithm>
#include <cstddef>
#include <new>

#include "cpu/features.hpp"
#include "matmul/kernels.hpp"

namespace orvex {

namespace {

// ------------------------------------------------------------- tile buffer

// One tile, column by column with leading dimension 8, per thread. Static
// thread storage: it is zero-filled when the thread starts and lives until
// the thread ends; kernels only read what they wrote into it first.
alignas(32) thread_local float edge_tile_buffer[64];

// ---------------------------------------------------------------- scratch

// The packed A block followed by the packed B block, from the general heap.
class PackingScratch {
 public:
  PackingScratch(std::size_t floats, std::size_t alignment)
      : alignment_(alignment),
        data_(static_cast<float*>(
            ::operator new(floats * sizeof(float), std::align_val_t(alignment)))) {}
  ~PackingScratch() { ::operator delete(data_, std::align_val_t(alignment_)); }
  PackingScratch(const PackingScratch&) = delete;
  PackingScratch& operator=(const PackingScratch&) = delete;
  float* data() const { return data_; }

 private:
  std::size_t alignment_;
  float* data_;
};

// ------------------------------------------------------------------ driver

using PackFn = void (*)(uint64_t, uint64_t, float*, const float*, int64_t, int64_t, uint64_t);
using FullKernelFn = void (*)(uint64_t, float, const float*, const float*, float, float*, int64_t,
                              int64_t);
using EdgeKernelFn = void (*)(uint64_t, float, const float*, const float*, float, float*, int64_t,
                              int64_t, uint64_t, uint64_t, float*);
using WideKernelFn = void (*)(uint64_t, float, const float*, const float*, const float*, float,
                              float*, float*, int64_t, int64_t);

constexpr uint64_t round_up(uint64_t x, uint64_t to) { return (x + to - 1) / to * to; }

inline int64_t offset(uint64_t i, int64_t stride) { return static_cast<int64_t>(i) * stride; }

// Fetches `lines` cache lines from next on into L2 and returns the address
// after them (integer addresses: the last slice may reach past the block).
inline uintptr_t prefetch_l2(uintptr_t next, uint64_t lines) {
  for (uint64_t line = 0; line < lines; ++line)
    __builtin_prefetch(reinterpret_cast<const void*>(next + 64 * line), 0, 2);
  return next + 64 * lines;
}

// Whether a set has a wide kernel, told by specialisation: a comparison of
// a function's address with null is no constant expression once the
// sanitizers instrument it.
template <WideKernelFn F>
inline constexpr bool has_wide = true;
template <>
inline constexpr bool has_wide<nullptr> = false;

// Where the packed B block (jc, pc) starts in a whole packed B: the blocks
// in the driver's order, each round_up(nc, W) * kc floats. Every offset is a
// multiple of W floats, so the blocks keep the base's alignment.
template <uint64_t W>
constexpr uint64_t packed_block_at(uint64_t k, uint64_t n, uint64_t jc, uint64_t pc) {
  return jc * k + pc * round_up(std::min(n - jc, col_block), W);
}

// Packs the whole of B, block by block, as the driver packs each block.
template <uint64_t W, PackFn Pack>
void pack_b_blocks(uint64_t k, uint64_t n, const float* b, int64_t b_row_stride,
                   int64_t b_col_stride, float* dst) {
  for (uint64_t jc = 0; jc < n; jc += col_block) {
    const uint64_t nc = std::min(n - jc, col_block);
    for (uint64_t pc = 0; pc < k; pc += depth_block) {
      const uint64_t kc = std::min(k - pc, depth_block);
      Pack(kc, nc, dst + packed_block_at<W>(k, n, jc, pc),
           b + offset(pc, b_row_stride) + offset(jc, b_col_stride), b_col_stride, b_row_stride,
           W);
    }
  }
}

// One driver for every kernel set. W is the tile width: the 8 x 8 sets send
// full tiles to Full and border tiles to Edge; the 8 x 4 baseline set sends
// every tile to its one kernel, Edge. A set with a Wide kernel takes its
// full column tiles three at a time where Full would not transpose them:
// two Wide calls per row tile, each on 8 + 4 columns, so that a call keeps
// 12 sums in flight rather than 8 (8 chains of fused multiply-adds cannot
// hide their latency). Every tile still gets the values of Full or Edge.
// With packed_b (made by pack_b_blocks of the same set, for this k and n) the
// B blocks are read from there instead of being packed: the same panels, so
// the same tiles and the same bits.
template <uint64_t W, std::size_t Alignment, PackFn Pack, EdgeKernelFn Edge,
          FullKernelFn Full = nullptr, WideKernelFn Wide = nullptr>
void sgemm_blocked(uint64_t m, uint64_t k, uint64_t n, float alpha, const float* a,
                   int64_t a_row_stride, int64_t a_col_stride, const float* b,
                   int64_t b_row_stride, int64_t b_col_stride, float beta, float* c,
                   int64_t c_row_stride, int64_t c_col_stride,
                   const float* packed_b = nullptr) {
  if (m == 0 || k == 0 || n == 0) {
    scale_by_beta(m, n, beta, c, c_row_stride, c_col_stride);
    return;
  }
  const uint64_t depth_max = std::min(k, depth_block);
  const uint64_t ma = round_up(std::min(m, row_block), tile_rows);
  const uint64_t nb = packed_b != nullptr ? 0 : round_up(std::min(n, col_block), W);
  const PackingScratch scratch((ma + nb) * depth_max, Alignment);
  float* const a_area = scratch.data();
  float* const own_b_area = a_area + ma * depth_max;

  for (uint64_t jc = 0; jc < n; jc += col_block) {
    const uint64_t nc = std::min(n - jc, col_block);
    for (uint64_t pc = 0; pc < k; pc += depth_block) {
      const uint64_t kc = std::min(k - pc, depth_block);
      const float* b_area = own_b_area;
      if (packed_b != nullptr)
        b_area = packed_b + packed_block_at<W>(k, n, jc, pc);
      else
        Pack(kc, nc, own_b_area, b + offset(pc, b_row_stride) + offset(jc, b_col_stride),
             b_col_stride, b_row_stride, W);
      // Later depth blocks add their partial sums to what the first stored.
      const float block_beta = pc == 0 ? beta : 1.0f;
      for (uint64_t ic = 0; ic < m; ic += row_block) {
        const uint64_t mc = std::min(m - ic, row_block);
        Pack(kc, mc, a_area, a + offset(ic, a_row_stride) + offset(pc, a_col_stride),
             a_row_stride, a_col_stride, tile_rows);
        float* const buffer = edge_tile_buffer;
        // The packed B block may not fit in L2 beside the A block and C,
        // so the next B panel is fetched into L2 a slice per row tile while
        // the current one is in use.
        const uint64_t panel_lines = (W * kc * sizeof(float) + 63) / 64;
        const uint64_t row_tiles = (mc + tile_rows - 1) / tile_rows;
        const uint64_t lines_per_tile = (panel_lines + row_tiles - 1) / row_tiles;
        uint64_t jr = 0;
        if constexpr (has_wide<Wide>) {
          if (c_row_stride != 1) {
            // A block packed in this call stays in L2 on the leaf shapes,
            // and timing showed hints costing more than they saved. A B
            // packed beforehand comes from further away: the next three
            // panels are fetched into L2 a slice per row tile.
            const uint64_t group_lines = (3 * panel_lines + row_tiles - 1) / row_tiles;
            for (; jr + 3 * W <= nc; jr += 3 * W) {
              const float* const b0 = b_area + jr * kc;
              const float* const b1 = b0 + W * kc;
              const float* const b2 = b1 + W * kc;
              // Integer addresses: the last group's slices reach past B.
              uintptr_t next = reinterpret_cast<uintptr_t>(b2 + W * kc);
              for (uint64_t ir = 0; ir < mc; ir += tile_rows) {
                const uint64_t mr = std::min(mc - ir, tile_rows);
                if (packed_b != nullptr) next = prefetch_l2(next, group_lines);
                const float* const a_panel = a_area + ir * kc;
                float* const tile =
                    c + offset(ic + ir, c_row_stride) + offset(jc + jr, c_col_stride);
                if (mr == tile_rows) {
                  Wide(kc, alpha, a_panel, b0, b1, block_beta, tile, tile + offset(W, c_col_stride),
                       c_row_stride, c_col_stride);
                  Wide(kc, alpha, a_panel, b2, b1 + 4, block_beta,
                       tile + offset(2 * W, c_col_stride), tile + offset(W + 4, c_col_stride),
                       c_row_stride, c_col_stride);
                } else {
                  for (uint64_t t = 0; t < 3; ++t)
                    Edge(kc, alpha, a_panel, b0 + t * W * kc, block_beta,
                         tile + offset(t * W, c_col_stride), c_row_stride, c_col_stride, mr, W,
                         buffer);
                }
              }
            }
          }
        }
        for (; jr < nc; jr += W) {
          const uint64_t nr = std::min(nc - jr, W);
          const float* const b_panel = b_area + jr * kc;  // panel jr / W
          const bool next_panel = jr + W < nc;
          // Integer addresses: the last slice may reach past the block.
          uintptr_t next = reinterpret_cast<uintptr_t>(b_panel + W * kc);
          for (uint64_t ir = 0; ir < mc; ir += tile_rows) {
            const uint64_t mr = std::min(mc - ir, tile_rows);
            if (next_panel) next = prefetch_l2(next, lines_per_tile);
            const float* const a_panel = a_area + ir * kc;  // panel ir / 8
            float* const tile =
                c + offset(ic + ir, c_row_stride) + offset(jc + jr, c_col_stride);
            if constexpr (W == tile_cols) {
              if (mr == tile_rows && nr == W) {
                Full(kc, alpha, a_panel, b_panel, block_beta, tile, c_row_stride, c_col_stride);
                continue;
              }
            }
            Edge(kc, alpha, a_panel, b_panel, block_beta, tile, c_row_stride, c_col_stride, mr,
                 nr, buffer);
          }
        }
      }
    }
  }
}

}  // namespace

// --------------------------------------------------------------- entries

SimdLevel choose_simd_level() {
  // cpu_feature_word reads the process-wide word and detects if it is still
  // zero; it is read afresh at each step.
  if (cpu_feature_word() & FEATURE_FMA)
    return (cpu_feature_word() & FEATURE_AVX2) ? SimdLevel::fma_avx2 : SimdLevel::fma;
  return (cpu_feature_word() & FEATURE_AVX) ? SimdLevel::avx : SimdLevel::sse2;
}

void sgemm_blocked_sse2(uint64_t m, uint64_t k, uint64_t n, float alpha, const float* a,
                        int64_t a_row_stride, int64_t a_col_stride, const float* b,
                        int64_t b_row_stride, int64_t b_col_stride, float beta, float* c,
                        int64_t c_row_stride, int64_t c_col_stride) {
  sgemm_blocked<tile_cols_sse2, 16, pack_panels, tile_kernel_sse2>(
      m, k, n, alpha, a, a_row_stride, a_col_stride, b, b_row_stride, b_col_stride, beta, c,
      c_row_stride, c_col_stride);
}

void sgemm_blocked_avx(uint64_t m, uint64_t k, uint64_t n, float alpha, const float* a,
                       int64_t a_row_stride, int64_t a_col_stride, const float* b,
                       int64_t b_row_stride, int64_t b_col_stride, float beta, float* c,
                       int64_t c_row_stride, int64_t c_col_stride) {
  sgemm_blocked<tile_cols, 32, pack_panels, edge_tile_kernel_avx, tile_kernel_avx>(
      m, k, n, alpha, a, a_row_stride, a_col_stride, b, b_row_stride, b_col_stride, beta, c,
      c_row_stride, c_col_stride);
}

void sgemm_blocked_fma(uint64_t m, uint64_t k, uint64_t n, float alpha, const float* a,
                       int64_t a_row_stride, int64_t a_col_stride, const float* b,
                       int64_t b_row_stride, int64_t b_col_stride, float beta, float* c,
                       int64_t c_row_stride, int64_t c_col_stride) {
  sgemm_blocked<tile_cols, 32, pack_panels, edge_tile_kernel_fma, tile_kernel_fma,
                wide_tile_kernel_fma>(
      m, k, n, alpha, a, a_row_stride, a_col_stride, b, b_row_stride, b_col_stride, beta, c,
      c_row_stride, c_col_stride);
}

void sgemm_blocked_fma_avx2(uint64_t m, uint64_t k, uint64_t n, float alpha, const float* a,
                            int64_t a_row_stride, int64_t a_col_stride, const float* b,
                            int64_t b_row_stride, int64_t b_col_stride, float beta, float* c,
                            int64_t c_row_stride, int64_t c_col_stride) {
  sgemm_blocked<tile_cols, 32, pack_panels_avx2, edge_tile_kernel_fma, tile_kernel_fma,
                wide_tile_kernel_fma>(
      m, k, n, alpha, a, a_row_stride, a_col_stride, b, b_row_stride, b_col_stride, beta, c,
      c_row_stride, c_col_stride);
}

void sgemm(uint64_t m, uint64_t k, uint64_t n, float alpha, const float* a, int64_t a_row_stride,
           int64_t a_col_stride, const float* b, int64_t b_row_stride, int64_t b_col_stride,
           float beta, float* c, int64_t c_row_stride, int64_t c_col_stride) {
  switch (choose_simd_level()) {
    case SimdLevel::fma_avx2:
      sgemm_blocked_fma_avx2(m, k, n, alpha, a, a_row_stride, a_col_stride, b, b_row_stride,
                             b_col_stride, beta, c, c_row_stride, c_col_stride);
      return;
    case SimdLevel::fma:
      sgemm_blocked_fma(m, k, n, alpha, a, a_row_stride, a_col_stride, b, b_row_stride,
                        b_col_stride, beta, c, c_row_stride, c_col_stride);
      return;
    case SimdLevel::avx:
      sgemm_blocked_avx(m, k, n, alpha, a, a_row_stride, a_col_stride, b, b_row_stride,
                        b_col_stride, beta, c, c_row_stride, c_col_stride);
      return;
    case SimdLevel::sse2:
      sgemm_blocked_sse2(m, k, n, alpha, a, a_row_stride, a_col_stride, b, b_row_stride,
                         b_col_stride, beta, c, c_row_stride, c_col_stride);
      return;
  }
}

void pack_b(uint64_t k, uint64_t n, const float* b, int64_t b_row_stride, int64_t b_col_stride,
            PackedB& out) {
  const SimdLevel level = choose_simd_level();
  const uint64_t w = level == SimdLevel::sse2 ? tile_cols_sse2 : tile_cols;
  const std::size_t floats = static_cast<std::size_t>(round_up(n, w) * k);
  constexpr std::size_t slack = 32 / sizeof(float);  // room to reach a 32-byte boundary
  if (out.buf_.size() < floats + slack) out.buf_.resize(floats + slack);
  const uintptr_t base = reinterpret_cast<uintptr_t>(out.buf_.data());
  out.lead_ = static_cast<std::size_t>((round_up(base, 32) - base) / sizeof(float));
  out.k_ = k;
  out.n_ = n;
  out.level_ = level;
  if (k == 0 || n == 0) return;
  float* const dst = out.buf_.data() + out.lead_;
  switch (level) {
    case SimdLevel::fma_avx2:
      pack_b_blocks<tile_cols, pack_panels_avx2>(k, n, b, b_row_stride, b_col_stride, dst);
      return;
    case SimdLevel::fma:
    case SimdLevel::avx:
      pack_b_blocks<tile_cols, pack_panels>(k, n, b, b_row_stride, b_col_stride, dst);
      return;
    case SimdLevel::sse2:
      pack_b_blocks<tile_cols_sse2, pack_panels>(k, n, b, b_row_stride, b_col_stride, dst);
      return;
  }
}

void sgemm_packed_b(uint64_t m, uint64_t k, uint64_t n, float alpha, const float* a,
                    int64_t a_row_stride, int64_t a_col_stride, const PackedB& b, float beta,
                    float* c, int64_t c_row_stride, int64_t c_col_stride) {
  const float* const packed = b.buf_.data() + b.lead_;
  switch (b.level_) {
    case SimdLevel::fma_avx2:
      sgemm_blocked<tile_cols, 32, pack_panels_avx2, edge_tile_kernel_fma, tile_kernel_fma,
                    wide_tile_kernel_fma>(m, k, n, alpha, a, a_row_stride, a_col_stride, nullptr,
                                          0, 0, beta, c, c_row_stride, c_col_stride, packed);
      return;
    case SimdLevel::fma:
      sgemm_blocked<tile_cols, 32, pack_panels, edge_tile_kernel_fma, tile_kernel_fma,
                    wide_tile_kernel_fma>(m, k, n, alpha, a, a_row_stride, a_col_stride, nullptr,
                                          0, 0, beta, c, c_row_stride, c_col_stride, packed);
      return;
    case SimdLevel::avx:
      sgemm_blocked<tile_cols, 32, pack_panels, edge_tile_kernel_avx, tile_kernel_avx>(
          m, k, n, alpha, a, a_row_stride, a_col_stride, nullptr, 0, 0, beta, c, c_row_stride,
          c_col_stride, packed);
      return;
    case SimdLevel::sse2:
      sgemm_blocked<tile_cols_sse2, 16, pack_panels, tile_kernel_sse2>(
          m, k, n, alpha, a, a_row_stride, a_col_stride, nullptr, 0, 0, beta, c, c_row_stride,
          c_col_stride, packed);
      return;
  }
}

void scale_by_beta(uint64_t m, uint64_t n, float beta, float* c, int64_t c_row_stride,
                   int64_t c_col_stride) {
  if (m == 0 || n == 0) return;
  const bool zero = beta == 0.0f;  // -0.0 too; a NaN beta is not zero
  for (uint64_t i = 0; i < m; ++i) {
    float* const row = c + offset(i, c_row_stride);
    if (c_col_stride == 1) {
      // Contiguous rows: a plain loop the compiler turns into vector code.
      if (zero)
        for (uint64_t j = 0; j < n; ++j) row[j] = 0.0f;
      else
        for (uint64_t j = 0; j < n; ++j) row[j] = beta * row[j];
    } else {
      for (uint64_t j = 0; j < n; ++j) {
        float* const e = row + offset(j, c_col_stride);
        *e = zero ? 0.0f : beta * *e;
      }
    }
  }
}

}  // namespace orvex
