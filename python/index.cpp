// OrvexIndex: a graph index built once by its constructor and queried many
// times by `query`. Instances are immutable, so any number of threads may
// query one index at once. Everything a query needs of the base rows is made
// by the constructor (the rows, under cosine the normalised rows in place of
// the rows as given; the seed sample), so a call costs what its queries
// cost.
#include <atomic>
#include <new>
#include <optional>

#include "core/batch_query.hpp"
#include "core/dataset.hpp"
#include "python/entries.hpp"

namespace orvex::py {

namespace {

const char* const INDEX_DOC =
    "OrvexIndex(x, metric=\"euclidean\", m=12, l_max=64, r=64, alpha=1.2, fanout=2, c_min=256, "
    "c_max=2048, runs=1, n_jobs=0, seed=0)\n--\n\n"
    "A persistent Orvex index: build once, query many. The right shape for the\n"
    "ANN-benchmark iso-recall harness, where build cost is amortized and only the\n"
    "per-query `beam_l` sweep is timed (unlike the fused one-shot `build_and_query`).";

// The beam width `query` asks for by default, whose seed sample the
// constructor prepares.
constexpr uint64_t DEFAULT_BEAM_L = 64;

const char* const QUERY_DOC =
    "query($self, queries, n_neighbors, beam_l=64)\n--\n\n"
    "Query an external set. Returns `(indices, distances, stride)` flat arrays\n"
    "(`stride == n_neighbors`, no self edge). `beam_l` is the recall/speed knob.";

struct IndexObject {
  PyObject_HEAD
  Dataset rows;     // owns its rows: as given, or normalised under cosine
  QueryPrep prep;   // the seed sample of the default width, read by every query
  Graph graph;
  uint64_t n;
  uint64_t d;
  Metric metric;
  // Shared borrows of the instance by running calls; all ones would mark an
  // exclusive borrow, which no operation of the module takes.
  std::atomic<uint64_t> borrows;
};

// A shared borrow of an instance for the length of a call.
class SharedBorrow {
 public:
  explicit SharedBorrow(IndexObject* o) : o_(o) {
    uint64_t cur = o_->borrows.load(std::memory_order_relaxed);
    do {
      if (cur == UINT64_MAX - 1 || cur == UINT64_MAX) fault("index is already borrowed exclusively");
    } while (!o_->borrows.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire));
  }
  ~SharedBorrow() { o_->borrows.fetch_sub(1, std::memory_order_release); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  IndexObject* o_;
};

const Param NEW_PARAMS[] = {
    {"x", Kind::Array, true},
    ORVEX_BUILD_PARAMS_HEAD,
    ORVEX_BUILD_PARAMS_TAIL,
};

const Param QUERY_PARAMS[] = {
    {"queries", Kind::Array, true},
    {"n_neighbors", Kind::Integer, true},
    {"beam_l", Kind::Integer, false, DEFAULT_BEAM_L},
};

PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Args a("OrvexIndex.__new__()", NEW_PARAMS, args, kwargs);
    const Metric metric = metric_or_raise(a.str("metric"));
    MatrixView& x = a.array("x");
    if (x.rows == 0) value_error("empty base matrix");

    const uint64_t n = x.rows, d = x.cols;
    std::vector<float> base = copy_matrix(x);
    const BuildParams params = build_params_from(a, metric);
    struct Built {
      Dataset rows;
      QueryPrep prep;
      Graph graph;
    };
    std::optional<Built> built;
    {
      std::unique_ptr<CallPool> pool = make_call_pool(a.u64("n_jobs"));
      built = without_gil([&] {
        Built b;
        b.rows = adopt_dataset(std::move(base), n, d, metric);
        b.graph = run_in_pool(pool.get(), [&] { return build_index(b.rows, params, 0).graph; });
        b.prep = prepare_queries(b.rows, DEFAULT_BEAM_L);
        // Only the build reads the squared norms; a query measures rows with
        // l2_sq alone, so the index does not keep them.
        std::vector<float>().swap(b.rows.norms);
        return b;
      });
    }
    x.array.reset();

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) throw PyErrorSet{};
    auto* o = reinterpret_cast<IndexObject*>(self);
    new (&o->rows) Dataset(std::move(built->rows));
    new (&o->prep) QueryPrep(std::move(built->prep));
    new (&o->graph) Graph(std::move(built->graph));
    o->n = n;
    o->d = d;
    o->metric = metric;
    new (&o->borrows) std::atomic<uint64_t>(0);
    return self;
  });
}

void index_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* o = reinterpret_cast<IndexObject*>(self);
  o->prep.~QueryPrep();
  o->rows.~Dataset();
  o->graph.~Graph();
  o->borrows.~atomic();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* index_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const std::vector<PyObject*> given =
        match_args("OrvexIndex.query()", QUERY_PARAMS, args, kwargs);
    (void)given;  // arity and names first; conversion follows the self check
    PyObject* type = index_type_object();
    if (type == nullptr) throw PyErrorSet{};
    const int is_index = PyObject_IsInstance(self, type);
    if (is_index < 0) throw PyErrorSet{};
    if (!is_index) cast_error(self, "self", "OrvexIndex");
    auto* o = reinterpret_cast<IndexObject*>(self);
    SharedBorrow borrow(o);
    Args a("OrvexIndex.query()", QUERY_PARAMS, args, kwargs);
    MatrixView& q = a.array("queries");
    if (q.cols != o->d)
      value_error(format("query dim %llu != base dim %llu", static_cast<unsigned long long>(q.cols),
                         static_cast<unsigned long long>(o->d)));
    const uint64_t n_q = q.rows, k = a.u64("n_neighbors"), beam_l = a.u64("beam_l");
    std::vector<float> queries = copy_matrix(q);

    KnnResult result = without_gil([&] {
      // Under cosine a query is compared by direction alone, like the rows.
      if (o->metric == METRIC_COSINE) normalize_rows(queries, o->d);
      return query_batch(o->rows, o->graph, queries, n_q, k, beam_l, &o->prep);
    });
    return result_tuple(std::move(result));
  });
}

PyMethodDef INDEX_METHODS[] = {
    {"query", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(index_query)),
     METH_VARARGS | METH_KEYWORDS, QUERY_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot INDEX_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(index_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc)},
    {Py_tp_methods, INDEX_METHODS},
    {Py_tp_doc, const_cast<char*>(INDEX_DOC)},
    {0, nullptr},
};

// The dotted form gives the type the name "OrvexIndex" with the built-in
// module, without the warning a dotless name draws.
PyType_Spec INDEX_SPEC = {
    "builtins.OrvexIndex",
    static_cast<int>(sizeof(IndexObject)),
    0,
    Py_TPFLAGS_DEFAULT,  // not a base type: it cannot be subclassed
    INDEX_SLOTS,
};

PyObject* create_index_type() { return PyType_FromSpec(&INDEX_SPEC); }

}  // namespace

PyObject* index_type_object() {
  static PyObject* type = nullptr;  // made once per process, never freed
  if (type == nullptr) type = create_index_type();
  return type;
}

}  // namespace orvex::py
