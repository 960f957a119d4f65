/*
 * Raises the RuntimeErrors behind the guards: the thread check, a drop report sent to the
 * unraisable hook, and the two borrow constructors, which raise before touching the flag or else
 * claim it.
 */
#include "bindings/object_guards.hpp"

namespace vorn::bindings {

void ThreadBinding::check(const char* class_name) const {
  if (!on_owner_thread()) {
    const std::string text = std::string(class_name) + " is unsendable, but sent to another thread";
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    throw py::error_already_set();
  }
}

void ThreadBinding::report_foreign_drop(const char* class_name) {
  const std::string text = std::string(class_name) + " is unsendable, but is being dropped on another thread";
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  // A destructor cannot throw, so the error is reported and cleared here.
  PyErr_WriteUnraisable(nullptr);
}

BorrowFlag::Exclusive::Exclusive(BorrowFlag& flag) : flag_(flag) {
  if (flag.state_ != 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    throw py::error_already_set();
  }
  // Marks exclusive use; the destructor sets it back to 0.
  flag.state_ = -1;
}

BorrowFlag::Shared::Shared(BorrowFlag& flag) : flag_(flag) {
  if (flag.state_ < 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    throw py::error_already_set();
  }
  ++flag.state_;
}

}  // namespace vorn::bindings
