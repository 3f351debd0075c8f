// Reservoir finalisation and RobustPrune, with its measured passes.
#include "core/robust_prune.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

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

// Screening of the pruning test by dot products, within the bound of
// core/metric.hpp (A - E < l2_sq < A + E, with g ~ s.c from one of the
// gram_upper forms). Since fl(a2 * x) does not decrease in x for a2 >= 0, a
// candidate with dist > fl(a2 * (A + E)) is pruned by l2_sq's value too and
// one with dist <= fl(a2 * (A - E)) is kept; only the rest are measured.
// Rows of squared norm SCREEN_NORM_LIMIT or more (or not finite) are never
// screened, and a NaN anywhere fails both tests, so the measured path keeps
// every NaN where it was.
// Longer lists are pruned without the screen, whose scratch grows as the
// square of the length.
constexpr std::size_t SCREEN_MAX_COUNT = 1024;

}  // namespace

std::size_t robust_prune_into(const Dataset& ds, uint32_t p, std::vector<Candidate>& candidates,
                              float alpha, uint64_t r, PruneScratch& scratch,
                              std::span<uint32_t> out, const Kernels& forms) {
  std::erase_if(candidates, [p](const Candidate& c) { return c.id == p; });
  const std::size_t count = candidates.size();
  const std::size_t d = static_cast<std::size_t>(ds.d);
  const float a2 = alpha * alpha;
  if (count == 0 || r == 0) return 0;
  at(out, 0) = candidates[0].id;
  // Rows are read only by a pruning pass, which needs a choice and a later
  // candidate; otherwise no row is read, so an id outside the dataset must
  // not fault. The first pass reads every candidate's row (even when out is
  // already full), so with two or more every id is checked.
  if (count == 1) return 1;

  // The live candidates after the latest choice, in (dist, id) order: their
  // rows and distances to p side by side, compacted after every pass, so a
  // pass touches only what is still live. Room for a full last batch of
  // the many-rows kernel: it is padded with a repeated row, whose results
  // are not read.
  constexpr std::size_t PAD = 8;
  std::vector<const float*>& rows = scratch.rows;
  std::vector<float>& dist_p = scratch.dists;
  std::vector<float>& dd = scratch.pair;
  rows.resize(count + PAD);
  dist_p.resize(count);
  dd.resize(count + PAD);
  std::vector<uint32_t>& ids = scratch.live;
  ids.resize(count);
  for (std::size_t j = 0; j < count; ++j) {
    rows[j] = ds.row(candidates[j].id).data();
    // The candidates' rows lie anywhere in the dataset: ask for all of them
    // at once rather than one miss at a time in the distance kernel.
    prefetch_floats(rows[j], d);
    dist_p[j] = candidates[j].dist;
    ids[j] = candidates[j].id;
  }

  if (r == 1) return 1;

  if (forms.prune_passes == PrunePasses::screened && std::isfinite(a2) && a2 >= 0.0f && d > 0 &&
      screening_fits(ds.d) && count <= SCREEN_MAX_COUNT && ds.norms.size() == ds.n &&
      out.size() >= std::min<uint64_t>(r, count)) {
    const std::size_t stride = (count + 15) & ~std::size_t{15};
    PruneScratch& sc = scratch;
    if (sc.xt.size() < d * stride) sc.xt.resize(d * stride);
    if (sc.gram.size() < gram_rows(count) * stride) sc.gram.resize(gram_rows(count) * stride);
    sc.pad.assign(2 * stride, 0.0f);
    float* pad_norm = sc.pad.data();
    float* pad_dist = pad_norm + stride;
    for (std::size_t j = 0; j < count; ++j) {
      const float nj = ds.norms[candidates[j].id];
      pad_norm[j] =
          nj >= 0.0f && nj < SCREEN_NORM_LIMIT ? nj : std::numeric_limits<float>::quiet_NaN();
      pad_dist[j] = dist_p[j];
    }
    sc.bits.assign(stride / 64 + 1, 0);
    sc.open.resize(count);
    sc.open_rows.resize(count + PAD);
    if (dd.size() < count + PAD) dd.resize(count + PAD);
    const ScreenBuffers b{sc.xt.data(),   sc.gram.data(), pad_norm,
                          pad_dist,       sc.bits.data(), sc.open.data(),
                          sc.open_rows.data(), dd.data()};
    return forms.prune_screened(rows.data(), ids.data(), count, stride, d, a2,
                                screening_factor(ds.d), SCREEN_FLOOR, r, b, out.data());
  }

  std::size_t chosen = 1;
  const float* s_row = rows[0];
  std::size_t live = count - 1;
  const float** live_rows = rows.data() + 1;
  float* live_dist = dist_p.data() + 1;
  uint32_t* live_ids = ids.data() + 1;
  while (live > 0) {
    // Every live candidate's distance is computed, also for those at
    // distance 0 (or NaN) from p, which the test never prunes.
    const std::size_t padded = (live + PAD - 1) / PAD * PAD;
    for (std::size_t t = live; t < padded; ++t) live_rows[t] = s_row;
    forms.l2_sq_rows(s_row, live_rows, padded, d, dd.data());
    std::size_t kept = 0;
    for (std::size_t t = 0; t < live; ++t) {
      // A NaN on either side clears nothing.
      if (live_dist[t] > a2 * dd[t]) continue;
      live_rows[kept] = live_rows[t];
      live_dist[kept] = live_dist[t];
      live_ids[kept] = live_ids[t];
      ++kept;
    }
    if (kept == 0) break;
    // The nearest survivor is the next choice.
    at(out, chosen++) = live_ids[0];
    // Once out is full, a further pruning pass would change nothing.
    if (chosen == r) break;
    s_row = live_rows[0];
    live = kept - 1;
    ++live_rows;
    ++live_dist;
    ++live_ids;
  }
  return chosen;
}

std::vector<uint32_t> robust_prune(const Dataset& ds, uint32_t p,
                                   std::vector<Candidate>& candidates, float alpha, uint64_t r,
                                   const Kernels& forms) {
  sort_by_dist_id(std::span<Candidate>(candidates));
  std::vector<uint32_t> out(std::min<uint64_t>(r, candidates.size()));
  PruneScratch scratch;
  out.resize(robust_prune_into(ds, p, candidates, alpha, out.size(), scratch, out, forms));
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
