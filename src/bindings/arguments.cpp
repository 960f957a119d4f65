/*
 * Converts Python sample arguments into one float span and provides helpers for binding Python
 * arguments. Samples::load rejects bytes, bytearray and str. It sends buffer-protocol objects to
 * load_buffer and other sequences to load_sequence. load_buffer borrows native-order C-contiguous
 * float32 memory and keeps the view until destruction. It copies every other accepted buffer item
 * by item into owned_, converting halves and doubles, fixing byte order and scaling int16 by
 * 1/32768. span_ points at either the held view or owned_, and the move constructor keeps that
 * true. bind_arguments maps positional and keyword arguments onto a fixed name list, raising
 * CPython-style messages.
 */
#include "bindings/arguments.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bindings/errors.hpp"

namespace vorn::bindings {

Samples::Samples(Samples&& other) noexcept
    : view_(other.view_), has_view_(other.has_view_), owned_(std::move(other.owned_)), shape_(other.shape_) {
  // Clearing the source's flag means only one object ever calls PyBuffer_Release on the view.
  other.has_view_ = false;
  other.view_ = Py_buffer{};
  // For owned data the span is rebuilt from this object's own vector, never from the moved-from
  // one.
  span_ = has_view_ ? other.span_ : std::span<const float>(owned_);
  other.span_ = {};
}

Samples::~Samples() {
  if (has_view_) PyBuffer_Release(&view_);
}

namespace {

constexpr const char* kPassArray = "pass a float32 or int16 array";

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// How a buffer's items read as samples.
enum class ItemKind : uint8_t { Float16, Float32, Float64, Int16, Other };

struct ItemFormat {
  ItemKind kind = ItemKind::Other;
  bool swapped = false;  // stored in the other byte order
};

ItemFormat item_format(const Py_buffer& view) {
  // A null format means unsigned bytes under the buffer protocol.
  std::string_view format = view.format != nullptr ? view.format : "B";
  bool swapped = false;
  if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<' || format[0] == '>' ||
                          format[0] == '!')) {
    // On a little-endian host, '>f' and '!f' count as swapped, while '<f', '=f' and '@f' do not.
    swapped = (format[0] == '>' || format[0] == '!') == (std::endian::native == std::endian::little);
    format.remove_prefix(1);
  }
  ItemFormat out{ItemKind::Other, swapped};
  // The item size must match as well, and only a single format character is accepted: "2f" or an
  // 'h' of another size stays Other.
  if (format == "e" && view.itemsize == 2) out.kind = ItemKind::Float16;
  if (format == "f" && view.itemsize == 4) out.kind = ItemKind::Float32;
  if (format == "d" && view.itemsize == 8) out.kind = ItemKind::Float64;
  if (format == "h" && view.itemsize == 2) out.kind = ItemKind::Int16;
  return out;
}

// The type of a buffer's items as the caller knows it: numpy's dtype name,
// else the buffer format.
std::string item_type_name(py::handle src, const Py_buffer& view) {
  if (py::hasattr(src, "dtype")) return py::str(src.attr("dtype")).cast<std::string>();
  return std::string("format '") + (view.format != nullptr ? view.format : "B") + "'";
}

float half_to_float(uint16_t h) {
  const uint32_t sign = (h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1f;
  const uint32_t mantissa = h & 0x3ffu;
  // Example: 0x0001 gives 1 × 2^-24, about 5.96e-8.
  if (exponent == 0) {  // zero or subnormal: mantissa × 2^-24
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return sign != 0 ? -magnitude : magnitude;
  }
  // Adding 112 moves the half-precision bias (15) to the float bias (127), and the 10-bit mantissa
  // moves up 13 bits. Example: 0x3C00 gives 0x3F800000, which is 1.0f. Exponent 31 becomes
  // infinity or NaN.
  const uint32_t bits = exponent == 0x1f ? sign | 0x7f800000u | (mantissa << 13)
                                         : sign | ((exponent + 112) << 23) | (mantissa << 13);
  return std::bit_cast<float>(bits);
}

// Returns 0 for Other without reading anything; load_buffer rejects Other before it calls this.
float read_item(const uint8_t* at, ItemFormat format) {
  uint8_t raw[8];
  size_t size = 0;
  switch (format.kind) {
    case ItemKind::Float16:
    case ItemKind::Int16: size = 2; break;
    case ItemKind::Float32: size = 4; break;
    case ItemKind::Float64: size = 8; break;
    case ItemKind::Other: return 0.0f;
  }
  // Copying into a local array avoids unaligned reads at strided addresses and allows the bytes to
  // be reversed for swapped data.
  std::memcpy(raw, at, size);
  if (format.swapped) std::reverse(raw, raw + size);
  switch (format.kind) {
    case ItemKind::Float16: {
      uint16_t h = 0;
      std::memcpy(&h, raw, 2);
      return half_to_float(h);
    }
    case ItemKind::Int16: {
      int16_t v = 0;
      std::memcpy(&v, raw, 2);
      // Example: -32768 gives -1.0, and 32767 gives about 0.99997.
      return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    case ItemKind::Float32: {
      float v = 0;
      std::memcpy(&v, raw, 4);
      return v;
    }
    case ItemKind::Float64: {
      double v = 0;
      std::memcpy(&v, raw, 8);
      return static_cast<float>(v);
    }
    case ItemKind::Other: break;
  }
  return 0.0f;
}

// Releases a buffer view unless it was handed on.
struct ViewGuard {
  Py_buffer* view;
  ~ViewGuard() {
    if (view != nullptr) PyBuffer_Release(view);
  }
};

}  // namespace

void Samples::load(py::handle src) {
  PyObject* p = src.ptr();
  // Bytes would otherwise fail later as format 'B'; rejecting them here allows the message to
  // suggest numpy.frombuffer.
  if (PyBytes_Check(p) || PyByteArray_Check(p)) {
    throw py::type_error(type_name(src) + " are not PCM samples; " + kPassArray +
                         " (for 16-bit PCM bytes: numpy.frombuffer(data, numpy.int16))");
  }
  // A str is a sequence, so without this check its characters would be read as items.
  if (PyUnicode_Check(p)) throw py::type_error(std::string("samples must be an array or a sequence of floats, not str"));
  // Objects that export no buffer with strides fall through to the sequence path.
  if (PyObject_CheckBuffer(p) && load_buffer(src)) return;
  if (!PySequence_Check(p)) {
    throw py::type_error("samples must be an array or a sequence of floats, not " + type_name(src));
  }
  load_sequence(src);
}

// False when the object offers no buffer with strides (it is then read as a
// sequence); throws for a buffer whose items are not samples.
bool Samples::load_buffer(py::handle src) {
  Py_buffer view{};
  if (PyObject_GetBuffer(src.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  // From here on, every throw releases the view; only the zero-copy path keeps it.
  ViewGuard guard{&view};
  const ItemFormat format = item_format(view);
  // The type is checked before the dimensions, so a 3-D int8 array reports its type first.
  if (format.kind == ItemKind::Other) {
    throw py::type_error("samples of type " + item_type_name(src, view) + " have no known scale; " + kPassArray +
                         " (int16 is scaled by 1/32768)");
  }
  if (view.ndim != 1 && view.ndim != 2) {
    throw py::type_error("samples must be 1-D, or 2-D as (frames, channels), not " + std::to_string(view.ndim) +
                         "-D");
  }
  const size_t frames = static_cast<size_t>(view.shape[0]);
  const size_t channels = view.ndim == 2 ? static_cast<size_t>(view.shape[1]) : 1;
  if (view.ndim == 2) shape_ = audio::SampleShape{frames, channels};

  // Only native-order C-contiguous float32 data is borrowed. A transposed float32 array or a '>f'
  // buffer is copied.
  if (format.kind == ItemKind::Float32 && !format.swapped && PyBuffer_IsContiguous(&view, 'C') != 0) {
    view_ = view;
    has_view_ = true;
    guard.view = nullptr;
    span_ = {static_cast<const float*>(view.buf), frames * channels};
    return true;
  }
  // The copy is always frame-major and interleaved: a Fortran-ordered (3, 2) array gives L0 R0 L1
  // R1 L2 R2.
  owned_.resize(frames * channels);
  const auto* base = static_cast<const uint8_t*>(view.buf);
  const Py_ssize_t frame_stride = view.strides[0];
  // A 1-D buffer has one channel, so its channel stride is never used.
  const Py_ssize_t channel_stride = view.ndim == 2 ? view.strides[1] : 0;
  size_t i = 0;
  for (size_t f = 0; f < frames; ++f) {
    for (size_t c = 0; c < channels; ++c) {
      // Strides may be negative, so offsets are computed as signed values.
      const Py_ssize_t offset = static_cast<Py_ssize_t>(f) * frame_stride + static_cast<Py_ssize_t>(c) * channel_stride;
      owned_[i++] = read_item(base + offset, format);
    }
  }
  span_ = owned_;
  return true;
}

void Samples::load_sequence(py::handle src) {
  // Yields a list or tuple whose item array is read directly; the stolen reference is released
  // when the function returns.
  py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(src.ptr(), "samples must be a sequence"));
  if (!fast) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
  owned_.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    double v = 0;
    // Exact floats are read directly; other objects go through PyFloat_AsDouble, which accepts
    // ints and objects with __float__ or __index__.
    if (PyFloat_CheckExact(item)) {
      v = PyFloat_AS_DOUBLE(item);
    } else {
      if (!PyUnicode_Check(item)) v = PyFloat_AsDouble(item);
      // -1.0 is a valid sample, so only a pending error marks a failure. The error is replaced by
      // a TypeError that names the item's index.
      if (PyUnicode_Check(item) || (v == -1.0 && PyErr_Occurred())) {
        PyErr_Clear();
        throw py::type_error("samples[" + std::to_string(i) + "] must be a number, not " + Py_TYPE(item)->tp_name);
      }
    }
    owned_[static_cast<size_t>(i)] = static_cast<float>(v);
  }
  span_ = owned_;
}

}  // namespace vorn::bindings

namespace vorn::bindings {

// Returns one handle per name, null where the argument was not given. Example: names (a, b, c)
// with required 1 and the call f(1, c=3) give [1, null, 3].
std::vector<py::handle> bind_arguments(const char* function, std::initializer_list<const char*> names, size_t required,
                                       const py::args& args, const py::kwargs& kwargs) {
  std::vector<py::handle> values(names.size());
  const auto* name_list = names.begin();
  // The count in the message includes keyword arguments, as CPython's own message does.
  if (args.size() > names.size()) {
    throw py::type_error(fmt::format("{}() takes at most {} arguments ({} given)", function, names.size(),
                                     args.size() + kwargs.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) values[i] = args[i];
  for (auto item : kwargs) {
    const std::string key = py::str(item.first);
    size_t index = 0;
    while (index < names.size() && key != name_list[index]) ++index;
    if (index == names.size()) {
      throw py::type_error(fmt::format("{}() got an unexpected keyword argument '{}'", function, key));
    }
    // A keyword that names a slot already filled positionally raises the CPython "multiple values"
    // error.
    if (values[index]) throw py::type_error(fmt::format("{}() got multiple values for argument '{}'", function, key));
    values[index] = item.second;
  }
  // Only the first `required` names are mandatory; the caller supplies defaults for later null
  // slots.
  for (size_t i = 0; i < required; ++i) {
    if (!values[i]) {
      throw py::type_error(fmt::format("{}() missing required argument '{}' (pos {})", function, name_list[i], i + 1));
    }
  }
  return values;
}

// Always throws, with CPython's wording: "argument 'x' must be int, not str".
void raise_argument_type(const char* function, const char* name, const char* expected, py::handle value) {
  throw py::type_error(
      fmt::format("{}() argument '{}' must be {}, not {}", function, name, expected, Py_TYPE(value.ptr())->tp_name));
}

std::string_view utf8_argument(py::handle text, std::string_view argument) {
  Py_ssize_t size = 0;
  // CPython caches the UTF-8 form inside the str object, so the returned view stays valid as long
  // as `text` lives. The call fails for strings with lone surrogates.
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();  // the UnicodeEncodeError holds the whole string
    raise(fmt::format("{} is not valid UTF-8", argument));
  }
  return {data, static_cast<size_t>(size)};
}

}  // namespace vorn::bindings
