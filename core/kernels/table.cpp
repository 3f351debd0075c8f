// Which form of every kernel family each instruction-set level runs, and
// this process's row. This is the only place that decides; the level comes
// from the one feature word that the multiply reads too.
#include "core/kernels/table.hpp"

namespace orvex {

namespace {

// SSE2: the x86-64 baseline, every plain form.
constexpr Kernels plain_forms{
    .level = ISA_SSE2,
    .seed_rows = SeedRows::row_major,
    .prune_passes = PrunePasses::measured,
    .l2_sq = l2_sq_sse2,
    .l2_sq_rows = l2_sq_rows_single,
    .l2_sq_groups = l2_sq_groups_scalar,
    .dot_groups = dot_groups_scalar,
    .gram_upper = gram_upper_plain,
    .prune_screened = prune_screened_plain,
    .keep_below = keep_below_scalar,
    .range = range_scalar,
    .sort_keys = sort_keys_scalar,
    .smallest_keys = smallest_keys_scalar,
    .rank_of_64 = rank_of_64_scalar,
    .project_rows = project_rows_portable,
    .sq8_l2_sq = sq8_l2_sq_sse2,
    .sq8_l2_sq_rows = sq8_l2_sq_rows_sse2,
};

constexpr Kernels table[ISA_LEVELS] = {
    plain_forms,
    // AVX: 256-bit lane sums for l2_sq; the rest plain.
    {
        .level = ISA_AVX,
        .seed_rows = SeedRows::row_major,
        .prune_passes = PrunePasses::measured,
        .l2_sq = l2_sq_avx,
        .l2_sq_rows = l2_sq_rows_avx,
        .l2_sq_groups = l2_sq_groups_scalar,
        .dot_groups = dot_groups_scalar,
        .gram_upper = gram_upper_plain,
        .prune_screened = prune_screened_plain,
        .keep_below = keep_below_scalar,
        .range = range_scalar,
        .sort_keys = sort_keys_scalar,
        .smallest_keys = smallest_keys_scalar,
        .rank_of_64 = rank_of_64_scalar,
        .project_rows = project_rows_portable,
        .sq8_l2_sq = sq8_l2_sq_sse2,
        .sq8_l2_sq_rows = sq8_l2_sq_rows_sse2,
    },
    // AVX2 with FMA (l2_sq itself gains nothing over the AVX form).
    {
        .level = ISA_AVX2,
        .seed_rows = SeedRows::grouped,
        .prune_passes = PrunePasses::screened,
        .l2_sq = l2_sq_avx,
        .l2_sq_rows = l2_sq_rows_avx2,
        .l2_sq_groups = l2_sq_groups_avx2,
        .dot_groups = dot_groups_avx2,
        .gram_upper = gram_upper_avx2,
        .prune_screened = prune_screened_avx2,
        .keep_below = keep_below_avx2,
        .range = range_avx2,
        .sort_keys = sort_keys_avx2,
        .smallest_keys = smallest_keys_avx2,
        .rank_of_64 = rank_of_64_avx2,
        .project_rows = project_rows_avx2,
        .sq8_l2_sq = sq8_l2_sq_avx2,
        .sq8_l2_sq_rows = sq8_l2_sq_rows_avx2,
    },
    // AVX-512F (the quantiser keeps its AVX2 form).
    {
        .level = ISA_AVX512,
        .seed_rows = SeedRows::grouped,
        .prune_passes = PrunePasses::screened,
        .l2_sq = l2_sq_avx512,
        .l2_sq_rows = l2_sq_rows_avx512,
        .l2_sq_groups = l2_sq_groups_avx512,
        .dot_groups = dot_groups_avx512,
        .gram_upper = gram_upper_avx512,
        .prune_screened = prune_screened_avx512,
        .keep_below = keep_below_avx512,
        .range = range_avx512,
        .sort_keys = sort_keys_avx512,
        .smallest_keys = smallest_keys_avx512,
        .rank_of_64 = rank_of_64_avx512,
        .project_rows = project_rows_avx512,
        .sq8_l2_sq = sq8_l2_sq_avx2,
        .sq8_l2_sq_rows = sq8_l2_sq_rows_avx2,
    },
};

}  // namespace

const Kernels& kernels_at(int level) {
  if (level < 0) level = 0;
  if (level >= ISA_LEVELS) level = ISA_LEVELS - 1;
  return table[level];
}

// Dynamic initialisation, at load: the first read of the feature word.
const Kernels kernels = kernels_at(isa_level());

}  // namespace orvex
