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
// sorted beam; an unordered comparison faults. The halves are chosen without
// a branch (the outcome of each comparison is as likely one way as the
// other), over the same entries a branching bisection compares.
inline std::size_t insert_position(const std::vector<Candidate>& beam, float dist) {
  std::size_t lo = 0, hi = beam.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const bool less = dist_less(dist, beam[mid].dist);
    hi = less ? mid : hi;
    lo = less ? lo : mid + 1;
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

// The flags of one search in a word array that several searches may share:
// the search owns the FLAG_BITS bits at `shift` of every row's word. A
// search that runs alone owns whole bytes (shift 0).
template <class Word>
struct FlagLane {
  Word* words;
  unsigned shift;
  bool in_beam(uint32_t v) const { return (words[v] >> shift) & FLAG_IN_BEAM; }
  bool expanded(uint32_t v) const { return (words[v] >> shift) & FLAG_EXPANDED; }
  // In the beam, or known to fail the full-beam test: either way not measured.
  bool settled(uint32_t v) const {
    return (words[v] >> shift) & (FLAG_IN_BEAM | FLAG_REJECTED);
  }
  void set_in_beam(uint32_t v) { words[v] |= static_cast<Word>(FLAG_IN_BEAM << shift); }
  void set_expanded(uint32_t v) { words[v] |= static_cast<Word>(FLAG_EXPANDED << shift); }
  void set_rejected(uint32_t v) { words[v] |= static_cast<Word>(FLAG_REJECTED << shift); }
  // Out of the full beam for good: cut at seeding or evicted.
  void reject_from_beam(uint32_t v) {
    words[v] = static_cast<Word>((words[v] & ~(FLAG_IN_BEAM << shift)) | (FLAG_REJECTED << shift));
  }
  void clear(uint32_t v) {
    words[v] &= static_cast<Word>(~((FLAG_IN_BEAM | FLAG_EXPANDED | FLAG_REJECTED) << shift));
  }
};

// One search, cut into steps that a driver may interleave with other
// searches' steps: each step ends where the next would wait for memory, so
// another search can work while the rows it prefetched travel. Run alone,
// step after step, it is the search itself; run interleaved, each search
// still performs its own operations in the same order, so its answer, its
// distances and its faults are the same.
//
// Distances are measured in batches (all new seeds together, then all
// neighbours of an expanded row that are neither in the beam nor rejected
// when its expansion starts), their rows prefetched together so that their
// cache misses overlap; the neighbours are then taken one by one in
// adjacency order exactly as a one-at-a-time walk would take them. A row
// that was in the beam or rejected when the expansion opened can only be in
// the beam or rejected on its turn, so the walk needs no other places; a
// batched distance whose row has meanwhile been settled (a repeated id) is
// dropped. Distances are the same bits either way.
//
// A rejected row is never measured again (see FLAG_REJECTED): the walk
// measures fewer rows than one that forgets rejections, with the same beam,
// the same expansions and the same faults.
template <class Word>
class BeamWalk {
 public:
  // `buf` holds the beam, `touched` and the batch lists (its own flags are
  // not used); the flags are `flags`. Both are clean on entry.
  BeamWalk(const Dataset& ds, const Graph& graph, std::span<const float> query, uint64_t width,
           FlagLane<Word> flags, SearchScratch& buf)
      : ds_(ds), graph_(graph), query_(query), L_(width), flags_(flags), buf_(buf) {
    // A beam of L + 1 entries must be addressable, even though it never
    // needs more slots than there are rows.
    checked_len(checked_add(L_, 1), sizeof(Candidate));
  }

  // Seeding, first half: flag the new starts and prefetch their rows.
  void seed(std::span<const uint32_t> starts) {
    const uint64_t n = ds_.n;
    const std::size_t d = static_cast<std::size_t>(ds_.d);
    std::vector<Candidate>& beam = buf_.beam;
    beam.clear();
    beam.reserve(static_cast<std::size_t>(std::min<uint64_t>(L_, n)) + 1);
    buf_.batch_rows.clear();
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const uint32_t s = starts[i];
      checked_index(s, n);
      if (flags_.in_beam(s)) continue;  // a repeated start costs nothing
      // A short query faults where the first distance would be measured.
      if (beam.empty() && query_.size() < d) l2_sq(ds_.row(s), query_);
      const float* row = ds_.data.data() + static_cast<std::size_t>(s) * d;
      prefetch_floats(row, d);
      buf_.batch_rows.push_back(row);
      beam.push_back({s, 0.0f});
      flags_.set_in_beam(s);
      buf_.touched.push_back(s);
    }
  }

  // Seeding, second half: measure the starts, order them, cut to the width.
  template <class Tally>
  void measure_seeds(Tally& tally) {
    std::vector<Candidate>& beam = buf_.beam;
    if (!beam.empty()) {
      buf_.batch_dists.resize(beam.size());
      kernels.l2_sq_rows(query_.data(), buf_.batch_rows.data(), beam.size(),
                         static_cast<std::size_t>(ds_.d), buf_.batch_dists.data());
      for (std::size_t i = 0; i < beam.size(); ++i) {
        beam[i].dist = buf_.batch_dists[i];
        tally.distance();
      }
    }
    if (beam.size() >= 2) stable_sort_short(beam);
    if (beam.size() > L_) {
      for (std::size_t i = static_cast<std::size_t>(L_); i < beam.size(); ++i)
        flags_.reject_from_beam(beam[i].id);
      beam.resize(static_cast<std::size_t>(L_));
    }
  }

  // An expansion, first half: choose the row u to expand, mark it, and
  // prefetch the rows of its neighbours that hold no slot. False when every
  // beam entry is expanded (the search is over).
  template <class Tally>
  bool open_expansion(Tally& tally) {
    const uint64_t n = ds_.n;
    const std::size_t d = static_cast<std::size_t>(ds_.d);
    const std::vector<Candidate>& beam = buf_.beam;
    while (first_open_ < beam.size() && flags_.expanded(beam[first_open_].id)) ++first_open_;
    if (first_open_ >= beam.size()) return false;
    const uint32_t u = beam[first_open_].id;
    flags_.set_expanded(u);
    tally.expanded(u);
    nb_ = neighbors(graph_, u);
    // The next unexpanded entry is most often the next row expanded: its
    // adjacency travels while this expansion works.
    for (std::size_t i = first_open_ + 1; i < beam.size(); ++i)
      if (!flags_.expanded(beam[i].id)) {
        prefetch_adjacency(graph_, beam[i].id);
        break;
      }

    // Measure together every neighbour neither in the beam nor rejected, up
    // to the first id that names no row (the walk faults there, as it would
    // have). The scan takes no branch on the flags: whether a neighbour is
    // settled is as good as random, and a mispredicted branch per neighbour
    // cost more than the distance itself.
    const std::size_t m = nb_.size();
    std::size_t limit = 0;
    while (limit < m && nb_[limit] < n) ++limit;
    limit_ = limit;
    buf_.batch_ids.resize(m);
    buf_.batch_rows.resize(m);
    uint32_t* const batch_ids = buf_.batch_ids.data();
    const float** const batch_rows = buf_.batch_rows.data();
    const float* const data = ds_.data.data();
    std::size_t count = 0;
    for (std::size_t j = 0; j < limit; ++j) {
      const uint32_t v = nb_[j];
      batch_ids[count] = v;
      batch_rows[count] = data + static_cast<std::size_t>(v) * d;
      count += !flags_.settled(v);
    }
    for (std::size_t c = 0; c < count; ++c) prefetch_floats(batch_rows[c], d);
    count_ = count;
    return true;
  }

  // An expansion, second half: measure the batch and walk it in adjacency
  // order.
  template <class Tally>
  void close_expansion(Tally& tally) {
    const uint64_t n = ds_.n;
    const std::size_t d = static_cast<std::size_t>(ds_.d);
    std::vector<Candidate>& beam = buf_.beam;
    const std::size_t count = count_;
    buf_.batch_dists.resize(count);
    kernels.l2_sq_rows(query_.data(), buf_.batch_rows.data(), count, d, buf_.batch_dists.data());

    const uint32_t* const batch_ids = buf_.batch_ids.data();
    const float* const batch_dists = buf_.batch_dists.data();
    for (std::size_t c = 0; c < count; ++c) {
      const uint32_t v = batch_ids[c];
      if (flags_.settled(v)) continue;  // an earlier place of the same id settled it
      const float dist = batch_dists[c];
      tally.distance();
      const bool full = beam.size() >= L_;
      // Plain strict test: a NaN on either side rejects v without a fault.
      if (full && !(dist < beam.back().dist)) {
        flags_.set_rejected(v);
        buf_.touched.push_back(v);
        continue;
      }
      const std::size_t pos = insert_position(beam, dist);
      beam.insert(beam.begin() + static_cast<std::ptrdiff_t>(pos), Candidate{v, dist});
      __builtin_prefetch(graph_.offsets.data() + std::min<std::size_t>(v, graph_.offsets.size()));
      flags_.set_in_beam(v);
      buf_.touched.push_back(v);
      if (full) {
        // Its expanded flag stays until the reset.
        flags_.reject_from_beam(beam.back().id);
        beam.pop_back();
      }
      // Every entry before `first_open_` is expanded, so the scan for the
      // first unexpanded entry may start there instead of at position 0
      // with the same outcome; an insertion before it moves it back.
      if (pos < first_open_) first_open_ = pos;
    }
    // The first id that names no row faults where the walk reaches it.
    if (limit_ < nb_.size()) checked_index(nb_[limit_], n);
  }

  // Between steps of an interleaved run: the row that the next expansion
  // will choose is known now, so its adjacency can travel meanwhile.
  void prefetch_next() {
    const std::vector<Candidate>& beam = buf_.beam;
    while (first_open_ < beam.size() && flags_.expanded(beam[first_open_].id)) ++first_open_;
    if (first_open_ < beam.size()) prefetch_adjacency(graph_, beam[first_open_].id);
  }

  // The end: the flags this search set are cleared, `touched` emptied; the
  // result is the beam, left in `buf` until its next search.
  std::span<const Candidate> finish() {
    for (const uint32_t id : buf_.touched) flags_.clear(id);
    buf_.touched.clear();
    return std::span<const Candidate>(buf_.beam);
  }

 private:
  const Dataset& ds_;
  const Graph& graph_;
  std::span<const float> query_;
  uint64_t L_;
  FlagLane<Word> flags_;
  SearchScratch& buf_;
  std::size_t first_open_ = 0;     // every beam entry before it is expanded
  std::span<const uint32_t> nb_;   // the open expansion's neighbours
  std::size_t count_ = 0;          // of them, measured in its batch
  std::size_t limit_ = 0;          // the place of the first that names no row
};

}  // namespace detail

// The search, step after step on its own scratch.
template <class Tally>
std::span<const Candidate> beam_search_with(const Dataset& ds, const Graph& graph,
                                            std::span<const uint32_t> starts,
                                            std::span<const float> query, uint64_t width,
                                            SearchScratch& scratch, Tally& tally) {
  detail::BeamWalk<uint8_t> walk(ds, graph, query, width,
                                 detail::FlagLane<uint8_t>{scratch.flags.data(), 0}, scratch);
  ensure(scratch.flags.size() >= ds.n, "search scratch does not match the dataset");
  walk.seed(starts);
  walk.measure_seeds(tally);
  while (walk.open_expansion(tally)) walk.close_expansion(tally);
  return walk.finish();
}

}  // namespace orvex
