// HashPrune reservoirs: per base row a bounded candidate set that keeps at
// most one candidate per sign code (the direction in which the candidate
// lies) and at most `capacity` candidates in all, preferring the nearest.
// Distances are held as bfloat16 so that an entry is 64 bits.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "core/dataset.hpp"
#include "core/partition/ball_carving.hpp"
#include "core/support.hpp"
#include "core/types.hpp"

namespace orvex {

struct ReservoirEntry {
  uint32_t id;
  uint16_t code;  // sign code of the candidate seen from the reservoir's row
  uint16_t dist;  // squared distance, bfloat16 bits
};

struct Reservoir {
  std::vector<ReservoirEntry> entries;  // room for `capacity`, never grows past it
  uint64_t capacity = 0;
};

// Releases memory from std::malloc.
struct MallocFree {
  void operator()(void* p) const noexcept { std::free(p); }
};

// Rows of 32-bit ids as compressed rows: row u is ids[offsets[u] ..
// offsets[u + 1]); the ids in one block from std::malloc.
struct IdRows {
  std::unique_ptr<uint32_t, MallocFree> ids;
  std::vector<uint64_t> offsets;  // n + 1, offsets[0] = 0
  std::span<const uint32_t> all() const {
    return {ids.get(), static_cast<std::size_t>(offsets.empty() ? 0 : offsets.back())};
  }
};

// The n reservoirs of a build, each with its own lock (which poisons when its
// holder faults). All entries share one block, `capacity` entries per
// reservoir, with a count and a one-byte lock per reservoir beside it: no
// per-reservoir allocation, header or slack. Once a reservoir is consumed,
// its room (two 32-bit slots per entry) holds its row's out-neighbours.
class ReservoirCells {
 public:
  ReservoirCells() = default;
  // n empty reservoirs with room for `capacity` entries each and free,
  // unmarked locks. n * capacity entries that overflow are a capacity fault.
  ReservoirCells(uint64_t n, uint64_t capacity);

  std::size_t size() const noexcept { return n_; }
  uint64_t capacity() const noexcept { return capacity_; }
  // The entries held by reservoir i (a checked index).
  std::span<const ReservoirEntry> entries(std::size_t i) const;
  PoisonSpinLock& lock(std::size_t i) { return locks_[checked_index(i, n_)]; }
  const PoisonSpinLock& lock(std::size_t i) const { return locks_[checked_index(i, n_)]; }
  // reservoir_insert into reservoir i; the caller holds lock(i).
  void insert(std::size_t i, uint32_t id, uint16_t code, float dist);

  // Unchecked access for the leaf step and the finalisation.
  ReservoirEntry* room(std::size_t i) noexcept { return entries_ + i * capacity_; }
  uint32_t& count(std::size_t i) noexcept { return counts_[i]; }
  // Reservoir i's room as 32-bit slots (2 * capacity of them), for its out-row
  // once its entries are read out.
  uint32_t* slots(std::size_t i) noexcept { return reinterpret_cast<uint32_t*>(room(i)); }

  // Ends the reservoirs: the first degrees[i] slots of every room (each at
  // most 2 * capacity) are moved, in place, to compressed rows, and the block
  // is shrunk to them and handed over.
  IdRows take_rows(std::span<const uint32_t> degrees);

 private:
  std::unique_ptr<ReservoirEntry, MallocFree> block_;
  ReservoirEntry* entries_ = nullptr;
  std::unique_ptr<uint32_t[]> counts_;
  std::unique_ptr<PoisonSpinLock[]> locks_;
  std::size_t n_ = 0;
  uint64_t capacity_ = 0;
};

// bfloat16 rounding: nearest, ties to even; NaN stays a quiet NaN with its
// sign and upper payload. No branch on the rounding bit, which is as likely
// set as clear (the leaf step rounds every offer).
inline uint16_t bf16_round(float x) {
  const uint32_t w = std::bit_cast<uint32_t>(x);
  const uint32_t up = (w >> 15) & ((w & 0x17FFFu) != 0 ? 1u : 0u);
  const uint32_t rounded = (w >> 16) + up;
  const uint32_t quiet = (w >> 16) | 0x0040u;
  return static_cast<uint16_t>((w & 0x7FFFFFFFu) > 0x7F800000u ? quiet : rounded);
}

// bfloat16 bits to float; a NaN pattern is made quiet first.
inline float bf16_widen(uint16_t h) {
  uint32_t v = h;
  if ((v & 0x7FFFu) > 0x7F80u) v |= 0x0040u;
  return std::bit_cast<float>(v << 16);
}

Reservoir make_reservoir(uint64_t capacity);

// n cells, each with an empty reservoir of the given capacity and a free,
// unmarked lock. n * capacity entries that overflow are a capacity fault.
inline ReservoirCells make_reservoir_cells(uint64_t n, uint64_t capacity) {
  return ReservoirCells(n, capacity);
}

// Offers candidate `id` with sign code `code` at squared distance `dist`.
// Keeps per code the smallest by (rounded distance, id) and of those the
// `capacity` smallest, whatever the order of offers. The caller holds the
// reservoir's lock. An offer to an empty reservoir of capacity 0 is an index
// fault.
void reservoir_insert(Reservoir& res, uint32_t id, uint16_t code, float dist);

// Buffers of one row's selection, reused across rows.
struct RowSelectScratch {
  std::vector<DistId> pairs;
  std::vector<float> sample;
  std::vector<uint64_t> keys;
  std::vector<uint32_t> held;
  std::array<uint32_t, 1024> hist;
};

// The k nearest other members of member i (k <= c - 1) from row i of its
// leaf's distance matrix (c floats, +0, positive or +inf, never NaN), as
// (distance, member position) ascending by distance. leaf_row_nearest_sampled
// is the selection whose choice among members tied at the k-th distance the
// graph has always followed (a sampled bound, a filter and select_by_dist);
// leaf_row_nearest returns the same members, found through a histogram bound,
// and hands a row with such a tie to it. With k = c - 1 both return every
// other member.
std::span<DistId> leaf_row_nearest_sampled(std::span<const float> row, std::size_t i,
                                           std::size_t k, RowSelectScratch& scratch);
std::span<DistId> leaf_row_nearest(std::span<const float> row, std::size_t i, std::size_t k,
                                   RowSelectScratch& scratch);

// The leaf step of one run: for every member of every leaf of two or more
// rows, its min(|leaf| - 1, l_max) nearest fellow members are offered to its
// reservoir, in ascending distance. Leaves run in parallel on the current
// pool; each member's batch of offers is made under its cell's lock.
void leaf_knn_hashprune(const Dataset& ds, uint64_t l_max, std::span<const float> projections,
                        uint64_t m, ReservoirCells& cells, const Leaves& leaves);

}  // namespace orvex
