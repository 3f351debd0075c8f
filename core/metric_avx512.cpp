// The AVX-512 variants of l2_sq and l2_sq_rows. The file is compiled for
// AVX-512F (its name says so), and like the AVX file it must use nothing but
// intrinsics, so that no inline function of a shared header is instantiated
// here for the wider set.
// GCC 12's headers build the pass-through operand of several AVX-512
// intrinsics from a self-initialised variable, which its own warnings
// then report once the intrinsics are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstddef>
#include <stddef.h>

namespace orvex {

namespace {

// The sixteen lane sums s0..s15 of one row in one register: blocks of 16,
// then one optional block of 8 into lanes 0-7 (the loads of that block read
// only its 8 floats).
inline __m512 lane_sums(const float* a, const float* b, size_t prefix) {
  __m512 s = _mm512_setzero_ps();
  size_t p = 0;
  for (; p + 16 <= prefix; p += 16) {
    const __m512 t = _mm512_sub_ps(_mm512_loadu_ps(a + p), _mm512_loadu_ps(b + p));
    s = _mm512_add_ps(s, _mm512_mul_ps(t, t));
  }
  if (p < prefix) {
    const __m512 t = _mm512_sub_ps(_mm512_maskz_loadu_ps(0xFF, a + p),
                                   _mm512_maskz_loadu_ps(0xFF, b + p));
    s = _mm512_mask_add_ps(s, 0xFF, s, _mm512_mul_ps(t, t));
  }
  return s;
}

// Lanes 0-3: A_j = s_j + s_(8+j); lanes 4-7: B_j = s_(4+j) + s_(12+j).
inline __m256 a_and_b(__m512 s) {
  return _mm256_add_ps(_mm512_castps512_ps256(s),
                       _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(s), 1)));
}

inline float tail(float total, const float* a, const float* b, size_t prefix, size_t len) {
  for (size_t i = prefix; i < len; ++i) {
    const float t = a[i] - b[i];
    const float sq = t * t;
    total = total + sq;
  }
  return total;
}

// (((B0+B1)+B2)+B3) + (((A0+A1)+A2)+A3) for four rows at once: after the
// transposition lane r of c_j holds A_j of row r in the low half and B_j in
// the high half, so the adds run the fixed order lane-wise.
inline __m128 combine4(__m256 r0, __m256 r1, __m256 r2, __m256 r3) {
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 c0 = _mm256_shuffle_ps(t0, t2, 0x44), c1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 c2 = _mm256_shuffle_ps(t1, t3, 0x44), c3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(c0, c1), c2), c3);
  return _mm_add_ps(_mm256_extractf128_ps(sum, 1), _mm256_castps256_ps128(sum));
}

}  // namespace

float l2_sq_avx512(const float* a, const float* b, size_t len) {
  const size_t prefix = len & ~size_t{7};
  const __m256 ab = a_and_b(lane_sums(a, b, prefix));
  alignas(32) float v[8];
  _mm256_store_ps(v, ab);
  const float total = (((v[4] + v[5]) + v[6]) + v[7]) + (((v[0] + v[1]) + v[2]) + v[3]);
  const float out = tail(total, a, b, prefix, len);
  _mm256_zeroupper();
  return out;
}

void l2_sq_rows_avx512(const float* a, const float* const* bs, size_t count, size_t len,
                       float* out) {
  const size_t prefix = len & ~size_t{7};
  size_t j = 0;
  // Eight rows per pass share the loads of `a`.
  for (; j + 8 <= count; j += 8) {
    const float* const* b = bs + j;
    // Fully unrolled, so that the eight sums stay in registers.
    __m512 s[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) s[r] = _mm512_setzero_ps();
    size_t p = 0;
    for (; p + 16 <= prefix; p += 16) {
      const __m512 x = _mm512_loadu_ps(a + p);
#pragma GCC unroll 8
      for (int r = 0; r < 8; ++r) {
        const __m512 t = _mm512_sub_ps(x, _mm512_loadu_ps(b[r] + p));
        s[r] = _mm512_add_ps(s[r], _mm512_mul_ps(t, t));
      }
    }
    if (p < prefix) {
      const __m512 x = _mm512_maskz_loadu_ps(0xFF, a + p);
#pragma GCC unroll 8
      for (int r = 0; r < 8; ++r) {
        const __m512 t = _mm512_sub_ps(x, _mm512_maskz_loadu_ps(0xFF, b[r] + p));
        s[r] = _mm512_mask_add_ps(s[r], 0xFF, s[r], _mm512_mul_ps(t, t));
      }
    }
    _mm_storeu_ps(out + j, combine4(a_and_b(s[0]), a_and_b(s[1]), a_and_b(s[2]), a_and_b(s[3])));
    _mm_storeu_ps(out + j + 4,
                  combine4(a_and_b(s[4]), a_and_b(s[5]), a_and_b(s[6]), a_and_b(s[7])));
    if (prefix < len)
      for (int r = 0; r < 8; ++r) out[j + r] = tail(out[j + r], a, b[r], prefix, len);
  }
  for (; j + 4 <= count; j += 4) {
    const float* const* b = bs + j;
    const __m128 t = combine4(a_and_b(lane_sums(a, b[0], prefix)), a_and_b(lane_sums(a, b[1], prefix)),
                              a_and_b(lane_sums(a, b[2], prefix)), a_and_b(lane_sums(a, b[3], prefix)));
    _mm_storeu_ps(out + j, t);
    if (prefix < len)
      for (int r = 0; r < 4; ++r) out[j + r] = tail(out[j + r], a, b[r], prefix, len);
  }
  for (; j < count; ++j) {
    const __m256 ab = a_and_b(lane_sums(a, bs[j], prefix));
    alignas(32) float v[8];
    _mm256_store_ps(v, ab);
    out[j] = tail((((v[4] + v[5]) + v[6]) + v[7]) + (((v[0] + v[1]) + v[2]) + v[3]), a, bs[j],
                  prefix, len);
  }
  _mm256_zeroupper();
}

void l2_sq_groups_avx512(const float* const* qs, size_t nq, const float* groups, size_t count,
                         size_t len, float* out, size_t out_stride) {
  const size_t prefix = len & ~size_t{7};
  const size_t blocks16 = prefix & ~size_t{15};
  for (size_t g = 0; g * 16 < count; ++g) {
    // A group's 16 rows (len * 64 bytes) stay in the first-level cache
    // while every query passes over them.
    const float* rows = groups + g * 16 * len;
    const size_t lanes = count - g * 16 < 16 ? count - g * 16 : 16;
    const __mmask16 keep = static_cast<__mmask16>((1u << lanes) - 1u);
    for (size_t q = 0; q < nq; ++q) {
      const float* a = qs[q];
      // s[j] holds lane sum s_j of all 16 rows: element t of the prefix goes
      // to s[t mod 16], as in l2_sq.
      __m512 s[16];
#pragma GCC unroll 16
      for (int j = 0; j < 16; ++j) s[j] = _mm512_setzero_ps();
      size_t t = 0;
      for (; t < blocks16; t += 16) {
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j) {
          const __m512 x = _mm512_sub_ps(_mm512_set1_ps(a[t + j]),
                                         _mm512_loadu_ps(rows + (t + j) * 16));
          s[j] = _mm512_add_ps(s[j], _mm512_mul_ps(x, x));
        }
      }
      if (t < prefix) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
          const __m512 x = _mm512_sub_ps(_mm512_set1_ps(a[t + j]),
                                         _mm512_loadu_ps(rows + (t + j) * 16));
          s[j] = _mm512_add_ps(s[j], _mm512_mul_ps(x, x));
        }
      }
      // A_j = s_j + s_(8+j), B_j = s_(4+j) + s_(12+j), then
      // (((B0+B1)+B2)+B3) + (((A0+A1)+A2)+A3), lane-wise for 16 rows.
      __m512 A[4], B[4];
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        A[j] = _mm512_add_ps(s[j], s[8 + j]);
        B[j] = _mm512_add_ps(s[4 + j], s[12 + j]);
      }
      __m512 total = _mm512_add_ps(
          _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(B[0], B[1]), B[2]), B[3]),
          _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(A[0], A[1]), A[2]), A[3]));
      for (t = prefix; t < len; ++t) {
        const __m512 x = _mm512_sub_ps(_mm512_set1_ps(a[t]), _mm512_loadu_ps(rows + t * 16));
        total = _mm512_add_ps(total, _mm512_mul_ps(x, x));
      }
      _mm512_mask_storeu_ps(out + q * out_stride + g * 16, keep, total);
    }
  }
  _mm256_zeroupper();
}

void dot_groups_avx512(const float* const* qs, size_t nq, const float* groups, size_t count,
                       size_t len, float* out, size_t out_stride) {
  for (size_t g = 0; g * 16 < count; ++g) {
    const float* rows = groups + g * 16 * len;
    const size_t lanes = count - g * 16 < 16 ? count - g * 16 : 16;
    const __mmask16 keep = static_cast<__mmask16>((1u << lanes) - 1u);
    size_t q = 0;
    // Eight queries per pass share each load of the rows and keep eight
    // independent sums in flight.
    for (; q + 8 <= nq; q += 8) {
      const float* const* a = qs + q;
      __m512 s[8];
#pragma GCC unroll 8
      for (int r = 0; r < 8; ++r) s[r] = _mm512_setzero_ps();
      for (size_t t = 0; t < len; ++t) {
        const __m512 y = _mm512_loadu_ps(rows + t * 16);
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r)
          s[r] = _mm512_fmadd_ps(_mm512_set1_ps(a[r][t]), y, s[r]);
      }
#pragma GCC unroll 8
      for (int r = 0; r < 8; ++r) _mm512_mask_storeu_ps(out + (q + r) * out_stride + g * 16, keep, s[r]);
    }
    // One query at a time: four sums over t mod 4.
    for (; q < nq; ++q) {
      const float* a = qs[q];
      __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
      size_t t = 0;
      for (; t + 4 <= len; t += 4) {
        s0 = _mm512_fmadd_ps(_mm512_set1_ps(a[t]), _mm512_loadu_ps(rows + t * 16), s0);
        s1 = _mm512_fmadd_ps(_mm512_set1_ps(a[t + 1]), _mm512_loadu_ps(rows + (t + 1) * 16), s1);
        s2 = _mm512_fmadd_ps(_mm512_set1_ps(a[t + 2]), _mm512_loadu_ps(rows + (t + 2) * 16), s2);
        s3 = _mm512_fmadd_ps(_mm512_set1_ps(a[t + 3]), _mm512_loadu_ps(rows + (t + 3) * 16), s3);
      }
      for (; t < len; ++t)
        s0 = _mm512_fmadd_ps(_mm512_set1_ps(a[t]), _mm512_loadu_ps(rows + t * 16), s0);
      const __m512 total = _mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3));
      _mm512_mask_storeu_ps(out + q * out_stride + g * 16, keep, total);
    }
  }
  _mm256_zeroupper();
}

namespace {

// v[c] becomes column c of the 16 x 16 block whose rows were v[0..15].
inline void transpose16(__m512* v) {
  __m512 t[16], u[16];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(v[2 * i], v[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(v[2 * i], v[2 * i + 1]);
  }
  // u[4q + c]: in each 128-bit lane k, column 4k + c of rows 4q .. 4q + 3.
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) {
    u[4 * q] = _mm512_shuffle_ps(t[4 * q], t[4 * q + 2], 0x44);
    u[4 * q + 1] = _mm512_shuffle_ps(t[4 * q], t[4 * q + 2], 0xEE);
    u[4 * q + 2] = _mm512_shuffle_ps(t[4 * q + 1], t[4 * q + 3], 0x44);
    u[4 * q + 3] = _mm512_shuffle_ps(t[4 * q + 1], t[4 * q + 3], 0xEE);
  }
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

// Six rows of g over `lanes` columns from j (16 or 32): the rows' elements
// broadcast against the transposed columns, one fused step per element.
template <int W>
inline void gram_tile(const float* const* a, const float* xt, std::size_t len,
                      std::size_t stride, std::size_t j, float* g) {
  __m512 acc[6][W];
#pragma GCC unroll 6
  for (int r = 0; r < 6; ++r)
#pragma GCC unroll 2
    for (int w = 0; w < W; ++w) acc[r][w] = _mm512_setzero_ps();
  for (std::size_t t = 0; t < len; ++t) {
    const float* col = xt + t * stride + j;
    __m512 b[W];
#pragma GCC unroll 2
    for (int w = 0; w < W; ++w) b[w] = _mm512_loadu_ps(col + 16 * w);
#pragma GCC unroll 6
    for (int r = 0; r < 6; ++r) {
      const __m512 x = _mm512_set1_ps(a[r][t]);
#pragma GCC unroll 2
      for (int w = 0; w < W; ++w) acc[r][w] = _mm512_fmadd_ps(x, b[w], acc[r][w]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < 6; ++r)
#pragma GCC unroll 2
    for (int w = 0; w < W; ++w) _mm512_storeu_ps(g + r * stride + j + 16 * w, acc[r][w]);
}

}  // namespace

void gram_upper_avx512(const float* const* rows, size_t count, size_t len, float* xt, float* g,
                       size_t stride) {
  // xt = the rows transposed, 16 x 16 blocks at a time (zero past count).
  for (size_t j0 = 0; j0 < stride; j0 += 16) {
    for (size_t t0 = 0; t0 < len; t0 += 16) {
      const size_t cols = len - t0 < 16 ? len - t0 : 16;
      const __mmask16 cm = static_cast<__mmask16>((1u << cols) - 1u);
      __m512 v[16];
#pragma GCC unroll 16
      for (int i = 0; i < 16; ++i)
        v[i] = j0 + i < count ? _mm512_maskz_loadu_ps(cm, rows[j0 + i] + t0) : _mm512_setzero_ps();
      transpose16(v);
      for (size_t c = 0; c < cols; ++c) _mm512_storeu_ps(xt + (t0 + c) * stride + j0, v[c]);
    }
  }
  for (size_t i0 = 0; i0 < count; i0 += 6) {
    // Rows past the last repeat it; their results are not read.
    const float* a[6];
    for (size_t r = 0; r < 6; ++r) a[r] = rows[i0 + r < count ? i0 + r : count - 1];
    float* gi = g + i0 * stride;
    size_t j = i0 & ~size_t{15};
    for (; j + 32 <= stride; j += 32) gram_tile<2>(a, xt, len, stride, j, gi);
    if (j < stride) gram_tile<1>(a, xt, len, stride, j, gi);
  }
  _mm256_zeroupper();
}

}  // namespace orvex

#pragma GCC diagnostic pop
