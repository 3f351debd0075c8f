// Single-precision general matrix multiply over strided operands:
// C = alpha * A * B + beta * C, with every matrix given by a base address and
// two signed element strides (so transposed, row-major and column-major views
// cost the same). The operands are cut into blocks, packed into contiguous
// panels and computed one register tile at a time by the kernel set that the
// processor supports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvex {

// The kernel sets, fastest last. Every call in a process runs the same one.
enum class SimdLevel : uint8_t { sse2, avx, fma, fma_avx2 };

// Blocking of the driver; beta applies in the first depth block only, so a
// dot product deeper than depth_block is a sum of per-block partial sums.
inline constexpr uint64_t row_block = 64;
inline constexpr uint64_t depth_block = 256;
inline constexpr uint64_t col_block = 1024;
inline constexpr uint64_t tile_rows = 8;
// Columns of a register tile: 8 in the avx and fma sets, 4 in sse2.
inline constexpr uint64_t tile_cols = 8;
inline constexpr uint64_t tile_cols_sse2 = 4;

// C(i, j) = alpha * sum_l A(i, l) * B(l, j) + beta * C(i, j) for i < m, j < n,
// where A(i, l) = a[i * a_row_stride + l * a_col_stride],
//       B(l, j) = b[l * b_row_stride + j * b_col_stride],
//       C(i, j) = c[i * c_row_stride + j * c_col_stride].
// A and B may overlap each other; C must overlap neither, and distinct (i, j)
// must address distinct elements. When beta is zero the old C is never read.
// Nothing is checked; only elements inside the m x k, k x n and m x n ranges
// are touched. Runs on the calling thread, allocates one scratch block.
void sgemm(uint64_t m, uint64_t k, uint64_t n, float alpha,
           const float* a, int64_t a_row_stride, int64_t a_col_stride,
           const float* b, int64_t b_row_stride, int64_t b_col_stride,
           float beta, float* c, int64_t c_row_stride, int64_t c_col_stride);

// B packed once for several products that share it, such as a leaf's X^T
// against each block of the leaf's rows: the panels that sgemm would pack in
// every call, kept. Its buffer grows to the largest B packed into it and is
// reused. Moving keeps the buffer (and its alignment); copying is not needed.
class PackedB {
 public:
  PackedB() = default;
  PackedB(const PackedB&) = delete;
  PackedB& operator=(const PackedB&) = delete;
  PackedB(PackedB&&) = default;
  PackedB& operator=(PackedB&&) = default;
  uint64_t k() const { return k_; }
  uint64_t n() const { return n_; }

 private:
  friend void pack_b(uint64_t, uint64_t, const float*, int64_t, int64_t, PackedB&);
  friend void sgemm_packed_b(uint64_t, uint64_t, uint64_t, float, const float*, int64_t,
                             int64_t, const PackedB&, float, float*, int64_t, int64_t);
  std::vector<float> buf_;
  std::size_t lead_ = 0;  // floats before the first 32-byte boundary of buf_
  uint64_t k_ = 0, n_ = 0;
  SimdLevel level_ = SimdLevel::sse2;
};

// Packs the k x n matrix B (B(l, j) = b[l * b_row_stride + j * b_col_stride])
// for sgemm_packed_b, with the kernel set that sgemm runs.
void pack_b(uint64_t k, uint64_t n, const float* b, int64_t b_row_stride, int64_t b_col_stride,
            PackedB& out);

// sgemm with B taken from pack_b (k and n must be the packed ones): the same
// values, bit for bit, as sgemm of the B that was packed.
void sgemm_packed_b(uint64_t m, uint64_t k, uint64_t n, float alpha, const float* a,
                    int64_t a_row_stride, int64_t a_col_stride, const PackedB& b, float beta,
                    float* c, int64_t c_row_stride, int64_t c_col_stride);

// The kernel set that sgemm runs on this processor.
SimdLevel choose_simd_level();

// The blocked driver of each kernel set, with sgemm's arguments and effect.
// Only call a set that the processor supports.
void sgemm_blocked_sse2(uint64_t m, uint64_t k, uint64_t n, float alpha,
                        const float* a, int64_t a_row_stride, int64_t a_col_stride,
                        const float* b, int64_t b_row_stride, int64_t b_col_stride,
                        float beta, float* c, int64_t c_row_stride, int64_t c_col_stride);
void sgemm_blocked_avx(uint64_t m, uint64_t k, uint64_t n, float alpha,
                       const float* a, int64_t a_row_stride, int64_t a_col_stride,
                       const float* b, int64_t b_row_stride, int64_t b_col_stride,
                       float beta, float* c, int64_t c_row_stride, int64_t c_col_stride);
void sgemm_blocked_fma(uint64_t m, uint64_t k, uint64_t n, float alpha,
                       const float* a, int64_t a_row_stride, int64_t a_col_stride,
                       const float* b, int64_t b_row_stride, int64_t b_col_stride,
                       float beta, float* c, int64_t c_row_stride, int64_t c_col_stride);
void sgemm_blocked_fma_avx2(uint64_t m, uint64_t k, uint64_t n, float alpha,
                            const float* a, int64_t a_row_stride, int64_t a_col_stride,
                            const float* b, int64_t b_row_stride, int64_t b_col_stride,
                            float beta, float* c, int64_t c_row_stride, int64_t c_col_stride);

// C = beta * C over m x n elements; beta equal to zero (either sign) stores
// +0.0 without reading C. The whole multiply when m, k or n is zero.
void scale_by_beta(uint64_t m, uint64_t n, float beta,
                   float* c, int64_t c_row_stride, int64_t c_col_stride);

}  // namespace orvex
