// The partition's algorithms, generic over the distance functor so that a
// benchmark can count distance evaluations in its own instantiation without
// touching the library's. The library uses them through ball_carving.hpp
// with L2Distance only.
#pragma once

#include <xmmintrin.h>
#include <emmintrin.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>

#include "core/metric.hpp"
#include "core/partition/ball_carving.hpp"
#include "core/support.hpp"
#include "core/types.hpp"

namespace orvex::carving_detail {

// out[j] = l2_sq(a, bs[j]) for j < count.
struct L2Distance {
  void operator()(const float* a, const float* const* bs, std::size_t count, std::size_t d,
                  float* out) const {
    kernels.l2_sq_rows(a, bs, count, d, out);
  }
};

// Rows of a subset are scattered over the data, so each walk over ids asks
// for the row a few ids ahead.
inline constexpr std::size_t PREFETCH_AHEAD = 4;

inline void prefetch_row(const float* row, uint64_t d) { prefetch_floats(row, d); }

// Ids screened against the leaders in one pass of dot_groups.
inline constexpr std::size_t CARVE_BLOCK = 16;

inline constexpr std::size_t round_up_group(std::size_t m) {
  return (m + GROUP_ROWS - 1) / GROUP_ROWS * GROUP_ROWS;
}

// Index of the first of the `count` values strictly smallest; 0 when none is
// below +infinity (NaN never wins). `dists` holds round_up_group(count)
// values, those past `count` +infinity. Sixteen independent running minima
// (lane l sees j = l mod 16, first of equals kept) are merged by value, then
// by index among the lanes that hold the minimum; this is the index the
// sequential strictly-smaller scan finds.
inline uint64_t first_min_index(const float* dists, std::size_t count) {
  const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
  __m128 best[4] = {inf, inf, inf, inf};
  __m128i which[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                      _mm_setzero_si128()};
  __m128i idx[4] = {_mm_setr_epi32(0, 1, 2, 3), _mm_setr_epi32(4, 5, 6, 7),
                    _mm_setr_epi32(8, 9, 10, 11), _mm_setr_epi32(12, 13, 14, 15)};
  const __m128i step = _mm_set1_epi32(static_cast<int>(GROUP_ROWS));
  const std::size_t padded = round_up_group(count);
  for (std::size_t base = 0; base < padded; base += GROUP_ROWS) {
    for (int r = 0; r < 4; ++r) {
      const __m128 v = _mm_loadu_ps(dists + base + 4 * r);
      const __m128 lt = _mm_cmplt_ps(v, best[r]);  // false for NaN
      best[r] = _mm_or_ps(_mm_and_ps(lt, v), _mm_andnot_ps(lt, best[r]));
      const __m128i lti = _mm_castps_si128(lt);
      which[r] = _mm_or_si128(_mm_and_si128(lti, idx[r]), _mm_andnot_si128(lti, which[r]));
      idx[r] = _mm_add_epi32(idx[r], step);
    }
  }
  alignas(16) float bv[GROUP_ROWS];
  alignas(16) uint32_t wv[GROUP_ROWS];
  for (int r = 0; r < 4; ++r) {
    _mm_store_ps(bv + 4 * r, best[r]);
    _mm_store_si128(reinterpret_cast<__m128i*>(wv + 4 * r), which[r]);
  }
  float g = bv[0];
  for (std::size_t l = 1; l < GROUP_ROWS; ++l) g = bv[l] < g ? bv[l] : g;
  if (!(g < std::numeric_limits<float>::infinity())) return 0;
  uint32_t out = std::numeric_limits<uint32_t>::max();
  for (std::size_t l = 0; l < GROUP_ROWS; ++l)
    out = (bv[l] == g && wv[l] < out) ? wv[l] : out;
  return out;
}

// Index of the first of `count` rows strictly nearest to `a`; 0 when none
// is below +infinity (so NaN never wins). `dists` has room for count floats.
template <class Dist>
inline uint64_t nearest_of(const float* a, const float* const* rows, uint64_t count, uint64_t d,
                           float* dists, const Dist& dist) {
  dist(a, rows, count, d, dists);
  float best = std::numeric_limits<float>::infinity();
  uint64_t which = 0;
  for (uint64_t j = 0; j < count; ++j) {
    if (dists[j] < best) {
      best = dists[j];
      which = j;
    }
  }
  return which;
}

// Bounded nearest-first buffer of at most k (dist, index) entries. Each
// insert keeps it as a stable sort by distance would; comparisons with a NaN
// fault exactly where that sort would compare one.
class NearestBuffer {
 public:
  explicit NearestBuffer(uint64_t k) : k_(k) {}

  void clear() { buf_.clear(); }

  void offer(float dist, uint32_t index) {
    if (buf_.size() < k_) {
      buf_.push_back({dist, index});
      if (buf_.size() >= 2) settle_last();
    } else if (k_ > 0 && dist < buf_.back().dist) {
      buf_.back() = {dist, index};
      if (k_ >= 2) settle_last();
    }
  }

  std::span<const DistId> entries() const { return buf_; }

 private:
  // Moves the last entry behind the last entry not greater than it.
  void settle_last() {
    const DistId e = buf_.back();
    std::size_t i = buf_.size() - 1;
    while (i > 0 && dist_less(e.dist, buf_[i - 1].dist)) {
      buf_[i] = buf_[i - 1];
      --i;
    }
    buf_[i] = e;
  }

  uint64_t k_;
  std::vector<DistId> buf_;
};

// Screening by dot products (the bound is in core/metric.hpp, see
// SCREEN_NORM_LIMIT). A leader whose A - E lies above the smallest A + E is
// strictly farther than some other leader by l2_sq itself and cannot be the
// nearest; only the others are measured with l2_sq. Rows or leaders of norm
// 2^100 or more (or not finite) skip the screening.

// Screening bounds of `count` entries (padded to a multiple of 4, nl padded
// with +infinity): lo[j] < l2_sq < hi[j] for a row of squared norm nx; see
// SCREEN_NORM_LIMIT.
inline void screen_bounds(float nx, const float* dots, const float* nl, std::size_t count,
                          float factor, float* lo, float* hi) {
  const __m128 vx = _mm_set1_ps(nx), vf = _mm_set1_ps(factor), floor = _mm_set1_ps(SCREEN_FLOOR);
  const __m128 two = _mm_set1_ps(2.0f);
  for (std::size_t j = 0; j < count; j += 4) {
    const __m128 sum = _mm_add_ps(vx, _mm_loadu_ps(nl + j));
    const __m128 a = _mm_sub_ps(sum, _mm_mul_ps(two, _mm_loadu_ps(dots + j)));
    const __m128 e = _mm_add_ps(_mm_mul_ps(vf, sum), floor);
    _mm_storeu_ps(lo + j, _mm_sub_ps(a, e));
    _mm_storeu_ps(hi + j, _mm_add_ps(a, e));
  }
}

// Smallest of `count` values (a multiple of 4, none NaN).
inline float min_of(const float* v, std::size_t count) {
  __m128 m0 = _mm_set1_ps(std::numeric_limits<float>::infinity()), m1 = m0;
  std::size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    m0 = _mm_min_ps(m0, _mm_loadu_ps(v + j));
    m1 = _mm_min_ps(m1, _mm_loadu_ps(v + j + 4));
  }
  if (j < count) m0 = _mm_min_ps(m0, _mm_loadu_ps(v + j));
  alignas(16) float t[4];
  _mm_store_ps(t, _mm_min_ps(m0, m1));
  return std::min(std::min(t[0], t[1]), std::min(t[2], t[3]));
}

// Writes to `cand` the indices j < m (ascending) that screening cannot rule
// out for a row of squared norm nx, given its dot products `dots` with the
// leaders and their squared norms `nl` (both padded to a multiple of 4, nl
// with +infinity); returns their count (at least 1).
inline std::size_t screen_candidates(float nx, const float* dots, const float* nl, std::size_t m,
                                     float factor, uint8_t* cand) {
  const std::size_t padded = (m + 3) & ~std::size_t{3};
  alignas(16) float lo[round_up_group(MAX_LEADERS)], hi[round_up_group(MAX_LEADERS)];
  screen_bounds(nx, dots, nl, padded, factor, lo, hi);
  // Lanes past m hold whatever the buffer held: +infinity instead.
  for (std::size_t j = m; j < padded; ++j) hi[j] = std::numeric_limits<float>::infinity();
  const __m128 vt = _mm_set1_ps(min_of(hi, padded));
  std::size_t count = 0;
  for (std::size_t j = 0; j < padded; j += 4) {
    unsigned bits = static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(_mm_load_ps(lo + j), vt)));
    while (bits != 0) {
      const unsigned l = static_cast<unsigned>(__builtin_ctz(bits));
      bits &= bits - 1;
      if (j + l < m) cand[count++] = static_cast<uint8_t>(j + l);
    }
  }
  return count;
}

// Buffers one carving run reuses from step to step.
struct CarveScratch {
  std::vector<uint32_t> order;  // the step's shuffled copy of its ids
  std::vector<uint8_t> label;   // each id's leader
  std::vector<float> norms;     // squared norm of every row carved (screening)
};

// Row-leader pairs of one piece of a step's labelling: each id's leader is
// found on its own, so the ids are cut into chunks of about this much work
// (whole CARVE_BLOCKs) that the pool shares out; a step too small for two
// chunks runs on the calling thread.
inline constexpr std::size_t CARVE_CHUNK_WORK = 8192;

// What one carving step's labelling reads: its ids, its leaders (rows,
// packed for dot_groups, squared norms padded with +infinity) and the
// screening constants.
struct LeaderSet {
  const float* data;
  uint64_t d;
  const uint32_t* ids;
  std::size_t s;
  const float* const* rows;  // m leader rows
  std::size_t m;
  const float* packed;       // group_rows of the leader rows
  const float* nl;           // round_up_group(m) squared norms
  const float* norms;        // squared norm of every row, by id
  bool screen;
  float factor;
};

// label[i] for the ids of blocks [b_lo, b_hi) (CARVE_BLOCK ids each): the
// first leader strictly nearest by l2_sq, found among the leaders that
// screening leaves.
template <class Dist>
void label_blocks(const LeaderSet& ls, std::size_t b_lo, std::size_t b_hi, uint8_t* label,
                  const Dist& dist) {
  const float* data = ls.data;
  const uint64_t d = ls.d;
  const std::size_t s = ls.s, m = ls.m, stride = round_up_group(m);
  const uint32_t* id_list = ls.ids;
  alignas(64) float dots[CARVE_BLOCK * round_up_group(MAX_LEADERS)];
  alignas(64) float exact[round_up_group(MAX_LEADERS)];
  for (float& x : exact) x = std::numeric_limits<float>::infinity();
  const float* qs[CARVE_BLOCK];
  const float* cand_rows[MAX_LEADERS];
  uint8_t cand[MAX_LEADERS];
  const std::size_t end = std::min(s, b_hi * CARVE_BLOCK);
  for (std::size_t i = b_lo * CARVE_BLOCK; i < end; i += CARVE_BLOCK) {
    const std::size_t nb = std::min<std::size_t>(CARVE_BLOCK, end - i);
    for (std::size_t q = 0; q < nb; ++q) qs[q] = data + uint64_t{id_list[i + q]} * d;
    if (ls.screen) kernels.dot_groups(qs, nb, ls.packed, m, d, dots, stride);
    for (std::size_t q = 0; q < nb; ++q) {
      // The next block's rows, one per id here, so that the requests are
      // spread over the block's work rather than queued at once.
      if (i + CARVE_BLOCK + q < end)
        prefetch_row(data + uint64_t{id_list[i + CARVE_BLOCK + q]} * d, d);
      const float nx = ls.norms[id_list[i + q]];
      if (ls.screen && nx < SCREEN_NORM_LIMIT) {
        const std::size_t nc = screen_candidates(nx, dots + q * stride, ls.nl, m, ls.factor, cand);
        if (nc == 1) {
          label[i + q] = cand[0];
          continue;
        }
        for (std::size_t c = 0; c < nc; ++c) cand_rows[c] = ls.rows[cand[c]];
        dist(qs[q], cand_rows, nc, d, exact);
        float best = std::numeric_limits<float>::infinity();
        uint8_t which = cand[0];
        for (std::size_t c = 0; c < nc; ++c) {
          const bool lt = exact[c] < best;
          best = lt ? exact[c] : best;
          which = lt ? cand[c] : which;
        }
        label[i + q] = which;
      } else {
        dist(qs[q], ls.rows, m, d, exact);
        label[i + q] = static_cast<uint8_t>(first_min_index(exact, m));
      }
    }
  }
}

template <class Dist>
void carve_step(const Dataset& ds, uint64_t c_max, std::vector<uint32_t> ids, uint64_t depth,
                RandomStream& stream, Leaves& leaves, const Dist& dist, CarveScratch& sc) {
  const uint64_t s = ids.size();
  if (s <= c_max) {
    leaves.push_back(std::move(ids));
    return;
  }
  if (c_max == 0) fault("attempt to divide by zero (c_max is 0)");
  uint64_t k = 2 * s / c_max;
  if (k < 3) k = 2;
  k = std::min(k, s);
  const uint64_t m = std::min(k, MAX_LEADERS);

  const uint64_t d = ds.d;
  const float* data = ds.data.data();
  // The whole copy is shuffled even though only its front is used: the
  // number of draws is part of the stream's course.
  const float* leader_rows[MAX_LEADERS];
  sc.order.assign(ids.begin(), ids.end());
  shuffle_from_end(stream, std::span<uint32_t>(sc.order));
  for (uint64_t j = 0; j < m; ++j) leader_rows[j] = data + uint64_t{sc.order[j]} * d;

  static_assert(MAX_LEADERS <= 256, "leader labels are bytes");
  sc.label.resize(s);
  uint8_t* label = sc.label.data();
  const uint32_t* id_list = ids.data();
  const std::size_t stride = round_up_group(m);
  alignas(64) float nl[round_up_group(MAX_LEADERS)];
  bool screen = screening_fits(d);
  for (std::size_t j = 0; j < stride; ++j) {
    nl[j] = j < m ? sc.norms[sc.order[j]] : std::numeric_limits<float>::infinity();
    if (j < m && !(nl[j] < SCREEN_NORM_LIMIT)) screen = false;
  }
  const std::vector<float> packed = group_rows(leader_rows, m, d);
  const LeaderSet ls{data,          d,     id_list, s, leader_rows, m, packed.data(), nl,
                     sc.norms.data(), screen, screening_factor(d)};
  // Only the labels are shared out, and each depends on its own id alone:
  // the draws above and the groups below stay on this thread, in order.
  const std::size_t blocks = (s + CARVE_BLOCK - 1) / CARVE_BLOCK;
  const std::size_t chunk = std::max<std::size_t>(1, CARVE_CHUNK_WORK / (CARVE_BLOCK * m));
  const std::size_t chunks = (blocks + chunk - 1) / chunk;
  if (chunks < 2) {
    label_blocks(ls, 0, blocks, label, dist);
  } else {
    parallel_for(chunks, [&](std::size_t lo, std::size_t hi) {
      label_blocks(ls, lo * chunk, std::min(blocks, hi * chunk), label, dist);
    });
  }
  std::vector<std::vector<uint32_t>> groups(m);
  {
    std::size_t count[MAX_LEADERS] = {};
    for (std::size_t i = 0; i < s; ++i) ++count[label[i]];
    for (uint64_t j = 0; j < m; ++j) groups[j].resize(count[j]);
    uint32_t* fill[MAX_LEADERS];
    for (uint64_t j = 0; j < m; ++j) fill[j] = groups[j].data();
    for (std::size_t i = 0; i < s; ++i) *fill[label[i]]++ = id_list[i];
  }
  std::vector<uint32_t>().swap(ids);

  const uint64_t balance = saturating_u64(static_cast<double>(s) * CARVE_BALANCE);
  for (std::vector<uint32_t>& group : groups) {
    const uint64_t size = group.size();
    if (size == 0) continue;
    if (size <= c_max) {
      leaves.push_back(std::move(group));
    } else if (depth > CARVE_MAX_DEPTH || size > balance) {
      // Carving stopped making progress: shuffled chunks of c_max ids.
      shuffle_from_end(stream, std::span<uint32_t>(group));
      for (uint64_t start = 0; start < size; start += c_max) {
        const uint64_t end = std::min(size, start + c_max);
        leaves.emplace_back(group.begin() + static_cast<std::ptrdiff_t>(start),
                            group.begin() + static_cast<std::ptrdiff_t>(end));
      }
      std::vector<uint32_t>().swap(group);
    } else {
      carve_step(ds, c_max, std::move(group), depth + 1, stream, leaves, dist, sc);
    }
  }
}

template <class Dist>
void carve(const Dataset& ds, uint64_t c_max, std::vector<uint32_t> ids, uint64_t depth,
           RandomStream& stream, Leaves& leaves, const Dist& dist) {
  CarveScratch sc;
  if (ids.size() > c_max && c_max != 0) {  // c_max 0 faults in the first step
    (void)ds.row(*std::max_element(ids.begin(), ids.end()));  // every id is a row
    // Every row's, so that the pieces write disjoint entries.
    sc.norms.resize(ds.n);
    parallel_for(ds.n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) sc.norms[i] = sq_norm(ds.data.data() + i * ds.d, ds.d);
    });
  }
  carve_step(ds, c_max, std::move(ids), depth, stream, leaves, dist, sc);
}

template <class Dist>
PivotGroups pivot_groups(std::span<const float> cents, uint64_t L, uint64_t d, uint64_t run_seed,
                         const Dist& dist) {
  ensure(cents.size() == checked_mul(L, d), "leaf centroids do not match the leaf count");
  ensure(L >= 1, "pivot groups need at least one leaf");
  const uint64_t P = std::min(saturating_u64(std::ceil(std::sqrt(static_cast<double>(L)))), L);

  PivotGroups pg;
  {
    RandomStream stream = stream_from_seed(run_seed ^ PIVOT_RNG_TAG);
    std::vector<uint64_t> order(checked_len(L, sizeof(uint64_t)));
    std::iota(order.begin(), order.end(), uint64_t{0});
    shuffle_from_end(stream, std::span<uint64_t>(order));
    order.resize(P);
    pg.pivots = std::move(order);
  }
  pg.groups.resize(P);
  pg.centroids = zeroed<float>(checked_mul(P, d));
  const float* c0 = cents.data();
  std::vector<const float*> pivot_rows(P);
  for (uint64_t j = 0; j < P; ++j) pivot_rows[j] = c0 + pg.pivots[j] * d;
  std::vector<float> dists(P);
  for (uint64_t c = 0; c < L; ++c) {
    const float* a = c0 + c * d;
    const uint64_t g = nearest_of(a, pivot_rows.data(), P, d, dists.data(), dist);
    pg.groups[g].push_back(static_cast<uint32_t>(c));
    float* gc = pg.centroids.data() + g * d;
    for (uint64_t j = 0; j < d; ++j) gc[j] = gc[j] + a[j];
  }
  for (uint64_t g = 0; g < P; ++g) {
    const float count = static_cast<float>(std::max<std::size_t>(pg.groups[g].size(), 1));
    const float factor = 1.0f / count;
    float* gc = pg.centroids.data() + g * d;
    for (uint64_t j = 0; j < d; ++j) gc[j] = gc[j] * factor;
  }
  return pg;
}

// Runs `piece_pairs(scratch, lo, hi, out)` for pieces of the rows in
// parallel; each piece collects its rows' pairs in row order, and the pieces
// are joined in range order.
template <class Init, class PiecePairs>
std::vector<ReplicaPair> pairs_in_row_order(uint64_t n, Init&& init, PiecePairs&& piece_pairs) {
  struct Piece {
    uint64_t lo;
    std::vector<ReplicaPair> pairs;
  };
  std::vector<Piece> pieces;
  std::mutex pieces_lock;
  parallel_for(n, [&](std::size_t lo, std::size_t hi) {
    auto scratch = init();
    std::vector<ReplicaPair> out;
    piece_pairs(scratch, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), out);
    std::lock_guard<std::mutex> hold(pieces_lock);
    pieces.push_back({lo, std::move(out)});
  });
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.lo < b.lo; });
  uint64_t total = 0;
  for (const Piece& piece : pieces) total = checked_add(total, piece.pairs.size());
  std::vector<ReplicaPair> pairs;
  pairs.reserve(checked_len(total, sizeof(ReplicaPair)));
  for (Piece& piece : pieces) {
    pairs.insert(pairs.end(), piece.pairs.begin(), piece.pairs.end());
    std::vector<ReplicaPair>().swap(piece.pairs);
  }
  return pairs;
}

// The k-th smallest of `his` (which it may reorder), +infinity when fewer.
// A few smallest are kept in order as the values pass (the probes take 3,
// replicas usually 1 or 2); more go to a selection.
inline constexpr uint64_t KTH_BY_INSERTION = 8;
inline float kth_smallest(std::vector<float>& his, uint64_t k) {
  if (k == 0 || his.size() < k) return std::numeric_limits<float>::infinity();
  if (k <= KTH_BY_INSERTION) {
    float low[KTH_BY_INSERTION];
    std::size_t held = 0;
    for (const float v : his) {
      if (held == k && !(v < low[k - 1])) continue;
      std::size_t i = held < k ? held++ : k - 1;
      while (i > 0 && v < low[i - 1]) {
        low[i] = low[i - 1];
        --i;
      }
      low[i] = v;
    }
    return low[k - 1];
  }
  std::nth_element(his.begin(), his.begin() + static_cast<std::ptrdiff_t>(k - 1), his.end());
  return his[k - 1];
}

// Per-piece buffers of the replica loop.
struct ReplicaScratch {
  NearestBuffer probes{0};
  NearestBuffer near{0};
  std::vector<float> dists, dots, lo, hi, his;
  std::vector<uint32_t> ids;
  std::vector<const float*> rows;
};

// A list of leaves with their centroids laid out for dot_groups and their
// squared norms (padded to a multiple of 4 with +infinity).
struct PackedLeaves {
  std::vector<uint32_t> ids;
  std::vector<float> packed;
  std::vector<float> norms;
};

inline PackedLeaves pack_leaves(std::span<const uint32_t> ids, const float* c0, uint64_t d,
                                const std::vector<float>& norms) {
  PackedLeaves pl;
  pl.ids.assign(ids.begin(), ids.end());
  std::vector<const float*> rows(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) rows[i] = c0 + uint64_t{ids[i]} * d;
  pl.packed = group_rows(rows.data(), rows.size(), d);
  pl.norms.assign(round_up_group(ids.size()), std::numeric_limits<float>::infinity());
  for (std::size_t i = 0; i < ids.size(); ++i) pl.norms[i] = norms[ids[i]];
  return pl;
}

// Offers to `near`, in list order, the leaves of `lists` (their order
// concatenated) but the one at skip_at[g] of list g (none when past its
// end) that screening cannot rule out of its k nearest, each with its l2_sq
// distance. dots[g] holds list g's dot products with row a (of squared norm
// nx), room for round_up_group(size) values.
template <class Dist>
void offer_screened(ReplicaScratch& sc, NearestBuffer& near, uint64_t k, const float* a, float nx,
                    const PackedLeaves* const* lists, std::size_t nlists,
                    const float* const* dots, const std::size_t* skip_at,
                    const float* const* leaf_rows, uint64_t d, float factor, const Dist& dist) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  std::size_t total = 0, real = 0;
  for (std::size_t g = 0; g < nlists; ++g) {
    total += round_up_group(lists[g]->ids.size());
    real += lists[g]->ids.size() - (skip_at[g] < lists[g]->ids.size() ? 1 : 0);
  }
  if (sc.lo.size() < total) {
    sc.lo.resize(total);
    sc.hi.resize(total);
  }
  std::size_t off = 0;
  for (std::size_t g = 0; g < nlists; ++g) {
    const PackedLeaves& pl = *lists[g];
    const std::size_t size = pl.ids.size(), padded = (size + 3) & ~std::size_t{3};
    screen_bounds(nx, dots[g], pl.norms.data(), padded, factor, sc.lo.data() + off,
                  sc.hi.data() + off);
    // Pads and the skipped leaf: never below the bound, never a candidate.
    for (std::size_t i = size; i < padded; ++i) sc.hi[off + i] = inf;
    if (skip_at[g] < size) {
      sc.hi[off + skip_at[g]] = inf;
      sc.lo[off + skip_at[g]] = std::numeric_limits<float>::quiet_NaN();
    }
    off += round_up_group(size);
  }
  float top = inf;
  if (k >= 1 && real > k) {
    if (k == 1) {
      off = 0;
      for (std::size_t g = 0; g < nlists; ++g) {
        const std::size_t size = lists[g]->ids.size();
        top = std::min(top, min_of(sc.hi.data() + off, (size + 3) & ~std::size_t{3}));
        off += round_up_group(size);
      }
    } else {
      sc.his.clear();
      off = 0;
      for (std::size_t g = 0; g < nlists; ++g) {
        const std::size_t size = lists[g]->ids.size();
        for (std::size_t i = 0; i < size; ++i)
          if (i != skip_at[g]) sc.his.push_back(sc.hi[off + i]);
        off += round_up_group(size);
      }
      top = kth_smallest(sc.his, k);
    }
  }
  // Room for every entry, so that the candidates are written in place.
  if (sc.ids.size() < total) {
    sc.ids.resize(total);
    sc.rows.resize(total);
  }
  std::size_t taken = 0;
  const __m128 vt = _mm_set1_ps(top);
  off = 0;
  for (std::size_t g = 0; g < nlists; ++g) {
    const PackedLeaves& pl = *lists[g];
    const std::size_t size = pl.ids.size();
    for (std::size_t j = 0; j < size; j += 4) {
      unsigned bits = static_cast<unsigned>(
          _mm_movemask_ps(_mm_cmple_ps(_mm_loadu_ps(sc.lo.data() + off + j), vt)));
      while (bits != 0) {
        const std::size_t i = j + static_cast<unsigned>(__builtin_ctz(bits));
        bits &= bits - 1;
        if (i < size) {
          sc.ids[taken] = pl.ids[i];
          sc.rows[taken++] = leaf_rows[pl.ids[i]];
        }
      }
    }
    off += round_up_group(size);
  }
  if (sc.dists.size() < taken) sc.dists.resize(taken);
  for (std::size_t base = 0; base < taken; base += 64) {
    const std::size_t cnt = std::min<std::size_t>(64, taken - base);
    dist(a, sc.rows.data() + base, cnt, d, sc.dists.data() + base);
  }
  for (std::size_t i = 0; i < taken; ++i) near.offer(sc.dists[i], sc.ids[i]);
}

// Rows whose replica leaves are screened share one pass of dot_groups over
// the probes (grouped path) or the leaves (flat path) per block.
inline constexpr std::size_t REPLICA_BLOCK = 16;
// Rows of one chunk of the grouped path (their rows and member dot products
// stay in the second-level cache).
inline constexpr uint32_t REPLICA_CHUNK = 1024;

template <class Dist>
std::vector<ReplicaPair> assign_replicas(const Dataset& ds, uint64_t L,
                                         std::span<const uint32_t> home,
                                         std::span<const float> cents, uint64_t extra,
                                         uint64_t run_seed, const Dist& dist) {
  const uint64_t n = ds.n, d = ds.d;
  ensure_eq(home.size(), n, "leaf_of does not cover the rows");
  ensure(cents.size() == checked_mul(L, d), "leaf centroids do not match the leaf count");
  ensure(n <= (uint64_t{1} << 32), "row ids do not fit in 32 bits");
  ensure(L <= (uint64_t{1} << 32), "leaf indices do not fit in 32 bits");
  for (const uint32_t b : home) checked_index(b, L);
  const float* data = ds.data.data();
  (void)ds.row(n == 0 ? 0 : n - 1);  // the rows cover n*d floats
  const float* c0 = cents.data();

  std::vector<const float*> leaf_rows(L);
  for (uint64_t c = 0; c < L; ++c) leaf_rows[c] = c0 + c * d;

  // Offers the leaves list[0..len) but `skip` to the buffer, in list order.
  const auto offer_all = [&](NearestBuffer& near, std::vector<float>& dists, const float* a,
                             const uint32_t* list, std::size_t len, uint32_t skip) {
    if (dists.size() < len) dists.resize(len);
    std::size_t cut = std::find(list, list + len, skip) - list;
    const float* const* rows = leaf_rows.data();
    const auto run = [&](std::size_t lo, std::size_t hi) {
      if (lo >= hi) return;
      const float* ptrs[64];
      for (std::size_t base = lo; base < hi; base += 64) {
        const std::size_t cnt = std::min<std::size_t>(64, hi - base);
        for (std::size_t i = 0; i < cnt; ++i) ptrs[i] = rows[list[base + i]];
        dist(a, ptrs, cnt, d, dists.data() + base);
      }
      for (std::size_t i = lo; i < hi; ++i) near.offer(dists[i], list[i]);
    };
    run(0, cut);
    if (cut < len) run(cut + 1, len);
  };

  // Screening by dot products (see SCREEN_NORM_LIMIT) needs every centroid
  // and the row of norm below the limit; other rows take the plain path.
  std::vector<float> cent_norms(L);
  bool screen = screening_fits(d);
  for (uint64_t c = 0; c < L; ++c) {
    cent_norms[c] = sq_norm(c0 + c * d, d);
    if (!(cent_norms[c] < SCREEN_NORM_LIMIT)) screen = false;
  }
  const float factor = screening_factor(d);
  const auto row_norm = [&](uint32_t p) { return sq_norm(data + uint64_t{p} * d, d); };
  const auto make_scratch = [&](uint64_t probes) {
    ReplicaScratch sc;
    sc.probes = NearestBuffer(probes);
    sc.near = NearestBuffer(extra);
    return sc;
  };

  if (L < GROUPED_MIN_LEAVES) {
    std::vector<uint32_t> all(L);
    std::iota(all.begin(), all.end(), uint32_t{0});
    // With every other leaf taken there is nothing to screen.
    if (extra >= L - 1) screen = false;
    PackedLeaves packed_all;
    if (screen) packed_all = pack_leaves(all, c0, d, cent_norms);
    const std::size_t stride = round_up_group(L);
    return pairs_in_row_order(
        n, [&] { return make_scratch(0); },
        [&](ReplicaScratch& sc, uint32_t lo, uint32_t hi, std::vector<ReplicaPair>& out) {
          const PackedLeaves* lists[1] = {&packed_all};
          std::vector<float> block_dots;
          if (screen) block_dots.assign(REPLICA_BLOCK * stride, 0.0f);
          for (uint32_t b = lo; b < hi; b += REPLICA_BLOCK) {
            const uint32_t nb = std::min<uint32_t>(REPLICA_BLOCK, hi - b);
            const float* qs[REPLICA_BLOCK];
            for (uint32_t q = 0; q < nb; ++q) qs[q] = data + uint64_t{b + q} * d;
            if (screen)
              kernels.dot_groups(qs, nb, packed_all.packed.data(), L, d, block_dots.data(),
                                 stride);
            for (uint32_t q = 0; q < nb; ++q) {
              const uint32_t p = b + q;
              sc.near.clear();
              const float nx = screen ? row_norm(p) : 0.0f;
              const float* row_dots[1] = {block_dots.data() + q * stride};
              const std::size_t skip_at[1] = {home[p]};
              if (screen && nx < SCREEN_NORM_LIMIT)
                offer_screened(sc, sc.near, extra, qs[q], nx, lists, 1, row_dots, skip_at,
                               leaf_rows.data(), d, factor, dist);
              else
                offer_all(sc.near, sc.dists, qs[q], all.data(), all.size(), home[p]);
              for (const DistId& e : sc.near.entries()) out.push_back({e.id, p});
            }
          }
        });
  }

  const PivotGroups pg = pivot_groups(cents, L, d, run_seed, dist);
  const uint64_t P = pg.pivots.size();
  std::vector<const float*> group_rows_of(P);
  for (uint64_t g = 0; g < P; ++g) group_rows_of[g] = pg.centroids.data() + g * d;
  // The probes and every group's members, laid out once.
  std::vector<float> group_norms(P);
  for (uint64_t g = 0; g < P; ++g) {
    group_norms[g] = sq_norm(group_rows_of[g], d);
    if (!(group_norms[g] < SCREEN_NORM_LIMIT)) screen = false;
  }
  PackedLeaves packed_groups;
  std::vector<PackedLeaves> packed_members;
  if (screen) {
    std::vector<uint32_t> every(P);
    std::iota(every.begin(), every.end(), uint32_t{0});
    packed_groups = pack_leaves(every, pg.centroids.data(), d, group_norms);
    packed_members.reserve(P);
    for (uint64_t g = 0; g < P; ++g)
      packed_members.push_back(pack_leaves(pg.groups[g], c0, d, cent_norms));
  }
  // Where each leaf sits among the groups, for the skip of its home rows.
  std::vector<uint32_t> leaf_group(L), leaf_slot(L);
  for (uint64_t g = 0; g < P; ++g)
    for (std::size_t i = 0; i < pg.groups[g].size(); ++i) {
      leaf_group[pg.groups[g][i]] = static_cast<uint32_t>(g);
      leaf_slot[pg.groups[g][i]] = static_cast<uint32_t>(i);
    }
  const std::size_t pstride = round_up_group(P);
  return pairs_in_row_order(
      n, [&] { return make_scratch(GROUP_PROBES); },
      [&](ReplicaScratch& sc, uint32_t lo, uint32_t hi, std::vector<ReplicaPair>& out) {
        std::vector<float> block_dots, member_dots, norms_of;
        std::vector<uint32_t> probe_of, bucket_start, bucket_fill;
        std::vector<std::size_t> seg_of, base;
        std::vector<const float*> bucket_rows;
        if (screen) block_dots.assign(REPLICA_BLOCK * pstride, 0.0f);
        // Rows in chunks: a chunk's probes first, then every probed group's
        // members against all the chunk's rows that probe it (the group's
        // centroids are read once for them), then the pairs in row order.
        for (uint32_t c_lo = lo; c_lo < hi; c_lo += REPLICA_CHUNK) {
          const uint32_t c_hi = std::min<uint32_t>(hi, c_lo + REPLICA_CHUNK);
          const uint32_t cn = c_hi - c_lo;
          probe_of.assign(std::size_t{cn} * GROUP_PROBES, std::numeric_limits<uint32_t>::max());
          norms_of.assign(cn, 0.0f);
          if (screen) {
            for (uint32_t b = c_lo; b < c_hi; b += REPLICA_BLOCK) {
              const uint32_t nb = std::min<uint32_t>(REPLICA_BLOCK, c_hi - b);
              const float* qs[REPLICA_BLOCK];
              for (uint32_t q = 0; q < nb; ++q) qs[q] = data + uint64_t{b + q} * d;
              kernels.dot_groups(qs, nb, packed_groups.packed.data(), P, d, block_dots.data(),
                                 pstride);
              for (uint32_t q = 0; q < nb; ++q) {
                const uint32_t r = b + q - c_lo;
                const float nx = row_norm(b + q);
                norms_of[r] = nx;
                if (!(nx < SCREEN_NORM_LIMIT)) continue;  // plain path below
                const PackedLeaves* probe_list[1] = {&packed_groups};
                const float* row_dots[1] = {block_dots.data() + q * pstride};
                sc.probes.clear();
                const std::size_t no_skip[1] = {std::numeric_limits<std::size_t>::max()};
                offer_screened(sc, sc.probes, GROUP_PROBES, qs[q], nx, probe_list, 1, row_dots,
                               no_skip, group_rows_of.data(), d, factor, dist);
                std::size_t slot = 0;
                for (const DistId& probe : sc.probes.entries())
                  probe_of[std::size_t{r} * GROUP_PROBES + slot++] = probe.id;
              }
            }
            // Bucket the (row, slot) pairs by group, then one dot_groups
            // call per group over its bucket.
            bucket_start.assign(P + 1, 0);
            for (const uint32_t g : probe_of)
              if (g != std::numeric_limits<uint32_t>::max()) ++bucket_start[g + 1];
            for (uint64_t g = 0; g < P; ++g) bucket_start[g + 1] += bucket_start[g];
            bucket_fill.assign(bucket_start.begin(), bucket_start.end() - 1);
            bucket_rows.resize(bucket_start[P]);
            base.assign(P + 1, 0);
            for (uint64_t g = 0; g < P; ++g)
              base[g + 1] = base[g] + (bucket_start[g + 1] - bucket_start[g]) *
                                          round_up_group(packed_members[g].ids.size());
            if (member_dots.size() < base[P]) member_dots.resize(base[P]);
            seg_of.assign(probe_of.size(), 0);
            for (std::size_t e = 0; e < probe_of.size(); ++e) {
              const uint32_t g = probe_of[e];
              if (g == std::numeric_limits<uint32_t>::max()) continue;
              const uint32_t at_ = bucket_fill[g]++;
              bucket_rows[at_] = data + uint64_t{c_lo + e / GROUP_PROBES} * d;
              seg_of[e] = base[g] + (at_ - bucket_start[g]) *
                                        round_up_group(packed_members[g].ids.size());
            }
            for (uint64_t g = 0; g < P; ++g) {
              const std::size_t size = packed_members[g].ids.size();
              const uint32_t cnt = bucket_start[g + 1] - bucket_start[g];
              if (size == 0 || cnt == 0) continue;
              kernels.dot_groups(bucket_rows.data() + bucket_start[g], cnt,
                                 packed_members[g].packed.data(), size, d,
                                 member_dots.data() + base[g], round_up_group(size));
            }
          }
          for (uint32_t p = c_lo; p < c_hi; ++p) {
            const uint32_t r = p - c_lo;
            const float* a = data + uint64_t{p} * d;
            sc.near.clear();
            if (screen && norms_of[r] < SCREEN_NORM_LIMIT) {
              const PackedLeaves* lists[GROUP_PROBES];
              const float* dots_of[GROUP_PROBES];
              std::size_t skip_at[GROUP_PROBES];
              std::size_t nlists = 0;
              for (std::size_t slot = 0; slot < GROUP_PROBES; ++slot) {
                const std::size_t e = std::size_t{r} * GROUP_PROBES + slot;
                if (probe_of[e] == std::numeric_limits<uint32_t>::max()) continue;
                lists[nlists] = &packed_members[probe_of[e]];
                dots_of[nlists] = member_dots.data() + seg_of[e];
                skip_at[nlists++] = leaf_group[home[p]] == probe_of[e]
                                        ? leaf_slot[home[p]]
                                        : std::numeric_limits<std::size_t>::max();
              }
              offer_screened(sc, sc.near, extra, a, norms_of[r], lists, nlists, dots_of, skip_at,
                             leaf_rows.data(), d, factor, dist);
            } else {
              if (sc.dists.size() < P) sc.dists.resize(P);
              dist(a, group_rows_of.data(), P, d, sc.dists.data());
              sc.probes.clear();
              for (uint64_t g = 0; g < P; ++g)
                sc.probes.offer(sc.dists[g], static_cast<uint32_t>(g));
              for (const DistId& probe : sc.probes.entries()) {
                const std::vector<uint32_t>& members = pg.groups[probe.id];
                offer_all(sc.near, sc.dists, a, members.data(), members.size(), home[p]);
              }
            }
            for (const DistId& e : sc.near.entries()) out.push_back({e.id, p});
          }
        }
      });
}

template <class Dist>
Leaves ball_carving(const Dataset& ds, uint64_t c_max, uint64_t fanout, uint64_t run_seed,
                    const Dist& dist) {
  const uint64_t n = ds.n;
  ensure(n <= (uint64_t{1} << 32), "row ids do not fit in 32 bits");
  Leaves leaves;
  if (n == 0) return leaves;
  std::vector<uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), uint32_t{0});
  RandomStream stream = stream_from_seed(run_seed ^ CARVE_RNG_TAG);
  carve(ds, c_max, std::move(ids), 0, stream, leaves, dist);

  const uint64_t L = leaves.size();
  if (fanout < 2 || L < 2) return leaves;
  std::vector<ReplicaPair> pairs;
  {
    const std::vector<uint32_t> home = leaf_of(leaves, n);
    const std::vector<float> cents = leaf_centroids(ds, leaves);
    const uint64_t extra = std::min(fanout - 1, L - 1);
    pairs = assign_replicas(ds, L, home, cents, extra, run_seed, dist);
  }
  std::vector<uint64_t> added(L);
  for (const ReplicaPair& pr : pairs) ++added[pr.leaf];
  for (uint64_t b = 0; b < L; ++b) leaves[b].reserve(leaves[b].size() + added[b]);
  for (const ReplicaPair& pr : pairs) leaves[pr.leaf].push_back(pr.row);
  return leaves;
}

}  // namespace orvex::carving_detail
