// Conversion between JSON values and Python objects (dicts keep the JSON
// object's key order).
#pragma once

#include <pybind11/pybind11.h>

#include <nlohmann/json.hpp>

namespace vorn::bindings {

namespace py = pybind11;

py::object json_to_python(const nlohmann::json& value);

}  // namespace vorn::bindings
