#include "bindings/json_convert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "bindings/arguments.hpp"

namespace vorn::bindings {

namespace {

py::object to_python(const nlohmann::json& value, int depth) {
  using nlohmann::json;
  if (depth > kMaxJsonDepth) throw py::value_error("value nested too deeply");
  switch (value.type()) {
    case json::value_t::null: return py::none();
    case json::value_t::boolean: return py::bool_(value.get<bool>());
    case json::value_t::number_integer: return py::int_(value.get<int64_t>());
    case json::value_t::number_unsigned: return py::int_(value.get<uint64_t>());
    case json::value_t::number_float: return py::float_(value.get<double>());
    case json::value_t::string: return py::str(value.get_ref<const std::string&>());
    case json::value_t::array: {
      py::list out(value.size());
      size_t i = 0;
      for (const auto& item : value) out[i++] = to_python(item, depth + 1);
      return out;
    }
    case json::value_t::object: {
      py::dict out;
      for (const auto& [key, item] : value.items()) out[py::str(key)] = to_python(item, depth + 1);
      return out;
    }
    case json::value_t::binary: {
      const auto& bin = value.get_binary();
      return py::bytes(reinterpret_cast<const char*>(bin.data()), bin.size());
    }
    case json::value_t::discarded: break;
  }
  return py::none();
}

nlohmann::json to_json(py::handle value, int depth, std::string_view argument) {
  if (depth > kMaxJsonDepth) throw py::value_error("value nested too deeply");
  PyObject* p = value.ptr();
  if (p == Py_None) return nullptr;
  if (PyBool_Check(p)) return p == Py_True;
  if (PyLong_Check(p)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow == 0) return static_cast<int64_t>(v);
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(p);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return static_cast<uint64_t>(u);
      PyErr_Clear();
    }
    throw py::value_error("int out of range for JSON");
  }
  if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p);
  if (PyUnicode_Check(p)) return std::string(utf8_argument(value, argument));
  if (PyList_Check(p) || PyTuple_Check(p)) {
    auto out = nlohmann::json::array();
    for (auto item : py::reinterpret_borrow<py::sequence>(value)) out.push_back(to_json(item, depth + 1, argument));
    return out;
  }
  if (PyDict_Check(p)) {
    auto out = nlohmann::json::object();
    for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) {
      if (!PyUnicode_Check(key.ptr())) {
        throw py::type_error(fmt::format("dict keys must be str, not {}", Py_TYPE(key.ptr())->tp_name));
      }
      out[std::string(utf8_argument(key, argument))] = to_json(item, depth + 1, argument);
    }
    return out;
  }
  throw py::type_error(fmt::format("object of type {} is not JSON serializable", Py_TYPE(p)->tp_name));
}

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

}  // namespace

py::object json_text_to_python(std::string_view text) {
  ArraySizes counted;
  if (!nlohmann::json::sax_parse(text, &counted)) throw JsonTextError{counted.error.empty() ? "no value" : counted.error};
  PythonBuilder builder(std::move(counted.sizes));
  nlohmann::json::sax_parse(text, &builder);
  return builder.take();
}

py::object json_to_python(const nlohmann::json& value) { return to_python(value, 0); }

nlohmann::json python_to_json(py::handle value, std::string_view argument) { return to_json(value, 0, argument); }

}  // namespace vorn::bindings
