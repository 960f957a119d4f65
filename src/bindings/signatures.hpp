// Makes `inspect.signature` right for pybind11 methods.
//
// pybind11 methods are builtin functions bound to a capsule, so CPython's
// text-signature machinery sees the wrong `self`. After a class's methods are
// defined, `use_method_descriptors` replaces each instance method (including
// `__init__`) by a real method descriptor whose docstring starts with the
// text signature ("name($self, a, b=0)\n--\n\n"), calling the original.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::bindings {

namespace py = pybind11;

void use_method_descriptors(py::handle cls);

// "name(args)\n--\n\ndoc": the docstring form CPython reads signatures from.
std::string signature_doc(const char* signature, const char* doc);

}  // namespace vorn::bindings
