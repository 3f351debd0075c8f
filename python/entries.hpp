// The module's entries, each in the file named after it.
#pragma once

#include "python/binding.hpp"

namespace orvex::py {

PyObject* build_and_self_knn(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* hnsw_self_knn(PyObject* self, PyObject* args, PyObject* kwargs);

extern const char* const BUILD_AND_SELF_KNN_DOC;
extern const char* const HNSW_SELF_KNN_DOC;

}  // namespace orvex::py
