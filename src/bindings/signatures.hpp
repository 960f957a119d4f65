// Makes `inspect.signature` right for pybind11 methods.
//
// pybind11 methods are builtin functions bound to its function record, so
// CPython's text-signature machinery sees the wrong `self`. After a class's
// methods are defined, `use_method_descriptors` replaces each instance method
// (including `__init__`) by a real method descriptor whose docstring starts
// with the text signature ("name($self, a, b=0)\n--\n\n"), and each static
// method by a plain builtin function, both calling the original.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

namespace vorn::bindings {

namespace py = pybind11;

void use_method_descriptors(py::handle cls);

// One parameter after `self` of a signature given in full: its name and,
// unless it is required, its default.
struct SignatureParameter {
  const char* name;
  std::optional<py::object> default_value = std::nullopt;
};

// For a method whose defaults a text signature cannot spell (enumeration
// members such as `VornNoiseSuppressionLevel.None`): wraps the method NAME of
// CLS, once `use_method_descriptors` has run, in a thin descriptor whose
// `__signature__` lists these parameters. Calls go to the method unchanged.
void use_signature(py::handle cls, const char* name, std::vector<SignatureParameter> parameters);

// "name(args)\n--\n\ndoc": the docstring form CPython reads signatures from.
std::string signature_doc(const char* signature, const char* doc);

}  // namespace vorn::bindings
