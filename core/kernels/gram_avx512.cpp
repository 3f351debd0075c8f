// The AVX-512F form of the screen's Gram: 16 x 16 transpositions and
// 6 x 2 tiles of fused steps. Built with -mavx512f (the name says so).
// GCC 12's headers build the pass-through operand of several AVX-512
// intrinsics from a self-initialised variable, which its own warnings
// then report once the intrinsics are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "core/kernels/forms.hpp"
#include "core/kernels/gram.inc"

namespace orvex {

namespace {

struct Lanes16 {
  using V = __m512;
  static constexpr size_t W = 16;
  static V zero() { return _mm512_setzero_ps(); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V bcast(const float* p) { return _mm512_set1_ps(*p); }
  static V fmadd(V x, V y, V acc) { return _mm512_fmadd_ps(x, y, acc); }

  // The masked loads read nothing past a row's end.
  static void load_rows(const float* const* rows, size_t count, size_t j0, size_t t0,
                        size_t cols, V* v) {
    const __mmask16 cm = static_cast<__mmask16>((1u << cols) - 1u);
#pragma GCC unroll 16
    for (size_t i = 0; i < 16; ++i)
      v[i] = j0 + i < count ? _mm512_maskz_loadu_ps(cm, rows[j0 + i] + t0) : _mm512_setzero_ps();
  }

  static V unpacklo(V x, V y) { return _mm512_unpacklo_ps(x, y); }
  static V unpackhi(V x, V y) { return _mm512_unpackhi_ps(x, y); }
  template <int Imm>
  static V shuffle(V x, V y) {
    return _mm512_shuffle_ps(x, y, Imm);
  }
  static void cross_lanes(const V* u, V* v) {
    // w[8h + c] for c < 4: columns c and 8 + c; for c >= 4: columns c and
    // 8 + c as well (lanes 1 and 3), of rows 8h .. 8h + 7.
    __m512 w[16];
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h)
#pragma GCC unroll 4
      for (int c = 0; c < 4; ++c) {
        w[8 * h + c] = _mm512_shuffle_f32x4(u[8 * h + c], u[8 * h + 4 + c], 0x88);
        w[8 * h + 4 + c] = _mm512_shuffle_f32x4(u[8 * h + c], u[8 * h + 4 + c], 0xDD);
      }
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) {
      v[c] = _mm512_shuffle_f32x4(w[c], w[8 + c], 0x88);
      v[8 + c] = _mm512_shuffle_f32x4(w[c], w[8 + c], 0xDD);
    }
  }
};

}  // namespace

void gram_upper_avx512(const float* const* rows, size_t count, size_t len, float* xt, float* g,
                       size_t stride) {
  gram_upper_lanes<Lanes16>(rows, count, len, xt, g, stride);
  _mm256_zeroupper();
}

}  // namespace orvex

#pragma GCC diagnostic pop
