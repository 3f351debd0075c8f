#include "core/robust_prune.hpp"

#include <algorithm>
#include <cstring>

#include "core/metric.hpp"
#include "core/support.hpp"

namespace orvex {

namespace {

// Up to this many candidates are sorted by insertion (no buffer needed).
constexpr std::size_t INSERTION_SORT_MAX = 64;

// Sorts by (dist, id) a list whose ids are distinct, so that any correct
// sort gives the same order; a NaN comparison faults.
void sort_distinct_candidates(std::vector<Candidate>& v) {
  auto before = [](const Candidate& a, const Candidate& b) {
    if (std::isunordered(a.dist, b.dist)) [[unlikely]]
      fault_nan_compare(std::source_location::current());
    if (a.dist != b.dist) return a.dist < b.dist;
    return a.id < b.id;
  };
  if (v.size() > INSERTION_SORT_MAX) {
    std::sort(v.begin(), v.end(), before);
    return;
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    const Candidate x = v[i];
    std::size_t j = i;
    while (j > 0 && before(x, v[j - 1])) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

}  // namespace

std::size_t robust_prune_into(const Dataset& ds, uint32_t p, std::vector<Candidate>& candidates,
                              float alpha, uint64_t r, PruneScratch& scratch,
                              std::span<uint32_t> out) {
  std::erase_if(candidates, [p](const Candidate& c) { return c.id == p; });
  const std::size_t count = candidates.size();
  const std::size_t d = static_cast<std::size_t>(ds.d);
  scratch.alive.assign(count, 1);
  scratch.rows.resize(count);
  // Rows are read only by a pruning pass, which needs a choice and a later
  // candidate; then the first pass reads every candidate's row. Otherwise no
  // row is read, so an id outside the dataset must not fault.
  const std::size_t fetched = (count >= 2 && r >= 1) ? count : 0;
  for (std::size_t j = 0; j < fetched; ++j) {
    scratch.rows[j] = ds.row(candidates[j].id).data();
    // The candidates' rows lie anywhere in the dataset: ask for all of them
    // at once rather than one miss at a time in the distance kernel.
    prefetch_floats(scratch.rows[j], d);
  }
  if (scratch.live.size() < count) scratch.live.resize(count);
  if (scratch.dists.size() < count) scratch.dists.resize(count);
  const float a2 = alpha * alpha;

  std::size_t chosen = 0;
  const std::vector<const float*>& rows = scratch.rows;
  std::vector<const float*>& batch = scratch.batch;
  if (batch.size() < count) batch.resize(count);
  for (std::size_t s = 0; s < count && chosen < r; ++s) {
    if (!scratch.alive[s]) continue;
    at(out, chosen++) = candidates[s].id;
    // Once out is full, a further pruning pass would change nothing.
    if (chosen == r) break;
    std::size_t live = 0;
    // A candidate at distance 0 (or NaN) from p is never pruned, so it needs
    // no distance.
    for (std::size_t j = s + 1; j < count; ++j)
      if (scratch.alive[j] && candidates[j].dist > 0.0f)
        scratch.live[live++] = static_cast<uint32_t>(j);
    if (live == 0) continue;
    for (std::size_t t = 0; t < live; ++t) batch[t] = rows[scratch.live[t]];
    l2_sq_rows(rows[s], batch.data(), live, d, scratch.dists.data());
    for (std::size_t t = 0; t < live; ++t) {
      const std::size_t j = scratch.live[t];
      // A NaN on either side clears nothing.
      if (candidates[j].dist > a2 * scratch.dists[t]) scratch.alive[j] = 0;
    }
  }
  return chosen;
}

std::vector<uint32_t> robust_prune(const Dataset& ds, uint32_t p,
                                   std::vector<Candidate>& candidates, float alpha, uint64_t r) {
  sort_by_dist_id(std::span<Candidate>(candidates));
  std::vector<uint32_t> out(std::min<uint64_t>(r, candidates.size()));
  PruneScratch scratch;
  out.resize(robust_prune_into(ds, p, candidates, alpha, out.size(), scratch, out));
  return out;
}

void ensure_visit_order(std::span<const uint32_t> visit, std::size_t n) {
  if (visit.empty()) return;
  ensure_eq(visit.size(), n, "visit order does not cover the rows");
  std::vector<uint8_t> seen = zeroed<uint8_t>(n);
  for (const uint32_t u : visit) {
    uint8_t& s = at(seen, u);
    if (s) fault("visit order repeats a row");
    s = 1;
  }
}

namespace {

// The finalisation loop; `out_slots(i)` gives the room for row i's chosen
// ids, which may be reservoir i's own room: its entries are copied out
// before anything is written there.
template <class OutSlots>
std::vector<std::vector<Candidate>> finalize_rows(ReservoirCells& cells,
                                                  std::span<uint32_t> degrees, uint64_t keep,
                                                  const Dataset& ds, float alpha, uint64_t r,
                                                  std::span<const uint32_t> visit,
                                                  OutSlots&& out_slots) {
  const std::size_t n = cells.size();
  ensure_visit_order(visit, n);
  if (r == 0) [[unlikely]] fault_zero_chunk(std::source_location::current());
  ensure_eq(degrees.size(), n, "degrees do not match the cells");
  // No lists at all when none is kept: the callers make the n empty ones.
  std::vector<std::vector<Candidate>> kept(keep > 0 ? n : 0);
  struct Piece {
    PruneScratch prune;
    std::vector<ReservoirEntry> held;
    std::vector<Candidate> list;
  };
  parallel_for(n, [&](std::size_t lo, std::size_t hi) {
    Piece w;
    for (std::size_t t = lo; t < hi; ++t) {
      const std::size_t i = visit.empty() ? t : checked_index(visit[t], n);
      if (cells.lock(i).poisoned()) [[unlikely]]
        fault("reservoir lock poisoned by an earlier fault");
      const std::size_t count = cells.count(i);
      w.held.resize(count);
      if (count > 0) std::memcpy(w.held.data(), cells.room(i), count * sizeof(ReservoirEntry));
      cells.count(i) = 0;  // consumed
      w.list.clear();
      for (const ReservoirEntry& e : w.held) w.list.push_back(Candidate{e.id, bf16_widen(e.dist)});
      sort_distinct_candidates(w.list);
      if (keep > 0 && !w.list.empty()) {
        const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(keep, w.list.size()));
        kept[i].assign(w.list.begin(), w.list.begin() + static_cast<std::ptrdiff_t>(take));
      }
      degrees[i] = static_cast<uint32_t>(robust_prune_into(ds, static_cast<uint32_t>(i), w.list,
                                                           alpha, r, w.prune, out_slots(i)));
    }
  });
  return kept;
}

}  // namespace

std::vector<std::vector<Candidate>> finalize_reservoirs(ReservoirCells& cells,
                                                        std::span<uint32_t> adjacency,
                                                        std::span<uint32_t> degrees,
                                                        uint64_t keep, const Dataset& ds,
                                                        float alpha, uint64_t r,
                                                        std::span<const uint32_t> visit) {
  if (r == 0) [[unlikely]] fault_zero_chunk(std::source_location::current());
  ensure_eq(adjacency.size() / r, cells.size(), "adjacency rows do not match the cells");
  std::vector<std::vector<Candidate>> kept =
      finalize_rows(cells, degrees, keep, ds, alpha, r, visit,
                    [&](std::size_t i) { return adjacency.subspan(i * r, r); });
  kept.resize(cells.size());
  return kept;
}

std::vector<std::vector<Candidate>> finalize_reservoirs_in_place(
    ReservoirCells& cells, std::span<uint32_t> degrees, uint64_t keep, const Dataset& ds,
    float alpha, uint64_t r, std::span<const uint32_t> visit) {
  // A row keeps at most `capacity` candidates, which fit in its room of
  // 2 * capacity slots.
  const std::size_t width = static_cast<std::size_t>(std::min<uint64_t>(r, 2 * cells.capacity()));
  return finalize_rows(cells, degrees, keep, ds, alpha, r, visit, [&](std::size_t i) {
    return std::span<uint32_t>(cells.slots(i), width);
  });
}

}  // namespace orvex
