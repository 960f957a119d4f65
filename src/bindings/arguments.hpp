// Argument conversion with the module's conventions:
// - unsigned integers of a fixed width: OverflowError for negative or too
//   large values, TypeError for non-integers (floats, str, None, ...);
// - sample buffers: float32 buffers (numpy arrays, array('f')) are read
//   directly; other buffers and sequences are converted element by element;
//   `str` and `bytes` are refused.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::bindings {

namespace py = pybind11;

template <typename T>
struct Checked {
  T value;
  operator T() const { return value; }
};
using U8 = Checked<uint8_t>;
using U32 = Checked<uint32_t>;
using U64 = Checked<uint64_t>;
using USize = Checked<size_t>;

// Samples borrowed from a float32 buffer, or converted into owned storage.
class Samples {
 public:
  std::span<const float> span() const { return span_; }
  size_t size() const { return span_.size(); }

  bool load(py::handle src);

 private:
  py::object keep_alive_;
  Py_buffer view_{};
  bool has_view_ = false;
  std::vector<float> owned_;
  std::span<const float> span_;

 public:
  Samples() = default;
  Samples(const Samples&) = delete;
  Samples& operator=(const Samples&) = delete;
  Samples(Samples&& other) noexcept;
  Samples& operator=(Samples&&) = delete;
  ~Samples();
};

}  // namespace vorn::bindings

namespace pybind11::detail {

template <typename T>
struct type_caster<::vorn::bindings::Checked<T>> {
  PYBIND11_TYPE_CASTER(::vorn::bindings::Checked<T>, const_name("int"));
  bool load(handle src, bool) {
    if (!src || PyFloat_Check(src.ptr()) || !PyIndex_Check(src.ptr())) return false;
    object index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
    if (!index) {
      PyErr_Clear();
      return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    unsigned long long u = 0;
    if (overflow > 0) {
      u = PyLong_AsUnsignedLongLong(index.ptr());
      if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        throw std::overflow_error("int too big to convert");
      }
    } else if (overflow < 0 || v < 0) {
      throw std::overflow_error("can't convert negative int to unsigned");
    } else {
      u = static_cast<unsigned long long>(v);
    }
    if (u > std::numeric_limits<T>::max()) throw std::overflow_error("int too big to convert");
    value.value = static_cast<T>(u);
    return true;
  }
  static handle cast(const ::vorn::bindings::Checked<T>& src, return_value_policy, handle) {
    return PyLong_FromUnsignedLongLong(src.value);
  }
};

template <>
struct type_caster<::vorn::bindings::Samples> {
  PYBIND11_TYPE_CASTER(::vorn::bindings::Samples, const_name("Sequence[float]"));
  bool load(handle src, bool) { return value.load(src); }
};

}  // namespace pybind11::detail

namespace vorn::bindings {

// The arguments of a call taking `*args, **kwargs`, bound to `names` by
// position and keyword in CPython's manner. Arguments not given are null
// handles (None stays None). Errors are TypeErrors naming arguments, never
// quoting their values (pybind11's own overload errors quote every value,
// tokens included). The first `required` names must be given.
std::vector<py::handle> bind_arguments(const char* function, std::initializer_list<const char*> names, size_t required,
                                       const py::args& args, const py::kwargs& kwargs);

// The UTF-8 text of the str `text` (owned by that object). A str that has no
// UTF-8 form (a lone surrogate) raises VornError "{argument} is not valid
// UTF-8", with nothing of the value in its text or arguments: the codec's own
// error would carry the whole string, and the argument may be a secret.
std::string_view utf8_argument(py::handle text, std::string_view argument);

// Whether an optional argument was given (None counts as not given).
inline bool given(py::handle value) { return value && !value.is_none(); }

// Raises TypeError "{function} argument '{name}' must be {expected}, not {type}".
[[noreturn]] void raise_argument_type(const char* function, const char* name, const char* expected, py::handle value);

// An unsigned integer of the width of T from `value`: TypeError for a
// non-integer, OverflowError for a value out of range, both naming `what`.
template <typename T>
T unsigned_argument(py::handle value, const char* what) {
  pybind11::detail::type_caster<Checked<T>> caster;
  bool loaded = false;
  try {
    loaded = caster.load(value, true);
  } catch (const std::overflow_error& e) {
    PyErr_Format(PyExc_OverflowError, "%s: %s", what, e.what());
    throw py::error_already_set();
  }
  if (!loaded) {
    PyErr_Format(PyExc_TypeError, "%s must be int, not %s", what, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  return static_cast<Checked<T>&>(caster).value;
}

}  // namespace vorn::bindings
