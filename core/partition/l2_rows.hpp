// One row against many: out[j] = l2_sq(a, bs[j]) over len floats, with the
// same bits as l2_sq, but several rows per pass so that the carving and the
// replica loops are not bound by the latency of one sum at a time.
#pragma once

#include <cstddef>

namespace orvex {

void l2_sq_rows(const float* a, const float* const* bs, std::size_t count, std::size_t len,
                float* out);

// Variants; the AVX one needs AVX.
void l2_sq_rows_single(const float* a, const float* const* bs, std::size_t count,
                       std::size_t len, float* out);
void l2_sq_rows_avx(const float* a, const float* const* bs, std::size_t count, std::size_t len,
                    float* out);

}  // namespace orvex
