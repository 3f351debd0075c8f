/*
 * Defining ORVEX_NUMPY_OWNER before the header makes this the single file that holds NumPy's API
 * table; ensure_numpy fills it on first use.
 */
#define ORVEX_NUMPY_OWNER
#include "python/numpy.hpp"

#include "python/binding.hpp"

namespace orvex::py {

void ensure_numpy() {
  if (PyArray_API != nullptr) return;
  if (_import_array() >= 0) return;
  std::string text = "cannot load NumPy's array API";
  PyErr_Clear();
  report_fault(text, std::source_location::current());
  if (PyObject* cls = fault_exception()) PyErr_SetString(cls, text.c_str());
  throw PyErrorSet{};
}

}  // namespace orvex::py
