// Reprs of the configuration objects: the class name and every field as a
// keyword argument, e.g. "VornAudioDecoderConfig(sample_rate=48000, stereo=False)".
#pragma once

#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace vorn::bindings {

namespace py = pybind11;

inline std::string fields_repr(const char* class_name,
                               std::initializer_list<std::pair<const char*, py::object>> fields) {
  std::string out = class_name;
  out += '(';
  const char* separator = "";
  for (const auto& [name, value] : fields) {
    out += fmt::format("{}{}={}", separator, name, py::repr(value).cast<std::string>());
    separator = ", ";
  }
  out += ')';
  return out;
}

// A float32 value as the Python float of its shortest decimal form (0.9, not
// 0.8999999761581421).
inline py::object short_float(float value) { return py::float_(std::stod(fmt::format("{}", value))); }

constexpr const char* kReprDoc = "__repr__($self)\n--\n\nReturn repr(self).";

}  // namespace vorn::bindings
