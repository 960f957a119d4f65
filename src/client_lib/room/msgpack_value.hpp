// Generic MessagePack values: what a server event is between the room stream
// and the application. Maps keep their entries in wire order and accept keys
// of any type; byte strings and text stay apart. Reading, measuring and JSON
// writing are iterative (no recursion on input) and pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace vorn::msgpack_value {

// Nesting limit of reading: at most this many containers inside each other.
inline constexpr size_t kMaxDepth = 1024;
// No limit on the number of elements read (the input's length bounds them).
inline constexpr size_t kAnyElements = SIZE_MAX;

struct MapEntry;

struct Nil {
  friend bool operator==(const Nil&, const Nil&) = default;
};
struct Ext {
  int8_t type = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const Ext&, const Ext&) = default;
};
using Bin = std::vector<uint8_t>;

class Value;
using Array = std::vector<Value>;
using Map = std::vector<MapEntry>;

// One value. Integers are kept as unsigned when not negative (whatever form
// they were written in) and as signed when negative. Text is kept as the
// bytes received; it need not be valid UTF-8.
class Value {
 public:
  using Storage = std::variant<Nil, bool, uint64_t, int64_t, float, double, std::string, Bin, Array, Map, Ext>;

  // Defined below, where a map entry is a complete type.
  Value();
  Value(Nil v);
  Value(bool v);
  Value(uint64_t v);
  Value(int64_t v);
  Value(float v);
  Value(double v);
  Value(std::string v);
  Value(const char* v);
  Value(Bin v);
  Value(Array v);
  Value(Map v);
  Value(Ext v);

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  template <typename T>
  const T* get() const { return std::get_if<T>(&v_); }
  template <typename T>
  T* get() { return std::get_if<T>(&v_); }

  // The text of a str value, or nullptr.
  const std::string* text() const { return get<std::string>(); }
  // An integer value within [0, max].
  bool as_uint(uint64_t max, uint64_t& out) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

struct MapEntry {
  Value key;
  Value value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

inline Value::Value() = default;
inline Value::Value(Nil v) : v_(v) {}
inline Value::Value(bool v) : v_(v) {}
inline Value::Value(uint64_t v) : v_(v) {}
inline Value::Value(int64_t v) : v_(v) {}
inline Value::Value(float v) : v_(v) {}
inline Value::Value(double v) : v_(v) {}
inline Value::Value(std::string v) : v_(std::move(v)) {}
inline Value::Value(const char* v) : v_(std::string(v)) {}
inline Value::Value(Bin v) : v_(std::move(v)) {}
inline Value::Value(Array v) : v_(std::move(v)) {}
inline Value::Value(Map v) : v_(std::move(v)) {}
inline Value::Value(Ext v) : v_(std::move(v)) {}

struct ReadError {
  enum class Kind : uint8_t {
    Truncated,   // the bytes end inside a value
    Invalid,     // the marker 0xc1, which MessagePack never assigns
    DepthLimit,    // containers nested deeper than allowed
    ElementLimit,  // more array items and map entries in all than allowed
  };
  Kind kind = Kind::Truncated;
  std::string_view message() const;
};

// Reads the one value at the front of `bytes`; `consumed` gets its length.
// At most `max_depth` containers nest, and the containers together hold at
// most `max_elements` elements (an array item or a map entry counts one).
Result<Value, ReadError> read(std::span<const uint8_t> bytes, size_t& consumed, size_t max_depth = kMaxDepth,
                              size_t max_elements = kAnyElements);

// What the application's form of a value needs and costs. Its maps become
// objects keyed by text: every key must be valid UTF-8 text or an integer
// (which becomes its decimal text). `bytes` is what the value holds in
// memory, its nodes and their heap buffers, for bounding queues of values.
struct Measure {
  bool keys_have_text_form = true;
  size_t bytes = 0;
};
Measure measure(const Value& value);

// The text form of a map key: valid UTF-8 text as it is, an integer as its
// decimal digits; nothing for any other key.
class KeyText {
 public:
  static std::optional<KeyText> of(const Value& key);
  std::string_view view() const { return text_ != nullptr ? std::string_view(*text_) : std::string_view(digits_, size_); }

 private:
  const std::string* text_ = nullptr;
  char digits_[20] = {};  // "-9223372036854775808" and "18446744073709551615" fit
  uint8_t size_ = 0;
};

struct JsonWriteError {
  std::string_view message() const { return "map key must be a string or an integer"; }
};

// Compact JSON text: maps become objects (text keys as they are, integer keys
// as their decimal text; any other key fails), byte strings and text that is
// not valid UTF-8 become arrays of byte values, non-finite floats null, and
// extension values the array [type, [bytes]].
Result<std::string, JsonWriteError> to_json(const Value& value);

}  // namespace vorn::msgpack_value
