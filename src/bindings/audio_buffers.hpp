// What the audio classes share: the decoder configuration object, and the
// caller's float32 buffers that pops write into.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <span>

#include "audio/pipeline/decoder.hpp"

namespace vorn::bindings {

namespace py = pybind11;

struct PyDecoderConfig {
  audio::DecoderConfig config;
};

// A writable, C-contiguous float32 buffer, held for the duration of a call.
class FloatBuffer {
 public:
  explicit FloatBuffer(py::handle src) {
    if (PyObject_GetBuffer(src.ptr(), &view_, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
      PyErr_Clear();
      throw py::type_error("buffer must be a writable, C-contiguous float32 buffer");
    }
    const char* format = view_.format ? view_.format : "B";
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    if (std::strcmp(format, "f") != 0 || view_.itemsize != 4) {
      PyBuffer_Release(&view_);
      throw py::type_error("buffer must be a writable, C-contiguous float32 buffer");
    }
  }
  ~FloatBuffer() { PyBuffer_Release(&view_); }
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;

  std::span<float> span() { return {static_cast<float*>(view_.buf), static_cast<size_t>(view_.len) / 4}; }

 private:
  Py_buffer view_{};
};

}  // namespace vorn::bindings
