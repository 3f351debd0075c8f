// build_and_query: build the graph index over a base set and answer a
// batch of external queries, in one call.
#include "core/dataset.hpp"
#include "python/entries.hpp"
#include "python/pipelines.hpp"

namespace orvex::py {

const char* const BUILD_AND_QUERY_DOC =
    "build_and_query(x, queries, n_neighbors, metric=\"euclidean\", m=12, l_max=64, r=64, "
    "alpha=1.2, beam_l=64, fanout=2, c_min=256, c_max=2048, runs=1, n_jobs=0, seed=0)\n--\n\n"
    "Build a Orvex index over `x` (the base set) and return k-NN for an external\n"
    "`queries` set \xe2\x80\x94 the ANN-benchmark path (held-out queries vs. self-kNN).\n\n"
    "Returns `(indices, distances, stride)` with `indices`/`distances` length\n"
    "`n_q * stride`, `stride == n_neighbors` (no self edge). `beam_l` is the\n"
    "search-side recall/speed knob; `runs` is the build-side one.";

namespace {

// The order of this table is the positional order of the docstring signature, which is why beam_l
// sits between the shared head and tail.
const Param PARAMS[] = {
    {"x", Kind::Array, true},
    {"queries", Kind::Array, true},
    {"n_neighbors", Kind::Integer, true},
    ORVEX_BUILD_PARAMS_HEAD,
    {"beam_l", Kind::Integer, false, 64},
    ORVEX_BUILD_PARAMS_TAIL,
};

}  // namespace

PyObject* build_and_query(PyObject*, PyObject* args, PyObject* kwargs) {
  // guarded turns a pending Python error, or any escaped native exception, into a null return.
  return guarded([&]() -> PyObject* {
    Args a("build_and_query()", PARAMS, args, kwargs);
    const Metric metric = metric_or_raise(a.str("metric"));
    MatrixView& x = a.array("x");
    MatrixView& q = a.array("queries");
    // Empty matrices are rejected before any copy; the column check makes queries comparable with
    // the base.
    if (x.rows == 0 || q.rows == 0) value_error("empty base or query matrix");
    if (q.cols != x.cols)
      value_error(format("query dim %llu != base dim %llu", static_cast<unsigned long long>(q.cols),
                         static_cast<unsigned long long>(x.cols)));

    const uint64_t n = x.rows, d = x.cols, n_q = q.rows;
    // Both copies are made while the interpreter lock is still held, so the native work below
    // reads only owned buffers and no NumPy memory.
    const std::vector<float> base = copy_matrix(x);
    // Not const, because under cosine the queries are normalized in place.
    std::vector<float> queries = copy_matrix(q);
    const BuildParams params = build_params_from(a, metric);
    const uint64_t k = a.u64("n_neighbors"), beam_l = a.u64("beam_l"), runs = a.u64("runs");
    // The pool is made before the lock is released and lives until the entry returns.
    std::unique_ptr<CallPool> pool = make_call_pool(a.u64("n_jobs"));

    // Anything the work throws becomes a Python exception once the lock is taken back.
    KnnResult result = without_gil([&] {
      // Under cosine a query is compared by direction alone, like the rows.
      if (metric == METRIC_COSINE) normalize_rows(queries, d);
      Dataset ds = make_dataset(base.data(), base.size(), n, d, metric);
      return run_in_pool(pool.get(), [&] {
        return build_and_query_pipeline(ds, params, queries, n_q, k, beam_l, runs);
      });
    });
    // The result vectors move into the returned arrays without a copy.
    return result_tuple(std::move(result));
  });
}

}  // namespace orvex::py
