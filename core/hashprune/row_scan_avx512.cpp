// The AVX-512 variants of the row scans: sixteen patterns per compare, and
// the kept positions written with one compress-store per sixteen. Like the
// other AVX-512 files it uses nothing but intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace orvex {

namespace {

// Lanes of the 16 positions [j, j + 16) that lie below `end` and are not
// `self`.
inline __mmask16 lanes(std::size_t j, std::size_t end, std::size_t self) {
  __mmask16 m = end - j >= 16 ? static_cast<__mmask16>(0xFFFF)
                              : static_cast<__mmask16>((1u << (end - j)) - 1u);
  if (self >= j && self < j + 16) m = static_cast<__mmask16>(m & ~(1u << (self - j)));
  return m;
}

}  // namespace

std::size_t keep_below_avx512(const float* row, std::size_t c, std::size_t self,
                              uint32_t bound, uint32_t* held) {
  const __m512i limit = _mm512_set1_epi32(static_cast<int>(bound));
  const __m512i step = _mm512_set1_epi32(16);
  __m512i pos = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  std::size_t count = 0;
  for (std::size_t j = 0; j < c; j += 16) {
    const __mmask16 m = lanes(j, c, self);
    const __m512i v = _mm512_maskz_loadu_epi32(m, row + j);
    const __mmask16 keep = _mm512_mask_cmple_epu32_mask(m, v, limit);
    _mm512_mask_compressstoreu_epi32(held + count, keep, pos);
    count += static_cast<std::size_t>(__builtin_popcount(keep));
    pos = _mm512_add_epi32(pos, step);
  }
  _mm256_zeroupper();
  return count;
}

void range_avx512(const float* row, std::size_t c, std::size_t self, uint32_t& lo,
                  uint32_t& hi) {
  __m512i vlo = _mm512_set1_epi32(-1), vhi = _mm512_setzero_si512();
  for (std::size_t j = 0; j < c; j += 16) {
    const __mmask16 m = lanes(j, c, self);
    const __m512i v = _mm512_maskz_loadu_epi32(m, row + j);
    vlo = _mm512_mask_min_epu32(vlo, m, vlo, v);
    vhi = _mm512_mask_max_epu32(vhi, m, vhi, v);
  }
  lo = _mm512_reduce_min_epu32(vlo);
  hi = _mm512_reduce_max_epu32(vhi);
  _mm256_zeroupper();
}

}  // namespace orvex

#pragma GCC diagnostic pop
