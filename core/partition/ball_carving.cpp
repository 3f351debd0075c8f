/*
 * Euclidean-distance entry points of the ball carving: ball_carving, carve, pivot_groups and
 * assign_replicas pass L2Distance to the carving_detail templates, while leaf_of, leaf_centroids
 * and nearest_leaf_centroids are written out here. leaf_centroids feeds pivot_groups and
 * assign_replicas, and leaf_of gives assign_replicas each row's home leaf.
 */
#include "core/partition/ball_carving.hpp"

#include "core/partition/ball_carving_impl.hpp"

#include <emmintrin.h>

namespace orvex {

using carving_detail::L2Distance;

Leaves ball_carving(const Dataset& ds, uint64_t c_max, uint64_t fanout, uint64_t run_seed) {
  return carving_detail::ball_carving(ds, c_max, fanout, run_seed, L2Distance{});
}

void carve(const Dataset& ds, uint64_t c_max, std::vector<uint32_t> ids, uint64_t depth,
           RandomStream& stream, Leaves& leaves) {
  carving_detail::carve(ds, c_max, std::move(ids), depth, stream, leaves, L2Distance{});
}

std::vector<uint32_t> leaf_of(const Leaves& leaves, uint64_t n) {
  std::vector<uint32_t> home = zeroed<uint32_t>(n);
  // Leaf indices run up to leaves.size() - 1, so at most 2^32 leaves keep every index within
  // uint32_t.
  ensure(leaves.size() <= (uint64_t{1} << 32), "leaf indices do not fit in 32 bits");
  // A row listed in several leaves ends with the last of them as its home.
  for (std::size_t b = 0; b < leaves.size(); ++b)
    for (const uint32_t id : leaves[b]) at(home, id) = static_cast<uint32_t>(b);
  return home;
}

std::vector<float> leaf_centroids(const Dataset& ds, const Leaves& leaves) {
  const uint64_t d = ds.d;
  std::vector<float> cents = zeroed<float>(checked_mul(leaves.size(), d));
  // Checks every member on one thread first, because the parallel loop below reads ds.data through
  // raw pointers.
  for (const Leaf& leaf : leaves)
    for (const uint32_t id : leaf) (void)ds.row(id);  // every member is a row
  // Each leaf's row is its own: the leaves are shared out, the members of one
  // leaf are summed on one thread in member order.
  parallel_for(leaves.size(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t b = lo; b < hi; ++b) {
      float* c = cents.data() + b * d;
      const Leaf& leaf = leaves[b];
      for (std::size_t i = 0; i < leaf.size(); ++i) {
        // Prefetches the member PREFETCH_AHEAD places ahead, so its row is in cache when the sum
        // reaches it.
        if (i + carving_detail::PREFETCH_AHEAD < leaf.size())
          carving_detail::prefetch_row(
              ds.data.data() + uint64_t{leaf[i + carving_detail::PREFETCH_AHEAD]} * d, d);
        const float* r = ds.data.data() + uint64_t{leaf[i]} * d;
        // Coordinate by coordinate, four at a time: each coordinate still
        // sums the members in member order.
        uint64_t j = 0;
        // Each lane does one rounded add per coordinate, so the bits equal those of the scalar
        // tail loop.
        for (; j + 4 <= d; j += 4)
          _mm_storeu_ps(c + j, _mm_add_ps(_mm_loadu_ps(c + j), _mm_loadu_ps(r + j)));
        for (; j < d; ++j) c[j] = c[j] + r[j];
      }
      // An empty leaf divides by 1 and keeps its zero centroid. For three members the factor is
      // 1/3 rounded once, so the result may differ in the last bit from dividing by 3.
      const float count = static_cast<float>(std::max<std::size_t>(leaf.size(), 1));
      const float factor = 1.0f / count;
      for (uint64_t j = 0; j < d; ++j) c[j] = c[j] * factor;
    }
  });
  return cents;
}

PivotGroups pivot_groups(std::span<const float> leaf_centroids, uint64_t leaves, uint64_t d,
                         uint64_t run_seed) {
  return carving_detail::pivot_groups(leaf_centroids, leaves, d, run_seed, L2Distance{});
}

std::vector<ReplicaPair> assign_replicas(const Dataset& ds, uint64_t leaves,
                                         std::span<const uint32_t> leaf_of,
                                         std::span<const float> leaf_centroids,
                                         uint64_t extra_leaves, uint64_t run_seed) {
  return carving_detail::assign_replicas(ds, leaves, leaf_of, leaf_centroids, extra_leaves,
                                         run_seed, L2Distance{});
}

std::vector<uint32_t> nearest_leaf_centroids(std::span<const float> row,
                                             std::span<const float> leaf_centroids, uint64_t d,
                                             uint64_t k, uint32_t skip,
                                             std::span<const uint32_t> candidates) {
  ensure_eq(row.size(), d, "row length differs from the centroids'");
  carving_detail::NearestBuffer near(k);
  for (const uint32_t c : candidates) {
    // skip is never offered, so it never appears in the result even when it is nearest.
    if (c == skip) continue;
    const std::span<const float> cent =
        slice(leaf_centroids, static_cast<uint64_t>(c) * d, static_cast<uint64_t>(c) * d + d);
    // l2_sq faults if cent holds fewer than d floats.
    near.offer(l2_sq(row, cent), c);
  }
  std::vector<uint32_t> out;
  // The buffer keeps at most k entries, nearest first.
  out.reserve(near.entries().size());
  for (const DistId& e : near.entries()) out.push_back(e.id);
  return out;
}

}  // namespace orvex
