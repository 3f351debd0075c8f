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

// A hint only: brings the adjacency of row u towards the cache before its
// expansion needs it. Rows outside the graph are not prefetched.
inline void prefetch_adjacency(const Graph& graph, uint32_t u) {
  if (static_cast<std::size_t>(u) + 1 >= graph.offsets.size()) return;
  const uint64_t start = graph.offsets[u], end = graph.offsets[u + 1];
  if (start > end || end > graph.neighbor_ids.size()) return;
  const char* p = reinterpret_cast<const char*>(graph.neighbor_ids.data() + start);
  const char* e = reinterpret_cast<const char*>(graph.neighbor_ids.data() + end);
  for (; p < e; p += 64) __builtin_prefetch(p);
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

// Short lists (seeds, a row's kept pairs) are ordered in place by an
// insertion sort, without the buffer a library stable sort allocates. A
// stable order by distance is unique, so this is the stable sort's answer;
// every entry is compared at least once, so a NaN among two or more entries
// faults as the sort would. Longer lists go to the library sort.
template <class T>
void stable_sort_short(std::vector<T>& v) {
  constexpr std::size_t SHORT = 64;
  if (v.size() > SHORT) {
    sort_by_dist(std::span<T>(v));
    return;
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    const T x = v[i];
    std::size_t j = i;
    while (j > 0 && dist_less(x.dist, v[j - 1].dist)) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

}  // namespace detail

// The search. Distances are measured in batches (all new seeds together,
// then all neighbours of an expanded row that hold no beam slot when its
// expansion starts), their rows prefetched together so that their cache
// misses overlap; the neighbours are then taken one by one in adjacency
// order exactly as a one-at-a-time walk would take them. A neighbour that
// loses its slot during the expansion before its turn comes is measured on
// its turn; a batched distance whose row has meanwhile gained a slot (a
// repeated id) is dropped. Distances are the same bits either way.
template <class Tally>
std::span<const Candidate> beam_search_with(const Dataset& ds, const Graph& graph,
                                            std::span<const uint32_t> starts,
                                            std::span<const float> query, uint64_t width,
                                            SearchScratch& scratch, Tally& tally) {
  const uint64_t n = ds.n;
  const std::size_t d = static_cast<std::size_t>(ds.d);
  const uint64_t L = width;
  // A beam of L + 1 entries must be addressable, even though it never needs
  // more slots than there are rows.
  checked_len(checked_add(L, 1), sizeof(Candidate));
  ensure(scratch.flags.size() == n, "search scratch does not match the dataset");
  uint8_t* const flags = scratch.flags.data();
  const float* const data = ds.data.data();
  std::vector<uint32_t>& touched = scratch.touched;
  std::vector<uint32_t>& batch_at = scratch.batch_at;
  std::vector<const float*>& batch_rows = scratch.batch_rows;
  std::vector<float>& batch_dists = scratch.batch_dists;

  // The beam is kept in the layout of the result; it is ordered by distance
  // alone, ties by arrival.
  std::vector<Candidate>& beam = scratch.beam;
  beam.clear();
  beam.reserve(static_cast<std::size_t>(std::min<uint64_t>(L, n)) + 1);

  batch_rows.clear();
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const uint32_t s = starts[i];
    checked_index(s, n);
    if (flags[s] & FLAG_IN_BEAM) continue;  // a repeated start costs nothing
    // A short query faults where the first distance would be measured.
    if (beam.empty() && query.size() < d) l2_sq(ds.row(s), query);
    const float* row = data + static_cast<std::size_t>(s) * d;
    prefetch_floats(row, d);
    batch_rows.push_back(row);
    beam.push_back({s, 0.0f});
    flags[s] = FLAG_IN_BEAM;
    touched.push_back(s);
  }
  if (!beam.empty()) {
    batch_dists.resize(beam.size());
    l2_sq_rows(query.data(), batch_rows.data(), beam.size(), d, batch_dists.data());
    for (std::size_t i = 0; i < beam.size(); ++i) {
      beam[i].dist = batch_dists[i];
      tally.distance();
    }
  }
  if (beam.size() >= 2) detail::stable_sort_short(beam);
  if (beam.size() > L) {
    for (std::size_t i = static_cast<std::size_t>(L); i < beam.size(); ++i)
      flags[beam[i].id] &= static_cast<uint8_t>(~FLAG_IN_BEAM);
    beam.resize(static_cast<std::size_t>(L));
  }

  // Every entry before `first_open` is expanded, so the scan for the first
  // unexpanded entry may start there instead of at position 0 with the same
  // outcome; an insertion before it moves it back to the new entry.
  std::size_t first_open = 0;
  for (;;) {
    while (first_open < beam.size() && (flags[beam[first_open].id] & FLAG_EXPANDED)) ++first_open;
    if (first_open >= beam.size()) break;
    const uint32_t u = beam[first_open].id;
    flags[u] |= FLAG_EXPANDED;
    tally.expanded(u);
    const std::span<const uint32_t> nb = neighbors(graph, u);
    // The next unexpanded entry is most often the next row expanded: its
    // adjacency travels while this expansion works.
    for (std::size_t i = first_open + 1; i < beam.size(); ++i)
      if (!(flags[beam[i].id] & FLAG_EXPANDED)) {
        detail::prefetch_adjacency(graph, beam[i].id);
        break;
      }

    // Measure together every neighbour without a slot, up to the first id
    // that names no row (the walk below faults there, as it would have).
    batch_at.resize(nb.size());
    batch_rows.resize(nb.size());
    std::size_t count = 0;
    for (std::size_t j = 0; j < nb.size(); ++j) {
      const uint32_t v = nb[j];
      if (v >= n) break;
      if (flags[v] & FLAG_IN_BEAM) continue;
      const float* row = data + static_cast<std::size_t>(v) * d;
      prefetch_floats(row, d);
      batch_at[count] = static_cast<uint32_t>(j);
      batch_rows[count] = row;
      ++count;
    }
    batch_dists.resize(count);
    l2_sq_rows(query.data(), batch_rows.data(), count, d, batch_dists.data());

    std::size_t c = 0;
    for (std::size_t j = 0; j < nb.size(); ++j) {
      const uint32_t v = nb[j];
      checked_index(v, n);
      const bool measured = c < count && batch_at[c] == j;
      if (flags[v] & FLAG_IN_BEAM) {
        c += measured;
        continue;
      }
      const float dist = measured ? batch_dists[c++]
                                  : l2_sq_kernel(data + static_cast<std::size_t>(v) * d,
                                                 query.data(), d);
      tally.distance();
      const bool full = beam.size() >= L;
      // Plain strict test: a NaN on either side rejects v without a fault.
      if (full && !(dist < beam.back().dist)) continue;
      const std::size_t pos = detail::insert_position(beam, dist);
      beam.insert(beam.begin() + static_cast<std::ptrdiff_t>(pos), Candidate{v, dist});
      __builtin_prefetch(graph.offsets.data() + std::min<std::size_t>(v, graph.offsets.size()));
      flags[v] |= FLAG_IN_BEAM;
      touched.push_back(v);
      if (full) {
        // Its expanded flag stays until the reset.
        flags[beam.back().id] &= static_cast<uint8_t>(~FLAG_IN_BEAM);
        beam.pop_back();
      }
      if (pos < first_open) first_open = pos;
    }
  }

  for (const uint32_t id : touched) flags[id] = 0;
  touched.clear();
  return std::span<const Candidate>(beam);
}

}  // namespace orvex
