#include "bindings/arguments.hpp"

#include <cstring>

#include <fmt/format.h>

#include "bindings/errors.hpp"

namespace vorn::bindings {

Samples::Samples(Samples&& other) noexcept
    : keep_alive_(std::move(other.keep_alive_)),
      view_(other.view_),
      has_view_(other.has_view_),
      owned_(std::move(other.owned_)) {
  other.has_view_ = false;
  other.view_ = Py_buffer{};
  span_ = has_view_ ? other.span_ : std::span<const float>(owned_);
  other.span_ = {};
}

Samples::~Samples() {
  if (has_view_) PyBuffer_Release(&view_);
}

bool Samples::load(py::handle src) {
  if (!src || PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) || PyByteArray_Check(src.ptr())) return false;

  if (PyObject_CheckBuffer(src.ptr())) {
    Py_buffer view{};
    if (PyObject_GetBuffer(src.ptr(), &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
      const char* fmt = view.format ? view.format : "B";
      if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;
      if (std::strcmp(fmt, "f") == 0 && view.itemsize == 4) {
        view_ = view;
        has_view_ = true;
        span_ = {static_cast<const float*>(view.buf), static_cast<size_t>(view.len / 4)};
        return true;
      }
      if (std::strcmp(fmt, "d") == 0 && view.itemsize == 8) {
        const auto* d = static_cast<const double*>(view.buf);
        owned_.resize(static_cast<size_t>(view.len / 8));
        for (size_t i = 0; i < owned_.size(); ++i) owned_[i] = static_cast<float>(d[i]);
        PyBuffer_Release(&view);
        span_ = owned_;
        return true;
      }
      PyBuffer_Release(&view);
    } else {
      PyErr_Clear();
    }
  }

  if (!PySequence_Check(src.ptr())) return false;
  py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(src.ptr(), "expected a sequence of floats"));
  if (!fast) {
    PyErr_Clear();
    return false;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
  owned_.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    double v;
    if (PyFloat_CheckExact(item)) {
      v = PyFloat_AS_DOUBLE(item);
    } else {
      if (PyUnicode_Check(item)) return false;
      v = PyFloat_AsDouble(item);
      if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
    }
    owned_[static_cast<size_t>(i)] = static_cast<float>(v);
  }
  span_ = owned_;
  return true;
}

}  // namespace vorn::bindings

namespace vorn::bindings {

std::vector<py::handle> bind_arguments(const char* function, std::initializer_list<const char*> names, size_t required,
                                       const py::args& args, const py::kwargs& kwargs) {
  std::vector<py::handle> values(names.size());
  const auto* name_list = names.begin();
  if (args.size() > names.size()) {
    throw py::type_error(fmt::format("{}() takes at most {} arguments ({} given)", function, names.size(),
                                     args.size() + kwargs.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) values[i] = args[i];
  for (auto item : kwargs) {
    const std::string key = py::str(item.first);
    size_t index = 0;
    while (index < names.size() && key != name_list[index]) ++index;
    if (index == names.size()) {
      throw py::type_error(fmt::format("{}() got an unexpected keyword argument '{}'", function, key));
    }
    if (values[index]) throw py::type_error(fmt::format("{}() got multiple values for argument '{}'", function, key));
    values[index] = item.second;
  }
  for (size_t i = 0; i < required; ++i) {
    if (!values[i]) {
      throw py::type_error(fmt::format("{}() missing required argument '{}' (pos {})", function, name_list[i], i + 1));
    }
  }
  return values;
}

void raise_argument_type(const char* function, const char* name, const char* expected, py::handle value) {
  throw py::type_error(
      fmt::format("{}() argument '{}' must be {}, not {}", function, name, expected, Py_TYPE(value.ptr())->tp_name));
}

std::string_view utf8_argument(py::handle text, std::string_view argument) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();  // the UnicodeEncodeError holds the whole string
    raise(fmt::format("{} is not valid UTF-8", argument));
  }
  return {data, static_cast<size_t>(size)};
}

}  // namespace vorn::bindings
