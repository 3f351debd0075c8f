#include "core/hashprune/reservoir.hpp"

#include <algorithm>
#include <cstddef>

#include <emmintrin.h>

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

// Sign codes in the leaf step come from the leaf's projections gathered into
// rows of this many floats (zero-padded past m).
constexpr std::size_t PROJ_STRIDE = 16;
static_assert(PROJ_STRIDE == MAX_PLANES);

// The (dist, id) order as one integer. The leaf step offers only distances
// that are +0, positive or +inf, never NaN, so every pattern in its
// reservoirs has the sign bit clear, and for such patterns the integer order
// is the order of the widened floats.
inline uint64_t entry_key(const ReservoirEntry& e) {
  return (static_cast<uint64_t>(e.dist) << 32) | e.id;
}

// Position of the entry with this code, or `size` when there is none. Two
// entries per 16-byte load; the code sits in the third 16-bit lane of each.
inline std::size_t find_code(const ReservoirEntry* e, std::size_t size, uint16_t code) {
  static_assert(sizeof(ReservoirEntry) == 8 && offsetof(ReservoirEntry, code) == 4);
  const __m128i want = _mm_set1_epi16(static_cast<short>(code));
  std::size_t i = 0;
  for (; i + 2 <= size; i += 2) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + i));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(v, want)) & 0x3030;
    if (mask != 0) return (mask & 0x0030) != 0 ? i : i + 1;
  }
  if (i < size && e[i].code == code) return i;
  return size;
}

inline std::size_t worst_position(const ReservoirEntry* e, std::size_t size) {
  std::size_t pos = 0;
  uint64_t worst = entry_key(e[0]);
  for (std::size_t i = 1; i < size; ++i) {
    const uint64_t k = entry_key(e[i]);
    if (k > worst) {
      worst = k;
      pos = i;
    }
  }
  return pos;
}

// Code of member j seen from member i, from the gathered projections.
inline uint16_t leaf_code(const float* proj, std::size_t i, std::size_t j, uint32_t mask) {
  const float* pj = proj + j * PROJ_STRIDE;
  const float* pi = proj + i * PROJ_STRIDE;
  int bits = 0;
  for (int q = 0; q < 4; ++q) {
    const __m128 diff = _mm_sub_ps(_mm_loadu_ps(pj + 4 * q), _mm_loadu_ps(pi + 4 * q));
    // diff >= 0 is false for a NaN, which leaves the bit clear.
    bits |= _mm_movemask_ps(_mm_cmpge_ps(diff, _mm_setzero_ps())) << (4 * q);
  }
  return static_cast<uint16_t>(static_cast<uint32_t>(bits) & mask);
}

// The offers of member i of the leaf (pairs of distance and member position,
// nearest first) into its reservoir: the same effect as reservoir_insert of
// each in turn. While the reservoir is full, an offer not smaller than its
// largest entry changes nothing and is dropped without a scan, and once the
// rounded distance passes the largest entry's, so do all later offers.
void offer_row(Reservoir& res, std::span<const DistId> pairs, const Leaf& leaf,
               const float* proj, std::size_t i, uint32_t code_mask) {
  if (pairs.empty()) return;
  std::vector<ReservoirEntry>& entries = res.entries;
  const std::size_t cap = static_cast<std::size_t>(res.capacity);
  std::size_t size = entries.size();
  bool full = size >= cap;
  std::size_t worst = 0;
  uint64_t worst_key = 0;
  if (full) {
    if (size == 0) [[unlikely]]
      fault_index(0, 0, std::source_location::current());
    worst = worst_position(entries.data(), size);
    worst_key = entry_key(entries[worst]);
  }
  for (const DistId& pr : pairs) {
    const uint16_t b = bf16_round(pr.dist);
    const uint32_t id = leaf[pr.id];
    const uint64_t key = (static_cast<uint64_t>(b) << 32) | id;
    if (full) {
      if (b > (worst_key >> 32)) break;
      if (key >= worst_key) continue;
    }
    const uint16_t code = leaf_code(proj, i, pr.id, code_mask);
    ReservoirEntry* e = entries.data();
    const std::size_t pos = find_code(e, size, code);
    if (pos < size) {
      if (key < entry_key(e[pos])) {
        e[pos].id = id;
        e[pos].dist = b;
        if (full && pos == worst) {
          worst = worst_position(e, size);
          worst_key = entry_key(e[worst]);
        }
      }
      continue;
    }
    if (!full) {
      entries.push_back(ReservoirEntry{id, code, b});
      ++size;
      if (size >= cap) {
        full = true;
        worst = worst_position(entries.data(), size);
        worst_key = entry_key(entries[worst]);
      }
      continue;
    }
    e[worst] = ReservoirEntry{id, code, b};
    worst = worst_position(e, size);
    worst_key = entry_key(e[worst]);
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

// Moves the largest pair of a max-heap by distance down from the top after
// its top was replaced.
inline void sift_down(DistId* heap, std::size_t size) {
  std::size_t at_ = 0;
  const DistId x = heap[0];
  for (;;) {
    std::size_t child = 2 * at_ + 1;
    if (child >= size) break;
    if (child + 1 < size && heap[child].dist < heap[child + 1].dist) ++child;
    if (!(x.dist < heap[child].dist)) break;
    heap[at_] = heap[child];
    at_ = child;
  }
  heap[at_] = x;
}

// Offers positions [lo, hi) of one matrix row to the heap of the k nearest.
// Blocks of four whose distances are all at least the heap's largest are
// passed over with one comparison.
inline void scan_into_heap(const float* row, std::size_t lo, std::size_t hi, DistId* heap,
                           std::size_t k) {
  std::size_t j = lo;
  for (; j + 4 <= hi; j += 4) {
    const __m128 v = _mm_loadu_ps(row + j);
    if (_mm_movemask_ps(_mm_cmplt_ps(v, _mm_set1_ps(heap[0].dist))) == 0) continue;
    for (std::size_t t = j; t < j + 4; ++t) {
      if (row[t] < heap[0].dist) {
        heap[0] = DistId{row[t], static_cast<uint32_t>(t)};
        sift_down(heap, k);
      }
    }
  }
  for (; j < hi; ++j) {
    if (row[j] < heap[0].dist) {
      heap[0] = DistId{row[j], static_cast<uint32_t>(j)};
      sift_down(heap, k);
    }
  }
}

// The k nearest fellow members of position i (k <= c - 1) from its matrix
// row, into buf as (distance, member position): all c - 1 in leaf order when k = c - 1, otherwise the k
// smallest by a bounded max-heap (a tie at the k-th distance keeps the
// earlier member). The matrix never holds a NaN, so no comparison is
// unordered.
std::span<DistId> nearest_of_row(const float* row, std::size_t c, std::size_t i, std::size_t k,
                                 DistId* buf) {
  if (k == 0) return {};
  if (k == c - 1) {
    std::size_t len = 0;
    for (std::size_t j = 0; j < c; ++j)
      if (j != i) buf[len++] = DistId{row[j], static_cast<uint32_t>(j)};
    return {buf, len};
  }
  // The first k members other than i start the heap.
  std::size_t len = 0, j = 0;
  for (; len < k; ++j)
    if (j != i) buf[len++] = DistId{row[j], static_cast<uint32_t>(j)};
  std::make_heap(buf, buf + k, [](const DistId& a, const DistId& b) { return a.dist < b.dist; });
  if (j <= i) {
    scan_into_heap(row, j, i, buf, k);
    scan_into_heap(row, i + 1, c, buf, k);
  } else {
    scan_into_heap(row, j, c, buf, k);
  }
  return {buf, k};
}

struct LeafWork {
  LeafScratch matrix;
  std::vector<DistId> pairs;  // (distance, member position)
  std::vector<float> proj;    // the members' projections, PROJ_STRIDE per member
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
      if (w.proj.size() < c * PROJ_STRIDE) w.proj.resize(c * PROJ_STRIDE);
      float* proj = w.proj.data();
      for (std::size_t j = 0; j < c; ++j) {
        const std::span<const float> pj = slice(projections, leaf[j] * m, leaf[j] * m + m);
        std::copy(pj.begin(), pj.end(), proj + j * PROJ_STRIDE);
        std::fill(proj + j * PROJ_STRIDE + m, proj + (j + 1) * PROJ_STRIDE, 0.0f);
      }
      const uint32_t code_mask = static_cast<uint32_t>((uint64_t{1} << m) - 1);
      for (std::size_t i = 0; i < c; ++i) {
        const std::span<DistId> kept = nearest_of_row(dm + i * c, c, i, k, buf);
        sort_pairs(kept);
        ReservoirCell& cell = at(cells, leaf[i]);
        const PoisonMutex::Guard guard = cell.lock.lock();
        offer_row(cell.reservoir, kept, leaf, proj, i, code_mask);
      }
    }
  });
}

}  // namespace orvex
