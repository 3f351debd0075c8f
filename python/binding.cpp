/*
 * Turns Python call arguments into native values, and native results and failures back into Python
 * objects. match_args pairs positionals and keywords with a parameter table, then Args converts
 * each matched object by kind through to_matrix, to_u64, to_f32 or to_utf8. Each of these reports
 * a failure by leaving the interpreter's error set and throwing PyErrorSet, which unwinds to the
 * entry. copy_matrix turns a strided float32 view into an owned row-major buffer, and result_tuple
 * hands result vectors to NumPy without copying by parking them in capsules. set_error_from maps a
 * caught C++ exception to MemoryError or the module's FaultException.
 */
#include "python/binding.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "python/numpy.hpp"

namespace orvex::py {

namespace {

// Raises `type` with the whole text, embedded NULs included.
[[noreturn]] void raise_text(PyObject* type, const std::string& text) {
  // Invalid UTF-8 is replaced rather than failing; if decoding fails anyway, its own error stays
  // pending and PyErrorSet still unwinds.
  Ref msg(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (msg) PyErr_SetObject(type, msg.get());
  throw PyErrorSet{};
}

[[noreturn]] void type_error(const std::string& text) { raise_text(PyExc_TypeError, text); }

// str(o) as UTF-8, or "" when that fails.
std::string str_of(PyObject* o) {
  // A failure is cleared here so that the caller can still raise its own, more useful message.
  Ref s(PyObject_Str(o));
  if (!s) {
    PyErr_Clear();
    return "";
  }
  Ref b(PyUnicode_AsUTF8String(s.get()));
  if (!b) {
    PyErr_Clear();
    return "";
  }
  // The length comes from the bytes object, so embedded NULs survive.
  return std::string(PyBytes_AsString(b.get()), static_cast<std::size_t>(PyBytes_Size(b.get())));
}

std::string qualname_of_type(PyObject* o) {
  // The type's __qualname__, e.g. "list"; "?" with the error cleared when the attribute cannot be
  // read.
  Ref q(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__"));
  if (!q) {
    PyErr_Clear();
    return "?";
  }
  return str_of(q.get());
}

// A TypeError pending from the interpreter's own conversion is re-raised as
// "argument '<name>': <message>"; any other pending error stays as it is.
[[noreturn]] void rewrap_type_error(const char* name) {
  // Only TypeError gets the argument prefix; an OverflowError, e.g. from a negative integer in
  // to_u64, passes through unchanged.
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // The fetched references are owned here, so they are released when type_error throws.
    Ref t(type), v(value), b(tb);
    std::string msg = v ? str_of(v.get()) : std::string();
    type_error("argument '" + std::string(name) + "': " + msg);
  }
  throw PyErrorSet{};
}

// Joins quoted names the way the interpreter does: 'x'; 'x' and 'k'; 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  const std::size_t n = names.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      if (n == 2)
        out += " and ";
      else if (i == n - 1)
        out += ", and ";
      else
        out += ", ";
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

}  // namespace

void cast_error(PyObject* o, const char* name, const char* target) {
  type_error("argument '" + std::string(name) + "': '" + qualname_of_type(o) +
             "' object cannot be cast as '" + target + "'");
}

void value_error(const std::string& text) { raise_text(PyExc_ValueError, text); }

std::vector<PyObject*> match_args(const char* full_name, std::span<const Param> params,
                                  PyObject* args, PyObject* kwargs) {
  // One slot per parameter, in table order; null means the argument was not given.
  std::vector<PyObject*> out(params.size(), nullptr);
  std::size_t required = 0;
  for (const Param& p : params) required += p.required ? 1 : 0;

  const Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  // A negative size means args was not a tuple and an error is already set.
  if (npos < 0) throw PyErrorSet{};
  // With 3 required of 15 parameters and 16 positionals, this gives "takes from 3 to 15 positional
  // arguments but 16 were given".
  if (static_cast<std::size_t>(npos) > params.size())
    type_error(format("%s takes from %zu to %zu positional arguments but %zd %s given", full_name,
                      required, params.size(), npos, npos == 1 ? "was" : "were"));
  // These are borrowed references, kept alive by the args tuple for the whole call.
  for (Py_ssize_t i = 0; i < npos; ++i) out[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // Keys are matched by exact text against the parameter names, one linear scan per keyword.
      std::string k = PyUnicode_Check(key) ? str_of(key) : std::string();
      std::size_t idx = params.size();
      for (std::size_t j = 0; j < params.size(); ++j)
        if (k == params[j].name) {
          idx = j;
          break;
        }
      if (idx == params.size())
        type_error(std::string(full_name) + " got an unexpected keyword argument '" + k + "'");
      // A dict cannot repeat a key, so this catches a keyword that names a slot already filled
      // positionally.
      if (out[idx] != nullptr)
        type_error(std::string(full_name) + " got multiple values for argument '" + k + "'");
      out[idx] = value;
    }
  }

  std::vector<const char*> missing;
  for (std::size_t j = 0; j < params.size(); ++j)
    if (params[j].required && out[j] == nullptr) missing.push_back(params[j].name);
  if (!missing.empty())
    type_error(format("%s missing %zu required positional %s: %s", full_name, missing.size(),
                      missing.size() == 1 ? "argument" : "arguments",
                      quoted_list(missing).c_str()));
  return out;
}

MatrixView to_matrix(PyObject* o, const char* name) {
  // NumPy's C API must be initialised before any PyArray macro is used.
  ensure_numpy();
  if (!PyArray_Check(o)) cast_error(o, name, "ndarray");
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(o);
  // A wrong type, rank or dtype all raise the same "cannot be cast as 'ndarray'" message.
  if (PyArray_NDIM(a) != 2) cast_error(o, name, "ndarray");
  {
    Ref want(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_FLOAT32)));
    if (!want) throw PyErrorSet{};
    if (!PyArray_EquivTypes(PyArray_DESCR(a), reinterpret_cast<PyArray_Descr*>(want.get())))
      cast_error(o, name, "ndarray");
  }
  MatrixView m;
  // The new reference keeps the array, and with it data, alive for as long as the view exists.
  m.array = Ref::borrow(o);
  m.data = static_cast<const char*>(PyArray_DATA(a));
  m.rows = static_cast<uint64_t>(PyArray_DIMS(a)[0]);
  m.cols = static_cast<uint64_t>(PyArray_DIMS(a)[1]);
  // Strides are in bytes and may be zero or negative; data addresses logical element (0, 0).
  m.row_stride = PyArray_STRIDES(a)[0];
  m.col_stride = PyArray_STRIDES(a)[1];
  m.row_major_in_place = PyArray_IS_C_CONTIGUOUS(a) && m.data != nullptr &&
                         reinterpret_cast<uintptr_t>(m.data) % alignof(float) == 0;
  return m;
}

uint64_t to_u64(PyObject* o, const char* name) {
  // PyNumber_Index accepts int and objects with __index__ but rejects float, so 2.0 raises the
  // prefixed TypeError.
  Ref idx(PyNumber_Index(o));
  if (!idx) rewrap_type_error(name);
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  // -1 is also a valid result, so only a pending error marks a failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rewrap_type_error(name);
  return static_cast<uint64_t>(v);
}

float to_f32(PyObject* o, const char* name) {
  // -1.0 is a legitimate value, so the pending error decides whether the conversion failed.
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) rewrap_type_error(name);
  return static_cast<float>(v);
}

std::string to_utf8(PyObject* o, const char* name) {
  // Only str is accepted; bytes is rejected with the cast error.
  if (!PyUnicode_Check(o)) cast_error(o, name, "str");
  Ref b(PyUnicode_AsUTF8String(o));
  if (!b) throw PyErrorSet{};  // UnicodeEncodeError, unchanged
  return std::string(PyBytes_AsString(b.get()), static_cast<std::size_t>(PyBytes_Size(b.get())));
}

Args::Args(const char* full_name, std::span<const Param> params, PyObject* args,
           PyObject* kwargs)
    : params_(params), values_(params.size()) {
  const std::vector<PyObject*> given = match_args(full_name, params, args, kwargs);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    Value& v = values_[i];
    PyObject* o = given[i];
    switch (p.kind) {
      case Kind::Array:
        // An absent optional array leaves a default MatrixView with a null array and zero rows.
        if (o) v.array = to_matrix(o, p.name);
        break;
      case Kind::Integer:
        // Defaults are stored as they stand, without passing through the conversions.
        v.integer = o ? to_u64(o, p.name) : p.int_default;
        break;
      case Kind::Float:
        v.real = o ? to_f32(o, p.name) : p.float_default;
        break;
      case Kind::String:
        v.text = o ? to_utf8(o, p.name) : std::string(p.str_default);
        break;
    }
  }
}

// Parameters are looked up by a linear strcmp over the table.
std::size_t Args::index(const char* name) const {
  for (std::size_t i = 0; i < params_.size(); ++i)
    if (std::strcmp(params_[i].name, name) == 0) return i;
  // An unknown name comes from the entry's own code, not from the caller, so it goes to fault
  // rather than to a TypeError.
  fault(format("no parameter named '%s'", name));
}

std::vector<float> copy_matrix(const MatrixView& m) {
  // total is the element count; zero rows or columns give an empty buffer.
  const std::size_t total = checked_len(checked_mul(m.rows, m.cols), sizeof(float));
  if (total == 0) return {};
  // True when the strides describe dense row-major floats; a dimension of 1 ignores its stride.
  // For example, a 3 x 4 view needs a col_stride of 4 and a row_stride of 16.
  const bool standard =
      m.cols == 0 || ((m.cols == 1 || m.col_stride == static_cast<int64_t>(sizeof(float))) &&
                      (m.rows == 1 || m.row_stride == static_cast<int64_t>(m.cols * sizeof(float))));
  // Contiguous aligned rows are copied in one pass, with no zero fill first.
  if (standard && reinterpret_cast<uintptr_t>(m.data) % alignof(float) == 0) {
    const float* src = reinterpret_cast<const float*>(m.data);
    return std::vector<float>(src, src + total);
  }
  // Dense but unaligned data cannot be read as floats, so it is copied bytewise into a zero-filled
  // buffer.
  std::vector<float> out(total);
  if (standard) {
    std::memcpy(out.data(), m.data, total * sizeof(float));
    return out;
  }
  float* dst = out.data();
  // General strides, including negative ones, are gathered one element at a time; memcpy tolerates
  // unaligned sources.
  for (uint64_t i = 0; i < m.rows; ++i) {
    const char* r = m.data + static_cast<int64_t>(i) * m.row_stride;
    for (uint64_t j = 0; j < m.cols; ++j)
      std::memcpy(dst++, r + static_cast<int64_t>(j) * m.col_stride, sizeof(float));
  }
  return out;
}

// ------------------------------------------------------------ results

namespace {

template <class T>
void free_owned_vector(PyObject* capsule) {
  // The capsule's destructor, run when the array drops its base, frees the vector and its buffer.
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, "orvex.buffer"));
}

// A 1-D array over the vector's buffer; the vector moves into a capsule that
// the array holds as its base and frees with it.
template <class T>
Ref owned_array(std::vector<T>&& v, int typenum) {
  // Moving keeps the vector's buffer, so data stays valid while the capsule owns the vector.
  auto* heap = new std::vector<T>(std::move(v));
  Ref owner(PyCapsule_New(heap, "orvex.buffer", free_owned_vector<T>));
  // No destructor is attached yet, so the vector must be freed here.
  if (!owner) {
    delete heap;
    throw PyErrorSet{};
  }
  // An empty vector may have no buffer; NumPy would then allocate one of its
  // own, so hand it a valid (never read) address instead.
  static T empty_slot{};
  void* data = heap->empty() ? static_cast<void*>(&empty_slot) : static_cast<void*>(heap->data());
  npy_intp dims[1] = {static_cast<npy_intp>(heap->size())};
  // Passing a data pointer makes NumPy wrap that memory instead of allocating its own.
  Ref arr(PyArray_New(&PyArray_Type, 1, dims, typenum, nullptr, data, 0, NPY_ARRAY_CARRAY,
                      nullptr));
  if (!arr) throw PyErrorSet{};
  // The array takes the owner reference, so the buffer now lives exactly as long as the array.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), owner.release()) < 0)
    throw PyErrorSet{};
  return arr;
}

}  // namespace

PyObject* result_tuple(KnnResult&& r) {
  ensure_numpy();
  // If the second conversion throws, ids is released and its capsule frees the indices.
  Ref ids = owned_array(std::move(r.indices), NPY_UINT32);
  Ref dists = owned_array(std::move(r.distances), NPY_FLOAT32);
  Ref stride(PyLong_FromUnsignedLongLong(r.stride));
  if (!stride) throw PyErrorSet{};
  PyObject* t = PyTuple_New(3);
  if (!t) throw PyErrorSet{};
  // PyTuple_SetItem steals its reference, hence release.
  PyTuple_SetItem(t, 0, ids.release());
  PyTuple_SetItem(t, 1, dists.release());
  PyTuple_SetItem(t, 2, stride.release());
  return t;
}

// ------------------------------------------------------------ failures

PyObject* fault_exception() {
  static PyObject* cls = nullptr;  // created once per process, never freed
  // A failed creation leaves cls null, so the next call tries again.
  if (cls == nullptr)
    cls = PyErr_NewExceptionWithDoc(
        "_orvex.FaultException",
        "Raised when the module's native code fails.\n\n"
        "Like SystemExit, it derives from BaseException, not Exception, so that it\n"
        "normally propagates through the whole stack and ends the interpreter.",
        PyExc_BaseException, nullptr);
  return cls;
}

void set_error_from(std::exception_ptr e) {
  std::string text;
  try {
    // The exception is rethrown so its dynamic type can be dispatched by catch clause.
    std::rethrow_exception(e);
  } catch (const Fault& f) {
    // Unlike the other non-allocation branches below, a Fault is not passed to report_fault.
    text = f.text();
  } catch (const AllocFailure& a) {
    // AllocFailure keeps its own text as the MemoryError message.
    PyErr_SetString(PyExc_MemoryError, a.what());
    return;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();  // from outside the module's code: the size is not known
    return;
  } catch (const std::length_error&) {
    // A size that does not fit the address space.
    text = "capacity overflow";
    report_fault(text, std::source_location::current());
  } catch (const std::exception& x) {
    text = x.what();
    report_fault(text, std::source_location::current());
  } catch (...) {
    text = "unknown native failure";
    report_fault(text, std::source_location::current());
  }
  // Every branch that does not return early raises FaultException with text.
  PyObject* cls = fault_exception();
  if (cls == nullptr) return;  // the error of the failed creation stays set
  PyErr_SetString(cls, text.c_str());
}

}  // namespace orvex::py
