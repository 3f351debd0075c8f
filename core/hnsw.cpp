// The HNSW graph: the 8-bit quantiser (and its plain code distance), layers, insertion and queries.
#include "core/hnsw.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/metric.hpp"
#include "core/random.hpp"

namespace orvex {

// ================================================== 8-bit scalar quantiser

// The two four-lane accumulators of SSE2 are exactly the lo/hi lane sums of
// the definition; every product is rounded on its own (no fused
// multiply-add).
float sq8_l2_sq_sse2(const uint8_t* a, const uint8_t* b, const float* w, std::size_t d) {
  // Each block of 8 codes is widened u8 to u16 to i32 to float, so every difference is an exact
  // integer in [-255, 255]. Codes 0–3 go to `lo` and codes 4–7 go to `hi`. Example: a = 10, b = 3,
  // w = 0.25 adds 0.25 * 7 * 7 = 12.25.
  const std::size_t blocks = d / 8;
  const __m128i zero = _mm_setzero_si128();
  __m128 lo = _mm_setzero_ps();
  __m128 hi = _mm_setzero_ps();
  for (std::size_t t = 0; t < blocks; ++t) {
    const __m128i a16 =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + 8 * t)), zero);
    const __m128i b16 =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 8 * t)), zero);
    const __m128 dlo = _mm_sub_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(a16, zero)),
                                  _mm_cvtepi32_ps(_mm_unpacklo_epi16(b16, zero)));
    const __m128 dhi = _mm_sub_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(a16, zero)),
                                  _mm_cvtepi32_ps(_mm_unpackhi_epi16(b16, zero)));
    const __m128 wlo = _mm_loadu_ps(w + 8 * t);
    const __m128 whi = _mm_loadu_ps(w + 8 * t + 4);
    lo = _mm_add_ps(lo, _mm_mul_ps(_mm_mul_ps(wlo, dlo), dlo));
    hi = _mm_add_ps(hi, _mm_mul_ps(_mm_mul_ps(whi, dhi), dhi));
  }
  alignas(16) float l[4];
  alignas(16) float h[4];
  _mm_store_ps(l, lo);
  _mm_store_ps(h, hi);
  // Lanes are summed in this fixed order, first lo and then hi. Any other order can round to a
  // different float.
  float total = (((l[0] + l[1]) + l[2]) + l[3]) + (((h[0] + h[1]) + h[2]) + h[3]);
  // Codes past the last full block are added one at a time. Example: d = 10 gives one block, then
  // j = 8 and 9.
  for (std::size_t j = 8 * blocks; j < d; ++j) {
    const float diff = static_cast<float>(a[j]) - static_cast<float>(b[j]);
    total = total + (w[j] * diff) * diff;
  }
  return total;
}

void sq8_l2_sq_rows_sse2(const uint8_t* a, const uint8_t* const* bs, std::size_t count,
                         const float* w, std::size_t d, float* out) {
  // One call per row, so each result has exactly the bits of the single-pair distance.
  for (std::size_t r = 0; r < count; ++r) out[r] = sq8_l2_sq_sse2(a, bs[r], w, d);
}

namespace {

// The start of stored row `a` in the codes, range-checked.
inline const uint8_t* code_row(const Sq8Store& s, uint64_t a) {
  uint64_t start, end;
  // a * d and a * d + d are checked for overflow and against the length of the codes before any
  // pointer is formed. A bad row faults.
  if (__builtin_mul_overflow(a, s.d, &start) || __builtin_add_overflow(start, s.d, &end) ||
      end > s.codes.size()) [[unlikely]]
    fault_range(a * s.d, a * s.d + s.d, s.codes.size(), std::source_location::current());
  return s.codes.data() + start;
}

}  // namespace

// Makes two passes over the rows. The first finds each dimension's min and max. The second codes
// each value as round((x - lo) / scale), clamped to [0, 255]. Each weight is scale², so a weighted
// squared code difference is close to the float squared difference. Example: lo = 0, hi = 51 gives
// scale = 0.2. Then x = 10.1 gives t = 50.5, which rounds to code 51, and the weight is 0.04.
Sq8Store sq8_train_encode(const Dataset& ds) {
  const uint64_t n = ds.n;
  const uint64_t d = ds.d;
  // NaN fails both comparisons, so it never moves lo or hi. With no rows, lo stays +inf and hi
  // stays -inf.
  std::vector<float> lo(checked_len(d, sizeof(float)), std::numeric_limits<float>::infinity());
  std::vector<float> hi(static_cast<std::size_t>(d), -std::numeric_limits<float>::infinity());
  for (uint64_t i = 0; i < n; ++i) {
    const std::span<const float> r = ds.row(i);
    for (std::size_t j = 0; j < d; ++j) {
      const float x = r[j];
      if (x < lo[j]) lo[j] = x;
      if (x > hi[j]) hi[j] = x;
    }
  }
  std::vector<float> scale(static_cast<std::size_t>(d));
  for (std::size_t j = 0; j < d; ++j) {
    const float delta = hi[j] - lo[j];
    scale[j] = delta > 0.0f ? delta / 255.0f : 1.0f;  // constant, NaN-only or no rows: 1
  }
  Sq8Store s;
  s.d = d;
  s.codes = zeroed<uint8_t>(checked_mul(n, d));
  for (uint64_t i = 0; i < n; ++i) {
    const std::span<const float> r = ds.row(i);
    std::span<uint8_t> c = slice(std::span<uint8_t>(s.codes), i * d, i * d + d);
    for (std::size_t j = 0; j < d; ++j) {
      const float t = (r[j] - lo[j]) / scale[j];
      const float q = std::round(t);  // halves away from zero
      // !(q > 0) sends zero, negative and NaN values to code 0. Values at or above 255 saturate.
      c[j] = !(q > 0.0f) ? 0 : q >= 255.0f ? 255 : static_cast<uint8_t>(q);  // NaN gives 0
    }
  }
  s.weights.resize(static_cast<std::size_t>(d));
  for (std::size_t j = 0; j < d; ++j) s.weights[j] = scale[j] * scale[j];
  return s;
}

float sq8_l2_sq(const Sq8Store& s, uint64_t a, uint64_t b) {
  // The kernel reads d weights, so a shorter weight vector faults here before any read.
  if (s.weights.size() < s.d) [[unlikely]]
    fault_range(0, s.d, s.weights.size(), std::source_location::current());
  return kernels.sq8_l2_sq(code_row(s, a), code_row(s, b), s.weights.data(),
                    static_cast<std::size_t>(s.d));
}

// ================================================================= levels

std::vector<uint64_t> draw_levels(uint64_t n, uint64_t m, uint64_t seed) {
  // Level is floor(-ln u / ln m), so a level of at least L has probability about m^-L. Example: m
  // = 16 and u = 0.01 gives 4.605 / 2.773 = 1.66, which is level 1. Clamping u to at least
  // LEVEL_U_MIN keeps ln u finite.
  RandomStream rng = stream_from_seed(seed ^ LEVEL_RNG_TAG);
  const double multiplier = 1.0 / std::log(static_cast<double>(m));
  std::vector<uint64_t> levels = zeroed<uint64_t>(n);
  for (uint64_t i = 0; i < n; ++i) {
    const double u = std::max(unit_f64(next_word64(rng)), LEVEL_U_MIN);
    const double x = std::floor((-std::log(u)) * multiplier);
    // A huge value saturates to u64 and is then capped at LEVEL_CAP.
    levels[i] = std::min(saturating_u64(x), LEVEL_CAP);
  }
  return levels;
}

// ============================================================== the graph

HnswBuildGraph make_build_graph(std::span<const uint64_t> levels) {
  // `first` is a prefix sum: node i owns lists first[i] .. first[i + 1], one per level
  // 0..levels[i]. Example: levels [0, 2, 1] give first [0, 1, 4, 6] and 6 lists.
  HnswBuildGraph g;
  g.first = zeroed<uint64_t>(checked_add(levels.size(), 1));
  for (std::size_t i = 0; i < levels.size(); ++i)
    g.first[i + 1] = checked_add(g.first[i], checked_add(levels[i], 1));
  g.lists = std::vector<LockedList>(checked_len(g.first.back(), sizeof(LockedList)));
  return g;
}

// Moves each list out under its own lock, then empties the build graph. `g` holds no nodes
// afterwards.
std::vector<std::vector<std::vector<uint32_t>>> freeze_graph(HnswBuildGraph& g) {
  const uint64_t n = g.nodes();
  std::vector<std::vector<std::vector<uint32_t>>> out(static_cast<std::size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t start = g.first[i], count = g.first[i + 1] - start;
    out[i].resize(static_cast<std::size_t>(count));
    for (uint64_t l = 0; l < count; ++l) {
      LockedList& list = g.lists[start + l];
      auto guard = list.lock.lock();  // a poisoned list faults here
      out[i][l] = std::move(list.ids);
    }
  }
  g.lists.clear();
  g.first.clear();
  return out;
}

namespace {

// -------------------------------------------------------- distance sources

// Squared distances between float rows.
struct RowDist {
  const float* data;
  uint64_t n;
  std::size_t d;

  explicit RowDist(const Dataset& ds)
      : data(ds.data.data()), n(ds.n), d(static_cast<std::size_t>(ds.d)) {
    // Checked once here, so row() needs only its id check.
    ensure_eq(ds.data.size(), checked_mul(ds.n, ds.d), "row data length differs from n*d");
  }
  const float* row(uint32_t a) const {
    if (a >= n) [[unlikely]] fault_index(a, n, std::source_location::current());
    return data + static_cast<std::size_t>(a) * d;
  }
  void prefetch(uint32_t a) const {
    // Out-of-range ids are skipped without a fault. The fault comes from row() when the id is
    // read.
    if (a < n) prefetch_floats(data + static_cast<std::size_t>(a) * d, d);
  }
  float operator()(uint32_t a, uint32_t b) const { return kernels.l2_sq(row(a), row(b), d); }
  // out[t] = distance(q, ids[t]), several rows per pass with the same bits.
  void many(uint32_t q, std::span<const uint32_t> ids, std::vector<const float*>& ptrs,
            std::vector<const uint8_t*>&, float* out) const {
    // Gathers row pointers into the task's reused buffer and measures them in one batched kernel
    // call. `code_ptrs` is left alone.
    ptrs.resize(ids.size());
    for (std::size_t t = 0; t < ids.size(); ++t) ptrs[t] = row(ids[t]);
    kernels.l2_sq_rows(row(q), ptrs.data(), ids.size(), d, out);
  }
};

// Code distances between rows of the store.
struct CodeDist {
  const Sq8Store& s;

  explicit CodeDist(const Sq8Store& store) : s(store) {
    // Weights are checked once. Each row access is still range-checked by code_row.
    if (s.weights.size() < s.d) [[unlikely]]
      fault_range(0, s.d, s.weights.size(), std::source_location::current());
  }
  float operator()(uint32_t a, uint32_t b) const {
    return kernels.sq8_l2_sq(code_row(s, a), code_row(s, b), s.weights.data(),
                      static_cast<std::size_t>(s.d));
  }
  void prefetch(uint32_t a) const {
    // The d > 0 test guards the division. One prefetch is issued per 64 bytes of the row.
    if (s.d > 0 && a < s.codes.size() / s.d) {
      const uint8_t* p = s.codes.data() + static_cast<std::size_t>(a) * s.d;
      for (std::size_t off = 0; off < s.d; off += 64) __builtin_prefetch(p + off);
    }
  }
  void many(uint32_t q, std::span<const uint32_t> ids, std::vector<const float*>&,
            std::vector<const uint8_t*>& ptrs, float* out) const {
    ptrs.resize(ids.size());
    for (std::size_t t = 0; t < ids.size(); ++t) ptrs[t] = code_row(s, ids[t]);
    kernels.sq8_l2_sq_rows(code_row(s, q), ptrs.data(), ids.size(), s.weights.data(),
                    static_cast<std::size_t>(s.d), out);
  }
};

// ---------------------------------------------------------- list sources

// A list of the build graph, copied while its lock is held.
struct BuildLists {
  HnswBuildGraph& g;
  // The list is copied under its lock so the search walks a snapshot while other tasks may rewrite
  // it. The span points into `buf` and is valid until `buf` is next reused.
  std::span<const uint32_t> list(uint32_t node, uint64_t level, std::vector<uint32_t>& buf) const {
    LockedList& l = g.list(node, level);
    {
      auto guard = l.lock.lock();
      buf.assign(l.ids.begin(), l.ids.end());
    }
    return buf;
  }
};

// A list of the frozen graph, read in place.
struct FrozenLists {
  const HnswIndex& g;
  std::span<const uint32_t> list(uint32_t node, uint64_t level, std::vector<uint32_t>&) const {
    // Reads the frozen list in place with checked indexing. The buffer is unused.
    return at(at(g.graph, node), static_cast<std::size_t>(level));
  }
};

// ------------------------------------------------------------------ heaps
//
// An entry is (bits of the squared distance, id) packed into one word, so
// that entries compare as unsigned integers, key first: no float comparison,
// and every NaN orders after +infinity.

using HeapEntry = uint64_t;

inline HeapEntry heap_entry(float d, uint32_t id) {
  // For non-negative floats the bit patterns order as the values do. With the key in the high
  // half, entries order by (distance, id). Example: 1.0f with id 7 gives 0x3F80000000000007.
  return (static_cast<uint64_t>(std::bit_cast<uint32_t>(d)) << 32) | id;
}
inline uint32_t entry_key(HeapEntry e) { return static_cast<uint32_t>(e >> 32); }
inline uint32_t entry_id(HeapEntry e) { return static_cast<uint32_t>(e); }

// Whether a parent holding p may stay above e (max-heap: p >= e).
template <bool Max>
inline bool stays_above(HeapEntry p, HeapEntry e) {
  // Equal entries count as staying put, so a sift stops at the first tie.
  return Max ? p >= e : p <= e;
}

template <bool Max>
inline void sift_up(std::vector<HeapEntry>& h, std::size_t slot, HeapEntry e) {
  // Moves parents down into the hole until e fits, then writes e once.
  while (slot > 0) {
    const std::size_t parent = (slot - 1) / 2;
    if (stays_above<Max>(h[parent], e)) break;
    h[slot] = h[parent];
    slot = parent;
  }
  h[slot] = e;
}

template <bool Max>
inline void heap_push(std::vector<HeapEntry>& h, HeapEntry e) {
  h.push_back(e);
  sift_up<Max>(h, h.size() - 1, e);
}

// Removes the top into `out`; false on an empty heap.
template <bool Max>
inline bool heap_pop(std::vector<HeapEntry>& h, HeapEntry& out) {
  // Removes the last entry x. The hole at the root is walked down to a leaf, each time to the
  // child that belongs above. Then x is sifted up from there.
  if (h.empty()) return false;
  const HeapEntry x = h.back();
  h.pop_back();
  if (h.empty()) {
    out = x;
    return true;
  }
  out = h[0];
  const std::size_t size = h.size();
  std::size_t hole = 0;
  // This loop runs only while both children exist. A lone left child at the bottom is handled
  // after it.
  while (2 * hole + 2 < size) {
    const std::size_t l = 2 * hole + 1, r = l + 1;
    const std::size_t child = (Max ? h[l] <= h[r] : h[r] <= h[l]) ? r : l;
    h[hole] = h[child];
    hole = child;
  }
  if (2 * hole + 1 < size) {
    h[hole] = h[2 * hole + 1];
    hole = 2 * hole + 1;
  }
  sift_up<Max>(h, hole, x);
  return true;
}

// ---------------------------------------------------------- layer search

// Working lists of one task, reused by all its searches and insertions.
struct SearchBuffers {
  std::vector<HeapEntry> cand;    // min-heap: nearest on top
  std::vector<HeapEntry> result;  // max-heap: worst on top
  std::vector<uint32_t> copy;     // a neighbour list as it stood
  std::vector<uint32_t> fresh;    // its unvisited members
  std::vector<float> fresh_dist;
  // Filled by RowDist::many.
  std::vector<const float*> ptrs;
  // Filled by CodeDist::many.
  std::vector<const uint8_t*> code_ptrs;
  std::vector<Candidate> found;   // a search's answer
  std::vector<Candidate> pool;    // what a selection sorts
};

// The state of one piece of a parallel loop.
struct HnswTask {
  // Sized to n, so any node id can be marked. Each parallel piece gets its own task, so tasks
  // share no buffers.
  VisitedSet visited;
  SearchBuffers buf;
  explicit HnswTask(uint64_t n) : visited(n) {}
};

// The search's answer goes to buf.found.
template <class Dist, class Lists>
void search_layer_impl(const Dist& dist, const Lists& lists, uint32_t q, uint32_t entry,
                       uint64_t ef, uint64_t level, VisitedSet& visited, SearchBuffers& buf) {
  // Best-first search. `cand` holds the frontier, nearest first. `result` keeps the `width` best
  // found so far, worst on top. Expansion stops when the nearest candidate is farther than the
  // worst kept result.
  std::vector<HeapEntry>& cand = buf.cand;
  std::vector<HeapEntry>& result = buf.result;
  cand.clear();
  result.clear();
  const uint64_t width = ef > 0 ? ef : 1;  // ef 0 keeps one entry, as ef 1

  visited.start();
  const float d0 = dist(q, entry);
  visited.mark(entry);
  heap_push<false>(cand, heap_entry(d0, entry));
  heap_push<true>(result, heap_entry(d0, entry));

  HeapEntry c;
  while (heap_pop<false>(cand, c)) {
    // The comparison is strict, so a candidate exactly as far as the worst result is still
    // expanded.
    if (result.size() >= width && entry_key(c) > entry_key(result[0])) break;
    const std::span<const uint32_t> members = lists.list(entry_id(c), level, buf.copy);
    const std::size_t marks = visited.marks.size();
    // Warms the visited marks of all members before they are tested.
    for (const uint32_t v : members)
      if (v < marks) __builtin_prefetch(&visited.marks[v]);
    // Every unvisited member is marked and measured exactly once; the
    // admissions below then run in list order, as if one at a time.
    buf.fresh.clear();
    // Marking happens before any distance is measured, so a member repeated in the list, or
    // already seen, is measured only once.
    for (const uint32_t v : members) {
      if (visited.visited(v)) continue;
      visited.mark(v);
      dist.prefetch(v);
      buf.fresh.push_back(v);
    }
    if (buf.fresh.empty()) continue;
    buf.fresh_dist.resize(buf.fresh.size());
    // One batched call measures all fresh members against q.
    dist.many(q, buf.fresh, buf.ptrs, buf.code_ptrs, buf.fresh_dist.data());
    for (std::size_t t = 0; t < buf.fresh.size(); ++t) {
      const HeapEntry e = heap_entry(buf.fresh_dist[t], buf.fresh[t]);
      const bool full = result.size() >= width;
      // When full, only distance keys are compared. An entry with the same distance as the worst
      // is refused whatever its id.
      if (full && entry_key(e) >= entry_key(result[0])) continue;
      heap_push<false>(cand, e);
      heap_push<true>(result, e);
      // The entry was strictly nearer than the top, so the pop drops the old worst and the size
      // stays at `width`.
      if (full) {
        HeapEntry dropped;
        heap_pop<true>(result, dropped);
      }
    }
  }

  // Results come out in heap order, not sorted. Callers sort them or use closest().
  buf.found.resize(result.size());
  for (std::size_t t = 0; t < result.size(); ++t)
    buf.found[t] = Candidate{entry_id(result[t]), std::bit_cast<float>(entry_key(result[t]))};
}

// ------------------------------------------------------ neighbour choice

template <class Dist>
std::vector<uint32_t> select_neighbors_impl(const Dist& dist, std::vector<Candidate>& cands,
                                            uint32_t base, uint64_t m) {
  // Sorts `cands` in place by (distance, id). Candidate c is kept only if no already-kept s is
  // strictly nearer to c than base is, or gives an unordered distance. Example: base to c1 = 1,
  // base to c2 = 2, c1 to c2 = 1.5 < 2, so c2 is dropped.
  if (cands.size() >= 2) sort_by_dist_id(std::span<Candidate>(cands));
  std::vector<uint32_t> kept;
  for (const Candidate& c : cands) {
    if (c.id == base) continue;
    // The check comes before any distance is measured, so m = 0 returns an empty list.
    if (kept.size() >= m) break;
    bool keep = true;
    for (const uint32_t s : kept) {
      const float ds = dist(s, c.id);
      if (ds < c.dist || std::isunordered(ds, c.dist)) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(c.id);
  }
  return kept;
}

// -------------------------------------------------------------- insertion

template <class Dist>
void insert_impl(const Dist& dist, HnswBuildGraph& g, EntryPoint& ep,
                 std::span<const uint64_t> levels, const HnswParams& params, uint32_t i,
                 VisitedSet& visited, SearchBuffers& buf) {
  uint32_t cur;
  uint64_t top;
  {
    // The entry node and top level are read once under the read lock and used for the whole
    // insertion.
    auto guard = ep.lock.read();
    cur = ep.entry;
    top = ep.max_level;
  }
  const uint64_t level = at(levels, i);
  const BuildLists lists{g};

  // Greedy descent with width 1 through levels above the node's own. The loop does not run when
  // level >= top.
  for (uint64_t lc = top; lc > level; --lc) {
    search_layer_impl(dist, lists, i, cur, 1, lc, visited, buf);
    cur = closest(buf.found).value_or(cur);
  }
  // lc is unsigned, so the loop ends with the break at level 0 instead of a test that would wrap.
  for (uint64_t lc = std::min(level, top);; --lc) {
    search_layer_impl(dist, lists, i, cur, params.ef_construction, lc, visited, buf);
    const uint64_t limit = max_links(params.m, lc);
    // Copied because selection sorts its input, while `found` is still needed to pick the next
    // entry.
    buf.pool.assign(buf.found.begin(), buf.found.end());
    std::vector<uint32_t> links = select_neighbors_impl(dist, buf.pool, i, limit);
    {
      LockedList& own = g.list(i, lc);
      auto guard = own.lock.lock();
      // The node's own list is set and released before any back-link is added. Each back-link
      // takes only that neighbour's lock, so at most one list lock is held at a time.
      own.ids = links;
    }
    for (const uint32_t x : links) {
      LockedList& theirs = g.list(x, lc);
      auto guard = theirs.lock.lock();
      theirs.ids.push_back(i);
      if (theirs.ids.size() > limit) {
        // Re-select x's links over all its members, the new one included,
        // measured from x; held under x's lock so that readers see either
        // the old list or the new one.
        buf.pool.resize(theirs.ids.size());
        for (std::size_t t = 0; t < theirs.ids.size(); ++t)
          buf.pool[t] = Candidate{theirs.ids[t], dist(x, theirs.ids[t])};
        // The neighbour's links are chosen again around x with the same limit, and node i itself
        // may be dropped.
        theirs.ids = select_neighbors_impl(dist, buf.pool, x, limit);
      }
    }
    // The nearest node found on this level becomes the entry for the next level down.
    cur = closest(buf.found).value_or(cur);
    if (lc == 0) break;
  }

  if (level > top) {
    auto guard = ep.lock.write();
    // Checked again under the write lock because another task may have raised the maximum level
    // since the read.
    if (level > ep.max_level) {
      ep.entry = i;
      ep.max_level = level;
    }
  }
}

// ------------------------------------------------------------------ query

template <class Dist>
void query_impl(const Dist& dist, const Dataset& ds, const HnswIndex& index, uint64_t ef,
                uint32_t q, VisitedSet& visited, SearchBuffers& buf, std::span<uint32_t> ids,
                std::span<float> dists) {
  const std::size_t stride = ids.size();
  ensure(stride > 0 && dists.size() == stride, "result slots of a row do not match its stride");
  const FrozenLists lists{index};
  uint32_t cur = index.entry;
  // Greedy descent with width 1 down to level 1, then a full search of level 0 with width max(ef,
  // stride).
  for (uint64_t lc = index.max_level; lc >= 1; --lc) {
    search_layer_impl(dist, lists, q, cur, 1, lc, visited, buf);
    cur = closest(buf.found).value_or(cur);
  }
  search_layer_impl(dist, lists, q, cur, std::max<uint64_t>(ef, stride), 0, visited, buf);
  std::vector<Candidate>& w = buf.found;
  if (w.size() >= 2) sort_by_dist_id(std::span<Candidate>(w));

  const std::span<const float> qrow = ds.row(q);
  std::vector<Candidate>& r = buf.pool;
  r.clear();
  bool has_self = false;
  // Only the first `stride` graph results are scored again, with exact float distances from the
  // rows, even when the graph was searched on codes.
  for (std::size_t t = 0; t < std::min(stride, w.size()); ++t) {
    const uint32_t id = w[t].id;
    r.push_back(Candidate{id, l2_sq(qrow, ds.row(id))});
    has_self |= id == q;
  }
  // Row q is added at distance 0 if absent. Sorting by (distance, id) puts it first unless an
  // exact duplicate has a smaller id.
  if (!has_self) r.push_back(Candidate{q, 0.0f});
  if (r.size() >= 2) sort_by_dist_id(std::span<Candidate>(r));
  // Trimming may drop the added self. If there are fewer than `stride` results, for example when n
  // is small, they are padded with (q, 0).
  r.resize(std::min(r.size(), stride));
  while (r.size() < stride) r.push_back(Candidate{q, 0.0f});
  for (std::size_t j = 0; j < stride; ++j) {
    ids[j] = r[j].id;
    dists[j] = report_distance(r[j].dist, ds.normalized);
  }
}

}  // namespace

// ============================================= public forms of the pieces

namespace {

template <class Lists>
std::vector<Candidate> search_layer_any(const HnswSpace& space, const Lists& lists, uint32_t q,
                                        uint32_t entry, uint64_t ef, uint64_t level,
                                        VisitedSet& visited) {
  SearchBuffers buf;
  // Code distances are used when the space has codes, row distances otherwise. Fresh buffers are
  // made each call.
  if (space.codes)
    search_layer_impl(CodeDist(*space.codes), lists, q, entry, ef, level, visited, buf);
  else
    search_layer_impl(RowDist(*space.rows), lists, q, entry, ef, level, visited, buf);
  return std::move(buf.found);
}

}  // namespace

std::vector<Candidate> search_layer(const HnswSpace& space, HnswBuildGraph& g, uint32_t q,
                                    uint32_t entry, uint64_t ef, uint64_t level,
                                    VisitedSet& visited) {
  // Walks the build graph, copying each list under its lock.
  return search_layer_any(space, BuildLists{g}, q, entry, ef, level, visited);
}

std::vector<Candidate> search_layer(const HnswSpace& space, const HnswIndex& g, uint32_t q,
                                    uint32_t entry, uint64_t ef, uint64_t level,
                                    VisitedSet& visited) {
  // Walks the frozen index in place.
  return search_layer_any(space, FrozenLists{g}, q, entry, ef, level, visited);
}

std::vector<uint32_t> select_neighbors(const HnswSpace& space, std::vector<Candidate>& candidates,
                                       uint32_t base, uint64_t m) {
  // The candidates are sorted in place, as the selection does.
  if (space.codes) return select_neighbors_impl(CodeDist(*space.codes), candidates, base, m);
  return select_neighbors_impl(RowDist(*space.rows), candidates, base, m);
}

// Returns the first entry with the least distance by dist_less. Ties keep the earlier entry, and
// an empty list gives nullopt.
std::optional<uint32_t> closest(std::span<const Candidate> list) {
  if (list.empty()) return std::nullopt;
  Candidate best = list[0];
  for (std::size_t t = 1; t < list.size(); ++t)
    if (dist_less(list[t].dist, best.dist)) best = list[t];
  return best.id;
}

namespace {

void insert_node(const HnswSpace& space, HnswBuildGraph& g, EntryPoint& ep,
                 std::span<const uint64_t> levels, const HnswParams& params, uint32_t i,
                 VisitedSet& visited, SearchBuffers& buf) {
  // The same code-or-row choice as the search, with the task's own buffers.
  if (space.codes)
    return insert_impl(CodeDist(*space.codes), g, ep, levels, params, i, visited, buf);
  insert_impl(RowDist(*space.rows), g, ep, levels, params, i, visited, buf);
}

// Row q's self-kNN answer from the finished graph: `stride` ids and reported
// distances, the row's own id first unless exact duplicates with smaller ids
// crowd it out, padded with (q, 0).
void query_node(const HnswSpace& space, const HnswIndex& index, uint64_t ef, uint32_t q,
                VisitedSet& visited, SearchBuffers& buf, std::span<uint32_t> ids,
                std::span<float> dists) {
  // The graph is walked by codes when there are any, but `*space.rows` is always used for the
  // final exact distances.
  if (space.codes)
    return query_impl(CodeDist(*space.codes), *space.rows, index, ef, q, visited, buf, ids,
                      dists);
  query_impl(RowDist(*space.rows), *space.rows, index, ef, q, visited, buf, ids, dists);
}

}  // namespace

void hnsw_insert(const HnswSpace& space, HnswBuildGraph& g, EntryPoint& ep,
                 std::span<const uint64_t> levels, const HnswParams& params, uint32_t i,
                 VisitedSet& visited) {
  // Buffers last only for this one insertion.
  SearchBuffers buf;
  insert_node(space, g, ep, levels, params, i, visited, buf);
}

// ================================================================= driver

KnnResult hnsw_build_self_knn(const Dataset& ds, const HnswParams& params, uint64_t n_neighbors) {
  std::optional<Sq8Store> store;
  // The store exists only with QUANTIZE_SQ8 and lives until the queries end.
  if (params.quantize == QUANTIZE_SQ8) store.emplace(sq8_train_encode(ds));
  const HnswSpace space{&ds, store ? &*store : nullptr};

  const uint64_t n = ds.n;
  const uint64_t stride = self_knn_stride(n, n_neighbors);
  HnswIndex index;
  if (n > 0) {
    // Node ids are 32-bit.
    ensure(n - 1 <= std::numeric_limits<uint32_t>::max(), "more rows than node ids");
    std::vector<uint64_t> levels = draw_levels(n, params.m, params.seed);
    HnswBuildGraph g = make_build_graph(levels);
    EntryPoint ep;
    ep.entry = 0;
    // Node 0 starts as entry at its own level. Its lists begin empty and gain members only as
    // back-links.
    ep.max_level = levels[0];
    // Node 0 is the first entry node and is never inserted itself.
    parallel_for_init(
        static_cast<std::size_t>(n - 1), [n] { return HnswTask(n); },
        [&](HnswTask& task, std::size_t t) {
          // Task t inserts node t + 1. Insertions run in parallel and share the graph and the
          // entry point through their locks.
          insert_node(space, g, ep, levels, params, static_cast<uint32_t>(t + 1), task.visited,
                      task.buf);
        });
    // Freezing happens after every insertion has finished.
    index.graph = freeze_graph(g);
    {
      auto guard = ep.lock.read();
      index.entry = ep.entry;
      index.max_level = ep.max_level;
    }
    // Frees the levels before the query pass.
    levels = {};
  }

  // The search width is never smaller than the number of result slots per row.
  const uint64_t ef = std::max(params.ef_search, stride);
  KnnResult out = make_knn_result(n, stride);
  // Each row q is queried independently and writes only its own `stride` slots.
  parallel_row_chunks(
      std::span<uint32_t>(out.indices), std::span<float>(out.distances),
      static_cast<std::size_t>(stride), [n] { return HnswTask(n); },
      [&](HnswTask& task, std::size_t q, std::span<uint32_t> ids, std::span<float> dists) {
        query_node(space, index, ef, static_cast<uint32_t>(q), task.visited, task.buf, ids,
                   dists);
      });
  // The index and the codes are released before the result is returned.
  index = HnswIndex{};
  store.reset();
  return out;
}

}  // namespace orvex
