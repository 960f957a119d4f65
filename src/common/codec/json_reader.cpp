/*
 * Parses JSON text into room messages and user data in two passes. parse_document runs the
 * library's SAX parser with DomBuilder, which builds the same tree the library's parser would and
 * also records, for each object, the keys it saw more than once. JsonReader then walks that tree
 * against the shared name tables. It checks value types, required fields and integer ranges, and
 * reports errors in the wording of the MessagePack reader. Reader methods take mutable values so
 * that maps and user data can be moved out of the tree instead of copied.
 */
#include "common/codec/json_reader.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/codec/fields.hpp"

namespace vorn::codec {

namespace {

using Object = JsonValue::object_t;
using Array = JsonValue::array_t;

// Keys seen more than once, per object of the parsed document.
using Duplicates = std::unordered_map<const Object*, std::vector<std::string>>;

// Builds the document like the library's own DOM parser, and also records
// duplicate keys, which the library would silently overwrite.
class DomBuilder {
 public:
  // The top-level value; place writes it directly when no container is open.
  JsonValue root;
  // Keyed by the address of each object inside root; JsonReader::record and call compare these
  // against get_ptr results from the same tree.
  Duplicates duplicates;
  // The parser's exception text; it stays empty unless parse_error ran.
  std::string error;

  // SAX events. Returning true lets parsing go on; only parse_error returns false, which stops it.
  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(JsonValue::number_integer_t v) { return add(v); }
  bool number_unsigned(JsonValue::number_unsigned_t v) { return add(v); }
  bool number_float(JsonValue::number_float_t v, const std::string&) { return add(v); }
  bool string(std::string& v) { return add(std::move(v)); }
  bool binary(JsonValue::binary_t& v) { return add(JsonValue::binary(std::move(v))); }
  // The new object is placed into its parent first and then pushed, so the values that follow nest
  // inside it.
  bool start_object(std::size_t) {
    stack_.push_back(place(JsonValue(JsonValue::value_t::object)));
    return true;
  }
  // Remembers the slot for the next value in member_. A repeated key reuses the existing slot, so
  // the later value wins as in the library, but the key is also recorded. For example,
  // {"a":1,"a":2} yields a = 2 and duplicates[obj] = {"a"}.
  bool key(std::string& k) {
    Object* obj = stack_.back()->get_ptr<Object*>();
    auto it = obj->find(k);
    if (it != obj->end()) {
      duplicates[obj].push_back(k);
      it->second = nullptr;
      member_ = &it->second;
    } else {
      // A null placeholder that place overwrites when the key's value arrives.
      member_ = &obj->emplace(std::move(k), nullptr).first->second;
    }
    return true;
  }
  // The object is complete; values that follow belong to the enclosing container.
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(place(JsonValue(JsonValue::value_t::array)));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Keeps the library's message for JsonError and stops the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }

 private:
  template <typename V>
  bool add(V&& v) {
    place(JsonValue(std::forward<V>(v)));
    return true;
  }
  // Returns where the value ended up, so a container can be pushed and filled in place. A parent
  // array only grows after its open child has been popped, so the pointers held in stack_ stay
  // valid while they are used.
  JsonValue* place(JsonValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    JsonValue* top = stack_.back();
    // Array elements are appended in order; object members go into the slot that key reserved.
    if (top->is_array()) {
      auto* arr = top->get_ptr<Array*>();
      arr->push_back(std::move(v));
      return &arr->back();
    }
    *member_ = std::move(v);
    return member_;
  }

  // Open containers, innermost last.
  std::vector<JsonValue*> stack_;
  // The member slot of the innermost object's latest key.
  JsonValue* member_ = nullptr;
};

// Keeps the tree and its duplicates together, because the duplicate entries are keyed by object
// addresses inside root.
struct Document {
  JsonValue root;
  Duplicates duplicates;
};

// Strict mode makes trailing content after the value a syntax error, and comments are not
// accepted. If the parse fails without reaching parse_error, the generic "invalid JSON" text is
// used.
Result<Document, JsonError> parse_document(std::string_view text) {
  DomBuilder b;
  const bool ok = JsonValue::sax_parse(text, &b, JsonValue::input_format_t::json, true, false);
  if (!ok) return fail(JsonError{JsonError::Kind::Syntax, b.error.empty() ? "invalid JSON" : b.error});
  return Document{std::move(b.root), std::move(b.duplicates)};
}

// The kind of a value, never the value itself: these texts reach status
// messages and exceptions, and a value may be a secret.
std::string_view describe(const JsonValue& v) {
  // Signed and unsigned integers both read as "integer", so the text does not depend on how the
  // library stored the number.
  switch (v.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean: return "boolean";
    case JsonValue::value_t::number_unsigned:
    case JsonValue::value_t::number_integer: return "integer";
    case JsonValue::value_t::number_float: return "floating point";
    case JsonValue::value_t::string: return "string";
    case JsonValue::value_t::array: return "sequence";
    case JsonValue::value_t::object: return "map";
    case JsonValue::value_t::binary: return "byte array";
    case JsonValue::value_t::discarded: return "value";
  }
  return "value";
}

// For example, a string where a u32 belongs gives "invalid type: string, expected u32".
JsonError json_type_error(const JsonValue& v, std::string_view expected) {
  return JsonError{JsonError::Kind::InvalidType, fmt::format("invalid type: {}, expected {}", describe(v), expected)};
}

// Reads JSON values into typed fields, with the document's duplicate keys.
class JsonReader {
 public:
  // Only a reference is held: the Document that owns the duplicates must outlive the reader.
  explicit JsonReader(const Duplicates& dups) : dups_(dups) {}

  // The object of a record; fails on a repeated key among its fields.
  template <typename Index, size_t N>
  Result<Object*, JsonError> record(JsonValue& v, const NameTable<Index, N>& fields) const {
    // A non-map fails with the table's name, for example "invalid type: sequence, expected struct
    // Position". Only repeats of the record's own field names fail; a repeated unknown key such as
    // {"token":"a","x":1,"x":2} is accepted.
    Object* obj = v.get_ptr<Object*>();
    if (!obj) return fail(json_type_error(v, fields.what));
    if (auto it = dups_.find(obj); it != dups_.end()) {
      for (const auto& k : it->second) {
        for (auto f : fields.all()) {
          if (k == f) return fail(JsonError{JsonError::Kind::DuplicateField, fmt::format("duplicate field `{}`", k)});
        }
      }
    }
    return obj;
  }

  // Returns a pointer into obj, or null when the key is absent. A key that is present with a JSON
  // null still yields a non-null pointer.
  static JsonValue* field(Object& obj, std::string_view name) {
    auto it = obj.find(std::string(name));
    return it == obj.end() ? nullptr : &it->second;
  }

  // A present null passes this check and is then rejected by the type read that follows.
  static Result<JsonValue*, JsonError> required(Object& obj, std::string_view name) {
    JsonValue* v = field(obj, name);
    if (!v) return fail(JsonError{JsonError::Kind::MissingField, fmt::format("missing field `{}`", name)});
    return v;
  }

  // The first branch covers numbers stored as unsigned and the second those stored as signed, such
  // as negatives. For T = uint8_t, 256 and -1 both fail as out of range, while 1.0 fails as a type
  // error.
  template <typename T>
  static Result<T, JsonError> unsigned_int(const JsonValue& v, std::string_view what) {
    if (const auto* u = v.get_ptr<const uint64_t*>()) {
      if (*u <= std::numeric_limits<T>::max()) return static_cast<T>(*u);
      return fail(JsonError{JsonError::Kind::InvalidValue,
                            fmt::format("invalid value: integer out of range, expected {}", what)});
    }
    if (const auto* i = v.get_ptr<const int64_t*>()) {
      if (*i >= 0 && static_cast<uint64_t>(*i) <= std::numeric_limits<T>::max()) return static_cast<T>(*i);
      return fail(JsonError{JsonError::Kind::InvalidValue,
                            fmt::format("invalid value: integer out of range, expected {}", what)});
    }
    return fail(json_type_error(v, what));
  }

  // Accepts values from -2147483648 to 2147483647 inclusive; 2147483648 falls in the unsigned
  // branch and fails as out of range.
  static Result<int32_t, JsonError> i32(const JsonValue& v) {
    constexpr auto lo = std::numeric_limits<int32_t>::min();
    constexpr auto hi = std::numeric_limits<int32_t>::max();
    if (const auto* u = v.get_ptr<const uint64_t*>()) {
      if (*u <= static_cast<uint64_t>(hi)) return static_cast<int32_t>(*u);
      return fail(JsonError{JsonError::Kind::InvalidValue, "invalid value: integer out of range, expected i32"});
    }
    if (const auto* i = v.get_ptr<const int64_t*>()) {
      if (*i >= lo && *i <= hi) return static_cast<int32_t>(*i);
      return fail(JsonError{JsonError::Kind::InvalidValue, "invalid value: integer out of range, expected i32"});
    }
    return fail(json_type_error(v, "i32"));
  }

  static Result<std::string, JsonError> text(const JsonValue& v) {
    if (const auto* s = v.get_ptr<const std::string*>()) return *s;
    return fail(json_type_error(v, "a string"));
  }

  static Result<bool, JsonError> boolean(const JsonValue& v) {
    if (const auto* b = v.get_ptr<const bool*>()) return *b;
    return fail(json_type_error(v, "a boolean"));
  }

  static Result<const Array*, JsonError> array(const JsonValue& v) {
    const Array* a = v.get_ptr<const Array*>();
    if (!a) return fail(json_type_error(v, "a sequence"));
    return a;
  }

  static Result<std::vector<std::string>, JsonError> strings(const JsonValue& v) {
    auto a = array(v);
    if (!a) return fail(a.error());
    std::vector<std::string> out;
    out.reserve((*a)->size());
    for (const auto& item : **a) {
      auto s = text(item);
      if (!s) return fail(s.error());
      out.push_back(std::move(*s));
    }
    return out;
  }

  // Moves the map out of the tree and leaves v moved-from, so the same value must not be read
  // again. Keys and values are not checked.
  static Result<Parameters, JsonError> parameters(JsonValue& v) {
    Object* obj = v.get_ptr<Object*>();
    if (!obj) return fail(json_type_error(v, "a map"));
    return std::move(*obj);
  }

  // Each entry is a two-element array [peer, mask], for example [[0, 3], [7, 1]]. The peer must
  // fit a u32 and the mask a u64.
  static Result<std::vector<ChannelMaskEntry>, JsonError> channel_masks(const JsonValue& v) {
    auto a = array(v);
    if (!a) return fail(a.error());
    std::vector<ChannelMaskEntry> out;
    out.reserve((*a)->size());
    for (const auto& item : **a) {
      const Array* pair = item.get_ptr<const Array*>();
      if (!pair) return fail(json_type_error(item, "a tuple of size 2"));
      // For example, [1] fails with "invalid length 1, expected a tuple of size 2".
      if (pair->size() != 2) {
        return fail(JsonError{JsonError::Kind::InvalidValue,
                              fmt::format("invalid length {}, expected a tuple of size 2", pair->size())});
      }
      auto peer = unsigned_int<uint32_t>((*pair)[0], "u32");
      if (!peer) return fail(peer.error());
      auto mask = unsigned_int<uint64_t>((*pair)[1], "u64");
      if (!mask) return fail(mask.error());
      out.push_back(ChannelMaskEntry{*peer, *mask});
    }
    return out;
  }

  // A coordinate such as {"bits": -5}; the bits must fit an i32.
  Result<int32_t, JsonError> fixed_point(JsonValue& v) const {
    auto obj = record(v, kFixedPointFields);
    if (!obj) return fail(obj.error());
    auto bits = required(**obj, kFixedPointFields[FixedPointField::bits]);
    if (!bits) return fail(bits.error());
    return i32(**bits);
  }

  // Each entry is a map such as {"x":{"bits":1},"y":{"bits":2},"z":{"bits":3},"channel":0}. Keys
  // outside the table are ignored.
  Result<std::vector<Position>, JsonError> positions(JsonValue& v) const {
    using F = PositionField;
    Array* a = v.get_ptr<Array*>();
    if (!a) return fail(json_type_error(v, "a sequence"));
    std::vector<Position> out;
    out.reserve(a->size());
    for (auto& item : *a) {
      auto obj = record(item, kPositionFields);
      if (!obj) return fail(obj.error());
      Position p;
      // The three coordinates share one read path by writing through pointers into p. The x, y, z
      // order decides which error is reported first.
      const std::pair<F, int32_t*> coords[] = {{F::x, &p.x}, {F::y, &p.y}, {F::z, &p.z}};
      for (const auto& [f, coord] : coords) {
        auto value = required(**obj, kPositionFields[f]);
        if (!value) return fail(value.error());
        auto bits = fixed_point(**value);
        if (!bits) return fail(bits.error());
        *coord = *bits;
      }
      auto channel = required(**obj, kPositionFields[F::channel]);
      if (!channel) return fail(channel.error());
      auto c = unsigned_int<uint8_t>(**channel, "u8");
      if (!c) return fail(c.error());
      p.channel = *c;
      out.push_back(p);
    }
    return out;
  }

  // Every field is optional, and a null is treated like an absent field, so null cannot express a
  // change. user_data accepts any JSON value.
  Result<PeerChange, JsonError> peer_change(JsonValue& v) const {
    using F = PeerChangeField;
    auto obj = record(v, kPeerChangeFields);
    if (!obj) return fail(obj.error());
    PeerChange change;
    if (auto* d = field(**obj, kPeerChangeFields[F::user_data]); d && !d->is_null()) {
      change.user_data = user_data_from_json(std::move(*d));
    }
    if (const auto* t = field(**obj, kPeerChangeFields[F::tags]); t && !t->is_null()) {
      auto tags = strings(*t);
      if (!tags) return fail(tags.error());
      change.tags = std::move(*tags);
    }
    if (auto* p = field(**obj, kPeerChangeFields[F::parameters]); p && !p->is_null()) {
      auto params = parameters(*p);
      if (!params) return fail(params.error());
      change.parameters = std::move(*params);
    }
    return change;
  }

  Result<Ping, JsonError> ping(JsonValue& v) const {
    auto obj = record(v, kPingFields);
    if (!obj) return fail(obj.error());
    auto id = required(**obj, kPingFields[PingField::id]);
    if (!id) return fail(id.error());
    auto n = unsigned_int<uint32_t>(**id, "u32");
    if (!n) return fail(n.error());
    return Ping{*n};
  }

  // masks is required. reset defaults to false when absent, but a present null fails the boolean
  // read.
  Result<SetChannelMasks, JsonError> set_channel_masks(JsonValue& v) const {
    using F = SetChannelMasksField;
    auto obj = record(v, kSetChannelMasksFields);
    if (!obj) return fail(obj.error());
    auto masks_v = required(**obj, kSetChannelMasksFields[F::masks]);
    if (!masks_v) return fail(masks_v.error());
    SetChannelMasks call;
    auto masks = channel_masks(**masks_v);
    if (!masks) return fail(masks.error());
    call.masks = std::move(*masks);
    if (const auto* r = field(**obj, kSetChannelMasksFields[F::reset])) {
      auto reset = boolean(*r);
      if (!reset) return fail(reset.error());
      call.reset = *reset;
    }
    return call;
  }

  // message is required and may be any JSON value, null included. Without peer_ids the list stays
  // empty, and each id must fit a u32.
  Result<SendMessage, JsonError> send_message(JsonValue& v) const {
    using F = SendMessageField;
    auto obj = record(v, kSendMessageFields);
    if (!obj) return fail(obj.error());
    auto message = required(**obj, kSendMessageFields[F::message]);
    if (!message) return fail(message.error());
    SendMessage call;
    if (const auto* ids_v = field(**obj, kSendMessageFields[F::peer_ids])) {
      auto ids = array(*ids_v);
      if (!ids) return fail(ids.error());
      for (const auto& item : **ids) {
        auto id = unsigned_int<uint32_t>(item, "u32");
        if (!id) return fail(id.error());
        call.peer_ids.push_back(*id);
      }
    }
    call.message = user_data_from_json(std::move(**message));
    return call;
  }

  // A variant's content read into the Call alternative `T`.
  template <typename T>
  static Result<Call, JsonError> as_call(Result<T, JsonError> content) {
    if (!content) return fail(content.error());
    return Call{std::move(*content)};
  }

  // A call is a map with exactly one key naming the variant, for example {"Ping":{"id":1}}. A
  // repeated tag would still leave one key, so the duplicates check rejects it explicitly.
  Result<Call, JsonError> call(JsonValue& v) const {
    Object* outer = v.get_ptr<Object*>();
    if (!outer) return fail(json_type_error(v, kCallVariants.what));
    if (outer->size() != 1 || dups_.count(outer)) {
      return fail(JsonError{JsonError::Kind::InvalidType, "invalid type: map, expected map with a single key"});
    }
    auto& [name, content] = *outer->begin();
    // Casting the index to CallVariant relies on the table listing names in enum order. Variants
    // are matched by name only here.
    for (size_t i = 0; i < kCallVariants.size(); ++i) {
      if (name != kCallVariants.names[i]) continue;
      switch (static_cast<CallVariant>(i)) {
        case CallVariant::Ping: return as_call(ping(content));
        case CallVariant::ChangeSelf: {
          auto change = peer_change(content);
          if (!change) return fail(change.error());
          return Call{ChangeSelf{std::move(*change)}};
        }
        case CallVariant::SetChannelMasks: return as_call(set_channel_masks(content));
        case CallVariant::SendMessage: return as_call(send_message(content));
      }
    }
    // For example, "Pong" gives "unknown variant `Pong`, expected one of `Ping`, `ChangeSelf`,
    // `SetChannelMasks`, `SendMessage`".
    return fail(JsonError{JsonError::Kind::UnknownVariant, unknown_variant_text(name, kCallVariants.all())});
  }

  // Only token is required and must be a string. room_id treats null as absent. Absent optional
  // fields keep the defaults: empty byte-string user data and empty collections.
  Result<HelloRoom, JsonError> hello_room(JsonValue& v) const {
    using F = HelloRoomField;
    const auto name = [](F f) { return kHelloRoomFields[f]; };
    auto obj = record(v, kHelloRoomFields);
    if (!obj) return fail(obj.error());
    Object& o = **obj;
    HelloRoom hello;
    auto token_v = required(o, name(F::token));
    if (!token_v) return fail(token_v.error());
    auto token = text(**token_v);
    if (!token) return fail(token.error());
    hello.token = std::move(*token);
    if (const auto* r = field(o, name(F::room_id)); r && !r->is_null()) {
      auto room = text(*r);
      if (!room) return fail(room.error());
      hello.room_id = std::move(*room);
    }
    // A present null becomes a JSON-null value, not the default empty byte string.
    if (auto* d = field(o, name(F::user_data))) hello.user_data = user_data_from_json(std::move(*d));
    if (auto* p = field(o, name(F::parameters))) {
      auto params = parameters(*p);
      if (!params) return fail(params.error());
      hello.parameters = std::move(*params);
    }
    if (const auto* m = field(o, name(F::channel_masks))) {
      auto masks = channel_masks(*m);
      if (!masks) return fail(masks.error());
      hello.channel_masks = std::move(*masks);
    }
    if (auto* p = field(o, name(F::positions))) {
      auto positions_read = positions(*p);
      if (!positions_read) return fail(positions_read.error());
      hello.positions = std::move(*positions_read);
    }
    if (const auto* ids = field(o, name(F::platform_identifiers))) {
      auto list = strings(*ids);
      if (!list) return fail(list.error());
      hello.platform_identifiers = std::move(*list);
    }
    return hello;
  }

 private:
  const Duplicates& dups_;
};

}  // namespace

// Always yields the value form, never the byte-string form.
UserData user_data_from_json(JsonValue value) { return UserData::from_value(std::move(value)); }

// Duplicate keys are not checked here; the value simply keeps the last occurrence.
Result<UserData, JsonError> user_data_from_json(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return fail(doc.error());
  return UserData::from_value(std::move(doc->root));
}

// doc stays alive until the reader returns, which the reader's reference to its duplicates needs.
Result<Call, JsonError> call_from_json(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return fail(doc.error());
  return JsonReader(doc->duplicates).call(doc->root);
}

Result<HelloRoom, JsonError> hello_room_from_json(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return fail(doc.error());
  return JsonReader(doc->duplicates).hello_room(doc->root);
}

}  // namespace vorn::codec
