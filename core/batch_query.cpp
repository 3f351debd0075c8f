#include "core/batch_query.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/search/beam_search.hpp"
#include "core/search/beam_search_impl.hpp"

namespace orvex {

namespace {

// Room a piece's start list gets before it grows.
constexpr std::size_t START_LIST_RESERVE = 64;
// Room a piece's gathered-id list gets before it grows.
constexpr std::size_t GATHER_RESERVE = 64;

// Row q of the flat query list; a range past its end is an index fault.
std::span<const float> query_row(std::span<const float> queries, uint64_t q, uint64_t d) {
  uint64_t start, end;
  if (__builtin_mul_overflow(q, d, &start) || __builtin_add_overflow(start, d, &end))
      [[unlikely]]
    fault_range(q * d, q * d + d, queries.size(), std::source_location::current());
  return slice(queries, start, end);
}

}  // namespace

uint64_t seed_step(uint64_t n, uint64_t width) {
  const uint64_t f = saturating_u64(std::floor(SEED_POOL_FACTOR * std::sqrt(static_cast<double>(n))));
  const uint64_t s = std::min(std::max(f, width), n);
  if (s == 0) fault("seed sample over an empty base: division by zero");
  return std::max<uint64_t>(n / std::min(s, SEED_POOL_MAX), 1);
}

namespace {

std::vector<uint32_t> sample_of_step(uint64_t n, uint64_t step) {
  const uint64_t count = n / step + (n % step != 0 ? 1 : 0);
  std::vector<uint32_t> ids = zeroed<uint32_t>(count);
  for (uint64_t i = 0; i < count; ++i) ids[i] = static_cast<uint32_t>(i * step);
  return ids;
}

// The sample rows copied into one stream: grouped (group_rows) for the
// vector kernel, otherwise row-major, with `rows` pointed at the copy.
std::vector<float> pack_sample(std::vector<const float*>& rows, std::size_t d, bool grouped) {
  if (grouped) return group_rows(rows.data(), rows.size(), d);
  std::vector<float> packed = zeroed<float>(checked_mul(rows.size(), d));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    float* dst = packed.data() + i * d;
    std::copy_n(rows[i], d, dst);
    rows[i] = dst;
  }
  return packed;
}

// Squared norms of the sample rows for screening the scan by dot products
// (core/metric.hpp), or nothing when some row cannot be screened.
std::vector<float> screen_norms(const Dataset& ds, std::span<const uint32_t> sample) {
  if (!screening_fits(ds.d)) return {};
  std::vector<float> norms = zeroed<float>(sample.size());
  for (std::size_t i = 0; i < sample.size(); ++i) {
    norms[i] = sq_norm(ds.row(sample[i]).data(), ds.d);
    if (!(norms[i] < SCREEN_NORM_LIMIT)) return {};
  }
  return norms;
}

// Splits the sample positions ids[0, len) in halves, recursively, along the
// line through two far-apart rows of the part (the farthest from its first
// row, and the farthest from that one), each half ordered by which of the
// two it is nearer; the positions end in the order of the parts.
void split_walk(const float* const* rows, std::size_t d, uint32_t* ids, std::size_t len,
                std::vector<const float*>& part, std::vector<float>& da,
                std::vector<float>& db, std::vector<float>& key) {
  if (len <= 2) return;
  part.resize(len);
  da.resize(len);
  db.resize(len);
  for (std::size_t i = 0; i < len; ++i) part[i] = rows[ids[i]];
  auto farthest = [&](const float* from, std::vector<float>& dist) {
    kernels.l2_sq_rows(from, part.data(), len, d, dist.data());
    std::size_t at = 0;
    float best = -1.0f;
    for (std::size_t i = 0; i < len; ++i)
      if (dist[i] > best) {  // a NaN is never the farthest
        best = dist[i];
        at = i;
      }
    return part[at];
  };
  const float* a = farthest(part[0], da);
  const float* b = farthest(a, da);  // da: the distances from a
  kernels.l2_sq_rows(b, part.data(), len, d, db.data());
  for (std::size_t i = 0; i < len; ++i) {
    const float v = da[i] - db[i];
    key[ids[i]] = v == v ? v : std::numeric_limits<float>::infinity();
  }
  std::stable_sort(ids, ids + len, [&](uint32_t x, uint32_t y) { return key[x] < key[y]; });
  const std::size_t half = len / 2;
  split_walk(rows, d, ids, half, part, da, db, key);
  split_walk(rows, d, ids + half, len - half, part, da, db, key);
}

}  // namespace

std::vector<uint32_t> sample_walk(const float* const* rows, std::size_t m, std::size_t d) {
  std::vector<uint32_t> ids(m), rank(m);
  for (std::size_t i = 0; i < m; ++i) ids[i] = static_cast<uint32_t>(i);
  std::vector<const float*> part;
  std::vector<float> da, db, key(m);
  split_walk(rows, d, ids.data(), m, part, da, db, key);
  for (std::size_t i = 0; i < m; ++i) rank[ids[i]] = static_cast<uint32_t>(i);
  return rank;
}

std::vector<uint32_t> seed_sample(uint64_t n, uint64_t width) {
  return sample_of_step(n, seed_step(n, width));
}

QueryPrep prepare_queries(const Dataset& ds, uint64_t width) {
  QueryPrep prep;
  prep.step = seed_step(ds.n, width);
  prep.sample = sample_of_step(ds.n, prep.step);
  const std::size_t m = prep.sample.size();
  const std::size_t d = static_cast<std::size_t>(ds.d);
  std::vector<const float*> rows(m);
  for (std::size_t i = 0; i < m; ++i) rows[i] = ds.row(prep.sample[i]).data();
  prep.walk = sample_walk(rows.data(), m, d);
  prep.grouped = kernels.seed_rows == SeedRows::grouped;
  prep.packed = pack_sample(rows, d, prep.grouped);
  if (prep.grouped) prep.norms = screen_norms(ds, prep.sample);
  if (!prep.grouped) prep.sample_rows = std::move(rows);
  return prep;
}

namespace {

// The rows of a self-kNN answer in the given order (all of [0, rows) in id
// order when `order` is empty), split by halving over positions of the
// order, with per-piece state; row p writes only chunk p of both outputs.
template <class Init, class Body>
void parallel_rows_in_order(KnnResult& out, std::size_t rows, std::span<const uint32_t> order,
                            Init&& init, Body&& body) {
  const std::size_t stride = static_cast<std::size_t>(out.stride);
  if (stride == 0) [[unlikely]] fault_zero_chunk(std::source_location::current());
  ensure(order.empty() || order.size() == rows, "row order does not cover the rows");
  uint32_t* const ids = out.indices.data();
  float* const dists = out.distances.data();
  parallel_for(rows, [&](std::size_t lo, std::size_t hi) {
    auto state = init();
    for (std::size_t t = lo; t < hi; ++t) {
      const std::size_t p = order.empty() ? t : checked_index(order[t], rows);
      body(state, p, std::span<uint32_t>(ids + p * stride, stride),
           std::span<float>(dists + p * stride, stride));
    }
  });
}

}  // namespace

std::vector<uint32_t> search_order(const Graph& graph, uint64_t n,
                                   std::span<const uint32_t> seeds) {
  std::vector<uint32_t> order;
  order.reserve(checked_len(n, sizeof(uint32_t)));
  std::vector<uint8_t> placed = zeroed<uint8_t>(n);
  const uint64_t rows_with_lists = graph.offsets.empty() ? 0 : graph.offsets.size() - 1;
  auto grow_from = [&](uint32_t s) {
    if (s >= n || placed[s]) return;
    std::size_t head = order.size();
    placed[s] = 1;
    order.push_back(s);
    while (head < order.size()) {
      const uint32_t u = order[head++];
      if (u >= rows_with_lists) continue;
      const uint64_t lo = graph.offsets[u], hi = graph.offsets[u + 1];
      if (lo > hi || hi > graph.neighbor_ids.size()) continue;
      for (uint64_t t = lo; t < hi; ++t) {
        const uint32_t v = graph.neighbor_ids[t];
        if (v < n && !placed[v]) {
          placed[v] = 1;
          order.push_back(v);
        }
      }
    }
  };
  for (const uint32_t s : seeds) grow_from(static_cast<uint32_t>(checked_index(s, n)));
  for (uint64_t i = 0; i < n; ++i) grow_from(static_cast<uint32_t>(i));
  return order;
}

namespace {

// Row p of a self-kNN answer from its search result: the row itself first,
// with the distance the search gave it (0 when the search did not reach
// it), the others after it in order, padded with (p, 0).
void write_self_row(std::span<const Candidate> found, uint32_t self, uint8_t normalized,
                    std::span<uint32_t> ids, std::span<float> dists) {
  const std::size_t stride = ids.size();
  std::size_t self_at = found.size();
  for (std::size_t j = 0; j < found.size(); ++j)
    if (found[j].id == self) {
      self_at = j;
      break;
    }
  ids[0] = self;
  dists[0] = self_at < found.size() ? report_distance(found[self_at].dist, normalized) : 0.0f;
  std::size_t slot = 1;
  for (std::size_t j = 0; j < found.size() && slot < stride; ++j) {
    if (j == self_at) continue;
    ids[slot] = found[j].id;
    dists[slot] = report_distance(found[j].dist, normalized);
    ++slot;
  }
  for (; slot < stride; ++slot) {
    ids[slot] = self;
    dists[slot] = 0.0f;
  }
}

// One search slot of a driver that keeps several searches in flight: its
// beam, touched and batch lists (the flags are the driver's shared words),
// its start list and the walk under way.
template <class Word>
struct FlightSlot {
  SearchScratch buf;
  std::vector<uint32_t> starts;
  std::optional<detail::BeamWalk<Word>> walk;
  std::size_t job = 0;
  uint8_t stage = 0;  // 0 seeded, 1 between expansions, 2 expansion open
  bool live = false;
};

template <class Word>
std::vector<FlightSlot<Word>> make_flight_slots(std::size_t count) {
  std::vector<FlightSlot<Word>> slots(count);
  for (FlightSlot<Word>& s : slots) {
    s.buf.touched.reserve(SCRATCH_TOUCHED_RESERVE);
    s.starts.reserve(START_LIST_RESERVE);
  }
  return slots;
}

// Searches 0 .. jobs - 1, one per slot at a time, their steps taken in
// turn: while one search measures and walks a batch, the rows and the
// adjacency the others prefetched are on their way. Slot i owns the
// FLAG_BITS bits at FLAG_BITS * i of every row's word in `words` (clean on
// entry and on return). `begin(job, starts)` fills the start list of a
// search and returns its query; `done(job, found)` is told of every
// finished search. Each search performs its own operations in the order it
// would alone, so its answer and its faults are the same.
template <class Word, class Begin, class Done>
void searches_in_flight(const Dataset& ds, const Graph& graph, uint64_t width, Word* words,
                        std::span<FlightSlot<Word>> slots, std::size_t jobs, Begin&& begin,
                        Done&& done) {
  NoTally tally;
  std::size_t next = 0;
  auto start = [&](FlightSlot<Word>& s, std::size_t lane) {
    s.live = next < jobs;
    if (!s.live) return;
    s.job = next++;
    s.starts.clear();
    const std::span<const float> query = begin(s.job, s.starts);
    s.walk.emplace(ds, graph, query, width,
                   detail::FlagLane<Word>{words, static_cast<unsigned>(FLAG_BITS * lane)}, s.buf);
    s.walk->seed(s.starts);
    s.stage = 0;
  };
  const std::size_t used = std::min(slots.size(), jobs);
  std::size_t live = 0;
  for (std::size_t i = 0; i < used; ++i) {
    start(slots[i], i);
    live += slots[i].live;
  }
  while (live > 0) {
    for (std::size_t i = 0; i < used; ++i) {
      FlightSlot<Word>& s = slots[i];
      if (!s.live) continue;
      if (s.stage == 1) {
        if (s.walk->open_expansion(tally)) {
          s.stage = 2;
          continue;
        }
        done(s.job, s.walk->finish());
        start(s, i);
        live -= !s.live;
        continue;
      }
      if (s.stage == 0)
        s.walk->measure_seeds(tally);
      else
        s.walk->close_expansion(tally);
      s.walk->prefetch_next();
      s.stage = 1;
    }
  }
}

// The self-kNN searches of positions [lo, hi) of the row order, `in_flight`
// of them at a time, on flag words of their own.
template <class Word, class Done>
void interleaved_searches(const Dataset& ds, const Graph& graph,
                          std::optional<CandidateLists> warm, uint64_t width,
                          std::span<const uint32_t> order, std::size_t lo, std::size_t hi,
                          std::size_t in_flight, Done&& done) {
  const std::size_t rows = static_cast<std::size_t>(ds.n);
  std::vector<Word> words = zeroed<Word>(ds.n);
  std::vector<FlightSlot<Word>> slots = make_flight_slots<Word>(std::min(in_flight, hi - lo));
  auto begin = [&](std::size_t job, std::vector<uint32_t>& starts) {
    const std::size_t t = lo + job;
    const std::size_t p = order.empty() ? t : checked_index(order[t], rows);
    starts.push_back(static_cast<uint32_t>(p));
    if (warm)
      for (const Candidate& c : at(*warm, p)) starts.push_back(c.id);
    return ds.row(p);
  };
  auto finished = [&](std::size_t job, std::span<const Candidate> found) {
    const std::size_t t = lo + job;
    done(static_cast<uint32_t>(order.empty() ? t : order[t]), found);
  };
  searches_in_flight<Word>(ds, graph, width, words.data(), std::span<FlightSlot<Word>>(slots),
                           hi - lo, begin, finished);
}

}  // namespace

KnnResult graph_self_knn(const Dataset& ds, const Graph& graph,
                         std::optional<CandidateLists> warm, uint64_t k, uint64_t beam_l,
                         std::span<const uint32_t> seeds, std::size_t in_flight) {
  const uint64_t n = ds.n;
  ensure(seeds.empty() || seeds.size() == n, "row order does not cover the rows");
  ensure(in_flight >= 1 && in_flight <= MAX_IN_FLIGHT, "searches in flight out of range");
  const std::vector<uint32_t> order = search_order(graph, n, seeds);
  // A missing list faults at the first row without one, whatever the order.
  if (warm && warm->size() < n) at(*warm, warm->size());
  const uint64_t stride = self_knn_stride(n, k);
  const uint64_t width = std::max(beam_l, stride);
  KnnResult out = make_knn_result(n, stride);
  const uint8_t normalized = ds.normalized;
  if (stride == 0) [[unlikely]] fault_zero_chunk(std::source_location::current());
  const std::size_t rows = static_cast<std::size_t>(n);
  ensure(order.size() == rows, "row order does not cover the rows");
  uint32_t* const ids = out.indices.data();
  float* const dists = out.distances.data();
  const std::size_t w = static_cast<std::size_t>(stride);
  auto done = [&](uint32_t p, std::span<const Candidate> found) {
    write_self_row(found, p, normalized, std::span<uint32_t>(ids + p * w, w),
                   std::span<float>(dists + p * w, w));
  };
  parallel_for(rows, [&](std::size_t lo, std::size_t hi) {
    if (in_flight * FLAG_BITS <= 8)
      interleaved_searches<uint8_t>(ds, graph, warm, width, order, lo, hi, in_flight, done);
    else if (in_flight * FLAG_BITS <= 16)
      interleaved_searches<uint16_t>(ds, graph, warm, width, order, lo, hi, in_flight, done);
    else
      interleaved_searches<uint32_t>(ds, graph, warm, width, order, lo, hi, in_flight, done);
  });
  return out;
}

KnnResult reservoir_self_knn(const Dataset& ds, const Graph& graph, CandidateLists kept,
                             uint64_t k, bool expand, std::span<const uint32_t> seeds) {
  const uint64_t n = ds.n;
  ensure(seeds.empty() || seeds.size() == n, "row order does not cover the rows");
  // Rows gather their neighbours' neighbours: the same order keeps them in
  // cache from one row to the next.
  const std::vector<uint32_t> order = search_order(graph, n, seeds);
  if (kept.size() < n) at(kept, kept.size());
  const std::size_t d = static_cast<std::size_t>(ds.d);
  const uint64_t stride = self_knn_stride(n, k);
  KnnResult out = make_knn_result(n, stride);
  const uint8_t normalized = ds.normalized;

  struct Piece {
    std::vector<uint32_t> gathered;
    std::vector<const float*> rows;
    std::vector<float> dists;
    std::vector<DistId> pairs;
  };
  parallel_rows_in_order(
      out, static_cast<std::size_t>(n), std::span<const uint32_t>(order),
      [] {
        Piece piece;
        piece.gathered.reserve(GATHER_RESERVE);
        return piece;
      },
      [&](Piece& piece, std::size_t i, std::span<uint32_t> ids, std::span<float> dists) {
        const uint32_t self = static_cast<uint32_t>(i);
        const std::vector<Candidate>& list = at(kept, i);
        std::vector<uint32_t>& gathered = piece.gathered;
        gathered.clear();
        for (const Candidate& c : list) gathered.push_back(c.id);
        if (expand) {
          for (const uint32_t v : neighbors(graph, i)) gathered.push_back(v);
          const std::size_t head = std::min(list.size(), EXPAND_HEAD);
          for (std::size_t h = 0; h < head; ++h)
            for (const uint32_t v : neighbors(graph, list[h].id)) gathered.push_back(v);
        }
        std::sort(gathered.begin(), gathered.end());
        gathered.erase(std::unique(gathered.begin(), gathered.end()), gathered.end());

        // All gathered rows are measured together, their misses overlapped;
        // an id that names no row faults before any distance is taken.
        std::vector<const float*>& rows = piece.rows;
        rows.clear();
        const std::span<const float> a = ds.row(i);
        for (const uint32_t c : gathered) {
          if (c == self) continue;
          const float* row = ds.row(c).data();
          prefetch_floats(row, d);
          rows.push_back(row);
        }
        piece.dists.resize(rows.size());
        kernels.l2_sq_rows(a.data(), rows.data(), rows.size(), d, piece.dists.data());
        std::vector<DistId>& pairs = piece.pairs;
        pairs.clear();
        std::size_t m = 0;
        for (const uint32_t c : gathered)
          if (c != self) pairs.push_back({piece.dists[m++], c});
        if (pairs.size() > k) {
          select_by_dist(std::span<DistId>(pairs), static_cast<std::size_t>(k));
          pairs.resize(static_cast<std::size_t>(k));
        }
        if (pairs.size() >= 2) detail::stable_sort_short(pairs);

        ids[0] = self;
        dists[0] = 0.0f;
        const std::size_t kept_count = std::min<std::size_t>(pairs.size(), stride - 1);
        for (std::size_t j = 0; j < kept_count; ++j) {
          ids[j + 1] = pairs[j].id;
          dists[j + 1] = report_distance(pairs[j].dist, normalized);
        }
        for (std::size_t j = kept_count + 1; j < stride; ++j) {
          ids[j] = self;
          dists[j] = 0.0f;
        }
      });
  return out;
}

namespace {

// Queries whose sample distances are measured together: each sample row
// loaded serves this many queries.
constexpr std::size_t QUERY_BLOCK = 16;

// External queries whose searches one piece keeps in flight: their flags
// share the bytes of the piece's search scratch. Measured here (Intel Xeon
// with AVX-512, one thread, 100k x 128), two gave 1-3% more queries per
// second than one: a query's rows are scattered over the base, and while
// one search waits for the adjacency of its next row the other works.
constexpr std::size_t QUERY_IN_FLIGHT = 2;
static_assert(QUERY_IN_FLIGHT * FLAG_BITS <= 8, "the flags of a piece's searches share a byte");

// Calls of at least this many queries copy the sample rows into one stream
// when no prepared copy serves them.
constexpr uint64_t PACK_MIN_QUERIES = 16;

// Working lists of the screened scan, kept by a piece from query to query.
struct ScreenScratch {
  std::vector<float> lo;             // per sample row: a lower bound of its distance
  std::vector<uint32_t> ids;         // the rows screening leaves, their sample ids
  std::vector<const float*> rows;    // and their base rows
  std::vector<float> dists;          // and their distances
};

// What one piece of the query loop works in besides the flags.
struct QueryPiece {
  std::vector<float> dists;  // QUERY_BLOCK rows of m sample distances (or dot products)
  std::vector<DistId> pairs;
  std::vector<uint32_t> block_starts[QUERY_BLOCK];
  ScreenScratch screen;
  std::vector<FlightSlot<uint8_t>> slots;
};

// The search scratch and piece buffers a thread keeps from one call to the
// next of a long-lived dataset, so that a call of a few queries neither
// allocates nor clears n flags, nor grows its lists afresh. The flags are
// clean between searches, and flags for more rows than a dataset has serve
// it as well (no search flags a row past its n). A thread takes them for one
// piece at a time; a piece that finds them taken makes its own.
struct KeptScratch {
  SearchScratch scratch;
  QueryPiece piece;
  bool busy = false;
};
thread_local KeptScratch kept_scratch;

class ScratchLease {
 public:
  // `search`: the piece runs searches and needs the flags and the slots.
  ScratchLease(uint64_t n, bool keep, bool search) {
    if (keep && !kept_scratch.busy) {
      if (search && kept_scratch.scratch.flags.size() < n)
        kept_scratch.scratch = make_search_scratch(n);
      kept_scratch.busy = true;
      kept_ = true;
      scratch_ = &kept_scratch.scratch;
      piece_ = &kept_scratch.piece;
    } else {
      if (search) own_ = make_search_scratch(n);
      scratch_ = &own_;
      piece_ = &own_piece_;
    }
    if (search && piece_->slots.size() < QUERY_IN_FLIGHT)
      piece_->slots = make_flight_slots<uint8_t>(QUERY_IN_FLIGHT);
  }
  ~ScratchLease() {
    if (!kept_) return;
    // A search that faulted may have left flags set and rows listed in a
    // slot: the next call starts from fresh buffers.
    if (!clean_) {
      kept_scratch.scratch = SearchScratch{};
      kept_scratch.piece = QueryPiece{};
    }
    kept_scratch.busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  QueryPiece& piece() { return *piece_; }
  SearchScratch& get() { return *scratch_; }
  // Every search of the piece returned, so the flags are clean again.
  void finished() { clean_ = true; }

 private:
  SearchScratch own_;
  QueryPiece own_piece_;
  SearchScratch* scratch_ = nullptr;
  QueryPiece* piece_ = nullptr;
  bool kept_ = false;
  bool clean_ = false;
};

}  // namespace

bool unambiguous_starts(std::span<const float> dists, std::span<const uint32_t> ids,
                        std::vector<uint32_t>& starts) {
  const std::size_t m = dists.size();
  if (m <= START_SEEDS || ids.size() < m) return false;
  const float* const dist = dists.data();
  // The START_SEEDS + 1 smallest seen so far, ascending; a new distance
  // enters only below the last, so these end as the smallest values.
  constexpr std::size_t KEEP = START_SEEDS + 1;
  float best[KEEP];
  uint32_t at[KEEP];
  std::size_t filled = 0;
  auto insert = [&](float v, uint32_t j, std::size_t len) {
    std::size_t i = len;
    while (i > 0 && v < best[i - 1]) {
      if (i < KEEP) {
        best[i] = best[i - 1];
        at[i] = at[i - 1];
      }
      --i;
    }
    if (i < KEEP) {
      best[i] = v;
      at[i] = j;
    }
  };
  for (; filled < KEEP; ++filled) {
    const float v = dist[filled];
    if (v != v) return false;
    insert(v, static_cast<uint32_t>(filled), filled);
  }
  for (std::size_t j = KEEP; j < m; ++j) {
    const float v = dist[j];
    // Rarely taken: v below the last kept, or a NaN.
    if (!(v >= best[KEEP - 1])) [[unlikely]] {
      if (v != v) return false;
      insert(v, static_cast<uint32_t>(j), KEEP);
    }
  }
  for (std::size_t i = 0; i + 1 < KEEP; ++i)
    if (!(best[i] < best[i + 1])) return false;
  starts.clear();
  for (std::size_t i = 0; i < START_SEEDS; ++i) starts.push_back(ids[at[i]]);
  return true;
}

namespace {

// The starts of one query from its dot products with the sample rows
// (`dots`, m of them) instead of every sample distance: each row's distance
// lies strictly between A - E and A + E (core/metric.hpp), so with T the
// (START_SEEDS + 1)-th smallest upper bound, at least START_SEEDS + 1 rows
// lie below T and every row whose lower bound exceeds T lies above all of
// them. The rows left (at least START_SEEDS + 1) thus hold the
// START_SEEDS + 1 smallest distances and every distance tied with the
// last, and unambiguous_starts over their exact distances decides as it
// would over all: the same starts, or false when the choice is ambiguous
// (the caller then measures every row). `qn` is the query's squared norm,
// `norms` the sample rows'.
bool screened_starts(const Dataset& ds, std::span<const uint32_t> sample, const float* dots,
                     const float* norms, const float* query, float qn, ScreenScratch& sc,
                     std::vector<uint32_t>& starts) {
  constexpr std::size_t KEEP = START_SEEDS + 1;
  const std::size_t m = sample.size();
  const std::size_t d = static_cast<std::size_t>(ds.d);
  const float factor = screening_factor(ds.d);
  if (m <= KEEP) return false;
  sc.lo.resize(m);
  float* const lo = sc.lo.data();
  // The KEEP smallest upper bounds so far, ascending; a bound enters only
  // below the last, which is rarely the case once the list has filled.
  float best[KEEP];
  std::fill(best, best + KEEP, std::numeric_limits<float>::infinity());
  auto enter = [&](float v) {
    std::size_t i = KEEP - 1;
    while (i > 0 && v < best[i - 1]) {
      best[i] = best[i - 1];
      --i;
    }
    best[i] = v;
  };
  const __m128 vq = _mm_set1_ps(qn), vf = _mm_set1_ps(factor);
  const __m128 vfloor = _mm_set1_ps(SCREEN_FLOOR), two = _mm_set1_ps(2.0f);
  std::size_t j = 0;
  for (; j + 4 <= m; j += 4) {
    const __m128 sum = _mm_add_ps(vq, _mm_loadu_ps(norms + j));
    const __m128 a = _mm_sub_ps(sum, _mm_mul_ps(two, _mm_loadu_ps(dots + j)));
    const __m128 e = _mm_add_ps(_mm_mul_ps(vf, sum), vfloor);
    _mm_storeu_ps(lo + j, _mm_sub_ps(a, e));
    const __m128 hi = _mm_add_ps(a, e);
    unsigned bits = static_cast<unsigned>(
        _mm_movemask_ps(_mm_cmplt_ps(hi, _mm_set1_ps(best[KEEP - 1]))));
    if (bits != 0) [[unlikely]] {
      alignas(16) float h[4];
      _mm_store_ps(h, hi);
      for (; bits != 0; bits &= bits - 1) {
        const float v = h[__builtin_ctz(bits)];
        if (v < best[KEEP - 1]) enter(v);
      }
    }
  }
  for (; j < m; ++j) {
    const float sum = qn + norms[j];
    const float a = sum - 2.0f * dots[j];
    const float e = factor * sum + SCREEN_FLOOR;
    lo[j] = a - e;
    if (a + e < best[KEEP - 1]) enter(a + e);
  }
  const float t = best[KEEP - 1];
  // A bound that is not finite screens nothing: the exact scan decides.
  if (!(t < std::numeric_limits<float>::infinity())) return false;
  sc.ids.clear();
  sc.rows.clear();
  const __m128 vt = _mm_set1_ps(t);
  auto keep_row = [&](std::size_t r) {
    sc.ids.push_back(sample[r]);
    sc.rows.push_back(ds.row(sample[r]).data());
  };
  for (j = 0; j + 4 <= m; j += 4) {
    unsigned bits = static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(_mm_loadu_ps(lo + j), vt)));
    for (; bits != 0; bits &= bits - 1) keep_row(j + static_cast<std::size_t>(__builtin_ctz(bits)));
  }
  for (; j < m; ++j)
    if (lo[j] <= t) keep_row(j);
  const std::size_t count = sc.ids.size();
  for (const float* row : sc.rows) prefetch_floats(row, d);
  sc.dists.resize(count);
  kernels.l2_sq_rows(query, sc.rows.data(), count, d, sc.dists.data());
  return unambiguous_starts(std::span<const float>(sc.dists), std::span<const uint32_t>(sc.ids),
                            starts);
}

}  // namespace

KnnResult query_batch(const Dataset& ds, const Graph& graph, std::span<const float> queries,
                      uint64_t n_q, uint64_t k, uint64_t beam_l, const QueryPrep* prep) {
  const uint64_t n = ds.n;
  const uint64_t d = ds.d;
  const uint64_t stride = query_stride(n, k);
  const uint64_t width = std::max(beam_l, stride);
  const uint64_t step = seed_step(n, width);  // n = 0 faults here

  // Every query measures every sample row, from a copy of those rows that
  // is read as one stream instead of rows a step apart: grouped
  // (group_rows) when there is a vector kernel for it, so that a block of
  // queries reads it once, otherwise row-major for l2_sq_rows one query at
  // a time. The prepared copy serves when it has the call's sample and the
  // layout of this kernel table. Otherwise a call of many queries makes the
  // copy, which costs about one query's scan and pays back over the
  // queries, and a call of a few reads the rows in place. The distances are
  // the same bits in every layout.
  const bool group_kernel = kernels.seed_rows == SeedRows::grouped;
  const bool prepared =
      prep != nullptr && prep->step == step && prep->grouped == group_kernel;
  std::vector<uint32_t> own_sample;
  if (!prepared) own_sample = sample_of_step(n, step);
  const std::vector<uint32_t>& sample = prepared ? prep->sample : own_sample;
  const std::size_t m = sample.size();
  const std::size_t n_starts = std::min(m, START_SEEDS);
  KnnResult out = make_knn_result(n_q, stride);
  const uint8_t normalized = ds.normalized;
  const uint32_t entry = graph.entry;
  if (stride == 0) [[unlikely]] fault_zero_chunk(std::source_location::current());

  bool grouped = false;
  const float* groups = nullptr;
  const float* const* sample_rows = nullptr;
  // With the grouped layout the scan is screened by dot products, when
  // every sample row can be: only the rows the screen leaves are measured.
  const float* norms = nullptr;
  std::vector<float> packed, own_norms;
  std::vector<const float*> own_rows;
  if (prepared) {
    grouped = prep->grouped;
    groups = prep->packed.data();
    sample_rows = prep->sample_rows.data();
    if (!prep->norms.empty()) norms = prep->norms.data();
  } else if (n_q > 0) {
    own_rows.resize(m);
    for (std::size_t i = 0; i < m; ++i) own_rows[i] = ds.row(sample[i]).data();
    if (n_q >= PACK_MIN_QUERIES) {
      grouped = group_kernel;
      packed = pack_sample(own_rows, static_cast<std::size_t>(d), grouped);
      groups = packed.data();
      if (grouped) own_norms = screen_norms(ds, sample);
      if (!own_norms.empty()) norms = own_norms.data();
    }
    sample_rows = own_rows.data();
  }
  // The walk of the sample that orders the searches: a call of fewer
  // queries than sample rows orders them by the position of their nearest
  // start instead, which costs nothing.
  std::vector<uint32_t> own_walk;
  if (!prepared && n_q >= m) own_walk = sample_walk(own_rows.data(), m, static_cast<std::size_t>(d));
  const std::vector<uint32_t>& walk = prepared ? prep->walk : own_walk;
  // Queries wholly inside the list; the first one past its end faults when
  // its search would start.
  const uint64_t whole_queries = d == 0 ? n_q : std::min<uint64_t>(n_q, queries.size() / d);

  uint32_t* const out_ids = out.indices.data();
  float* const out_dists = out.distances.data();
  auto write_row = [&](std::size_t q, std::span<const Candidate> found) {
    uint32_t* const ids = out_ids + q * stride;
    float* const dists = out_dists + q * stride;
    if (found.empty()) {
      std::fill(ids, ids + stride, entry);
      std::fill(dists, dists + stride, 0.0f);
      return;
    }
    const std::size_t cut = std::min<std::size_t>(found.size(), stride);
    for (std::size_t j = 0; j < cut; ++j) {
      ids[j] = found[j].id;
      dists[j] = report_distance(found[j].dist, normalized);
    }
    for (std::size_t j = cut; j < stride; ++j) {
      ids[j] = ids[cut - 1];
      dists[j] = dists[cut - 1];
    }
  };
  // The queries go in chunks of QUERY_CHUNK. A chunk first scans the sample
  // for all its queries, which keeps the sample in cache while every query
  // measures it; then it searches them ordered by their nearest start, so
  // that queries in one region of the base run one after another on a
  // thread and find in cache the rows the previous ones pulled in. Each
  // query's starts, search and answer are its own whatever the order.
  // Nearest starts are ranked by a walk of the sample that keeps nearby
  // rows together (sample_walk).
  // Queries past the end of the list get no starts and go last: the first
  // of them faults when its search would start.
  const std::size_t chunk_cap = static_cast<std::size_t>(std::min<uint64_t>(n_q, QUERY_CHUNK));
  std::vector<uint32_t> chunk_starts(checked_mul(chunk_cap, n_starts));
  std::vector<uint64_t> chunk_order(chunk_cap);  // nearest start << 32 | place in the chunk
  auto scan = [&](std::size_t c0, std::size_t lo, std::size_t hi) {
    ScratchLease lease(n, prep != nullptr, false);
    QueryPiece& piece = lease.piece();
    piece.dists.resize(checked_mul(std::min(hi - lo, QUERY_BLOCK), m));
    piece.pairs.reserve(m);
    for (auto& b : piece.block_starts) b.reserve(START_SEEDS);
    const float* qrows[QUERY_BLOCK];
    for (std::size_t b0 = lo; b0 < hi; b0 += QUERY_BLOCK) {
      const std::size_t b1 = std::min(hi, b0 + QUERY_BLOCK);
      const std::size_t scanned =
          std::min<std::size_t>(b1, std::max<std::size_t>(b0, whole_queries)) - b0;
      for (std::size_t i = 0; i < scanned; ++i) qrows[i] = queries.data() + (b0 + i) * d;
      // Whether query i of the block still needs every sample distance.
      bool measure[QUERY_BLOCK];
      if (norms != nullptr) {
        kernels.dot_groups(qrows, scanned, groups, m, static_cast<std::size_t>(d),
                           piece.dists.data(), m);
        for (std::size_t i = 0; i < scanned; ++i) {
          const float qn = sq_norm(qrows[i], d);
          measure[i] = !(qn < SCREEN_NORM_LIMIT &&
                         screened_starts(ds, sample, piece.dists.data() + i * m, norms, qrows[i],
                                         qn, piece.screen, piece.block_starts[i]));
          if (measure[i])
            kernels.l2_sq_groups(qrows + i, 1, groups, m, static_cast<std::size_t>(d),
                                 piece.dists.data() + i * m, m);
        }
      } else {
        if (grouped)
          kernels.l2_sq_groups(qrows, scanned, groups, m, static_cast<std::size_t>(d),
                               piece.dists.data(), m);
        else
          for (std::size_t i = 0; i < scanned; ++i)
            kernels.l2_sq_rows(qrows[i], sample_rows, m, static_cast<std::size_t>(d),
                               piece.dists.data() + i * m);
        std::fill(measure, measure + scanned, true);
      }

      // Start rows while the distances are still in cache; the rare query
      // whose choice is ambiguous runs the selection (where a NaN faults as
      // it would have).
      for (std::size_t i = 0; i < scanned; ++i) {
        std::vector<uint32_t>& starts = piece.block_starts[i];
        const float* dist = piece.dists.data() + i * m;
        if (measure[i] && !unambiguous_starts(std::span<const float>(dist, m), sample, starts)) {
          std::vector<DistId>& pairs = piece.pairs;
          pairs.clear();
          for (std::size_t j = 0; j < m; ++j) pairs.push_back({dist[j], sample[j]});
          // The nearest sample rows, left in the selection's order: the
          // search sorts its seeds itself.
          if (pairs.size() > START_SEEDS) select_by_dist(std::span<DistId>(pairs), START_SEEDS);
          starts.clear();
          for (std::size_t j = 0; j < n_starts; ++j) starts.push_back(pairs[j].id);
        }
        const std::size_t at = b0 + i - c0;
        std::copy(starts.begin(), starts.end(), chunk_starts.begin() + at * n_starts);
        // The nearest start first when the choice was unambiguous; any
        // start keeps the query near its region otherwise.
        const std::size_t pos = static_cast<std::size_t>(starts[0] / step);
        chunk_order[at] = uint64_t{walk.empty() ? static_cast<uint32_t>(pos) : walk[pos]} << 32 | at;
      }
      for (std::size_t q = b0 + scanned; q < b1; ++q)
        chunk_order[q - c0] = uint64_t{UINT32_MAX} << 32 | (q - c0);
    }
    lease.finished();
  };
  auto search = [&](std::size_t c0, std::size_t lo, std::size_t hi) {
    ScratchLease lease(n, prep != nullptr, true);
    SearchScratch& scratch = lease.get();
    std::vector<FlightSlot<uint8_t>>& slots = lease.piece().slots;
    auto place = [&](std::size_t job) {
      return static_cast<std::size_t>(chunk_order[lo + job] & UINT32_MAX);
    };
    // A few searches in flight at once; a query past the end of the list
    // faults on its turn.
    auto begin = [&](std::size_t job, std::vector<uint32_t>& starts) {
      const std::size_t at = place(job);
      const std::span<const float> qv = query_row(queries, c0 + at, d);
      const uint32_t* chosen = chunk_starts.data() + at * n_starts;
      starts.assign(chosen, chosen + n_starts);
      return qv;
    };
    auto done = [&](std::size_t job, std::span<const Candidate> found) {
      write_row(c0 + place(job), found);
    };
    searches_in_flight<uint8_t>(ds, graph, width, scratch.flags.data(),
                                std::span<FlightSlot<uint8_t>>(slots), hi - lo, begin, done);
    lease.finished();
  };
  for (uint64_t c0 = 0; c0 < n_q; c0 += chunk_cap) {
    const std::size_t len = static_cast<std::size_t>(std::min<uint64_t>(n_q - c0, chunk_cap));
    const std::size_t base = static_cast<std::size_t>(c0);
    // One query is answered on the calling thread: waking the pool would
    // cost more than it could save.
    if (len == 1) {
      scan(base, base, base + 1);
      search(base, 0, 1);
      continue;
    }
    parallel_for(len, [&](std::size_t lo, std::size_t hi) { scan(base, base + lo, base + hi); });
    std::sort(chunk_order.begin(), chunk_order.begin() + static_cast<std::ptrdiff_t>(len));
    parallel_for(len, [&](std::size_t lo, std::size_t hi) { search(base, lo, hi); });
  }
  return out;
}

}  // namespace orvex
