#include "bindings/errors.hpp"

namespace vorn::bindings {

PyObject* vorn_error_type() {
  // Created once and kept for the life of the process.
  static PyObject* type = [] {
    PyObject* t = PyErr_NewExceptionWithDoc("vorn_voice.PyVornError", nullptr, PyExc_Exception, nullptr);
    if (!t) throw py::error_already_set();
    return t;
  }();
  return type;
}

PyObject* internal_failure_type() {
  static PyObject* type = [] {
    PyObject* t = PyErr_NewExceptionWithDoc(
        "vorn_voice.PanicException", "An internal invariant of the module failed.", PyExc_BaseException, nullptr);
    if (!t) throw py::error_already_set();
    return t;
  }();
  return type;
}

PyObject* bridge_failure_type() {
  static PyObject* type = [] {
    PyObject* t = PyErr_NewExceptionWithDoc("vorn_voice.VornBridgeError",
                                            "An awaitable of the module failed unexpectedly.", PyExc_Exception,
                                            nullptr);
    if (!t) throw py::error_already_set();
    return t;
  }();
  return type;
}

void register_errors(py::module_& m) {
  PyObject* error = vorn_error_type();
  internal_failure_type();
  m.attr("VornError") = py::handle(error);
  // The bridge's failure type stays off the module, whose attributes are
  // the documented ones; it is reachable as the type of what it raises.
  bridge_failure_type();
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const VornException& e) {
      PyErr_SetObject(vorn_error_type(), py::str(e.what()).ptr());
    } catch (const InternalFailure& e) {
      PyErr_SetString(internal_failure_type(), e.what());
    }
  });
}

}  // namespace vorn::bindings
