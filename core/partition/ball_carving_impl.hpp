// The partition's algorithms, generic over the distance functor so that a
// benchmark can count distance evaluations in its own instantiation without
// touching the library's. The library uses them through ball_carving.hpp
// with L2Distance only.
#pragma once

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
    l2_sq_rows(a, bs, count, d, out);
  }
};

// Rows of a subset are scattered over the data, so each walk over ids asks
// for the row a few ids ahead.
inline constexpr std::size_t PREFETCH_AHEAD = 4;

inline void prefetch_row(const float* row, uint64_t d) { prefetch_floats(row, d); }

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

template <class Dist>
void carve(const Dataset& ds, uint64_t c_max, std::vector<uint32_t> ids, uint64_t depth,
           RandomStream& stream, Leaves& leaves, const Dist& dist) {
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
  {
    std::vector<uint32_t> order(ids);
    shuffle_from_end(stream, std::span<uint32_t>(order));
    for (uint64_t j = 0; j < m; ++j) leader_rows[j] = ds.row(order[j]).data();
  }
  (void)ds.row(*std::max_element(ids.begin(), ids.end()));  // every id is a row

  std::vector<std::vector<uint32_t>> groups(m);
  for (uint64_t j = 0; j < m; ++j) groups[j].reserve(s / m + 1);
  float dists[MAX_LEADERS];
  for (std::size_t i = 0; i < s; ++i) {
    if (i + PREFETCH_AHEAD < s) prefetch_row(data + uint64_t{ids[i + PREFETCH_AHEAD]} * d, d);
    const uint32_t id = ids[i];
    const float* a = data + static_cast<uint64_t>(id) * d;
    groups[nearest_of(a, leader_rows, m, d, dists, dist)].push_back(id);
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
      carve(ds, c_max, std::move(group), depth + 1, stream, leaves, dist);
    }
  }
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

// Runs `row_pairs(scratch, p, out)` for every row in parallel; each piece of
// the range collects its rows' pairs in row order, and the pieces are joined
// in range order.
template <class Init, class RowPairs>
std::vector<ReplicaPair> pairs_in_row_order(uint64_t n, Init&& init, RowPairs&& row_pairs) {
  struct Piece {
    uint64_t lo;
    std::vector<ReplicaPair> pairs;
  };
  std::vector<Piece> pieces;
  std::mutex pieces_lock;
  parallel_for(n, [&](std::size_t lo, std::size_t hi) {
    auto scratch = init();
    std::vector<ReplicaPair> out;
    for (std::size_t p = lo; p < hi; ++p) row_pairs(scratch, static_cast<uint32_t>(p), out);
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

  struct Scratch {
    NearestBuffer probes;
    NearestBuffer near;
    std::vector<float> dists;
  };

  if (L < GROUPED_MIN_LEAVES) {
    std::vector<uint32_t> all(L);
    std::iota(all.begin(), all.end(), uint32_t{0});
    return pairs_in_row_order(
        n, [&] { return Scratch{NearestBuffer(0), NearestBuffer(extra), {}}; },
        [&](Scratch& sc, uint32_t p, std::vector<ReplicaPair>& out) {
          const float* a = data + static_cast<uint64_t>(p) * d;
          sc.near.clear();
          offer_all(sc.near, sc.dists, a, all.data(), all.size(), home[p]);
          for (const DistId& e : sc.near.entries()) out.push_back({e.id, p});
        });
  }

  const PivotGroups pg = pivot_groups(cents, L, d, run_seed, dist);
  const uint64_t P = pg.pivots.size();
  std::vector<const float*> group_rows(P);
  for (uint64_t g = 0; g < P; ++g) group_rows[g] = pg.centroids.data() + g * d;
  return pairs_in_row_order(
      n, [&] { return Scratch{NearestBuffer(GROUP_PROBES), NearestBuffer(extra), {}}; },
      [&](Scratch& sc, uint32_t p, std::vector<ReplicaPair>& out) {
        const float* a = data + static_cast<uint64_t>(p) * d;
        if (sc.dists.size() < P) sc.dists.resize(P);
        dist(a, group_rows.data(), P, d, sc.dists.data());
        sc.probes.clear();
        for (uint64_t g = 0; g < P; ++g) sc.probes.offer(sc.dists[g], static_cast<uint32_t>(g));
        sc.near.clear();
        for (const DistId& probe : sc.probes.entries()) {
          const std::vector<uint32_t>& members = pg.groups[probe.id];
          offer_all(sc.near, sc.dists, a, members.data(), members.size(), home[p]);
        }
        for (const DistId& e : sc.near.entries()) out.push_back({e.id, p});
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
