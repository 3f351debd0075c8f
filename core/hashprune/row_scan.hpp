// The two scans over one row of a leaf's distance matrix (c floats) that
// the per-row selection makes, with the floats compared as their bit
// patterns (the matrix holds only +0, positive values and +inf, which order
// as their patterns do). Each skips the row's own position `self`. Beside
// them, the sorts and selections of the keys the scans keep.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/kernels.hpp"

namespace orvex {

// keep_below: writes the positions j != self with pattern j <= bound to
// `held`, ascending (room for c), and returns how many.
// range: the smallest and largest pattern over j != self (c >= 2).

std::size_t keep_below_scalar(const float* row, std::size_t c, std::size_t self,
                              uint32_t bound, uint32_t* held);
void range_scalar(const float* row, std::size_t c, std::size_t self, uint32_t& lo,
                  uint32_t& hi);
std::size_t keep_below_avx2(const float* row, std::size_t c, std::size_t self,
                            uint32_t bound, uint32_t* held);  // needs AVX2
void range_avx2(const float* row, std::size_t c, std::size_t self, uint32_t& lo,
                uint32_t& hi);  // needs AVX2
std::size_t keep_below_avx512(const float* row, std::size_t c, std::size_t self,
                              uint32_t bound, uint32_t* held);  // needs AVX-512F
void range_avx512(const float* row, std::size_t c, std::size_t self, uint32_t& lo,
                  uint32_t& hi);  // needs AVX-512F

// Sorts len <= SORT_KEYS_MAX keys ascending.
constexpr std::size_t SORT_KEYS_MAX = 256;
void sort_keys_scalar(uint64_t* keys, std::size_t len);
void sort_keys_avx2(uint64_t* keys, std::size_t len);    // needs AVX2
void sort_keys_avx512(uint64_t* keys, std::size_t len);  // needs AVX-512F

// Of len keys, the SMALLEST_KEYS smallest (all of them when fewer) ascending
// in keys[0, min(len, SMALLEST_KEYS)); returns the next smallest key, all
// ones when there is none.
constexpr std::size_t SMALLEST_KEYS = 64;
uint64_t smallest_keys_scalar(uint64_t* keys, std::size_t len);
uint64_t smallest_keys_avx2(uint64_t* keys, std::size_t len);    // needs AVX2
uint64_t smallest_keys_avx512(uint64_t* keys, std::size_t len);  // needs AVX-512F

// The value of the given rank (0 the smallest, below 64) among 64 values.
uint32_t rank_of_64_scalar(const uint32_t* values, std::size_t rank);
uint32_t rank_of_64_avx2(const uint32_t* values, std::size_t rank);    // needs AVX2
uint32_t rank_of_64_avx512(const uint32_t* values, std::size_t rank);  // needs AVX-512F

}  // namespace orvex
