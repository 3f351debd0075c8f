/*
 * Dispatches l2_sq_rows to the AVX kernel or to a plain loop that calls l2_sq_kernel once per row,
 * choosing between them by a CPU feature test.
 */
#include "core/partition/l2_rows.hpp"

#include "core/metric.hpp"

namespace orvex {

void l2_sq_rows_single(const float* a, const float* const* bs, std::size_t count,
                       std::size_t len, float* out) {
  for (std::size_t j = 0; j < count; ++j) out[j] = l2_sq_kernel(a, bs[j], len);
}

namespace {

using RowsKernel = void (*)(const float*, const float* const*, std::size_t, std::size_t, float*);

RowsKernel pick_rows_kernel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx")) return l2_sq_rows_avx;
  return l2_sq_rows_single;
}

// Set once during static initialisation; each call then goes through this pointer with no further
// feature test.
const RowsKernel rows_kernel = pick_rows_kernel();

}  // namespace

void l2_sq_rows(const float* a, const float* const* bs, std::size_t count, std::size_t len,
                float* out) {
  rows_kernel(a, bs, count, len, out);
}

}  // namespace orvex
