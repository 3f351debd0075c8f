// The beam search loop, generic over a tally that is told of every distance
// evaluation and every expansion. The library instantiates it with a tally
// that does nothing, so the hooks cost nothing there; tests and measuring
// programs may watch a search with their own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/search/beam_search.hpp"

namespace orvex {

struct NoTally {
  void distance() {}
  void expanded(uint32_t) {}
};

namespace detail {

// A hint only: brings the row of `id` towards the cache while the current
// distance is computed. Ids that name no row are not prefetched.
inline void prefetch_row(const Dataset& ds, uint32_t id) {
  if (id >= ds.n) return;
  prefetch_floats(ds.data.data() + static_cast<std::size_t>(id) * ds.d,
                  static_cast<std::size_t>(ds.d));
}

// The number of entries whose distance is <= dist, found by bisection of the
// sorted beam; an unordered comparison faults.
inline std::size_t insert_position(const std::vector<Candidate>& beam, float dist) {
  std::size_t lo = 0, hi = beam.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (dist_less(dist, beam[mid].dist))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

}  // namespace detail

template <class Tally>
std::vector<Candidate> beam_search_with(const Dataset& ds, const Graph& graph,
                                        std::span<const uint32_t> starts,
                                        std::span<const float> query, uint64_t width,
                                        SearchScratch& scratch, Tally& tally) {
  const uint64_t n = ds.n;
  const uint64_t L = width;
  // A beam of L + 1 entries must be addressable, even though it never needs
  // more slots than there are rows.
  checked_len(checked_add(L, 1), sizeof(Candidate));
  ensure(scratch.in_beam.size() == n && scratch.expanded.size() == n,
         "search scratch does not match the dataset");
  uint8_t* const in_beam = scratch.in_beam.data();
  uint8_t* const expanded = scratch.expanded.data();
  std::vector<uint32_t>& touched = scratch.touched;

  // The beam is kept in the layout of the result, so it becomes the result
  // without a copy; it is ordered by distance alone, ties by arrival.
  std::vector<Candidate> beam;
  beam.reserve(static_cast<std::size_t>(std::min<uint64_t>(L, n)) + 1);

  for (std::size_t i = 0; i < starts.size(); ++i) {
    const uint32_t s = starts[i];
    checked_index(s, n);
    if (in_beam[s]) continue;  // a repeated start costs nothing
    if (i + 1 < starts.size()) detail::prefetch_row(ds, starts[i + 1]);
    const float dist = l2_sq(ds.row(s), query);
    tally.distance();
    beam.push_back({s, dist});
    in_beam[s] = 1;
    touched.push_back(s);
  }
  if (beam.size() >= 2) sort_by_dist(std::span<Candidate>(beam));
  if (beam.size() > L) {
    for (std::size_t i = static_cast<std::size_t>(L); i < beam.size(); ++i) in_beam[beam[i].id] = 0;
    beam.resize(static_cast<std::size_t>(L));
  }

  // Every entry before `first_open` is expanded, so the scan for the first
  // unexpanded entry may start there instead of at position 0 with the same
  // outcome; an insertion before it moves it back to the new entry.
  std::size_t first_open = 0;
  for (;;) {
    while (first_open < beam.size() && expanded[beam[first_open].id]) ++first_open;
    if (first_open >= beam.size()) break;
    const uint32_t u = beam[first_open].id;
    expanded[u] = 1;
    tally.expanded(u);
    const std::span<const uint32_t> nb = neighbors(graph, u);
    for (std::size_t j = 0; j < nb.size(); ++j) {
      const uint32_t v = nb[j];
      checked_index(v, n);
      if (in_beam[v]) continue;
      if (j + 1 < nb.size()) detail::prefetch_row(ds, nb[j + 1]);
      const float dist = l2_sq(ds.row(v), query);
      tally.distance();
      const bool full = beam.size() >= L;
      // Plain strict test: a NaN on either side rejects v without a fault.
      if (full && !(dist < beam.back().dist)) continue;
      const std::size_t pos = detail::insert_position(beam, dist);
      beam.insert(beam.begin() + static_cast<std::ptrdiff_t>(pos), Candidate{v, dist});
      in_beam[v] = 1;
      touched.push_back(v);
      if (full) {
        in_beam[beam.back().id] = 0;  // its expanded flag stays until the reset
        beam.pop_back();
      }
      if (pos < first_open) first_open = pos;
    }
  }

  for (const uint32_t id : touched) {
    expanded[id] = 0;
    in_beam[id] = 0;
  }
  touched.clear();
  return beam;
}

}  // namespace orvex
