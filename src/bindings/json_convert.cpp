/*
 * Converts recursively between nlohmann JSON values and Python objects. Each step passes a depth
 * counter down one level, and both public entry points start it at zero. to_python maps JSON null,
 * bool, number, string, array, object and binary to None, bool, int, float, str, list, dict and
 * bytes. to_json walks Python objects the other way and passes the caller's argument name to
 * utf8_argument for string errors.
 */
#include "bindings/json_convert.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "bindings/arguments.hpp"

namespace vorn::bindings {

namespace {

py::object to_python(const nlohmann::json& value, int depth) {
  using nlohmann::json;
  // The root value is at depth 0, so a value nested 513 levels deep raises.
  if (depth > kMaxJsonDepth) throw py::value_error("value nested too deeply");
  switch (value.type()) {
    case json::value_t::null: return py::none();
    case json::value_t::boolean: return py::bool_(value.get<bool>());
    case json::value_t::number_integer: return py::int_(value.get<int64_t>());
    case json::value_t::number_unsigned: return py::int_(value.get<uint64_t>());
    case json::value_t::number_float: return py::float_(value.get<double>());
    case json::value_t::string: return py::str(value.get_ref<const std::string&>());
    case json::value_t::array: {
      py::list out(value.size());
      size_t i = 0;
      for (const auto& item : value) out[i++] = to_python(item, depth + 1);
      return out;
    }
    case json::value_t::object: {
      py::dict out;
      for (const auto& [key, item] : value.items()) out[py::str(key)] = to_python(item, depth + 1);
      return out;
    }
    case json::value_t::binary: {
      const auto& bin = value.get_binary();
      return py::bytes(reinterpret_cast<const char*>(bin.data()), bin.size());
    }
    // A discarded value falls out of the switch and becomes None.
    case json::value_t::discarded: break;
  }
  return py::none();
}

nlohmann::json to_json(py::handle value, int depth, std::string_view argument) {
  if (depth > kMaxJsonDepth) throw py::value_error("value nested too deeply");
  PyObject* p = value.ptr();
  if (p == Py_None) return nullptr;
  // This check comes before PyLong_Check because Python's bool subclasses int. Without it, True
  // would be stored as the number 1.
  if (PyBool_Check(p)) return p == Py_True;
  if (PyLong_Check(p)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow == 0) return static_cast<int64_t>(v);
    // A positive value too big for a signed type, such as 2**63, is retried as unsigned and
    // becomes 9223372036854775808. 2**64 also fails the unsigned conversion, so its error is
    // cleared and ValueError is raised. A negative overflow such as -2**63-1 goes straight to
    // ValueError.
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(p);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return static_cast<uint64_t>(u);
      PyErr_Clear();
    }
    throw py::value_error("int out of range for JSON");
  }
  if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p);
  if (PyUnicode_Check(p)) return std::string(utf8_argument(value, argument));
  // Tuples become JSON arrays as well, so they come back from to_python as lists.
  if (PyList_Check(p) || PyTuple_Check(p)) {
    auto out = nlohmann::json::array();
    for (auto item : py::reinterpret_borrow<py::sequence>(value)) out.push_back(to_json(item, depth + 1, argument));
    return out;
  }
  if (PyDict_Check(p)) {
    auto out = nlohmann::json::object();
    for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) {
      // Keys are checked one at a time. For example, an int key raises "dict keys must be str, not
      // int".
      if (!PyUnicode_Check(key.ptr())) {
        throw py::type_error(fmt::format("dict keys must be str, not {}", Py_TYPE(key.ptr())->tp_name));
      }
      out[std::string(utf8_argument(key, argument))] = to_json(item, depth + 1, argument);
    }
    return out;
  }
  throw py::type_error(fmt::format("object of type {} is not JSON serializable", Py_TYPE(p)->tp_name));
}

}  // namespace

py::object json_to_python(const nlohmann::json& value) { return to_python(value, 0); }

nlohmann::json python_to_json(py::handle value, std::string_view argument) { return to_json(value, 0, argument); }

}  // namespace vorn::bindings
