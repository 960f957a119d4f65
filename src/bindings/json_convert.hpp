// Conversion between JSON values and Python objects.
//
// JSON to Python: objects become dicts in the JSON object's key order
// (ascending), arrays lists, binary values bytes.
// Python to JSON: dicts with str keys, lists, tuples, str, int, float, bool
// and None; anything else raises TypeError. Nesting deeper than
// kMaxJsonDepth raises ValueError in either direction (a cycle, or a hostile
// peer's value), never a stack overflow. A str without a UTF-8 form (a lone
// surrogate) raises VornError "{argument} is not valid UTF-8", quoting
// nothing of the value.
#pragma once

#include <pybind11/pybind11.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vorn::bindings {

namespace py = pybind11;

inline constexpr int kMaxJsonDepth = 512;

py::object json_to_python(const nlohmann::json& value);

nlohmann::json python_to_json(py::handle value, std::string_view argument);

}  // namespace vorn::bindings
