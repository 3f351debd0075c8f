// Module creation: PyInit__orvex and the module's contents.
#include "python/entries.hpp"

namespace orvex::py {

namespace {

// The docstring is left null here and filled in by add_function; the cast through a plain function
// pointer lets a three-argument keyword function sit in a PyCFunction slot.
PyMethodDef SELF_KNN_DEF = {"build_and_self_knn", reinterpret_cast<PyCFunction>(
                                                      reinterpret_cast<void (*)()>(build_and_self_knn)),
                            METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef HNSW_DEF = {"hnsw_self_knn", reinterpret_cast<PyCFunction>(
                                              reinterpret_cast<void (*)()>(hnsw_self_knn)),
                        METH_VARARGS | METH_KEYWORDS, nullptr};

PyMethodDef BUILD_QUERY_DEF = {"build_and_query", reinterpret_cast<PyCFunction>(
                                                       reinterpret_cast<void (*)()>(build_and_query)),
                               METH_VARARGS | METH_KEYWORDS, nullptr};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "_orvex",
    "",  // empty docstring
    0,   // no per-module state; >= 0 so a re-import calls init again (and fails)
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Set only after every member has been added, so a failed initialisation can be retried, while a
// second successful one is refused.
bool g_created = false;

// Appends `name` to __all__ (made at the first addition), then sets the
// attribute. Steals `value`.
bool add_member(PyObject* module, const char* name, PyObject* value) {
  // Ref owns `value` at once, so it is released on every failure path; a null value, from a
  // creation that failed and set an error, returns false.
  Ref v(value);
  if (!v) return false;
  Ref all(PyObject_GetAttrString(module, "__all__"));
  // A missing __all__ attribute is not an error here: the AttributeError is cleared and an empty
  // list is made.
  if (!all) {
    PyErr_Clear();
    all.reset(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  Ref n(PyUnicode_FromString(name));
  if (!n || PyList_Append(all.get(), n.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, v.get()) == 0;
}

bool add_function(PyObject* module, PyMethodDef* def, const char* doc) {
  // The def is static, so the function object may keep pointing at it for as long as the process
  // runs.
  def->ml_doc = doc;
  // Gives the function object "_orvex" as its module name.
  Ref modname(PyUnicode_FromString("_orvex"));
  if (!modname) return false;
  return add_member(module, def->ml_name, PyCFunction_NewEx(def, module, modname.get()));
}

PyObject* init_module() {
  if (g_created) {
    PyErr_SetString(PyExc_ImportError,
                    "the _orvex module may only be initialized once per interpreter process");
    return nullptr;
  }
  Ref module(PyModule_Create(&MODULE_DEF));
  if (!module) return nullptr;
  if (!add_function(module.get(), &SELF_KNN_DEF, BUILD_AND_SELF_KNN_DOC)) return nullptr;
  if (!add_function(module.get(), &BUILD_QUERY_DEF, BUILD_AND_QUERY_DOC)) return nullptr;
  if (!add_function(module.get(), &HNSW_DEF, HNSW_SELF_KNN_DOC)) return nullptr;
  // If the type could not be made, add_member receives null and returns false, with the type's
  // error still set.
  if (!add_member(module.get(), "OrvexIndex", Ref::borrow(index_type_object()).release()))
    return nullptr;
  if (!add_member(module.get(), "__version__", PyUnicode_FromString("0.1.1"))) return nullptr;
  g_created = true;
  return module.release();
}

}  // namespace

}  // namespace orvex::py

// Default visibility is needed so the interpreter's loader can find the symbol, whose name is
// PyInit_ followed by the module name.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__orvex() {
  return orvex::py::init_module();
}
