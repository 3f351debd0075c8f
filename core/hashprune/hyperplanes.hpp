// The hyperplane sketch: m Gaussian planes through the origin, every row's
// projection onto them, and the sign code of the direction from one row to
// another, which the reservoirs use to spread candidates over directions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/dataset.hpp"
#include "core/kernels/table.hpp"
#include "core/support.hpp"

namespace orvex {

// MAX_PLANES is 16 (core/kernels/forms.hpp): codes are 16 bits wide.
// Floor of the radius uniform, so that ln never sees 0 (bits 0x3089705F).
inline constexpr float PLANE_U_MIN = 1e-9f;
// 2*pi rounded to single precision (bits 0x40C90FDB).
inline constexpr float PLANE_TWO_PI = 6.2831855f;

struct Hyperplanes {
  std::vector<float> planes;  // m*d row-major; plane k starts at k*d
  uint64_t m = 0;
  uint64_t d = 0;
};

// m planes of d values, each value the cosine half of a Box-Muller pair drawn
// from the stream keyed by `seed` (two words per value, radius word first).
// m > 16 is a fault, raised before any allocation or draw.
Hyperplanes sample_hyperplanes(uint64_t m, uint64_t d, uint64_t seed);

// n*m projections, row-major: entry i*m + k is the plain sequential dot
// product of row i with plane k (products rounded before each add).
std::vector<float> project_rows(const Hyperplanes& hp, const Dataset& ds);

// project_rows' loop is the kernel family project_rows: given the planes
// transposed to d x 16 (unused planes zero) and the n x d rows, it writes the
// n x m projections. The plain form is project_rows_portable (here); the
// AVX-512F form (all 16 planes in one register) gives the same bits.

// The code of row c seen from row p: bit b is set when
// proj[c][b] - proj[p][b] >= 0 (both zeros included); a NaN leaves it clear.
inline uint16_t sign_code(std::span<const float> projections, uint64_t m, uint64_t p,
                          uint64_t c) {
  const std::span<const float> pc = slice(projections, c * m, c * m + m);
  const std::span<const float> pp = slice(projections, p * m, p * m + m);
  uint32_t code = 0;
  for (uint64_t b = 0; b < m; ++b) {
    const float diff = pc[b] - pp[b];
    if (diff >= 0.0f) code |= uint32_t{1} << b;
  }
  return static_cast<uint16_t>(code);
}

}  // namespace orvex
