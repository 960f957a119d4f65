// The module's exception types and the one conversion from subsystem error
// values to Python exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include "common/result.hpp"

#include <exception>
#include <string>
#include <string_view>

namespace vorn::bindings {

namespace py = pybind11;

// Thrown by binding code; becomes `VornError(message)` at the boundary.
class VornException : public std::exception {
 public:
  explicit VornException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// An internal invariant failed; raised as an exception deriving from
// BaseException so that `except Exception` does not swallow it.
class InternalFailure : public std::exception {
 public:
  explicit InternalFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] inline void raise(std::string_view message) { throw VornException(std::string(message)); }

// Formats any error value with a `message()` and raises it as VornError.
template <typename E>
[[noreturn]] void raise_error(const E& error) {
  raise(std::string(error.message()));
}

// Unwraps a Result or raises its error as VornError.
template <typename R>
decltype(auto) unwrap(R&& result) {
  if (!result) raise_error(result.error());
  if constexpr (!std::is_void_v<decltype(std::forward<R>(result).value())>) {
    return std::forward<R>(result).value();
  }
}
template <typename E>
void unwrap_void(const Result<void, E>& result) {
  if (!result) raise_error(result.error());
}

// The process-wide exception types, created on first use.
PyObject* vorn_error_type();
PyObject* internal_failure_type();
// Unexpected failures inside awaitables: derives from Exception, so that
// asyncio delivers it to the awaiting task like any error.
PyObject* bridge_failure_type();

// Adds `VornError` to the module and installs the exception translators.
void register_errors(py::module_& m);

}  // namespace vorn::bindings
