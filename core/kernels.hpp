// The kernel families that have faster forms per instruction-set level, the
// levels themselves, and the one table of forms this process runs. Each
// family has a plain form that runs on any x86-64 processor and is the
// reference its faster forms are tested against; a faster form either gives
// the plain form's bits or, for the screening kernels, stays within the
// screening bound (core/metric.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex {

// Instruction-set levels, each including the ones below it. AVX2 counts
// only together with FMA (every processor with AVX2 but one old line has
// both); AVX-512 means AVX-512F.
enum IsaLevel : int { ISA_SSE2 = 0, ISA_AVX = 1, ISA_AVX2 = 2, ISA_AVX512 = 3 };
inline constexpr int ISA_LEVELS = 4;

// "sse2", "avx", "avx2" or "avx512".
const char* isa_name(int level);

// The widest level that this processor and its operating system run,
// capped by the build option ORVEX_MAX_ISA (for tests and benchmarks of the
// narrower forms on a wider machine). Detected once.
int isa_level();

struct ScreenBuffers;

// Squared Euclidean distance over len floats in the fixed lane order.
using L2SqKernel = float (*)(const float* a, const float* b, std::size_t len);
// One row against many: out[j] = l2_sq(a, bs[j]).
using L2SqRowsKernel = void (*)(const float* a, const float* const* bs, std::size_t count,
                                std::size_t len, float* out);
// Several queries against grouped rows (group_rows): l2_sq's bits for
// l2_sq_groups, screening dot products for dot_groups.
using GroupsKernel = void (*)(const float* const* qs, std::size_t nq, const float* groups,
                              std::size_t count, std::size_t len, float* out,
                              std::size_t out_stride);
// The sketch's projections (planes transposed to d x 16).
using ProjectRowsKernel = void (*)(const float* planes_t, const float* rows, uint64_t n,
                                   uint64_t d, uint64_t m, float* proj);
// The leaf step's row scans and key selections (core/hashprune/row_scan.hpp).
using KeepBelowScan = std::size_t (*)(const float* row, std::size_t c, std::size_t self,
                                      uint32_t bound, uint32_t* held);
using RangeScan = void (*)(const float* row, std::size_t c, std::size_t self, uint32_t& lo,
                           uint32_t& hi);
using SortKeys = void (*)(uint64_t* keys, std::size_t len);
using SmallestKeys = uint64_t (*)(uint64_t* keys, std::size_t len);
using RankOf64 = uint32_t (*)(const uint32_t* values, std::size_t rank);
// RobustPrune's passes screened by a Gram of the candidates
// (core/robust_prune.hpp).
using PruneScreened = std::size_t (*)(const float* const* rows, const uint32_t* ids,
                                      std::size_t count, std::size_t stride, std::size_t d,
                                      float a2, float margin, float floor, uint64_t r,
                                      const ScreenBuffers& b, uint32_t* out);
// The 8-bit quantiser's code distance (core/hnsw.hpp).
using Sq8Kernel = float (*)(const uint8_t* a, const uint8_t* b, const float* w, std::size_t d);
using Sq8RowsKernel = void (*)(const uint8_t* a, const uint8_t* const* bs, std::size_t count,
                               const float* w, std::size_t d, float* out);

// One form of every family. A null entry means that the level has no form
// worth running and the caller takes its plain path (which is not a kernel
// of the same shape).
struct Kernels {
  int level;
  L2SqKernel l2_sq;
  L2SqRowsKernel l2_sq_rows;
  GroupsKernel l2_sq_groups;  // null: measure one query at a time with l2_sq_rows
  GroupsKernel dot_groups;
  ProjectRowsKernel project_rows;
  KeepBelowScan keep_below;
  RangeScan range;
  SortKeys sort_keys;
  SmallestKeys smallest_keys;
  RankOf64 rank_of_64;
  PruneScreened prune_screened;  // null: the plain pruning passes
  Sq8Kernel sq8_l2_sq;
  Sq8RowsKernel sq8_l2_sq_rows;
};

// The forms of one level (0 .. ISA_LEVELS - 1): what a processor of exactly
// that level runs. Tests compare every level up to isa_level() with level 0.
const Kernels& kernels_at(int level);

// The forms this process runs: kernels_at(isa_level()), chosen once at load.
extern const Kernels kernels;

}  // namespace orvex
