#include "bindings/signatures.hpp"

#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "bindings/errors.hpp"

namespace vorn::bindings {
namespace {

// A method descriptor has no closure, so each replaced method gets its own
// trampoline instance that reads its target from a fixed slot.
constexpr size_t kSlots = 512;
std::array<PyObject*, kSlots> g_targets{};
size_t g_used = 0;

template <size_t I>
PyObject* trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  constexpr Py_ssize_t kInline = 16;
  PyObject* inline_args[kInline + 1];
  std::vector<PyObject*> heap_args;
  PyObject** full = inline_args;
  if (nargs + nkw + 1 > kInline + 1) {
    heap_args.resize(static_cast<size_t>(nargs + nkw + 1));
    full = heap_args.data();
  }
  full[0] = self;
  if (nargs + nkw > 0) std::memcpy(full + 1, args, static_cast<size_t>(nargs + nkw) * sizeof(PyObject*));
  return PyObject_Vectorcall(g_targets[I], full, static_cast<size_t>(nargs + 1), kwnames);
}

template <size_t... I>
constexpr std::array<_PyCFunctionFastWithKeywords, sizeof...(I)> make_trampolines(std::index_sequence<I...>) {
  return {&trampoline<I>...};
}
constexpr auto kTrampolines = make_trampolines(std::make_index_sequence<kSlots>{});

// What the descriptors point to (their definitions, names and docstrings)
// must outlive the types, which live as long as the process: it is held from
// here and never freed.
struct DescriptorDefinitions {
  std::deque<std::string> texts;  // a deque never moves what it holds
  std::deque<PyMethodDef> defs;
};

DescriptorDefinitions& descriptor_definitions() {
  static auto* held = new DescriptorDefinitions();
  return *held;
}

bool is_pybind_function(py::handle value) {
  // Instance methods of pybind11 classes are stored as `instancemethod`
  // wrappers around a builtin function.
  return PyInstanceMethod_Check(value.ptr()) != 0;
}

}  // namespace

std::string signature_doc(const char* signature, const char* doc) {
  std::string out(signature);
  out += "\n--\n\n";
  out += doc;
  return out;
}

void use_method_descriptors(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  py::dict namespace_ = py::reinterpret_borrow<py::dict>(type->tp_dict);
  std::vector<std::pair<std::string, py::object>> replacements;
  for (auto item : namespace_) {
    if (!is_pybind_function(item.second)) continue;
    std::string name = py::str(item.first);
    py::object function = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(item.second.ptr()));
    if (g_used >= kSlots) throw InternalFailure("too many methods for signature descriptors");
    const size_t slot = g_used++;
    g_targets[slot] = function.release().ptr();  // kept for the life of the process

    // The descriptor's docstring is the function's raw one, signature line
    // included (`__doc__` would hand it out already stripped).
    auto& held = descriptor_definitions();
    const char* doc_text = nullptr;
    if (PyCFunction_Check(g_targets[slot])) {
      if (const char* raw = reinterpret_cast<PyCFunctionObject*>(g_targets[slot])->m_ml->ml_doc) {
        doc_text = held.texts.emplace_back(raw).c_str();
      }
    }
    const char* stored_name = held.texts.emplace_back(name).c_str();
    auto* def = &held.defs.emplace_back(PyMethodDef{
        stored_name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kTrampolines[slot])),
        METH_FASTCALL | METH_KEYWORDS, doc_text});
    PyObject* descriptor = PyDescr_NewMethod(type, def);
    if (!descriptor) throw py::error_already_set();
    replacements.emplace_back(std::move(name), py::reinterpret_steal<py::object>(descriptor));
  }
  for (auto& [name, descriptor] : replacements) {
    if (PyObject_SetAttrString(cls.ptr(), name.c_str(), descriptor.ptr()) != 0) throw py::error_already_set();
  }
}

}  // namespace vorn::bindings
