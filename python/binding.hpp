// The binding layer: argument extraction and conversion with fixed error
// texts, NumPy views and copies, result arrays, releasing the interpreter
// lock, and the conversion of native failures into Python exceptions.
// Only this folder includes Python.h and NumPy's headers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/support.hpp"
#include "core/types.hpp"

namespace orvex::py {

// ------------------------------------------------------------ references

// An owned (strong) reference, released on scope exit.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) : o_(o) {}  // steals o
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& r) noexcept : o_(r.release()) {}
  Ref& operator=(Ref&& r) noexcept {
    if (this != &r) reset(r.release());
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  PyObject* get() const { return o_; }
  PyObject* release() {
    PyObject* o = o_;
    o_ = nullptr;
    return o;
  }
  void reset(PyObject* o = nullptr) {
    PyObject* old = o_;
    o_ = o;
    Py_XDECREF(old);
  }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// Marks an error already set on the interpreter; unwinds to the entry.
struct PyErrorSet {};

// ---------------------------------------------------------- extraction

enum class Kind { Array, Integer, Float, String };

// One parameter of an entry: required ones have no default; optional ones
// take the default of their kind, unconverted, when absent.
struct Param {
  const char* name;
  Kind kind;
  bool required = false;
  uint64_t int_default = 0;
  float float_default = 0.0f;
  const char* str_default = "";
};

// Positional and keyword arguments matched to parameters (borrowed
// references, null where not given). Raises the binding layer's TypeErrors
// for too many positionals, unknown or repeated keywords and missing
// required parameters; `full_name` is e.g. "build_and_self_knn()".
std::vector<PyObject*> match_args(const char* full_name, std::span<const Param> params,
                                  PyObject* args, PyObject* kwargs);

// A two-dimensional float32 array, referenced for the whole call.
struct MatrixView {
  Ref array;
  const char* data = nullptr;  // logical element (0, 0)
  uint64_t rows = 0;
  uint64_t cols = 0;
  int64_t row_stride = 0;  // in bytes
  int64_t col_stride = 0;  // in bytes
  bool row_major_in_place = false;  // C-contiguous, aligned, non-null data
};

// Conversions by kind. Each raises the prefixed TypeError of the layer
// (or the interpreter's OverflowError / UnicodeEncodeError unchanged).
MatrixView to_matrix(PyObject* o, const char* name);
uint64_t to_u64(PyObject* o, const char* name);
float to_f32(PyObject* o, const char* name);
std::string to_utf8(PyObject* o, const char* name);

// Every argument of a call, converted in parameter order (the first failing
// conversion raises and no later one runs), looked up by parameter name.
class Args {
 public:
  Args(const char* full_name, std::span<const Param> params, PyObject* args, PyObject* kwargs);

  MatrixView& array(const char* name) { return values_[index(name)].array; }
  uint64_t u64(const char* name) const { return values_[index(name)].integer; }
  float f32(const char* name) const { return values_[index(name)].real; }
  const std::string& str(const char* name) const { return values_[index(name)].text; }

 private:
  struct Value {
    MatrixView array;
    uint64_t integer = 0;
    float real = 0.0f;
    std::string text;
  };
  std::size_t index(const char* name) const;
  std::span<const Param> params_;
  std::vector<Value> values_;
};

// Raises the layer's TypeError "argument '<name>': '<type>' object cannot be
// cast as '<target>'" for the object o.
[[noreturn]] void cast_error(PyObject* o, const char* name, const char* target);

// Raises ValueError with the given text.
[[noreturn]] void value_error(const std::string& text);

// ---------------------------------------------------------------- data

// The rows of the view as an owned row-major buffer, in logical order.
std::vector<float> copy_matrix(const MatrixView& m);

// (indices, distances, stride): two 1-D arrays over the result's buffers,
// without copying, each owned through a small owner object as its base.
PyObject* result_tuple(KnnResult&& r);

// --------------------------------------------------------- native calls

// Releases the interpreter lock for its lifetime.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Sets the Python exception for a native failure caught as `e`: a fault
// becomes FaultException, a failed allocation MemoryError.
void set_error_from(std::exception_ptr e);

// The module's FaultException class (created on first need).
PyObject* fault_exception();

// Runs `work` with the interpreter lock released and converts whatever it
// throws into the Python exception (then throws PyErrorSet).
template <class F>
auto without_gil(F&& work) -> decltype(work()) {
  std::exception_ptr err;
  std::optional<decltype(work())> out;
  {
    GilRelease release;
    try {
      out.emplace(work());
    } catch (...) {
      err = std::current_exception();
    }
  }
  if (err) {
    set_error_from(err);
    throw PyErrorSet{};
  }
  return std::move(*out);
}

// Runs an entry's body, turning a pending Python error (PyErrorSet) or an
// escaped native failure into a null return.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const PyErrorSet&) {
    return nullptr;
  } catch (...) {
    set_error_from(std::current_exception());
    return nullptr;
  }
}

}  // namespace orvex::py
