// The AVX2 (with FMA) forms of the screen's Gram, whole or a few rows at a
// time: 8 x 8 transpositions and 6 x 2 tiles of fused steps (twelve of the
// sixteen registers hold sums).
// Built with -mavx2 -mfma (the name says so).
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

  static V unpacklo(V x, V y) { return _mm256_unpacklo_ps(x, y); }
  static V unpackhi(V x, V y) { return _mm256_unpackhi_ps(x, y); }
  template <int Imm>
  static V shuffle(V x, V y) {
    return _mm256_shuffle_ps(x, y, Imm);
  }
  // The halves of u[c] and u[4 + c] paired.
  static void cross_lanes(const V* u, V* v) {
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

void gram_transpose_avx2(const float* const* rows, size_t count, size_t len, float* xt,
                         size_t stride) {
  transpose_lanes<Lanes8, true>(rows, count, len, xt, stride);
  _mm256_zeroupper();
}

void gram_rows_avx2(const float* const* rows, const uint32_t* which, size_t taken, size_t len,
                    const float* xt, float* g, size_t stride, const uint64_t* live,
                    size_t from) {
  gram_rows_lanes<Lanes8>(rows, which, taken, len, xt, g, stride, live, from);
  _mm256_zeroupper();
}

}  // namespace orvex
