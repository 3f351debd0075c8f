// The module's entries, each in the file named after it.
#pragma once

#include "core/build.hpp"
#include "python/binding.hpp"

namespace orvex::py {

PyObject* build_and_self_knn(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* build_and_query(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* hnsw_self_knn(PyObject* self, PyObject* args, PyObject* kwargs);

extern const char* const BUILD_AND_SELF_KNN_DOC;
extern const char* const BUILD_AND_QUERY_DOC;
extern const char* const HNSW_SELF_KNN_DOC;

// The OrvexIndex type object, made on first use and cached.
PyObject* index_type_object();

// BuildParams in field order from an entry's converted arguments.
inline BuildParams build_params_from(const Args& a, Metric metric) {
  BuildParams p;
  p.m = a.u64("m");
  p.l_max = a.u64("l_max");
  p.r = a.u64("r");
  p.fanout = a.u64("fanout");
  p.c_min = a.u64("c_min");
  p.c_max = a.u64("c_max");
  p.runs = a.u64("runs");
  p.seed = a.u64("seed");
  p.alpha = a.f32("alpha");
  p.metric = metric;
  return p;
}

// parse_metric, raising "unsupported metric: {}" with the caller's text.
inline Metric metric_or_raise(const std::string& text) {
  const Metric m = parse_metric(text);
  if (m == METRIC_UNKNOWN) value_error("unsupported metric: " + text);
  return m;
}

// The build parameters shared by every graph-index entry, in their order
// after the leading arrays and n_neighbors.
#define ORVEX_BUILD_PARAMS_HEAD                                                  \
  {"metric", Kind::String, false, 0, 0.0f, "euclidean"},                         \
      {"m", Kind::Integer, false, 12}, {"l_max", Kind::Integer, false, 64},      \
      {"r", Kind::Integer, false, 64}, {"alpha", Kind::Float, false, 0, 1.2f}
#define ORVEX_BUILD_PARAMS_TAIL                                                  \
  {"fanout", Kind::Integer, false, 2}, {"c_min", Kind::Integer, false, 256},     \
      {"c_max", Kind::Integer, false, 2048}, {"runs", Kind::Integer, false, 1},  \
      {"n_jobs", Kind::Integer, false, 0}, {"seed", Kind::Integer, false, 0}

}  // namespace orvex::py
