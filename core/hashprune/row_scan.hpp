// The two scans over one row of a leaf's distance matrix (c floats) that
// the per-row selection makes, with the floats compared as their bit
// patterns (the matrix holds only +0, positive values and +inf, which order
// as their patterns do). Each skips the row's own position `self`. Beside
// them, the sorts and selections of the keys the scans keep. Their plain
// forms are in row_scan.cpp; the leaf step calls every form through the
// kernel table.
#pragma once

#include "core/kernels/table.hpp"

namespace orvex {

// keep_below: writes the positions j != self with pattern j <= bound to
// `held`, ascending (room for c), and returns how many.
// range: the smallest and largest pattern over j != self (c >= 2).
// sort_keys: sorts len <= SORT_KEYS_MAX keys ascending.
// smallest_keys: of len keys, the SMALLEST_KEYS smallest (all of them when
// fewer) ascending in keys[0, min(len, SMALLEST_KEYS)); returns the next
// smallest key, all ones when there is none.
// rank_of_64: the value of the given rank (0 the smallest, below 64) among
// 64 values.

}  // namespace orvex
