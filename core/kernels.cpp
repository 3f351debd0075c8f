// Which form of every kernel family each instruction-set level runs, and the
// choice of this process's level. This is the only place that decides: the
// callers read `kernels`, the tests walk kernels_at over every level the
// processor runs.
#include "core/kernels.hpp"

#include "core/hashprune/hyperplanes.hpp"
#include "core/hashprune/row_scan.hpp"
#include "core/hnsw.hpp"
#include "core/kernels/project_avx2.hpp"
#include "core/metric.hpp"
#include "core/robust_prune.hpp"

#ifndef ORVEX_MAX_ISA_LEVEL
#define ORVEX_MAX_ISA_LEVEL 3
#endif

namespace orvex {

namespace {

constexpr Kernels table[ISA_LEVELS] = {
    // SSE2: the x86-64 baseline; every plain form.
    {ISA_SSE2, l2_sq_sse2, l2_sq_rows_single, nullptr, dot_groups_scalar, project_rows_portable,
     keep_below_scalar, range_scalar, sort_keys_scalar, smallest_keys_scalar, rank_of_64_scalar,
     nullptr, sq8_l2_sq_sse2, sq8_l2_sq_rows_sse2},
    // AVX: 256-bit lane sums for l2_sq.
    {ISA_AVX, l2_sq_avx, l2_sq_rows_avx, nullptr, dot_groups_scalar, project_rows_portable,
     keep_below_scalar, range_scalar, sort_keys_scalar, smallest_keys_scalar, rank_of_64_scalar,
     nullptr, sq8_l2_sq_sse2, sq8_l2_sq_rows_sse2},
    // AVX2 with FMA.
    {ISA_AVX2, l2_sq_avx, l2_sq_rows_avx2, l2_sq_groups_avx2, dot_groups_avx2,
     project_rows_avx2, keep_below_avx2, range_avx2, sort_keys_avx2, smallest_keys_avx2,
     rank_of_64_avx2,
     prune_screened_avx2, sq8_l2_sq_avx2, sq8_l2_sq_rows_avx2},
    // AVX-512F.
    {ISA_AVX512, l2_sq_avx512, l2_sq_rows_avx512, l2_sq_groups_avx512, dot_groups_avx512,
     project_rows_avx512, keep_below_avx512, range_avx512, sort_keys_avx512,
     smallest_keys_avx512, rank_of_64_avx512, prune_screened_avx512, sq8_l2_sq_avx2,
     sq8_l2_sq_rows_avx2},
};

int detect_isa_level() {
  __builtin_cpu_init();
  // __builtin_cpu_supports counts a set only when the operating system saves
  // its registers.
  int level = ISA_SSE2;
  if (__builtin_cpu_supports("avx")) level = ISA_AVX;
  if (level == ISA_AVX && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    level = ISA_AVX2;
  if (level == ISA_AVX2 && __builtin_cpu_supports("avx512f")) level = ISA_AVX512;
  return level < ORVEX_MAX_ISA_LEVEL ? level : ORVEX_MAX_ISA_LEVEL;
}

const int process_level = detect_isa_level();

}  // namespace

const char* isa_name(int level) {
  static const char* const names[ISA_LEVELS] = {"sse2", "avx", "avx2", "avx512"};
  return level >= 0 && level < ISA_LEVELS ? names[level] : "unknown";
}

int isa_level() { return process_level; }

const Kernels& kernels_at(int level) {
  if (level < 0) level = 0;
  if (level >= ISA_LEVELS) level = ISA_LEVELS - 1;
  return table[level];
}

const Kernels kernels = kernels_at(process_level);  // defined above in this file, so set first

}  // namespace orvex
