#include "core/build.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "core/hashprune/hyperplanes.hpp"
#include "core/hashprune/reservoir.hpp"
#include "core/partition/ball_carving.hpp"
#include "core/random.hpp"
#include "core/robust_prune.hpp"
#include "core/support.hpp"

namespace orvex {

namespace {

// Rows measured per many-rows kernel call in the medoid scan.
constexpr std::size_t MEDOID_BLOCK = 256;

double nonnegative(double seconds) { return seconds > 0.0 ? seconds : 0.0; }

void return_free_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace

bool profile_enabled() { return env_utf8("ORVEX_PROFILE").has_value(); }

std::string phase_text(std::string_view name, double seconds) {
  return format("[orvex] %-14.*s %7.3fs", static_cast<int>(name.size()), name.data(),
                nonnegative(seconds));
}

std::string run_text(uint64_t run, uint64_t run_count, uint64_t leaves, double replication) {
  return format("[orvex] run %llu/%llu leaves=%llu repl=%.2fx",
                static_cast<unsigned long long>(run), static_cast<unsigned long long>(run_count),
                static_cast<unsigned long long>(leaves), replication);
}

void phase_line(std::string_view name, double seconds) {
  stderr_line(phase_text(name, seconds));
}

void run_line(uint64_t run, uint64_t run_count, uint64_t leaves, double replication) {
  stderr_line(run_text(run, run_count, leaves, replication));
}

uint32_t medoid(const Dataset& ds) {
  const uint64_t n = ds.n;
  const std::size_t d = static_cast<std::size_t>(ds.d);
  std::vector<float> centroid = zeroed<float>(d);
  // Each coordinate is summed in row order.
  for (uint64_t i = 0; i < n; ++i) {
    const float* x = ds.row(i).data();
    for (std::size_t j = 0; j < d; ++j) centroid[j] = centroid[j] + x[j];
  }
  const float inv = 1.0f / static_cast<float>(n);
  for (std::size_t j = 0; j < d; ++j) centroid[j] = centroid[j] * inv;

  // The first nearest row of each block, then of the blocks in order: the
  // earliest row of smallest distance wins, as in one scan; NaN never wins.
  const uint64_t blocks = (n + MEDOID_BLOCK - 1) / MEDOID_BLOCK;
  std::vector<float> block_best(static_cast<std::size_t>(blocks));
  std::vector<uint32_t> block_entry(static_cast<std::size_t>(blocks));
  parallel_for(static_cast<std::size_t>(blocks), [&](std::size_t b_lo, std::size_t b_hi) {
    const float* rows[MEDOID_BLOCK];
    float dists[MEDOID_BLOCK];
    for (std::size_t b = b_lo; b < b_hi; ++b) {
      const uint64_t lo = b * MEDOID_BLOCK;
      const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(MEDOID_BLOCK, n - lo));
      for (std::size_t t = 0; t < count; ++t) rows[t] = ds.row(lo + t).data();
      // (a - b)^2 = (b - a)^2 term by term, so centroid-to-row has the bits of
      // row-to-centroid.
      kernels.l2_sq_rows(centroid.data(), rows, count, d, dists);
      float best = std::numeric_limits<float>::infinity();
      uint32_t entry = 0;
      for (std::size_t t = 0; t < count; ++t) {
        if (dists[t] < best) {  // ties keep the earlier row; NaN never wins
          best = dists[t];
          entry = static_cast<uint32_t>(lo + t);
        }
      }
      block_best[b] = best;
      block_entry[b] = entry;
    }
  });
  float best = std::numeric_limits<float>::infinity();
  uint32_t entry = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (block_best[b] < best) {
      best = block_best[b];
      entry = block_entry[b];
    }
  }
  return entry;
}

namespace {

// Buffers of one piece of the symmetrisation's row loop, reused by its rows.
struct SymScratch {
  std::vector<uint32_t> out;
  std::vector<uint32_t> ids;
  std::vector<DistId> pairs;
  std::vector<const float*> rows;
  std::vector<float> dists;
};

// The reverse edges as compressed rows: row v lists every u with an edge
// u -> v, ascending.
struct ReverseRows {
  std::vector<uint64_t> offsets;
  std::unique_ptr<uint32_t[]> ids;
};

// symmetrize_rows: for every row u (in parallel, in `visit` order when
// given, else the rows first .. last - 1 in id order), the distinct ids of its out-row and reverse row other than u,
// ascending; when there are at most r of them all, otherwise the r nearest
// by select_by_dist over the pairs in ascending id order. `emit(u, ids)`
// receives the row; each row reads only shared inputs and writes its own
// output.
template <class OutRow, class Emit>
void symmetrize_rows(const Dataset& ds, OutRow&& out_row, const ReverseRows& rev, uint64_t r,
                     std::span<const uint32_t> visit, uint64_t first, uint64_t last,
                     Emit&& emit) {
  const uint64_t n = rev.offsets.size() - 1;
  const std::size_t d = static_cast<std::size_t>(ds.d);
  const std::size_t room = static_cast<std::size_t>(checked_mul(r, 2));
  parallel_for(last - first, [&](std::size_t lo, std::size_t hi) {
    SymScratch w;
    w.out.reserve(static_cast<std::size_t>(r));
    w.ids.reserve(room);
    w.pairs.reserve(room);
    for (std::size_t t = lo; t < hi; ++t) {
      const std::size_t u = visit.empty() ? first + t : checked_index(visit[t], n);
      // The reverse row is ascending already: only the out-row is sorted,
      // and the two merge into the distinct union.
      w.out.clear();
      for (const uint32_t v : out_row(u))
        if (v != u) w.out.push_back(v);
      if (!std::is_sorted(w.out.begin(), w.out.end())) std::sort(w.out.begin(), w.out.end());
      w.out.erase(std::unique(w.out.begin(), w.out.end()), w.out.end());
      const uint32_t* in_lo = rev.ids.get() + rev.offsets[u];
      const uint32_t* in_hi = rev.ids.get() + rev.offsets[u + 1];
      w.ids.clear();
      const uint32_t* a = w.out.data();
      const uint32_t* a_hi = a + w.out.size();
      while (a != a_hi || in_lo != in_hi) {
        uint32_t v;
        if (in_lo == in_hi || (a != a_hi && *a < *in_lo)) {
          v = *a++;
        } else {
          v = *in_lo++;
          if (a != a_hi && *a == v) ++a;
        }
        if (v != u && (w.ids.empty() || w.ids.back() != v)) w.ids.push_back(v);
      }
      const std::size_t count = w.ids.size();
      if (count <= r) {
        emit(u, std::span<const uint32_t>(w.ids));
        continue;
      }
      w.rows.resize(count);
      w.dists.resize(count);
      for (std::size_t j = 0; j < count; ++j) {
        w.rows[j] = ds.row(w.ids[j]).data();
        prefetch_floats(w.rows[j], d);  // scattered rows: overlap their misses
      }
      kernels.l2_sq_rows(ds.row(u).data(), w.rows.data(), count, d, w.dists.data());
      w.pairs.resize(count);
      for (std::size_t j = 0; j < count; ++j) w.pairs[j] = DistId{w.dists[j], w.ids[j]};
      select_by_dist(std::span<DistId>(w.pairs), static_cast<std::size_t>(r));
      w.ids.resize(static_cast<std::size_t>(r));
      for (std::size_t j = 0; j < r; ++j) w.ids[j] = w.pairs[j].id;
      emit(u, std::span<const uint32_t>(w.ids));
    }
  });
}

// The degree of every row of the final graph, at offsets[u + 1] (offsets[0]
// is 0): the number of distinct ids of its out-row and reverse row other
// than u, at most r. A row's merge stops at the r-th id.
template <class OutRow>
std::vector<uint64_t> union_degrees(OutRow&& out_row, const ReverseRows& rev, uint64_t r) {
  const uint64_t n = rev.offsets.size() - 1;
  std::vector<uint64_t> degrees = zeroed<uint64_t>(checked_add(n, 1));
  parallel_for(static_cast<std::size_t>(n), [&](std::size_t lo, std::size_t hi) {
    std::vector<uint32_t> sorted;
    for (std::size_t u = lo; u < hi; ++u) {
      std::span<const uint32_t> out = out_row(u);
      if (!std::is_sorted(out.begin(), out.end())) {
        sorted.assign(out.begin(), out.end());
        std::sort(sorted.begin(), sorted.end());
        out = sorted;
      }
      // Both lists ascending: one merge meets repeats next to each other.
      const uint32_t* a = out.data();
      const uint32_t* a_hi = a + out.size();
      const uint32_t* b = rev.ids.get() + rev.offsets[u];
      const uint32_t* b_hi = rev.ids.get() + rev.offsets[u + 1];
      uint64_t count = 0;
      bool any = false;
      uint32_t last = 0;
      while (count < r && (a != a_hi || b != b_hi)) {
        const uint32_t v = b == b_hi || (a != a_hi && *a < *b) ? *a++ : *b++;
        if (v == u || (any && v == last)) continue;
        any = true;
        last = v;
        ++count;
      }
      degrees[u + 1] = count;
    }
  });
  return degrees;
}

}  // namespace

namespace {

// Smaller runs of pages are not worth a system call.
constexpr uintptr_t DROP_MIN_BYTES = uintptr_t{1} << 20;
// Rows of the symmetrisation's second pass per step: the steps go in id
// order, and what a step has read (its out-rows and reverse rows) is given
// back before the next, while the graph grows.
constexpr uint64_t SYM_STEP_ROWS = 65536;

// Gives the memory pages that lie wholly within [lo, hi) back to the system;
// their contents are lost (they read as zeros if touched again).
void drop_pages(const void* lo, const void* hi) {
#ifdef __linux__
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t a = (reinterpret_cast<uintptr_t>(lo) + page - 1) & ~(page - 1);
  const uintptr_t b = reinterpret_cast<uintptr_t>(hi) & ~(page - 1);
  if (b > a && b - a >= DROP_MIN_BYTES)
    madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
#else
  (void)lo;
  (void)hi;
#endif
}

// Largest number of source ranges of the reverse-edge count: each holds a
// count per row until the reverse rows are laid out.
constexpr std::size_t MAX_COUNT_PIECES = 8;

// The reverse rows of the out-rows `out_row(u)`. The counts go by source
// ranges, each with its own counts, so that they read every edge once;
// `prepare(u)` runs once per row just before that first read. The fill goes
// by target ranges: each piece scans every out-row (sequential reads) and
// keeps its scattered writes within its own range, with no atomics, and a
// reverse row lists its sources in ascending order whatever the number of
// pieces.
template <class OutRow, class Prepare>
ReverseRows reverse_rows(uint64_t n, OutRow&& out_row, Prepare&& prepare) {
  ReverseRows rev;
  rev.offsets = zeroed<uint64_t>(checked_add(n, 1));
  const std::size_t threads = static_cast<std::size_t>(std::max(1, current_threads()));
  {
    const std::size_t pieces = std::min(MAX_COUNT_PIECES, threads);
    std::vector<uint32_t> counts = zeroed<uint32_t>(checked_mul(pieces, n));
    parallel_for(pieces, [&](std::size_t p_lo, std::size_t p_hi) {
      for (std::size_t p = p_lo; p < p_hi; ++p) {
        uint32_t* here = counts.data() + p * n;
        for (uint64_t u = n * p / pieces, hi = n * (p + 1) / pieces; u < hi; ++u) {
          prepare(u);
          for (const uint32_t v : out_row(u)) {
            if (v >= n) [[unlikely]] fault_index(v, n, std::source_location::current());
            ++here[v];
          }
        }
      }
    });
    // 32-bit sums, as one count per row would be.
    parallel_for(static_cast<std::size_t>(n), [&](std::size_t lo, std::size_t hi) {
      for (std::size_t v = lo; v < hi; ++v) {
        uint32_t sum = 0;
        for (std::size_t p = 0; p < pieces; ++p) sum += counts[p * n + v];
        rev.offsets[v + 1] = sum;
      }
    });
  }
  for (uint64_t v = 0; v < n; ++v) rev.offsets[v + 1] += rev.offsets[v];
  rev.ids = std::make_unique_for_overwrite<uint32_t[]>(
      checked_len(rev.offsets[n], sizeof(uint32_t)));
  std::vector<uint64_t> cursor(rev.offsets.begin(), rev.offsets.end() - 1);
  parallel_for(threads, [&](std::size_t p_lo, std::size_t p_hi) {
    for (std::size_t p = p_lo; p < p_hi; ++p) {
      const uint64_t lo = n * p / threads, hi = n * (p + 1) / threads;
      for (uint64_t u = 0; u < n; ++u)
        for (const uint32_t v : out_row(u))
          if (v >= lo && v < hi) rev.ids[cursor[v]++] = static_cast<uint32_t>(u);
    }
  });
  return rev;
}

// The symmetrisation over out-rows given by `out_row(u)` (a span of ids);
// `release_out(lo, hi)` is told that the out-rows of lo .. hi - 1 will not
// be read again; `prepare_out(u)` is called once per row before its out-row
// is first read.
template <class OutRow, class PrepareOut, class ReleaseOut>
Graph symmetrize_over(const Dataset& ds, uint64_t n, OutRow&& out_row, PrepareOut&& prepare_out,
                      ReleaseOut&& release_out, uint64_t r, uint32_t entry,
                      std::span<const uint32_t> visit) {
  ensure_visit_order(visit, n);
  if (r == 0) [[unlikely]] fault_zero_chunk(std::source_location::current());

  // The union of a row is its own out-row plus its reverse row; only the
  // reverse edges are stored.
  ReverseRows rev = reverse_rows(n, out_row, prepare_out);

  // Two passes over the rows: the degrees first, so that the second writes
  // every row straight to its place in the graph, with no n x r buffer. The
  // first reads only the id rows, best in id order; the second reads the
  // data rows of every row's neighbours, best leaf by leaf, so that
  // consecutive rows share them in cache: within each of its id steps it
  // walks the step's rows in `visit` order.
  Graph g;
  g.offsets = union_degrees(out_row, rev, r);
  for (uint64_t u = 0; u < n; ++u) g.offsets[u + 1] += g.offsets[u];
  // Room reserved (not yet touched) for the whole graph; each step sizes it
  // to its own rows, so the pages in use grow as those read are given back.
  g.neighbor_ids.reserve(checked_len(g.offsets[n], sizeof(uint32_t)));
  // `visit` bucketed by step, keeping its order within each.
  std::vector<uint32_t> by_step;
  if (!visit.empty()) {
    const uint64_t steps = (n + SYM_STEP_ROWS - 1) / SYM_STEP_ROWS;
    std::vector<uint64_t> at_step = zeroed<uint64_t>(steps + 1);
    for (const uint32_t u : visit) ++at_step[u / SYM_STEP_ROWS + 1];
    for (uint64_t s = 0; s < steps; ++s) at_step[s + 1] += at_step[s];
    by_step.resize(static_cast<std::size_t>(n));
    for (const uint32_t u : visit) by_step[at_step[u / SYM_STEP_ROWS]++] = u;
  }
  for (uint64_t lo = 0; lo < n; lo += SYM_STEP_ROWS) {
    const uint64_t hi = std::min(n, lo + SYM_STEP_ROWS);
    g.neighbor_ids.resize(static_cast<std::size_t>(g.offsets[hi]));
    const std::span<const uint32_t> step_visit =
        visit.empty() ? std::span<const uint32_t>{} : slice(std::span<const uint32_t>(by_step), lo, hi);
    symmetrize_rows(ds, out_row, rev, r, step_visit, lo, hi,
                    [&](std::size_t u, std::span<const uint32_t> ids) {
                      std::copy(ids.begin(), ids.end(), g.neighbor_ids.data() + g.offsets[u]);
                    });
    release_out(lo, hi);
    drop_pages(rev.ids.get() + rev.offsets[lo], rev.ids.get() + rev.offsets[hi]);
  }
  g.entry = entry;
  return g;
}

}  // namespace

Graph symmetrize(const Dataset& ds, std::span<const uint32_t> adjacency,
                 std::span<const uint32_t> degrees, uint64_t r, uint32_t entry,
                 std::span<const uint32_t> visit) {
  if (r == 0) [[unlikely]] fault_zero_chunk(std::source_location::current());
  auto out_row = [&](uint64_t u) {
    const uint32_t deg = degrees[u];
    if (deg > r) [[unlikely]] fault_index(deg, r, std::source_location::current());
    return slice(adjacency, u * r, u * r + deg);
  };
  return symmetrize_over(
      ds, degrees.size(), out_row, [](uint64_t) {}, [](uint64_t, uint64_t) {}, r, entry, visit);
}

Graph symmetrize_rows_of(const Dataset& ds, IdRows rows, uint64_t r, uint32_t entry,
                         std::span<const uint32_t> visit) {
  ensure(!rows.offsets.empty(), "row offsets are empty");
  const std::span<const uint32_t> ids = rows.all();
  const std::span<const uint64_t> offsets = rows.offsets;
  auto out_row = [&](uint64_t u) {
    const uint64_t lo = offsets[u], hi = offsets[u + 1];
    if (hi - lo > r) [[unlikely]] fault_index(hi - lo, r, std::source_location::current());
    return slice(ids, lo, hi);
  };
  // Both passes over the rows want each out-row ascending, and the order
  // within an out-row means nothing here: sort each once, in place, as the
  // reverse edges are counted.
  auto sort_out = [&](uint64_t u) {
    const std::span<const uint32_t> row = out_row(u);  // checked
    uint32_t* first = rows.ids.get() + (row.data() - ids.data());
    std::sort(first, first + row.size());
  };
  auto release_out = [&](uint64_t lo, uint64_t hi) {
    drop_pages(ids.data() + offsets[lo], ids.data() + offsets[hi]);
  };
  return symmetrize_over(ds, offsets.size() - 1, out_row, sort_out, release_out, r, entry, visit);
}

std::vector<uint32_t> leaf_visit_order(const Leaves& leaves, uint64_t n) {
  std::vector<uint32_t> order;
  order.reserve(checked_len(n, sizeof(uint32_t)));
  std::vector<uint8_t> placed = zeroed<uint8_t>(n);
  for (const Leaf& leaf : leaves) {
    for (const uint32_t id : leaf) {
      if (at(placed, id)) continue;
      placed[id] = 1;
      order.push_back(id);
    }
  }
  // Rows in no leaf (none, for a partition of all rows) go last.
  for (uint64_t i = 0; i < n; ++i)
    if (!placed[i]) order.push_back(static_cast<uint32_t>(i));
  return order;
}

BuildResult build_index(const Dataset& ds, const BuildParams& params, uint64_t keep) {
  const uint64_t n = ds.n;
  if (n == 0) return BuildResult{graph_from_lists({}, 0), {}};

  const bool profile = profile_enabled();
  Stopwatch clock;

  const Hyperplanes hyperplanes = sample_hyperplanes(params.m, ds.d, params.seed);
  std::vector<float> projections = project_rows(hyperplanes, ds);
  if (profile) {
    phase_line("sketch", clock.seconds());
    clock.restart();
  }

  ReservoirCells cells = make_reservoir_cells(n, params.l_max);
  const uint64_t run_count = std::max<uint64_t>(params.runs, 1);
  // The later loops over rows walk them leaf by leaf, so that the rows a
  // row's candidates and neighbours point to are mostly in cache.
  std::vector<uint32_t> visit;
  for (uint64_t run = 0; run < run_count; ++run) {
    BuildParams run_params = params;
    run_params.seed = params.seed + run * RUN_SEED_STEP;
    Leaves leaves = ball_carving(ds, run_params.c_max, run_params.fanout, run_params.seed);
    if (profile) {
      uint64_t members = 0;
      for (const Leaf& leaf : leaves) members += leaf.size();
      run_line(run + 1, run_count, leaves.size(),
               static_cast<double>(members) / static_cast<double>(n));
    }
    leaf_knn_hashprune(ds, params.l_max, projections, params.m, cells, leaves);
    if (run + 1 == run_count) visit = leaf_visit_order(leaves, n);
  }
  projections = {};
  if (profile) {
    phase_line("leaf+hashprune", clock.seconds());
    clock.restart();
  }

  const uint64_t r = params.r;
  // The out-neighbour rows are r slots wide: r = 0 cannot lay them out.
  if (r == 0) fault_zero_chunk(std::source_location::current());
  std::vector<uint32_t> degrees = zeroed<uint32_t>(n);
  // Each row's out-neighbours go into its own reservoir's room, and the
  // block, compacted to rows of the widest possible degree, becomes the
  // adjacency: the reservoirs and the adjacency are never held at once.
  std::vector<std::vector<Candidate>> candidates =
      finalize_reservoirs_in_place(cells, degrees, keep, ds, params.alpha, r, visit);
  IdRows adjacency = cells.take_rows(degrees);
  degrees = {};
  cells = {};
  candidates.resize(n);
  // The kept lists and the sorting scratch were small blocks; hand freed
  // memory back before the symmetrisation makes its large buffers.
  if (keep > 0) return_free_memory();
  if (profile) {
    phase_line("robustprune", clock.seconds());
    clock.restart();
  }

  // The medoid reads only the rows, and the graph takes it only as its
  // entry: its one sequential pass over the rows runs beside the
  // symmetrisation.
  uint32_t entry = 0;
  Graph graph;
  join([&] { entry = medoid(ds); },
       [&] { graph = symmetrize_rows_of(ds, std::move(adjacency), r, 0, visit); });
  graph.entry = entry;
  if (profile) phase_line("symmetrize", clock.seconds());
  return BuildResult{std::move(graph), std::move(candidates), std::move(visit)};
}

}  // namespace orvex
