// The AVX2 (with FMA) form of the screen's Gram: 8 x 8 transpositions and
// 6 x 2 tiles of fused steps (twelve of the sixteen registers hold sums).
// Built with -mavx2 -mfma (the name says so).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "core/kernels/forms.hpp"
#include "core/kernels/gram.inc"

namespace orvex {

namespace {

struct Lanes8 {
  using V = __m256;
  static constexpr size_t W = 8;
  static V zero() { return _mm256_setzero_ps(); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V bcast(const float* p) { return _mm256_broadcast_ss(p); }
  static V fmadd(V x, V y, V acc) { return _mm256_fmadd_ps(x, y, acc); }

  // The masked loads read nothing past a row's end.
  static void load_rows(const float* const* rows, size_t count, size_t j0, size_t t0,
                        size_t cols, V* v) {
    const __m256i cm = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(cols)),
                                          _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
#pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i)
      v[i] = j0 + i < count ? _mm256_maskload_ps(rows[j0 + i] + t0, cm) : _mm256_setzero_ps();
  }

  static void transpose(V* v) {
    __m256 t[8], u[8];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      t[2 * i] = _mm256_unpacklo_ps(v[2 * i], v[2 * i + 1]);
      t[2 * i + 1] = _mm256_unpackhi_ps(v[2 * i], v[2 * i + 1]);
    }
    // u[4q + c]: in each 128-bit lane k, column 4k + c of rows 4q .. 4q + 3.
#pragma GCC unroll 2
    for (int q = 0; q < 2; ++q) {
      u[4 * q] = _mm256_shuffle_ps(t[4 * q], t[4 * q + 2], 0x44);
      u[4 * q + 1] = _mm256_shuffle_ps(t[4 * q], t[4 * q + 2], 0xEE);
      u[4 * q + 2] = _mm256_shuffle_ps(t[4 * q + 1], t[4 * q + 3], 0x44);
      u[4 * q + 3] = _mm256_shuffle_ps(t[4 * q + 1], t[4 * q + 3], 0xEE);
    }
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      v[c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x20);
      v[4 + c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x31);
    }
  }
};

}  // namespace

void gram_upper_avx2(const float* const* rows, size_t count, size_t len, float* xt, float* g,
                     size_t stride) {
  gram_upper_lanes<Lanes8>(rows, count, len, xt, g, stride);
  _mm256_zeroupper();
}

}  // namespace orvex

#pragma GCC diagnostic pop
