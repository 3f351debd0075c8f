#include "core/hashprune/reservoir.hpp"

#include <algorithm>

#include <oneapi/tbb/enumerable_thread_specific.h>

#include "core/hashprune/hyperplanes.hpp"
#include "core/leaf/gemm.hpp"
#include "core/types.hpp"

namespace orvex {

namespace {

// (va, ida) before (vb, idb): strictly nearer, or as near with the smaller
// id. A NaN on either side never makes anything smaller.
inline bool smaller(float va, uint32_t ida, float vb, uint32_t idb) {
  return va < vb || (va == vb && ida < idb);
}

// Position of the entry largest by (dist, id), scanning from the first.
inline std::size_t largest_entry(const std::vector<ReservoirEntry>& e) {
  std::size_t worst = 0;
  float wv = bf16_widen(e[0].dist);
  for (std::size_t i = 1; i < e.size(); ++i) {
    const float v = bf16_widen(e[i].dist);
    if (smaller(wv, e[worst].id, v, e[i].id)) {
      worst = i;
      wv = v;
    }
  }
  return worst;
}

// Inserts an offer whose bfloat16 bits `b` widen to `v`.
inline void insert_rounded(Reservoir& res, uint32_t id, uint16_t code, uint16_t b, float v) {
  std::vector<ReservoirEntry>& e = res.entries;
  const std::size_t size = e.size();
  ReservoirEntry* p = e.data();
  for (std::size_t i = 0; i < size; ++i) {
    if (p[i].code == code) {
      if (smaller(v, id, bf16_widen(p[i].dist), p[i].id)) {
        p[i].id = id;
        p[i].dist = b;
      }
      return;
    }
  }
  if (size < res.capacity) {
    e.push_back(ReservoirEntry{id, code, b});
    return;
  }
  if (size == 0) [[unlikely]]
    fault_index(0, 0, std::source_location::current());
  const std::size_t w = largest_entry(e);
  if (smaller(v, id, bf16_widen(p[w].dist), p[w].id)) p[w] = ReservoirEntry{id, code, b};
}

}  // namespace

Reservoir make_reservoir(uint64_t capacity) {
  Reservoir res;
  res.entries.reserve(checked_len(capacity, sizeof(ReservoirEntry)));
  res.capacity = capacity;
  return res;
}

std::vector<ReservoirCell> make_reservoir_cells(uint64_t n, uint64_t capacity) {
  checked_len(checked_mul(n, capacity), sizeof(ReservoirEntry));
  std::vector<ReservoirCell> cells(checked_len(n, sizeof(ReservoirCell)));
  parallel_for(cells.size(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) cells[i].reservoir = make_reservoir(capacity);
  });
  return cells;
}

void reservoir_insert(Reservoir& res, uint32_t id, uint16_t code, float dist) {
  const uint16_t b = bf16_round(dist);
  insert_rounded(res, id, code, b, bf16_widen(b));
}

namespace {

// The offers of one member p, nearest first, into its reservoir. An offer
// that is not smaller than the largest entry of a full reservoir can change
// nothing (its code's entry, if any, is no larger than that entry), so it
// is dropped without a scan.
void offer_sorted(Reservoir& res, std::span<const DistId> pairs,
                  std::span<const float> projections, uint64_t m, uint32_t p) {
  bool full = false;
  float worst_v = 0.0f;
  uint32_t worst_id = 0;
  auto refresh = [&] {
    full = !res.entries.empty() && res.entries.size() >= res.capacity;
    if (full) {
      const ReservoirEntry& w = res.entries[largest_entry(res.entries)];
      worst_v = bf16_widen(w.dist);
      worst_id = w.id;
    }
  };
  refresh();
  for (const DistId& pr : pairs) {
    const uint16_t b = bf16_round(pr.dist);
    const float v = bf16_widen(b);
    if (full && !smaller(v, pr.id, worst_v, worst_id)) continue;
    const uint16_t code = sign_code(projections, m, p, pr.id);
    insert_rounded(res, pr.id, code, b, v);
    if (full || res.entries.size() >= res.capacity) refresh();
  }
}

// Up to this many pairs are sorted by insertion, which is stable and needs
// no buffer; longer lists go to the library's stable sort.
constexpr std::size_t INSERTION_SORT_MAX = 64;

// Stable ascending sort by distance; a NaN comparison faults.
void sort_pairs(std::span<DistId> v) {
  if (v.size() > INSERTION_SORT_MAX) {
    sort_by_dist(v);
    return;
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    const DistId x = v[i];
    std::size_t j = i;
    while (j > 0 && dist_less(x.dist, v[j - 1].dist)) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

struct LeafWork {
  LeafScratch matrix;
  std::vector<DistId> pairs;
};

}  // namespace

void leaf_knn_hashprune(const Dataset& ds, uint64_t l_max, std::span<const float> projections,
                        uint64_t m, std::span<ReservoirCell> cells, const Leaves& leaves) {
  // Scratch per worker thread: the matrices are large, and a thread's pieces
  // come one after another.
  tbb::enumerable_thread_specific<LeafWork> work;
  parallel_for(leaves.size(), [&](std::size_t lo, std::size_t hi) {
    LeafWork& w = work.local();
    for (std::size_t li = lo; li < hi; ++li) {
      const Leaf& leaf = leaves[li];
      const std::size_t c = leaf.size();
      if (c < 2) continue;
      leaf_distance_matrix_into(ds, leaf, w.matrix);
      const float* dm = w.matrix.g.data();
      const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(c - 1, l_max));
      if (w.pairs.size() < c) w.pairs.resize(c);
      DistId* buf = w.pairs.data();
      for (std::size_t i = 0; i < c; ++i) {
        const uint32_t p = leaf[i];
        const float* row = dm + i * c;
        std::size_t len = 0;
        for (std::size_t j = 0; j < i; ++j) buf[len++] = DistId{row[j], leaf[j]};
        for (std::size_t j = i + 1; j < c; ++j) buf[len++] = DistId{row[j], leaf[j]};
        std::span<DistId> all(buf, len);
        if (len > k) select_by_dist(all, k);
        std::span<DistId> kept = all.first(k);
        sort_pairs(kept);
        ReservoirCell& cell = at(cells, p);
        const PoisonMutex::Guard guard = cell.lock.lock();
        offer_sorted(cell.reservoir, kept, projections, m, p);
      }
    }
  });
}

}  // namespace orvex
