// The AVX variants of l2_sq and l2_sq_rows. This file is compiled with -mavx and must use
// nothing but intrinsics: an inline function from a shared header
// instantiated here could be picked by the linker for baseline code.
#include <immintrin.h>

#include <cstddef>
#include <stddef.h>

namespace orvex {

float l2_sq_avx(const float* a, const float* b, std::size_t len) {
  // lo holds lanes 0-7, hi lanes 8-15.
  __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
  const std::size_t prefix = len & ~std::size_t{7};
  std::size_t p = 0;
  for (; p + 16 <= prefix; p += 16) {
    const __m256 t0 = _mm256_sub_ps(_mm256_loadu_ps(a + p), _mm256_loadu_ps(b + p));
    const __m256 t1 = _mm256_sub_ps(_mm256_loadu_ps(a + p + 8), _mm256_loadu_ps(b + p + 8));
    lo = _mm256_add_ps(lo, _mm256_mul_ps(t0, t0));
    hi = _mm256_add_ps(hi, _mm256_mul_ps(t1, t1));
  }
  if (p < prefix) {
    const __m256 t0 = _mm256_sub_ps(_mm256_loadu_ps(a + p), _mm256_loadu_ps(b + p));
    lo = _mm256_add_ps(lo, _mm256_mul_ps(t0, t0));
  }
  // A_j = s_j + s_(8+j), B_j = s_(4+j) + s_(12+j).
  const __m128 A = _mm_add_ps(_mm256_castps256_ps128(lo), _mm256_castps256_ps128(hi));
  const __m128 B = _mm_add_ps(_mm256_extractf128_ps(lo, 1), _mm256_extractf128_ps(hi, 1));
  alignas(16) float Av[4], Bv[4];
  _mm_store_ps(Av, A);
  _mm_store_ps(Bv, B);
  float total = (((Bv[0] + Bv[1]) + Bv[2]) + Bv[3]) + (((Av[0] + Av[1]) + Av[2]) + Av[3]);
  for (std::size_t i = prefix; i < len; ++i) {
    const float t = a[i] - b[i];
    const float sq = t * t;
    total = total + sq;
  }
  _mm256_zeroupper();
  return total;
}

namespace {

// N rows at once, each with the lane order of l2_sq: lanes 0-7 in lo, 8-15
// in hi, blocks of 16, one optional block of 8, then the fixed combination
// and the tail one by one.
template <int N>
void rows_n(const float* a, const float* const* bs, size_t len, float* out) {
  __m256 lo[N], hi[N];
  for (int j = 0; j < N; ++j) lo[j] = hi[j] = _mm256_setzero_ps();
  const size_t prefix = len & ~size_t{7};
  size_t p = 0;
  for (; p + 16 <= prefix; p += 16) {
    const __m256 x0 = _mm256_loadu_ps(a + p), x1 = _mm256_loadu_ps(a + p + 8);
    for (int j = 0; j < N; ++j) {
      const __m256 t0 = _mm256_sub_ps(x0, _mm256_loadu_ps(bs[j] + p));
      const __m256 t1 = _mm256_sub_ps(x1, _mm256_loadu_ps(bs[j] + p + 8));
      lo[j] = _mm256_add_ps(lo[j], _mm256_mul_ps(t0, t0));
      hi[j] = _mm256_add_ps(hi[j], _mm256_mul_ps(t1, t1));
    }
  }
  if (p < prefix) {
    const __m256 x0 = _mm256_loadu_ps(a + p);
    for (int j = 0; j < N; ++j) {
      const __m256 t0 = _mm256_sub_ps(x0, _mm256_loadu_ps(bs[j] + p));
      lo[j] = _mm256_add_ps(lo[j], _mm256_mul_ps(t0, t0));
    }
  }
  for (int j = 0; j < N; ++j) {
    const __m128 A = _mm_add_ps(_mm256_castps256_ps128(lo[j]), _mm256_castps256_ps128(hi[j]));
    const __m128 B = _mm_add_ps(_mm256_extractf128_ps(lo[j], 1), _mm256_extractf128_ps(hi[j], 1));
    alignas(16) float Av[4], Bv[4];
    _mm_store_ps(Av, A);
    _mm_store_ps(Bv, B);
    float total = (((Bv[0] + Bv[1]) + Bv[2]) + Bv[3]) + (((Av[0] + Av[1]) + Av[2]) + Av[3]);
    for (size_t i = prefix; i < len; ++i) {
      const float t = a[i] - bs[j][i];
      const float sq = t * t;
      total = total + sq;
    }
    out[j] = total;
  }
}

}  // namespace

void l2_sq_rows_avx(const float* a, const float* const* bs, size_t count, size_t len,
                    float* out) {
  size_t j = 0;
  for (; j + 4 <= count; j += 4) rows_n<4>(a, bs + j, len, out + j);
  for (; j < count; ++j) rows_n<1>(a, bs + j, len, out + j);
  _mm256_zeroupper();
}

}  // namespace orvex
