// The table of kernel forms: which form of every family each
// instruction-set level runs, and the row this process runs, chosen once at
// load from the processor's feature word (cpu/features.hpp). A form is
// always called through a row: `kernels.X(...)` in the modules, a row of
// kernels_at where a test or benchmark picks the level.
#pragma once

#include "core/kernels/forms.hpp"
#include "cpu/features.hpp"

namespace orvex {

using L2SqKernel = float (*)(const float* a, const float* b, size_t len);
using L2SqRowsKernel = void (*)(const float* a, const float* const* bs, size_t count, size_t len,
                                float* out);
using GroupsKernel = void (*)(const float* const* qs, size_t nq, const float* groups,
                              size_t count, size_t len, float* out, size_t out_stride);
using GramKernel = void (*)(const float* const* rows, size_t count, size_t len, float* xt,
                            float* g, size_t stride);
using PruneScreenedKernel = size_t (*)(const float* const* rows, const uint32_t* ids,
                                       size_t count, size_t stride, size_t d, float a2,
                                       float margin, float floor, uint64_t r,
                                       const ScreenBuffers& b, uint32_t* out);
using KeepBelowKernel = size_t (*)(const float* row, size_t c, size_t self, uint32_t bound,
                                   uint32_t* held);
using RangeKernel = void (*)(const float* row, size_t c, size_t self, uint32_t& lo,
                             uint32_t& hi);
using SortKeysKernel = void (*)(uint64_t* keys, size_t len);
using SmallestKeysKernel = uint64_t (*)(uint64_t* keys, size_t len);
using RankOf64Kernel = uint32_t (*)(const uint32_t* values, size_t rank);
using ProjectRowsKernel = void (*)(const float* planes_t, const float* rows, uint64_t n,
                                   uint64_t d, uint64_t m, float* proj);
using Sq8Kernel = float (*)(const uint8_t* a, const uint8_t* b, const float* w, size_t d);
using Sq8RowsKernel = void (*)(const uint8_t* a, const uint8_t* const* bs, size_t count,
                               const float* w, size_t d, float* out);

// How the external queries' seed scan lays out the sample rows: row-major,
// each query measured with l2_sq_rows, or grouped (group_rows), blocks of
// queries measured with l2_sq_groups and screened with dot_groups. Grouping
// pays only where a vector form reads a group once for several queries.
enum class SeedRows : uint8_t { row_major, grouped };

// Which passes RobustPrune runs: every pair measured with l2_sq_rows, or
// prune_screened (the test screened by the Gram, only the pairs it leaves
// open measured). The screen pays only with a vector Gram.
enum class PrunePasses : uint8_t { measured, screened };

// One form of every family, and the two layout choices of the level. Every
// entry is set: each level has a form of each family, the plain one where
// no faster form pays.
struct Kernels {
  int level;
  SeedRows seed_rows;
  PrunePasses prune_passes;
  L2SqKernel l2_sq;
  L2SqRowsKernel l2_sq_rows;
  GroupsKernel l2_sq_groups;
  GroupsKernel dot_groups;
  GramKernel gram_upper;  // what prune_screened of the same level runs
  PruneScreenedKernel prune_screened;
  KeepBelowKernel keep_below;
  RangeKernel range;
  SortKeysKernel sort_keys;
  SmallestKeysKernel smallest_keys;
  RankOf64Kernel rank_of_64;
  ProjectRowsKernel project_rows;
  Sq8Kernel sq8_l2_sq;
  Sq8RowsKernel sq8_l2_sq_rows;
};

// The forms of one level (clamped to 0 .. ISA_LEVELS - 1): what a processor
// of exactly that level runs. Tests compare every level up to isa_level()
// with level 0, whose forms are all plain.
const Kernels& kernels_at(int level);

// The forms this process runs: kernels_at(isa_level()), chosen once at load.
extern const Kernels kernels;

}  // namespace orvex
