// Conversion between JSON values and Python objects.
//
// JSON to Python: objects become dicts in the JSON object's key order
// (ascending), arrays lists, binary values bytes.
// JSON text to Python: the same, read straight into Python objects without a
// JSON value in between, iteratively (any depth); a repeated key keeps its
// last value.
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

// Why a text is not JSON: the reader's message.
struct JsonTextError {
  std::string text;
};
// The Python form of one JSON text; throws JsonTextError.
py::object json_text_to_python(std::string_view text);
nlohmann::json python_to_json(py::handle value, std::string_view argument);

}  // namespace vorn::bindings
