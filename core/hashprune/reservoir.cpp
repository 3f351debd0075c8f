#include "core/hashprune/reservoir.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include <emmintrin.h>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/task_arena.h>

#include "core/hashprune/hyperplanes.hpp"
#include "core/hashprune/row_scan.hpp"
#include "core/leaf/gemm.hpp"
#include "core/types.hpp"
#include "matmul/sgemm.hpp"

namespace orvex {

namespace {

// (va, ida) before (vb, idb): strictly nearer, or as near with the smaller
// id. A NaN on either side never makes anything smaller.
inline bool smaller(float va, uint32_t ida, float vb, uint32_t idb) {
  return va < vb || (va == vb && ida < idb);
}

// Position of the entry largest by (dist, id), scanning from the first.
inline std::size_t largest_entry(const ReservoirEntry* e, std::size_t size) {
  std::size_t worst = 0;
  float wv = bf16_widen(e[0].dist);
  for (std::size_t i = 1; i < size; ++i) {
    const float v = bf16_widen(e[i].dist);
    if (smaller(wv, e[worst].id, v, e[i].id)) {
      worst = i;
      wv = v;
    }
  }
  return worst;
}

// Inserts an offer whose bfloat16 bits `b` widen to `v` into the `size`
// entries at `p` (room for `cap`); an append writes p[size] and counts it.
inline void insert_rounded(ReservoirEntry* p, std::size_t& size, std::size_t cap, uint32_t id,
                           uint16_t code, uint16_t b, float v) {
  for (std::size_t i = 0; i < size; ++i) {
    if (p[i].code == code) {
      if (smaller(v, id, bf16_widen(p[i].dist), p[i].id)) {
        p[i].id = id;
        p[i].dist = b;
      }
      return;
    }
  }
  if (size < cap) {
    p[size++] = ReservoirEntry{id, code, b};
    return;
  }
  if (size == 0) [[unlikely]]
    fault_index(0, 0, std::source_location::current());
  const std::size_t w = largest_entry(p, size);
  if (smaller(v, id, bf16_widen(p[w].dist), p[w].id)) p[w] = ReservoirEntry{id, code, b};
}

}  // namespace

Reservoir make_reservoir(uint64_t capacity) {
  Reservoir res;
  res.entries.reserve(checked_len(capacity, sizeof(ReservoirEntry)));
  res.capacity = capacity;
  return res;
}

void reservoir_insert(Reservoir& res, uint32_t id, uint16_t code, float dist) {
  const uint16_t b = bf16_round(dist);
  std::vector<ReservoirEntry>& e = res.entries;
  std::size_t size = e.size();
  // Room for the one entry an offer may append.
  if (size < res.capacity) e.resize(size + 1);
  insert_rounded(e.data(), size, static_cast<std::size_t>(res.capacity), id, code, b,
                 bf16_widen(b));
  e.resize(size);
}

ReservoirCells::ReservoirCells(uint64_t n, uint64_t capacity) {
  const std::size_t bytes =
      checked_len(checked_mul(n, capacity), sizeof(ReservoirEntry)) * sizeof(ReservoirEntry);
  counts_ = std::make_unique<uint32_t[]>(checked_len(n, sizeof(uint32_t)));
  locks_ = std::make_unique<PoisonSpinLock[]>(static_cast<std::size_t>(n));
  if (bytes > 0) {
    // From malloc, so that take_rows can shrink it in place; its pages are
    // touched only as reservoirs fill.
    block_.reset(static_cast<ReservoirEntry*>(std::malloc(bytes)));
    if (!block_) throw AllocFailure(bytes);
    entries_ = block_.get();
  }
  n_ = static_cast<std::size_t>(n);
  capacity_ = capacity;
}

std::span<const ReservoirEntry> ReservoirCells::entries(std::size_t i) const {
  const std::size_t at = checked_index(i, n_);
  return {entries_ + at * capacity_, counts_[at]};
}

void ReservoirCells::insert(std::size_t i, uint32_t id, uint16_t code, float dist) {
  const std::size_t at = checked_index(i, n_);
  const uint16_t b = bf16_round(dist);
  std::size_t size = counts_[at];
  insert_rounded(room(at), size, static_cast<std::size_t>(capacity_), id, code, b,
                 bf16_widen(b));
  counts_[at] = static_cast<uint32_t>(size);
}

IdRows ReservoirCells::take_rows(std::span<const uint32_t> degrees) {
  ensure_eq(degrees.size(), n_, "degrees do not match the cells");
  IdRows out;
  out.offsets = zeroed<uint64_t>(checked_add(n_, 1));
  const std::size_t room = static_cast<std::size_t>(2 * capacity_);
  for (std::size_t i = 0; i < n_; ++i) {
    if (degrees[i] > room) [[unlikely]]
      fault_index(degrees[i], room + 1, std::source_location::current());
    out.offsets[i + 1] = out.offsets[i] + degrees[i];
  }
  uint32_t* base = reinterpret_cast<uint32_t*>(entries_);
  // Row i moves from i * room to offsets[i] <= i * room: in ascending order
  // no row is overwritten before it has moved.
  for (std::size_t i = 0; i < n_; ++i)
    if (degrees[i] > 0)
      std::memmove(base + out.offsets[i], base + i * room, degrees[i] * sizeof(uint32_t));
  const std::size_t bytes = static_cast<std::size_t>(out.offsets[n_]) * sizeof(uint32_t);
  ReservoirEntry* block = block_.release();
  if (bytes == 0) {
    std::free(block);
  } else {
    // Shrinking a block gives its tail back (a large block is remapped in
    // place); should that fail, the larger block is kept.
    void* shrunk = std::realloc(block, bytes);
    out.ids.reset(static_cast<uint32_t*>(shrunk != nullptr ? shrunk : static_cast<void*>(block)));
  }
  entries_ = nullptr;
  counts_.reset();
  locks_.reset();
  n_ = 0;
  capacity_ = 0;
  return out;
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
  // Eight entries per test: a code is found at most once per offer.
  for (; i + 8 <= size; i += 8) {
    const __m128i* q = reinterpret_cast<const __m128i*>(e + i);
    const __m128i any =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(_mm_loadu_si128(q), want),
                                  _mm_cmpeq_epi16(_mm_loadu_si128(q + 1), want)),
                     _mm_or_si128(_mm_cmpeq_epi16(_mm_loadu_si128(q + 2), want),
                                  _mm_cmpeq_epi16(_mm_loadu_si128(q + 3), want)));
    if ((_mm_movemask_epi8(any) & 0x3030) != 0) [[unlikely]]
      break;  // the four-entry steps below find which
  }
  for (; i + 4 <= size; i += 4) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + i));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + i + 2));
    const int m0 = _mm_movemask_epi8(_mm_cmpeq_epi16(v0, want)) & 0x3030;
    const int m1 = _mm_movemask_epi8(_mm_cmpeq_epi16(v1, want)) & 0x3030;
    if ((m0 | m1) != 0) [[unlikely]] {
      if (m0 != 0) return (m0 & 0x0030) != 0 ? i : i + 1;
      return (m1 & 0x0030) != 0 ? i + 2 : i + 3;
    }
  }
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

// Offers of one row whose codes are made up front (more go one by one).
constexpr std::size_t MAX_OFFER_BATCH = 256;
// Bits of the per-row table of codes seen in a reservoir.
constexpr uint32_t CODE_BITS = 4096;

// Keeps the entries in ascending (dist, id) order, so that the largest is
// the last: a full reservoir then meets every offer without a scan for its
// largest entry. No reader relies on the order of entries.
inline void sort_entries(ReservoirEntry* e, std::size_t size) {
  for (std::size_t t = 1; t < size; ++t) {
    const ReservoirEntry x = e[t];
    const uint64_t kx = entry_key(x);
    std::size_t j = t;
    while (j > 0 && entry_key(e[j - 1]) > kx) {
      e[j] = e[j - 1];
      --j;
    }
    e[j] = x;
  }
}

// Where each code sits in the reservoir being offered to (code -> position),
// for codes below CODE_BITS: the slot of every held code is kept current
// while a row's offers are made. Other slots may hold anything: a slot
// counts only when it points below the count at an entry of that code.
using CodeSlots = std::vector<uint16_t>;
// Positions in a slot are 16 bits wide.
constexpr std::size_t SLOTS_MAX_CAPACITY = 65536;

// Moves entry `pos`, whose key just became smaller, to its place in order;
// with slots, keeps the slots of the entries it moves current.
template <bool Slots>
inline void sift_down(ReservoirEntry* e, std::size_t pos, uint16_t* slots) {
  const ReservoirEntry x = e[pos];
  const uint64_t kx = entry_key(x);
  while (pos > 0 && entry_key(e[pos - 1]) > kx) {
    e[pos] = e[pos - 1];
    if constexpr (Slots) slots[e[pos].code] = static_cast<uint16_t>(pos);
    --pos;
  }
  e[pos] = x;
  if constexpr (Slots) slots[x.code] = static_cast<uint16_t>(pos);
}

// The offers of member i of the leaf (pairs of distance and member position,
// ascending by distance) into its reservoir: the same effect as
// reservoir_insert of each in turn. While the reservoir is full, an offer
// not smaller than its largest entry changes nothing and is dropped without
// a scan, and once the rounded distance passes the largest entry's, so do
// all later offers. With Slots (codes below CODE_BITS, a capacity of at most
// SLOTS_MAX_CAPACITY) the entry of an offer's code is found in `slots`;
// otherwise by a scan, skipped for codes the reservoir never held.
template <bool Slots>
void offer_row(ReservoirCells& cells, std::size_t row, std::span<const DistId> pairs,
               const Leaf& leaf, const float* proj, std::size_t i, uint32_t code_mask,
               uint16_t* slots) {
  if (pairs.empty()) return;
  ReservoirEntry* const entries = cells.room(row);
  const std::size_t cap = static_cast<std::size_t>(cells.capacity());
  std::size_t size = cells.count(row);
  if (size >= cap && size == 0) [[unlikely]]
    fault_index(0, 0, std::source_location::current());
  sort_entries(entries, size);
  // The codes of the offers that can still matter (a full reservoir drops
  // every offer past its largest entry's rounded distance, which only
  // shrinks), made up front so that their loads overlap.
  std::size_t useful = pairs.size();
  if (size >= cap) {
    const uint32_t worst_b = entries[size - 1].dist;
    while (useful > 0 && bf16_round(pairs[useful - 1].dist) > worst_b) --useful;
  }
  // With slots, the slot of every held code is set here. Without, the codes
  // held (or once held) by the reservoir, 4096 bits indexed by the code's
  // low 12 bits: an offer whose bit is clear has a new code, and needs no
  // scan for it.
  uint64_t seen[Slots ? 1 : CODE_BITS / 64] = {};
  for (std::size_t t = 0; t < size; ++t) {
    if constexpr (Slots) {
      slots[entries[t].code] = static_cast<uint16_t>(t);
    } else {
      const uint32_t h = entries[t].code & (CODE_BITS - 1);
      seen[h >> 6] |= uint64_t{1} << (h & 63);
    }
  }
  uint16_t codes[MAX_OFFER_BATCH];
  uint32_t ids[MAX_OFFER_BATCH];
  const bool batch = useful <= MAX_OFFER_BATCH;
  if (batch) {
    for (std::size_t t = 0; t < useful; ++t) {
      codes[t] = leaf_code(proj, i, pairs[t].id, code_mask);
      ids[t] = leaf[pairs[t].id];
    }
  }
  for (std::size_t t = 0; t < useful; ++t) {
    const DistId& pr = pairs[t];
    const uint16_t b = bf16_round(pr.dist);
    const uint32_t id = batch ? ids[t] : leaf[pr.id];
    const uint64_t key = (static_cast<uint64_t>(b) << 32) | id;
    ReservoirEntry* const e = entries;
    const bool full = size >= cap;
    if (full) {
      const uint64_t worst_key = entry_key(e[size - 1]);
      if (b > (worst_key >> 32)) break;
      if (key >= worst_key) continue;
    }
    const uint16_t code = batch ? codes[t] : leaf_code(proj, i, pr.id, code_mask);
    std::size_t pos = size;
    if constexpr (Slots) {
      const std::size_t at = slots[code];
      if (at < size && e[at].code == code) pos = at;
    } else {
      const uint32_t h = code & (CODE_BITS - 1);
      const uint64_t bit = uint64_t{1} << (h & 63);
      if ((seen[h >> 6] & bit) != 0) pos = find_code(e, size, code);
      seen[h >> 6] |= bit;
    }
    if (pos < size) {
      if (key < entry_key(e[pos])) {
        e[pos].id = id;
        e[pos].dist = b;
        sift_down<Slots>(e, pos, slots);
      }
      continue;
    }
    if (!full) {
      e[size] = ReservoirEntry{id, code, b};
      sift_down<Slots>(e, size, slots);
      ++size;
      continue;
    }
    // Full: the largest entry (the last) gives way.
    e[size - 1] = ReservoirEntry{id, code, b};
    sift_down<Slots>(e, size - 1, slots);
  }
  cells.count(row) = static_cast<uint32_t>(size);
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

// Held keys up to this many are sorted whole by sort_keys (one register
// block of the network), more are cut by smallest_keys when k allows.
constexpr std::size_t SORT_KEYS_SHORT = 64;
static_assert(SORT_KEYS_SHORT <= SMALLEST_KEYS);

// Ascending sort of distinct keys.
inline void sort_held(uint64_t* keys, std::size_t len) {
  if (len <= SORT_KEYS_MAX) kernels.sort_keys(keys, len);
  else std::sort(keys, keys + len);
}

// Rows with fewer other members than SAMPLE_FACTOR * k are selected whole.
// Longer rows first estimate a bound near their (BOUND_RANK_FACTOR * k)-th
// smallest distance from SAMPLE_FACTOR * k evenly spaced members, then keep
// only members at or below the bound.
constexpr std::size_t SAMPLE_FACTOR = 4;
constexpr std::size_t BOUND_RANK_FACTOR = 2;
// Held pairs past this many times k are cut back to the k nearest.
constexpr std::size_t HOLD_FACTOR = 4;
// The first guess at a row's bound: the order statistic among GUESS_SAMPLES
// evenly spaced members expected to leave GUESS_SPAN * k members at or below.
constexpr std::size_t GUESS_SAMPLES = 64;  // the count rank_of_64 takes
constexpr std::size_t GUESS_SPAN = 2;
// Bins of the per-row histogram that finds a tight bound.
constexpr unsigned HIST_BITS = 10;
static_assert((std::size_t{1} << HIST_BITS) == std::tuple_size_v<decltype(RowSelectScratch::hist)>);

}  // namespace

std::span<DistId> leaf_row_nearest_sampled(std::span<const float> row_span, std::size_t i,
                                           std::size_t k, RowSelectScratch& s) {
  const std::size_t c = row_span.size();
  const float* row = row_span.data();
  if (k == 0) return {};
  const std::size_t others = c - 1;
  const std::size_t room = std::max(c, HOLD_FACTOR * k + 1);
  if (s.pairs.size() < room) s.pairs.resize(room);
  if (s.sample.size() < SAMPLE_FACTOR * k) s.sample.resize(SAMPLE_FACTOR * k);
  DistId* buf = s.pairs.data();
  float* sample = s.sample.data();
  auto fill_all = [&] {
    std::size_t len = 0;
    for (std::size_t j = 0; j < c; ++j)
      if (j != i) buf[len++] = DistId{row[j], static_cast<uint32_t>(j)};
    return std::span<DistId>(buf, len);
  };
  std::span<DistId> kept;
  if (k == others) {
    kept = fill_all();
  } else if (others < SAMPLE_FACTOR * k) {
    const std::span<DistId> all = fill_all();
    select_by_dist(all, k);
    kept = all.first(k);
  } else {
    const std::size_t samples = SAMPLE_FACTOR * k;
    const std::size_t step = others / samples;  // at least 1
    for (std::size_t t = 0, pos = 0; t < samples; ++t, pos += step)
      sample[t] = row[pos < i ? pos : pos + 1];
    // The bound is at least the k-th smallest of the whole row, since at
    // least k sampled members lie at or below it.
    const std::size_t rank =
        std::max(k - 1, std::min(samples - 1, BOUND_RANK_FACTOR * k * samples / others));
    std::nth_element(sample, sample + rank, sample + samples);
    float bound = sample[rank];
    const std::size_t hold = HOLD_FACTOR * k;
    std::size_t len = 0;
    auto scan = [&](std::size_t lo, std::size_t hi) {
      for (std::size_t t = lo; t < hi; ++t) {
        buf[len] = DistId{row[t], static_cast<uint32_t>(t)};
        len += row[t] <= bound ? 1 : 0;
        if (len == hold) [[unlikely]] {
          select_by_dist(std::span<DistId>(buf, len), k - 1);
          len = k;
          bound = buf[k - 1].dist;  // the k-th nearest so far
        }
      }
    };
    scan(0, i);
    scan(i + 1, c);
    const std::span<DistId> held(buf, len);
    select_by_dist(held, k);
    kept = held.first(k);
  }
  sort_pairs(kept);
  return kept;
}

std::span<DistId> leaf_row_nearest(std::span<const float> row_span, std::size_t i,
                                   std::size_t k, RowSelectScratch& s) {
  const std::size_t c = row_span.size();
  const float* row = row_span.data();
  if (k == 0) return {};
  if (s.keys.size() < c) s.keys.resize(c);
  if (s.held.size() < c) s.held.resize(c);
  if (s.pairs.size() < c) s.pairs.resize(c);
  uint64_t* keys = s.keys.data();
  // The matrix holds only +0, positive values and +inf, whose bit patterns
  // order as the values do: (bits << 32 | position) orders by distance, then
  // by leaf position.
  auto bits = [row](std::size_t j) { return std::bit_cast<uint32_t>(row[j]); };
  std::size_t len = 0;
  if (k == c - 1) {
    for (std::size_t j = 0; j < c; ++j)
      if (j != i) keys[len++] = (static_cast<uint64_t>(bits(j)) << 32) | j;
  } else {
    // Keeps the others at or below `bound` as keys; returns how many. The
    // scan writes positions only and makes keys of the few it kept.
    uint32_t* held_at = s.held.data();
    auto keep_below = [&](uint32_t bound) {
      const std::size_t held = kernels.keep_below(row, c, i, bound, held_at);
      for (std::size_t t = 0; t < held; ++t)
        keys[t] = (static_cast<uint64_t>(bits(held_at[t])) << 32) | held_at[t];
      return held;
    };
    // First guess: a low order statistic of evenly spaced members, meant to
    // leave about GUESS_SPAN * k members at or below it.
    const std::size_t others = c - 1;
    const std::size_t rank = (GUESS_SPAN * k * GUESS_SAMPLES) / others;
    if (rank < GUESS_SAMPLES / 2) {
      uint32_t* sample = s.hist.data();
      const std::size_t step = others / GUESS_SAMPLES;
      for (std::size_t t = 0, pos = 0; t < GUESS_SAMPLES; ++t, pos += step)
        sample[t] = bits(pos < i ? pos : pos + 1);
      len = keep_below(kernels.rank_of_64(sample, rank));
    }
    if (len < k) {
      // The guess was too low (or not tried): a histogram of the others'
      // patterns over [lo, hi] finds a bound with at least k members at or
      // below it and few more.
      uint32_t lo, hi;
      kernels.range(row, c, i, lo, hi);
      const unsigned width = static_cast<unsigned>(std::bit_width(hi - lo));
      const unsigned shift = width > HIST_BITS ? width - HIST_BITS : 0;
      const std::size_t bins = static_cast<std::size_t>((hi - lo) >> shift) + 1;
      uint32_t* hist = s.hist.data();
      std::fill(hist, hist + bins, 0u);
      for (std::size_t j = 0; j < i; ++j) ++hist[(bits(j) - lo) >> shift];
      for (std::size_t j = i + 1; j < c; ++j) ++hist[(bits(j) - lo) >> shift];
      std::size_t below = 0, bin = 0;
      while (below + hist[bin] < k) below += hist[bin++];
      const uint64_t edge =
          static_cast<uint64_t>(lo) + ((static_cast<uint64_t>(bin) + 1) << shift) - 1;
      len = keep_below(static_cast<uint32_t>(std::min<uint64_t>(edge, hi)));
    }
  }
  // The keys are distinct, so any sort or selection leaves the same keys in
  // the same order. With k <= SMALLEST_KEYS the held keys are cut to their
  // smallest SMALLEST_KEYS, sorted, in one pass; up to SORT_KEYS_MAX are
  // sorted whole; more are cut to the k smallest first, and only those sorted.
  if (len > k) {
    uint64_t next;  // the (k + 1)-th smallest
    bool sorted = true;
    if (k <= SMALLEST_KEYS && len > SORT_KEYS_SHORT) {
      const uint64_t past = kernels.smallest_keys(keys, len);
      next = k < SMALLEST_KEYS ? keys[k] : past;
    } else if (len <= SORT_KEYS_MAX) {
      kernels.sort_keys(keys, len);
      next = keys[k];
    } else {
      std::nth_element(keys, keys + k, keys + len);
      next = keys[k];
      sorted = false;
    }
    const uint64_t kth = sorted ? keys[k - 1] : *std::max_element(keys, keys + k);
    // Members tied at the k-th distance: which of them are offered is the
    // sampled selection's choice, which the graph keeps.
    if ((kth >> 32) == (next >> 32)) [[unlikely]]
      return leaf_row_nearest_sampled(row_span, i, k, s);
    len = k;
    if (!sorted) sort_held(keys, len);
  } else {
    sort_held(keys, len);
  }
  DistId* out = s.pairs.data();
  for (std::size_t t = 0; t < len; ++t)
    out[t] = DistId{std::bit_cast<float>(static_cast<uint32_t>(keys[t] >> 32)),
                    static_cast<uint32_t>(keys[t])};
  return std::span<DistId>(out, len);
}

namespace {

// Rows of the leaf distance matrix made per multiply.
constexpr std::size_t MATRIX_BLOCK_ROWS = 64;
// A block then starts on a tile boundary of the multiply, so each element
// comes from the same tile kernel as in the whole matrix.
static_assert(MATRIX_BLOCK_ROWS % tile_rows == 0);

// Per-thread buffers of one block of matrix rows and of one row's selection.
struct RowScratch {
  std::vector<float> block;  // MATRIX_BLOCK_ROWS rows of the leaf matrix
  RowSelectScratch select;
  CodeSlots slots = CodeSlots(CODE_BITS, 0);
};

// What a leaf shares among its blocks: the gathered rows and norms, and the
// members' projections (PROJ_STRIDE floats per member, zero past m).
struct LeafInput {
  LeafScratch gathered;
  std::vector<float> proj;
};

struct LeafWork {
  LeafInput input;
  RowScratch rows;
};

// Leaves of more rows than this have their row blocks spread over the pool,
// so that one large leaf (replicas can make a leaf many times c_max) does not
// hold up the whole step.
constexpr std::size_t SPREAD_LEAF_ROWS = 4096;

void gather_input(const Dataset& ds, const Leaf& leaf, std::span<const float> projections,
                  uint64_t m, LeafInput& in) {
  gather_leaf(ds, leaf, in.gathered);
  const std::size_t c = leaf.size();
  pack_leaf(in.gathered, c, ds.d);
  fit(in.proj, checked_mul(c, PROJ_STRIDE));
  float* proj = in.proj.data();
  for (std::size_t j = 0; j < c; ++j) {
    const std::span<const float> pj = slice(projections, leaf[j] * m, leaf[j] * m + m);
    std::copy(pj.begin(), pj.end(), proj + j * PROJ_STRIDE);
    std::fill(proj + j * PROJ_STRIDE + m, proj + (j + 1) * PROJ_STRIDE, 0.0f);
  }
}

// The most bytes of a reservoir's room fetched ahead.
constexpr std::size_t PREFETCH_ROOM_BYTES = 1024;

// Starts fetching the lock, count and room of a row's cell, which sit at
// random places in memory, so that they arrive while the row before it is
// selected.
inline void prefetch_cell(ReservoirCells& cells, std::size_t row) {
  __builtin_prefetch(&cells.lock(row), 1);
  __builtin_prefetch(&cells.count(row), 1);
  const char* room = reinterpret_cast<const char*>(cells.room(row));
  const std::size_t bytes = std::min<std::size_t>(
      static_cast<std::size_t>(cells.capacity()) * sizeof(ReservoirEntry), PREFETCH_ROOM_BYTES);
  for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(room + at, 1);
}

// Row blocks [b_lo, b_hi) of a gathered leaf: each block of the matrix is
// made and used while it is still in cache, and every member of it offers
// its nearest fellow members to its reservoir.
void leaf_blocks(const Dataset& ds, const Leaf& leaf, const LeafInput& in, std::size_t k,
                 uint64_t m, ReservoirCells& cells, std::size_t b_lo, std::size_t b_hi,
                 RowScratch& w) {
  const std::size_t c = leaf.size();
  const uint32_t code_mask = static_cast<uint32_t>((uint64_t{1} << m) - 1);
  fit(w.block, checked_mul(std::min<uint64_t>(c, MATRIX_BLOCK_ROWS), c));
  float* block = w.block.data();
  const bool slotted = code_mask < CODE_BITS && cells.capacity() <= SLOTS_MAX_CAPACITY;
  uint16_t* const slots = w.slots.data();
  for (std::size_t b = b_lo; b < b_hi; ++b) {
    const std::size_t first = b * MATRIX_BLOCK_ROWS;
    const std::size_t rows = std::min<std::size_t>(MATRIX_BLOCK_ROWS, c - first);
    leaf_distance_rows(in.gathered, c, ds.d, first, rows, block);
    for (std::size_t i = first; i < first + rows; ++i) {
      if (i + 1 < c) prefetch_cell(cells, leaf[i + 1]);
      const std::span<const DistId> kept = leaf_row_nearest(
          std::span<const float>(block + (i - first) * c, c), i, k, w.select);
      const std::size_t row = leaf[i];
      const PoisonSpinLock::Guard guard = cells.lock(row).lock();  // a checked index
      if (slotted) offer_row<true>(cells, row, kept, leaf, in.proj.data(), i, code_mask, slots);
      else offer_row<false>(cells, row, kept, leaf, in.proj.data(), i, code_mask, nullptr);
    }
  }
}

}  // namespace

void leaf_knn_hashprune(const Dataset& ds, uint64_t l_max, std::span<const float> projections,
                        uint64_t m, ReservoirCells& cells, const Leaves& leaves) {
  // Scratch per worker thread. A thread uses its scratch only for work that
  // never waits on the pool; a spread leaf's loop is isolated, so that while
  // its thread waits for the blocks it takes none of the other leaves, whose
  // work would reuse that thread's scratch.
  tbb::enumerable_thread_specific<LeafWork, CacheAlignedAllocator<LeafWork>> work;
  parallel_for(leaves.size(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t li = lo; li < hi; ++li) {
      const Leaf& leaf = leaves[li];
      const std::size_t c = leaf.size();
      if (c < 2) continue;
      const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(c - 1, l_max));
      const std::size_t blocks = (c + MATRIX_BLOCK_ROWS - 1) / MATRIX_BLOCK_ROWS;
      if (c <= SPREAD_LEAF_ROWS) {
        LeafWork& w = work.local();
        gather_input(ds, leaf, projections, m, w.input);
        leaf_blocks(ds, leaf, w.input, k, m, cells, 0, blocks, w.rows);
        continue;
      }
      LeafInput input;
      gather_input(ds, leaf, projections, m, input);
      tbb::this_task_arena::isolate([&] {
        parallel_for(blocks, [&](std::size_t b_lo, std::size_t b_hi) {
          leaf_blocks(ds, leaf, input, k, m, cells, b_lo, b_hi, work.local().rows);
        });
      });
    }
  });
}

}  // namespace orvex
