/*
 * Streams a JSON text through a SAX reader instead of building a document. The reader tracks
 * nesting depth and, for keys of the outermost object only, keeps the smallest key and a count.
 * event_name runs the parse and returns nothing if the parse stopped on an error or the top-level
 * value was not an object.
 */
#include "client_lib/room/event_name.hpp"

#include <nlohmann/json.hpp>

namespace vorn::client {

namespace {

// Reads the keys of the outer object and walks past everything else,
// keeping nothing of it.
class OuterKeys : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) object_ = true;
    ++depth_;
    return true;
  }
  bool key(string_t& key) override {
    if (depth_ != 1) return true;
    // Keys are compared byte by byte. In {"b":1,"a":{"z":2}} the name is "a" and keys is 2,
    // because "z" sits at depth 2. A repeated key is counted each time it appears.
    if (found_.keys == 0 || key < found_.name) found_.name = key;
    ++found_.keys;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::optional<EventName> result(bool parsed) {
    if (!parsed || !object_) return std::nullopt;
    return std::move(found_);
  }

 private:
  size_t depth_ = 0;
  bool object_ = false;
  EventName found_;
};

}  // namespace

std::optional<EventName> event_name(std::string_view json) {
  OuterKeys reader;
  const bool parsed = nlohmann::json::sax_parse(json, &reader);
  return reader.result(parsed);
}

}  // namespace vorn::client
