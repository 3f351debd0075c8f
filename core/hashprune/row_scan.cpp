// The plain forms of the leaf step's row scans and key sorts.
#include "core/hashprune/row_scan.hpp"

#include <algorithm>
#include <bit>


namespace orvex {

namespace {

// Reads the float's bits so that `keep_below_scalar` and `range_scalar` compare patterns as
// unsigned integers.
inline uint32_t bits_of(const float* row, std::size_t j) { return std::bit_cast<uint32_t>(row[j]); }

}  // namespace

std::size_t keep_below_scalar(const float* row, std::size_t c, std::size_t self,
                              uint32_t bound, uint32_t* held) {
  // Positions only (a short dependency chain per member).
  std::size_t count = 0;
  for (std::size_t j = 0; j < self; ++j) {
    // The position is stored before the test and `count` moves on only when it is kept, so there
    // is no branch. A rejected position is overwritten by the next one. Example: patterns [5, 9,
    // 3], self = 2, bound = 5 gives held [0] and count 1.
    held[count] = static_cast<uint32_t>(j);
    count += bits_of(row, j) <= bound ? 1 : 0;
  }
  for (std::size_t j = self + 1; j < c; ++j) {
    held[count] = static_cast<uint32_t>(j);
    count += bits_of(row, j) <= bound ? 1 : 0;
  }
  return count;
}

void range_scalar(const float* row, std::size_t c, std::size_t self, uint32_t& lo,
                  uint32_t& hi) {
  // Starting values that any pattern replaces. With c < 2 no position is read, so lo stays all
  // ones and hi stays 0.
  lo = 0xFFFFFFFFu;
  hi = 0;
  for (std::size_t j = 0; j < self; ++j) {
    lo = std::min(lo, bits_of(row, j));
    hi = std::max(hi, bits_of(row, j));
  }
  for (std::size_t j = self + 1; j < c; ++j) {
    lo = std::min(lo, bits_of(row, j));
    hi = std::max(hi, bits_of(row, j));
  }
}

void sort_keys_scalar(uint64_t* keys, std::size_t len) { std::sort(keys, keys + len); }

uint64_t smallest_keys_scalar(uint64_t* keys, std::size_t len) {
  if (len <= SMALLEST_KEYS) {
    std::sort(keys, keys + len);
    return ~uint64_t{0};
  }
  // nth_element puts the next smallest key at keys[SMALLEST_KEYS] and the smaller keys before it.
  // Only that front part is then sorted, so the remaining keys are not ordered.
  std::nth_element(keys, keys + SMALLEST_KEYS, keys + len);
  const uint64_t next = keys[SMALLEST_KEYS];
  std::sort(keys, keys + SMALLEST_KEYS);
  return next;
}

uint32_t rank_of_64_scalar(const uint32_t* values, std::size_t rank) {
  uint32_t v[64];
  // Works on a local copy, so the caller's 64 values keep their order. `rank` must be below 64.
  std::copy(values, values + 64, v);
  std::nth_element(v, v + rank, v + 64);
  return v[rank];
}

}  // namespace orvex
