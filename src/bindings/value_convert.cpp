/*
 * Builds the Python object tree of one room event from its MessagePack value without recursion.
 * `convert` keeps a stack of the lists and dicts being filled, plus one shared vector that holds
 * the sorted keys of every open map. Each pass of its loop does one of three things: it opens a
 * pending container, converts a scalar, or stores a finished value in its parent and picks the
 * parent's next child. Python allocation failures surface as py::error_already_set through `made`,
 * and a key with no text form throws KeyWithoutText. `event_to_python` turns both into a prefixed
 * message for `raise`.
 */
#include "bindings/value_convert.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bindings/errors.hpp"
#include "common/utf8.hpp"

namespace vorn::bindings {

namespace {

using msgpack_value::Array;
using msgpack_value::Bin;
using msgpack_value::Ext;
using msgpack_value::KeyText;
using msgpack_value::Map;
using msgpack_value::MapEntry;
using msgpack_value::Nil;
using msgpack_value::Value;

// A map key without a text form.
struct KeyWithoutText {};

// Takes ownership of a new reference from the C API. A null result means Python has set an
// exception, which is rethrown here.
py::object made(PyObject* object) {
  if (object == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

Py_ssize_t ssize(size_t n) { return static_cast<Py_ssize_t>(n); }

// The null errors argument means strict decoding, so bytes that are not UTF-8 make `made` throw;
// callers check validity first.
py::object str(std::string_view text) { return made(PyUnicode_DecodeUTF8(text.data(), ssize(text.size()), nullptr)); }

py::object byte_list(std::span<const uint8_t> bytes) {
  py::object list = made(PyList_New(ssize(bytes.size())));
  for (size_t i = 0; i < bytes.size(); ++i) {
    // PyList_SET_ITEM steals the reference, hence the release; the new list's slots start null and
    // each pass fills one.
    PyList_SET_ITEM(list.ptr(), ssize(i), made(PyLong_FromLong(bytes[i])).release().ptr());
  }
  return list;
}

py::object float_object(double v) {
  // NaN and both infinities become None.
  if (!std::isfinite(v)) return py::none();
  return made(PyFloat_FromDouble(v));
}

// A 32-bit float is written in its shortest decimal form, which reads back
// as the double nearest to that decimal: 0.1f arrives as 0.1.
double widened(float v) {
  // 64 characters is far more than the shortest form of any float needs.
  char digits[64];
  const auto written = std::to_chars(digits, digits + sizeof digits, v);
  double out = 0;
  // Parsing the shortest digits as a double gives the double nearest that decimal: 0.1f, stored as
  // 0.100000001490116…, becomes 0.1 rather than 0.10000000149011612.
  std::from_chars(digits, written.ptr, out);
  return out;
}

py::object scalar(const Value& value) {
  return std::visit(
      [](const auto& x) -> py::object {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Nil>) {
          return py::none();
        } else if constexpr (std::is_same_v<T, bool>) {
          return py::bool_(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return made(PyLong_FromUnsignedLongLong(x));
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return made(PyLong_FromLongLong(x));
        } else if constexpr (std::is_same_v<T, float>) {
          return std::isfinite(x) ? float_object(widened(x)) : py::none();
        } else if constexpr (std::is_same_v<T, double>) {
          return float_object(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Text that is not valid UTF-8 becomes a list of byte values, so decoding never fails
          // here.
          if (is_valid_utf8(x)) return str(x);
          return byte_list({reinterpret_cast<const uint8_t*>(x.data()), x.size()});
        } else if constexpr (std::is_same_v<T, Bin>) {
          return byte_list(x);
        } else if constexpr (std::is_same_v<T, Ext>) {
          py::object pair = made(PyList_New(2));
          // Extension values become the two-item list [type, byte list].
          PyList_SET_ITEM(pair.ptr(), 0, made(PyLong_FromLong(x.type)).release().ptr());
          PyList_SET_ITEM(pair.ptr(), 1, byte_list(x.data).release().ptr());
          return pair;
        } else {
          static_assert(std::is_same_v<T, Array> || std::is_same_v<T, Map>);
          // `convert` opens arrays and maps itself, so this branch only satisfies the visitor.
          return py::none();  // containers are built by the caller
        }
      },
      value.storage());
}

// A map entry in the order the application sees it.
struct SortedKey {
  const MapEntry* entry;
  size_t position;  // in the map, so that of a repeated key the last wins
  KeyText text;
};

// A list or dict being filled. A map's keys, sorted, lie in `keys` from
// `keys_begin` on; the keys of maps inside it follow theirs.
struct Open {
  const Value* container;
  py::object out;
  size_t next = 0;  // the next item, or the next key's index in `keys`
  // For a list, the item count; for a dict, one past this map's last key in `keys`.
  size_t end = 0;
  // Where `keys` is truncated back to when this container closes.
  size_t keys_begin = 0;
};

py::object convert(const Value& root) {
  std::vector<Open> stack;
  std::vector<SortedKey> keys;
  const Value* pending = &root;
  py::object done;
  for (;;) {
    if (pending != nullptr) {
      if (const auto* items = pending->get<Array>()) {
        // Lists have no keys, so `keys_begin` is the current size and closing leaves `keys` as it
        // was.
        stack.push_back(Open{pending, made(PyList_New(ssize(items->size()))), 0, items->size(), keys.size()});
      } else if (const auto* entries = pending->get<Map>()) {
        const size_t begin = keys.size();
        for (size_t i = 0; i < entries->size(); ++i) {
          auto text = KeyText::of((*entries)[i].key);
          // A single key without text aborts the whole conversion.
          if (!text) throw KeyWithoutText{};
          keys.push_back(SortedKey{&(*entries)[i], i, *text});
        }
        // Only this map's range is sorted. Ties go by position, so of a repeated key the later
        // entry is inserted last and overwrites the earlier one.
        std::sort(keys.begin() + ssize(begin), keys.end(), [](const SortedKey& a, const SortedKey& b) {
          const auto x = a.text.view(), y = b.text.view();
          return x < y || (x == y && a.position < b.position);
        });
        // For a dict, `next` and `end` index `keys`, not the map.
        stack.push_back(Open{pending, made(PyDict_New()), begin, keys.size(), begin});
      } else {
        done = scalar(*pending);
      }
      pending = nullptr;
    }
    // `next` was already advanced when the child was picked, so the child's slot or key is at
    // `next - 1`.
    if (done) {
      if (stack.empty()) return done;
      Open& parent = stack.back();
      if (parent.container->get<Array>() != nullptr) {
        PyList_SET_ITEM(parent.out.ptr(), ssize(parent.next - 1), done.release().ptr());
      } else {
        const py::object key = str(keys[parent.next - 1].text.view());
        // PyDict_SetItem does not steal, so `done` is cleared afterwards. Inserting in sorted
        // order makes the dict iterate in ascending key order.
        if (PyDict_SetItem(parent.out.ptr(), key.ptr(), done.ptr()) != 0) throw py::error_already_set();
        done = py::object();
      }
    }
    // The stack is never empty here: a scalar root returned above, and any other root pushed a
    // container.
    Open& top = stack.back();
    // An exhausted container becomes `done` and its keys are dropped; the next pass stores it in
    // its own parent. An empty container has `end` 0 and closes at once.
    if (top.next == top.end) {
      done = std::move(top.out);
      keys.resize(top.keys_begin);
      stack.pop_back();
      continue;
    }
    if (const auto* items = top.container->get<Array>()) {
      pending = &(*items)[top.next];
    } else {
      // A map's values are visited in sorted key order.
      pending = &keys[top.next].entry->value;
    }
    ++top.next;
  }
}

}  // namespace

py::object event_to_python(const Value& event) {
  try {
    return convert(event);
  } catch (const KeyWithoutText&) {
    raise("invalid rpc format: " + std::string(msgpack_value::JsonWriteError{}.message()));
  } catch (py::error_already_set& e) {
    raise(std::string("failed to pythonize rpc: ") + e.what());
  }
}

}  // namespace vorn::bindings
