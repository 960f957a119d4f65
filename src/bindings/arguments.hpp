// Argument conversion with the module's conventions:
// - unsigned integers of a fixed width: OverflowError for negative or too
//   large values, TypeError for non-integers (floats, str, None, ...);
// - samples (PCM): see `Samples`.
#pragma once

#include <pybind11/pybind11.h>

#include "audio/config_ranges.hpp"
#include "bindings/errors.hpp"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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

// PCM samples from Python, as floats in -1..1:
// - C-contiguous float32 buffers (numpy arrays, array('f')) are borrowed;
//   float buffers of any other width, order or strides are copied;
// - int16 buffers are scaled by 1/32768; buffers of any other integer type
//   (whose scale is unknown) are refused, naming the type;
// - 2-D buffers are (frames, channels) and carry their shape, which the
//   consumer checks against its layout; 1-D buffers are read as they are;
// - lists and tuples of numbers are read as floats, unscaled;
// - `bytes`, `bytearray`, `str` and anything else are refused.
// Refusals are TypeErrors that name the type, never the samples.
class Samples {
 public:
  std::span<const float> span() const { return span_; }
  size_t size() const { return span_.size(); }
  // The (frames, channels) of a 2-D buffer; nothing for 1-D input.
  const std::optional<audio::SampleShape>& shape() const { return shape_; }

  // Loads `src` or throws TypeError.
  void load(py::handle src);

 private:
  bool load_buffer(py::handle src);
  void load_sequence(py::handle src);

  Py_buffer view_{};
  bool has_view_ = false;
  std::vector<float> owned_;
  std::span<const float> span_;
  std::optional<audio::SampleShape> shape_;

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
  bool load(handle src, bool) {
    value.load(src);
    return true;
  }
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

// A property value converted as T. A value of the wrong type raises
// TypeError "{owner}.{name} must be {type}, not {actual type}", an integer
// out of range OverflowError "{owner}.{name}: {reason}"; neither quotes the
// value.
template <typename T>
T property_value(py::handle value, std::string_view qualified_name) {
  pybind11::detail::make_caster<T> caster;
  bool loaded = false;
  try {
    loaded = caster.load(value, true);
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, (std::string(qualified_name) + ": " + e.what()).c_str());
    throw py::error_already_set();
  }
  if (!loaded) {
    // The caster's name, its output form where it has two ("@in@out@"),
    // without the module prefix.
    std::string_view expected = pybind11::detail::make_caster<T>::name.text;
    if (expected.size() > 2 && expected.front() == '@' && expected.back() == '@') {
      expected = expected.substr(0, expected.size() - 1);
      expected.remove_prefix(expected.rfind('@') + 1);
    }
    if (const auto dot = expected.rfind('.'); dot != std::string_view::npos) expected.remove_prefix(dot + 1);
    throw py::type_error(std::string(qualified_name) + " must be " + std::string(expected) + ", not " +
                         Py_TYPE(value.ptr())->tp_name);
  }
  return pybind11::detail::cast_op<T>(std::move(caster));
}

// Defines a read-write property whose setter takes a T, converted by
// `property_value` so that conversion errors name the property.
template <typename T, typename Class, typename Get, typename Set>
void def_value_property(Class& cls, const char* name, Get&& get, Set&& set, const char* doc) {
  std::string qualified = py::str(cls.attr("__name__")).template cast<std::string>() + "." + name;
  using Self = typename Class::type;
  cls.def_property(
      name, std::forward<Get>(get),
      [qualified = std::move(qualified), set = std::forward<Set>(set)](Self& self, py::handle value) {
        set(self, property_value<T>(value, qualified));
      },
      doc);
}

// Defines a read-write property for a numeric field of the wrapped
// configuration (`self.config`) whose setter checks the field's range first,
// so that a wrong value fails at once with a text naming it.
template <typename T, typename Class, typename Config, typename Field, typename Bound>
void def_ranged_property(Class& cls, const char* name, Field Config::*field, audio::ValueRange<Bound> range,
                         const char* doc) {
  using Self = typename Class::type;
  def_value_property<T>(
      cls, name, [field](const Self& self) { return self.config.*field; },
      [name, field, range](Self& self, T value) {
        unwrap_void(audio::check_range(name, value.value, range));
        self.config.*field = value;
      },
      doc);
}

}  // namespace vorn::bindings
