// Enumeration classes with shared member instances.
//
// Each member is one Python object, created when the class is registered and
// kept for the life of the process, so every value handed to Python is that
// same object (`is` works). Members print as "Class.Member", convert with
// `int()`, compare equal to members of the same class and to integers by
// value, return NotImplemented otherwise (so ordering raises TypeError), and
// hash by value.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vorn::bindings {

namespace py = pybind11;

template <typename E>
struct EnumMember {
  E value;
};

template <typename E>
struct EnumRegistry {
  static inline PyTypeObject* type = nullptr;
  static inline std::map<int64_t, PyObject*>* members = nullptr;  // never freed
  static inline std::map<int64_t, std::string>* names = nullptr;
  static inline const char* class_name = nullptr;

  static py::object object_of(E value) {
    auto it = members->find(static_cast<int64_t>(value));
    if (it == members->end()) throw std::out_of_range("enumeration value without a member");
    return py::reinterpret_borrow<py::object>(it->second);
  }
};

template <typename E>
void bind_enum(py::module_& m, const char* name, const char* doc,
               const std::vector<std::pair<const char*, E>>& members) {
  using Member = EnumMember<E>;
  using Registry = EnumRegistry<E>;
  py::class_<Member> cls(m, name, doc);
  Registry::class_name = name;
  Registry::type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  Registry::members = new std::map<int64_t, PyObject*>();
  Registry::names = new std::map<int64_t, std::string>();

  auto value_of_other = [](py::handle other, int64_t& out) -> bool {
    if (py::isinstance<Member>(other)) {
      out = static_cast<int64_t>(other.cast<const Member&>().value);
      return true;
    }
    if (PyLong_Check(other.ptr())) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(other.ptr(), &overflow);
      if (overflow != 0) {
        out = 0;
        return false;
      }
      out = v;
      return true;
    }
    return false;
  };

  cls.def("__repr__", [](const Member& self) {
    return std::string(Registry::class_name) + "." + Registry::names->at(static_cast<int64_t>(self.value));
  });
  cls.def("__int__", [](const Member& self) { return static_cast<int64_t>(self.value); });
  cls.def("__index__", [](const Member& self) { return static_cast<int64_t>(self.value); });
  cls.def("__eq__", [value_of_other](const Member& self, py::handle other) -> py::object {
    int64_t v = 0;
    if (py::isinstance<Member>(other) || PyLong_Check(other.ptr())) {
      const bool known = value_of_other(other, v);
      return py::bool_(known && v == static_cast<int64_t>(self.value));
    }
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  });
  cls.def("__ne__", [value_of_other](const Member& self, py::handle other) -> py::object {
    int64_t v = 0;
    if (py::isinstance<Member>(other) || PyLong_Check(other.ptr())) {
      const bool known = value_of_other(other, v);
      return py::bool_(!(known && v == static_cast<int64_t>(self.value)));
    }
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  });
  // After __eq__: defining __eq__ resets __hash__.
  cls.def("__hash__", [](const Member& self) { return py::hash(py::int_(static_cast<int64_t>(self.value))); });

  for (const auto& [member_name, value] : members) {
    py::object obj = py::cast(Member{value}, py::return_value_policy::move);
    (*Registry::members)[static_cast<int64_t>(value)] = obj.inc_ref().ptr();
    (*Registry::names)[static_cast<int64_t>(value)] = member_name;
    cls.attr(member_name) = obj;
  }
}

}  // namespace vorn::bindings

// Lets binding functions take and return the C++ enumeration directly;
// signatures show it as the Python class NAME.
#define VORN_ENUM_CASTER(E, NAME)                                                          \
  namespace pybind11::detail {                                                             \
  template <>                                                                              \
  struct type_caster<E> {                                                                  \
    PYBIND11_TYPE_CASTER(E, const_name("vorn_voice." NAME));                               \
    bool load(handle src, bool) {                                                          \
      using Member = ::vorn::bindings::EnumMember<E>;                                      \
      if (!isinstance<Member>(src)) return false;                                          \
      value = src.cast<const Member&>().value;                                             \
      return true;                                                                         \
    }                                                                                      \
    static handle cast(E src, return_value_policy, handle) {                               \
      return ::vorn::bindings::EnumRegistry<E>::object_of(src).release();                  \
    }                                                                                      \
  };                                                                                       \
  }
