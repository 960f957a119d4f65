#include "bindings/signatures.hpp"

#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eval.h>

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

// The same for static methods, which have no `self` to pass on.
constexpr size_t kStaticSlots = 32;
std::array<PyObject*, kStaticSlots> g_static_targets{};
size_t g_static_used = 0;

template <size_t I>
PyObject* static_trampoline(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return PyObject_Vectorcall(g_static_targets[I], args, static_cast<size_t>(nargsf), kwnames);
}

template <size_t... I>
constexpr std::array<_PyCFunctionFastWithKeywords, sizeof...(I)> make_static_trampolines(std::index_sequence<I...>) {
  return {&static_trampoline<I>...};
}
constexpr auto kStaticTrampolines = make_static_trampolines(std::make_index_sequence<kStaticSlots>{});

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

// Static methods are `staticmethod` objects around a builtin function bound
// to pybind11's function record.
bool is_pybind_static_method(py::handle value) {
  if (!PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type)) return false;
  py::object function = value.attr("__func__");
  return PyCFunction_Check(function.ptr()) && PyCFunction_GET_SELF(function.ptr()) != nullptr;
}

// The docstring of a builtin function, signature line included (`__doc__`
// would hand it out already stripped), held for the life of the process.
const char* raw_doc(PyObject* function) {
  if (!PyCFunction_Check(function)) return nullptr;
  const char* raw = reinterpret_cast<PyCFunctionObject*>(function)->m_ml->ml_doc;
  return raw ? descriptor_definitions().texts.emplace_back(raw).c_str() : nullptr;
}

// A definition calling `call` under `name`, with the raw docstring of
// `target`, held for the life of the process.
PyMethodDef* held_definition(const std::string& name, PyObject* target, _PyCFunctionFastWithKeywords call) {
  auto& held = descriptor_definitions();
  const char* doc_text = raw_doc(target);
  const char* stored_name = held.texts.emplace_back(name).c_str();
  return &held.defs.emplace_back(PyMethodDef{stored_name,
                                             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call)),
                                             METH_FASTCALL | METH_KEYWORDS, doc_text});
}

// A plain builtin function (no `self`, module vorn_voice) calling `function`,
// so that the static method shows as `generate()` rather than as a method of
// pybind11's function record.
py::object plain_static_function(const std::string& name, py::object function) {
  if (g_static_used >= kStaticSlots) throw InternalFailure("too many static methods for signature functions");
  const size_t slot = g_static_used++;
  g_static_targets[slot] = function.release().ptr();  // kept for the life of the process
  PyMethodDef* def = held_definition(name, g_static_targets[slot], kStaticTrampolines[slot]);
  py::str module_name("vorn_voice");
  PyObject* plain = PyCFunction_NewEx(def, nullptr, module_name.ptr());
  if (!plain) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(plain);
}

// The descriptor of `use_signature`. Building the signature imports
// `inspect`, so that happens when it is asked for, not at import.
constexpr const char* kSignedMethodSource = R"py(
import types

class SignedMethod:
    """A native method with a signature that its docstring cannot hold."""

    def __init__(self, method, parameters):
        self._method = method
        self._parameters = parameters  # (name,) or (name, default), after self
        self.__wrapped__ = method  # so that documentation tools take it for a method
        self.__name__ = method.__name__
        self.__qualname__ = method.__qualname__
        self.__doc__ = method.__doc__

    @property
    def __signature__(self):
        import inspect
        P = inspect.Parameter
        return inspect.Signature([P("self", P.POSITIONAL_ONLY)] + [
            P(name, P.POSITIONAL_OR_KEYWORD, default=default[0]) if default
            else P(name, P.POSITIONAL_OR_KEYWORD)
            for name, *default in self._parameters])

    def __get__(self, instance, owner=None):
        return self if instance is None else types.MethodType(self, instance)

    def __call__(self, *args, **kwargs):
        return self._method(*args, **kwargs)

    def __repr__(self):
        return f"<method {self.__qualname__!r}>"
)py";

py::object signed_method_class() {
  static auto* held = [] {
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    scope["__name__"] = "vorn_voice";
    py::exec(kSignedMethodSource, scope);
    return new py::object(scope["SignedMethod"]);  // kept for the life of the process
  }();
  return *held;
}

}  // namespace

void use_signature(py::handle cls, const char* name, std::vector<SignatureParameter> parameters) {
  py::list described;
  for (auto& parameter : parameters) {
    if (parameter.default_value) {
      described.append(py::make_tuple(parameter.name, *parameter.default_value));
    } else {
      described.append(py::make_tuple(parameter.name));
    }
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  py::object method = py::reinterpret_borrow<py::dict>(type->tp_dict)[name];
  py::object wrapped = signed_method_class()(method, described);
  if (PyObject_SetAttrString(cls.ptr(), name, wrapped.ptr()) != 0) throw py::error_already_set();
}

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
    if (is_pybind_static_method(item.second)) {
      py::object plain = plain_static_function(py::str(item.first), item.second.attr("__func__"));
      PyObject* wrapped = PyStaticMethod_New(plain.ptr());
      if (!wrapped) throw py::error_already_set();
      replacements.emplace_back(py::str(item.first), py::reinterpret_steal<py::object>(wrapped));
      continue;
    }
    if (!is_pybind_function(item.second)) continue;
    std::string name = py::str(item.first);
    py::object function = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(item.second.ptr()));
    if (g_used >= kSlots) throw InternalFailure("too many methods for signature descriptors");
    const size_t slot = g_used++;
    g_targets[slot] = function.release().ptr();  // kept for the life of the process
    PyMethodDef* def = held_definition(name, g_targets[slot], kTrampolines[slot]);
    PyObject* descriptor = PyDescr_NewMethod(type, def);
    if (!descriptor) throw py::error_already_set();
    replacements.emplace_back(std::move(name), py::reinterpret_steal<py::object>(descriptor));
  }
  for (auto& [name, descriptor] : replacements) {
    if (PyObject_SetAttrString(cls.ptr(), name.c_str(), descriptor.ptr()) != 0) throw py::error_already_set();
  }
}

}  // namespace vorn::bindings
