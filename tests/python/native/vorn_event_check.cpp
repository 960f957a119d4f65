// The native side of tests/python/test_event_values.py and
// bench/python_event_values.py, built with the tests and benchmarks only:
// server events read from MessagePack bytes through the room's incoming rules,
// then made Python objects two ways, as the room did before and as it does
// now, so that the two can be compared over many inputs and timed.
//
//   before: the event written as JSON text (msgpack_value::to_json), the text
//           read into Python objects by the reader the module used to have
//           (kept below as it was);
//   after:  bindings::event_to_python straight from the value.
//
// Both raise ConversionError with the text the application would see as a
// VornError. An event that has no JSON text never reached the application
// before (the room dropped it); "before" reports it with the error "after"
// gives for it, "invalid rpc format: map key must be a string or an integer".
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/errors.hpp"
#include "bindings/value_convert.hpp"
#include "client_lib/room/filter.hpp"
#include "client_lib/room/room_event.hpp"
#include "fuzz/event_filter_fuzz_support.hpp"

namespace {

namespace py = pybind11;
using namespace vorn;
using namespace vorn::client;

struct ConversionFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// The former reader of event texts, unchanged.

struct JsonTextError {
  std::string text;
};

// Counts the items of every array of a JSON text, in the order the arrays
// begin, so that each list is made at its final size: a list grown item by
// item would pass through copies of itself, each up to its full size.
class ArraySizes : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return item(); }
  bool boolean(bool) override { return item(); }
  bool number_integer(number_integer_t) override { return item(); }
  bool number_unsigned(number_unsigned_t) override { return item(); }
  bool number_float(number_float_t, const string_t&) override { return item(); }
  bool string(string_t&) override { return item(); }
  bool binary(binary_t&) override { return item(); }
  bool start_object(std::size_t) override {
    item();
    open_.push_back(kObject);
    return true;
  }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    item();
    open_.push_back(sizes.size());
    sizes.push_back(0);
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

  std::vector<size_t> sizes;
  std::string error;

 private:
  static constexpr size_t kObject = SIZE_MAX;

  bool item() {
    if (!open_.empty() && open_.back() != kObject) ++sizes[open_.back()];
    return true;
  }

  std::vector<size_t> open_;  // per open container: its index in `sizes`, or kObject
};

// Builds Python objects from the reader's events. Containers being filled
// wait on a stack; an object keeps its entries until it ends, then becomes a
// dict in ascending key order (UTF-8 byte order is code-point order).
class PythonBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit PythonBuilder(std::vector<size_t> array_sizes) : array_sizes_(std::move(array_sizes)) {}

  bool null() { return add(py::none()); }
  bool boolean(bool v) { return add(py::bool_(v)); }
  bool number_integer(number_integer_t v) { return add(py::int_(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(py::int_(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(py::float_(v)); }
  bool string(string_t& v) { return add(py::str(v)); }
  bool binary(binary_t& v) { return add(py::bytes(reinterpret_cast<const char*>(v.data()), v.size())); }
  bool start_object(std::size_t) {
    stack_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    stack_.back().entries.emplace_back(std::move(k), py::object());
    return true;
  }
  bool end_object() {
    auto entries = std::move(stack_.back().entries);
    stack_.pop_back();
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    py::dict out;
    for (auto& [k, v] : entries) out[py::str(k)] = std::move(v);
    return add(std::move(out));
  }
  bool start_array(std::size_t) {
    const size_t size = next_array_ < array_sizes_.size() ? array_sizes_[next_array_++] : 0;
    stack_.push_back(Open{py::reinterpret_steal<py::object>(PyList_New(static_cast<Py_ssize_t>(size))), 0, {}});
    if (!stack_.back().list) throw py::error_already_set();
    return true;
  }
  bool end_array() {
    py::object out = std::move(stack_.back().list);
    stack_.pop_back();
    return add(std::move(out));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    error_ = e.what();
    return false;
  }

  py::object take() {
    if (!error_.empty() || !root_) throw JsonTextError{error_.empty() ? "no value" : error_};
    return std::move(root_);
  }

 private:
  // An array fills its list, made at its counted size; an object keeps its
  // entries until it ends (the value of an entry is filled after its key).
  struct Open {
    py::object list;
    size_t filled = 0;
    std::vector<std::pair<std::string, py::object>> entries;
  };

  bool add(py::object value) {
    if (stack_.empty()) {
      root_ = std::move(value);
    } else if (Open& top = stack_.back(); top.list) {
      if (top.filled == static_cast<size_t>(PyList_GET_SIZE(top.list.ptr()))) {
        throw JsonTextError{"array longer than counted"};  // the text changed under us: never
      }
      PyList_SET_ITEM(top.list.ptr(), static_cast<Py_ssize_t>(top.filled++), value.release().ptr());
    } else {
      top.entries.back().second = std::move(value);
    }
    return true;
  }

  std::vector<size_t> array_sizes_;
  size_t next_array_ = 0;
  std::vector<Open> stack_;
  py::object root_;
  std::string error_;
};

py::object json_text_to_python(std::string_view text) {
  ArraySizes counted;
  if (!nlohmann::json::sax_parse(text, &counted)) throw JsonTextError{counted.error.empty() ? "no value" : counted.error};
  PythonBuilder builder(std::move(counted.sizes));
  nlohmann::json::sax_parse(text, &builder);
  return builder.take();
}


// ---------------------------------------------------------------------------

struct Event {
  msgpack_value::Value value;
};

// The event `data` holds after the incoming rules, or None when it does not
// read or the rules drop it.
std::optional<Event> read_event(py::bytes data, bool opening) {
  const std::string_view bytes = data;
  size_t consumed = 0;
  auto value = msgpack_value::read({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, consumed);
  if (!value) return std::nullopt;
  std::shared_ptr<RpcFilter> filter;
  if (opening) {
    filter = std::make_shared<fuzzing::DroppingFilter>();
  } else {
    filter = std::make_shared<NoFilter>();
  }
  auto room = std::make_shared<JoinState>();
  auto kept = RoomFilter(std::move(filter), room).filter_incoming(std::move(value).value());
  if (!kept) return std::nullopt;
  return Event{std::move(kept).value()};
}

py::object text_before(std::string_view text) {
  try {
    return json_text_to_python(text);
  } catch (const JsonTextError& e) {
    throw ConversionFailure("invalid rpc format: " + e.text);
  } catch (py::error_already_set& e) {
    throw ConversionFailure(std::string("failed to pythonize rpc: ") + e.what());
  }
}

std::optional<std::string> json_of(const Event& event) {
  auto text = msgpack_value::to_json(event.value);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

py::object before(const Event& event) {
  auto text = msgpack_value::to_json(event.value);
  if (!text) throw ConversionFailure("invalid rpc format: " + std::string(text.error().message()));
  return text_before(*text);
}

py::object after(const Event& event) {
  try {
    return bindings::event_to_python(event.value);
  } catch (const bindings::VornException& e) {
    throw ConversionFailure(e.what());
  }
}

}  // namespace

PYBIND11_MODULE(vorn_event_check, m) {
  py::register_exception<ConversionFailure>(m, "ConversionError");
  py::class_<Event>(m, "Event")
      .def_property_readonly("json", &json_of, "The event's JSON text, or None when it has none.")
      .def_property_readonly("keys_have_text_form",
                             [](const Event& e) { return msgpack_value::measure(e.value).keys_have_text_form; })
      .def_property_readonly("bytes", [](const Event& e) { return msgpack_value::measure(e.value).bytes; });
  m.def("read_event", &read_event, py::arg("data"), py::arg("opening") = false);
  m.def("before", &before, "The event's dict as the room made it before: through its JSON text.");
  m.def("after", &after, "The event's dict as the room makes it now.");
  m.def("text_before", &text_before, "An event text read as before (the Python side of `before` alone).");
}
