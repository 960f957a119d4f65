/*
 * Converts protocol messages between C++ structures, MessagePack and JSON text. MessageWriter
 * writes records as maps keyed by field name and choices as one-entry maps keyed by variant name,
 * and fails once containers nest past kMaxDepth; write_message then cuts the output back. The
 * MessagePack readers accept records either as maps or as positional arrays. A framing scanner
 * finds where one complete MessagePack object ends in a BufferChain, resuming across calls as
 * bytes arrive. JSON text goes through a SAX builder that also records duplicate keys, and
 * JsonReader then maps the tree onto typed fields.
 */
#include "common/codec.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>

#include "common/h3/qpack.hpp"
#include "common/msgpack_io.hpp"

namespace vorn::codec {

using msgpack_io::Reader;
using msgpack_io::ReadError;
using msgpack_io::Writer;

// UserData holds either raw bytes or a JSON value in v_; each factory sets one of them.
UserData UserData::from_bytes(std::vector<uint8_t> bytes) {
  UserData d;
  d.v_ = std::move(bytes);
  return d;
}

UserData UserData::from_value(JsonValue value) {
  UserData d;
  d.v_ = std::move(value);
  return d;
}

// The names stand in the order of Call::value's alternatives, so index() selects the matching one;
// the JSON reader's kVariants uses the same order.
std::string_view Call::variant_name() const {
  static constexpr std::string_view kNames[] = {"Ping", "ChangeSelf", "SetChannelMasks", "SendMessage"};
  return kNames[value.index()];
}

// =====================================================================
// MessagePack writing
// =====================================================================

namespace {

constexpr std::string_view kDepthError = "depth limit exceeded";

// Writes records and values, counting container nesting from the root.
class MessageWriter {
 public:
  explicit MessageWriter(std::vector<uint8_t>& out) : w_(out) {}

  bool failed() const { return failed_; }

  // Opens a map or array; false (and the writer failed) beyond the limit.
  bool open() {
    if (depth_ >= kMaxDepth) {
      failed_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  void close() { --depth_; }

  void map(uint32_t len) {
    if (open()) w_.map_header(len);
  }
  void array(uint32_t len) {
    if (open()) w_.array_header(len);
  }
  void key(std::string_view name) { w_.str(name); }

  // Once the writer has failed, nothing more is written; write_message throws the partial output
  // away.
  void json(const JsonValue& v) {
    if (failed_) return;
    switch (v.type()) {
      case JsonValue::value_t::null: w_.nil(); break;
      case JsonValue::value_t::boolean: w_.boolean(v.get_ref<const bool&>()); break;
      case JsonValue::value_t::number_unsigned: w_.uint(v.get_ref<const uint64_t&>()); break;
      case JsonValue::value_t::number_integer: w_.sint(v.get_ref<const int64_t&>()); break;
      case JsonValue::value_t::number_float: w_.float64(v.get_ref<const double&>()); break;
      case JsonValue::value_t::string: w_.str(v.get_ref<const std::string&>()); break;
      case JsonValue::value_t::binary: {
        const auto& b = v.get_binary();
        w_.bin({b.data(), b.size()});
        break;
      }
      case JsonValue::value_t::array: {
        const auto& a = v.get_ref<const JsonValue::array_t&>();
        // The depth is checked before the header, so an over-deep array leaves no header behind.
        if (!open()) return;
        w_.array_header(static_cast<uint32_t>(a.size()));
        for (const auto& item : a) {
          json(item);
          if (failed_) return;
        }
        close();
        break;
      }
      case JsonValue::value_t::object: {
        // Objects go through parameters, so their nesting counts against the same limit as arrays.
        parameters(v.get_ref<const JsonValue::object_t&>());
        break;
      }
      // A discarded value is written as nil, so every JSON type produces exactly one MessagePack
      // object.
      case JsonValue::value_t::discarded: w_.nil(); break;
    }
  }

  void parameters(const Parameters& p) {
    if (!open()) return;
    w_.map_header(static_cast<uint32_t>(p.size()));
    for (const auto& [k, item] : p) {
      w_.str(k);
      json(item);
      if (failed_) return;
    }
    close();
  }

  // Byte user data becomes a MessagePack bin; JSON user data is written as the equivalent
  // MessagePack value.
  void user_data(const UserData& d) {
    if (const auto* b = d.bytes()) {
      w_.bin(*b);
    } else {
      json(*d.value());
    }
  }

  // Each entry is written as a two-element array [peer_id, mask] inside an outer array.
  void channel_masks(const std::vector<ChannelMaskEntry>& masks) {
    array(static_cast<uint32_t>(masks.size()));
    for (const auto& m : masks) {
      array(2);
      w_.uint(m.peer_id);
      w_.uint(m.mask);
      close();
    }
    close();
  }

  // Writes the key, then the one-entry map {"bits": n}; the JSON reader's fixed_point expects the
  // same shape.
  void fixed_point(std::string_view name, int32_t bits) {
    key(name);
    map(1);
    key("bits");
    w_.sint(bits);
    close();
  }

  void position(const Position& p) {
    map(4);
    fixed_point("x", p.x);
    fixed_point("y", p.y);
    fixed_point("z", p.z);
    key("channel");
    w_.uint(p.channel);
    close();
  }

  void strings(const std::vector<std::string>& items) {
    array(static_cast<uint32_t>(items.size()));
    for (const auto& s : items) w_.str(s);
    close();
  }

  // The map header must carry the exact number of keys written below. Example: a token and a room
  // ID with nothing else gives 2. Every optional field is counted here under the same condition
  // that later writes it.
  void hello_room(const HelloRoom& h) {
    // User data that is empty bytes is left out entirely, rather than sent as an empty bin.
    const bool user_data = !h.user_data.is_empty_bytes();
    const uint32_t fields = 1 + (h.room_id ? 1 : 0) + (user_data ? 1 : 0) + (h.parameters.empty() ? 0 : 1) +
                            (h.channel_masks.empty() ? 0 : 1) + (h.positions.empty() ? 0 : 1) +
                            (h.platform_identifiers.empty() ? 0 : 1);
    map(fields);
    key("token");
    w_.str(h.token);
    if (h.room_id) {
      key("room_id");
      w_.str(*h.room_id);
    }
    if (user_data) {
      key("user_data");
      this->user_data(h.user_data);
    }
    if (!h.parameters.empty()) {
      key("parameters");
      parameters(h.parameters);
    }
    if (!h.channel_masks.empty()) {
      key("channel_masks");
      channel_masks(h.channel_masks);
    }
    if (!h.positions.empty()) {
      key("positions");
      array(static_cast<uint32_t>(h.positions.size()));
      for (const auto& p : h.positions) position(p);
      close();
    }
    if (!h.platform_identifiers.empty()) {
      key("platform_identifiers");
      strings(h.platform_identifiers);
    }
    close();
  }

  void peer_change(const PeerChange& c) {
    // Only the fields that are set are written; with none set, the result is an empty map.
    map(static_cast<uint32_t>((c.user_data ? 1 : 0) + (c.tags ? 1 : 0) + (c.parameters ? 1 : 0)));
    if (c.user_data) {
      key("user_data");
      user_data(*c.user_data);
    }
    if (c.tags) {
      key("tags");
      strings(*c.tags);
    }
    if (c.parameters) {
      key("parameters");
      parameters(*c.parameters);
    }
    close();
  }

  // A choice: a one-entry map keyed by the variant name.
  void variant(std::string_view name) {
    map(1);
    key(name);
  }

  void call(const Call& call) {
    variant(call.variant_name());
    if (const auto* p = std::get_if<Ping>(&call.value)) {
      map(1);
      key("id");
      w_.uint(p->id);
      close();
    } else if (const auto* c = std::get_if<ChangeSelf>(&call.value)) {
      peer_change(c->change);
    } else if (const auto* s = std::get_if<SetChannelMasks>(&call.value)) {
      map(2);
      key("masks");
      channel_masks(s->masks);
      key("reset");
      w_.boolean(s->reset);
      close();
    } else if (const auto* m = std::get_if<SendMessage>(&call.value)) {
      map(2);
      key("peer_ids");
      array(static_cast<uint32_t>(m->peer_ids.size()));
      for (PeerId id : m->peer_ids) w_.uint(id);
      close();
      key("message");
      user_data(m->message);
      close();
    }
    // This close ends the one-entry variant map opened by variant().
    close();
  }

  void uni_hello(const UniHello& u) {
    variant("Socket");
    map(3);
    key("address");
    w_.uint(u.socket.address);
    key("priority");
    w_.sint(u.socket.priority);
    key("label");
    w_.sint(u.socket.label);
    // Two closes: the first ends the socket record, the second the "Socket" variant map.
    close();
    close();
  }

 private:
  Writer w_;
  size_t depth_ = 0;
  bool failed_ = false;
};

template <typename F>
Result<void, EncodeError> write_message(std::vector<uint8_t>& out, F&& body) {
  // Only bytes appended by this call are removed on failure; whatever was already in `out` stays.
  const size_t start = out.size();
  MessageWriter w(out);
  body(w);
  if (w.failed()) {
    out.resize(start);
    return fail(EncodeError{EncodeError::Kind::Framing, std::string(kDepthError)});
  }
  return {};
}

}  // namespace

Result<void, EncodeError> encode(const BidiHello& message, std::vector<uint8_t>& out) {
  return write_message(out, [&](MessageWriter& w) {
    // The "Room" variant wraps the HelloRoom record; the close after it ends the variant map.
    w.variant("Room");
    w.hello_room(message.room);
    w.close();
  });
}

Result<void, EncodeError> encode(const UniHello& message, std::vector<uint8_t>& out) {
  return write_message(out, [&](MessageWriter& w) { w.uni_hello(message); });
}

Result<void, EncodeError> encode(const Call& message, std::vector<uint8_t>& out) {
  return write_message(out, [&](MessageWriter& w) { w.call(message); });
}

Result<void, EncodeError> encode(const HelloRoom& message, std::vector<uint8_t>& out) {
  return write_message(out, [&](MessageWriter& w) { w.hello_room(message); });
}

Result<void, EncodeError> encode(const JsonValue& value, std::vector<uint8_t>& out) {
  return write_message(out, [&](MessageWriter& w) { w.json(value); });
}

// =====================================================================
// MessagePack reading
// =====================================================================

namespace {

// A low-level reader failure keeps the reader's own message text.
DecodeError read_error(ReadError e) { return DecodeError{DecodeError::Kind::Read, std::string(msgpack_io::message(e))}; }
DecodeError value_error(std::string text) { return DecodeError{DecodeError::Kind::Value, std::move(text)}; }

// Names the kind of MessagePack value a first byte begins, for error texts. Markers outside the
// families listed, including 0xc1 and the extension types, all fall through to "extension".
std::string describe_marker(uint8_t m) {
  if (m < 0x80 || m >= 0xe0 || (m >= 0xcc && m <= 0xd3)) return "integer";
  if ((m & 0xf0) == 0x80 || m == 0xde || m == 0xdf) return "map";
  if ((m & 0xf0) == 0x90 || m == 0xdc || m == 0xdd) return "sequence";
  if ((m & 0xe0) == 0xa0 || (m >= 0xd9 && m <= 0xdb)) return "string";
  if (m >= 0xc4 && m <= 0xc6) return "byte array";
  if (m == 0xc0) return "unit value";
  if (m == 0xc2 || m == 0xc3) return "boolean";
  if (m == 0xca || m == 0xcb) return "floating point";
  return "extension";
}

DecodeError invalid_type(uint8_t marker, std::string_view expected) {
  return value_error(fmt::format("invalid type: {}, expected {}", describe_marker(marker), expected));
}

// One name is quoted alone; several become "one of `a`, `b`, …".
std::string quoted_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> variants) {
  return fmt::format("unknown variant `{}`, expected {}", name, quoted_list(variants));
}

// The bytes are copied as they are, without any UTF-8 check; read_text performs that check where a
// field needs it.
std::string to_text(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// A key or variant name: text or bytes by name, or an integer index.
struct Key {
  // Set when the key was a string or bytes; when absent, the key was an integer and `index` holds
  // it.
  std::optional<std::string> name;
  uint64_t index = 0;
};

// A key may be a string, bytes or an unsigned integer. Anything that read_uint rejects is reported
// as an invalid type where an identifier was expected.
Result<Key, DecodeError> read_key(Reader& r) {
  auto m = r.peek_marker();
  if (!m) return fail(read_error(m.error()));
  if ((*m & 0xe0) == 0xa0 || (*m >= 0xd9 && *m <= 0xdb)) {
    auto s = r.read_str();
    if (!s) return fail(read_error(s.error()));
    return Key{to_text(*s), 0};
  }
  if (*m >= 0xc4 && *m <= 0xc6) {
    auto b = r.read_bin();
    if (!b) return fail(read_error(b.error()));
    return Key{to_text(*b), 0};
  }
  auto i = r.read_uint(std::numeric_limits<uint64_t>::max());
  if (!i) return fail(invalid_type(*m, "identifier"));
  return Key{std::nullopt, *i};
}

// Which of `names` the key designates, or nothing for an unknown key.
std::optional<size_t> match_key(const Key& key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    // A named key must match a name exactly; an integer key is a position in `names`, so one past
    // the end matches nothing.
    if (key.name ? *key.name == names[i] : key.index == i) return i;
  }
  return std::nullopt;
}

// A record as a map (keys by name or index; unknown keys skipped) or as an
// array in declaration order (extra elements skipped). `field` reads the
// value of field i; missing fields are reported by name.
template <typename F>
Result<void, DecodeError> read_record(Reader& r, std::span<const std::string_view> fields, std::string_view what,
                                      F&& field) {
  auto m = r.peek_marker();
  if (!m) return fail(read_error(m.error()));
  std::vector<bool> seen(fields.size(), false);
  // Array form: element i is field i, and elements beyond the known fields are skipped value by
  // value.
  if ((*m & 0xf0) == 0x90 || *m == 0xdc || *m == 0xdd) {
    auto len = r.read_array_len();
    if (!len) return fail(read_error(len.error()));
    for (uint32_t i = 0; i < *len; ++i) {
      if (i < fields.size()) {
        if (auto f = field(i, r); !f) return f;
        seen[i] = true;
      } else if (auto s = r.skip_value(); !s) {
        return fail(read_error(s.error()));
      }
    }
  } else if ((*m & 0xf0) == 0x80 || *m == 0xde || *m == 0xdf) {
    auto len = r.read_map_len();
    if (!len) return fail(read_error(len.error()));
    for (uint32_t i = 0; i < *len; ++i) {
      auto key = read_key(r);
      if (!key) return fail(key.error());
      auto which = match_key(*key, fields);
      // An unknown key is skipped together with its value, however deeply that value nests.
      if (!which) {
        if (auto s = r.skip_value(); !s) return fail(read_error(s.error()));
        continue;
      }
      // A known field given twice is rejected, whether both times by name, both by index, or once
      // each way.
      if (seen[*which]) return fail(value_error(fmt::format("duplicate field `{}`", fields[*which])));
      if (auto f = field(*which, r); !f) return f;
      seen[*which] = true;
    }
  } else {
    return fail(invalid_type(*m, what));
  }
  // The first missing field in declaration order is the one reported. With an empty field list,
  // any array or map passes.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i]) return fail(value_error(fmt::format("missing field `{}`", fields[i])));
  }
  return {};
}

// The one-entry map of a choice whose variants carry data; returns the
// variant's index and leaves the reader at its content.
Result<size_t, DecodeError> read_variant(Reader& r, std::span<const std::string_view> variants,
                                         std::string_view what) {
  auto m = r.peek_marker();
  if (!m) return fail(read_error(m.error()));
  if (!((*m & 0xf0) == 0x80 || *m == 0xde || *m == 0xdf)) return fail(invalid_type(*m, what));
  auto len = r.read_map_len();
  if (!len) return fail(read_error(len.error()));
  // A choice must have exactly one entry; an empty map or one with two keys is rejected here.
  if (*len != 1) return fail(value_error(fmt::format("invalid length {}, expected map with a single key", *len)));
  auto key = read_key(r);
  if (!key) return fail(key.error());
  auto which = match_key(*key, variants);
  if (which) return *which;
  // An unknown name and an out-of-range index get different texts. Example: index 3 among two
  // variants gives "expected variant index 0 <= i < 2".
  if (key->name) return fail(value_error(unknown_variant_text(*key->name, variants)));
  return fail(value_error(
      fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", key->index, variants.size())));
}

Result<std::string, DecodeError> read_text(Reader& r) {
  // The marker is peeked first so that a type error can name the kind of value actually found.
  auto m = r.peek_marker();
  if (!m) return fail(read_error(m.error()));
  auto s = r.read_str();
  if (!s) return fail(s.error() == ReadError::TypeMismatch ? invalid_type(*m, "a string") : read_error(s.error()));
  // Text that is not valid UTF-8 is rejected with the checker's own message.
  if (auto e = h3::utf8_error(*s)) return fail(value_error(*e));
  return to_text(*s);
}

template <typename T>
Result<void, DecodeError> read_signed(Reader& r, T& out, std::string_view what) {
  auto m = r.peek_marker();
  if (!m) return fail(read_error(m.error()));
  // The range comes from T. Example: for int32_t, a value above 2147483647 fails as a read error
  // rather than a type error.
  auto v = r.read_int(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  if (!v) {
    if (v.error() == ReadError::TypeMismatch) return fail(invalid_type(*m, what));
    return fail(read_error(v.error()));
  }
  out = static_cast<T>(*v);
  return {};
}

Result<void, DecodeError> read_u64(Reader& r, uint64_t& out) {
  auto m = r.peek_marker();
  if (!m) return fail(read_error(m.error()));
  auto v = r.read_uint(std::numeric_limits<uint64_t>::max());
  if (!v) {
    if (v.error() == ReadError::TypeMismatch) return fail(invalid_type(*m, "u64"));
    return fail(read_error(v.error()));
  }
  out = *v;
  return {};
}

}  // namespace

Result<BidiHelloResponse, DecodeError> decode_bidi_hello_response(std::span<const uint8_t> bytes) {
  static constexpr std::string_view kVariants[] = {"Ok", "Rejected"};
  static constexpr std::string_view kRejectedFields[] = {"message"};
  Reader r(bytes);
  auto which = read_variant(r, kVariants, "enum BidiHelloResponse");
  if (!which) return fail(which.error());
  if (*which == 0) {
    // Ok has no fields, so any array or map is accepted here and its contents are skipped.
    auto ok = read_record(r, {}, "struct variant BidiHelloResponse::Ok",
                          [](size_t, Reader&) -> Result<void, DecodeError> { return {}; });
    if (!ok) return fail(ok.error());
    return BidiHelloResponse{BidiHelloResponse::Ok{}};
  }
  BidiHelloResponse::Rejected rejected;
  auto rec = read_record(r, kRejectedFields, "struct variant BidiHelloResponse::Rejected",
                         [&](size_t, Reader& in) -> Result<void, DecodeError> {
                           auto text = read_text(in);
                           if (!text) return fail(text.error());
                           rejected.message = std::move(*text);
                           return {};
                         });
  if (!rec) return fail(rec.error());
  return BidiHelloResponse{std::move(rejected)};
}

Result<UniHello, DecodeError> decode_uni_hello(std::span<const uint8_t> bytes) {
  static constexpr std::string_view kVariants[] = {"Socket"};
  static constexpr std::string_view kFields[] = {"address", "priority", "label"};
  Reader r(bytes);
  auto which = read_variant(r, kVariants, "enum UniHello");
  if (!which) return fail(which.error());
  UniHello hello;
  auto rec = read_record(r, kFields, "struct HelloSocket", [&](size_t i, Reader& in) -> Result<void, DecodeError> {
    // Field 0 is the address as u64; fields 1 and 2 are priority and label, both as i32.
    if (i == 0) return read_u64(in, hello.socket.address);
    return read_signed(in, i == 1 ? hello.socket.priority : hello.socket.label, "i32");
  });
  if (!rec) return fail(rec.error());
  return hello;
}

// =====================================================================
// Framing
// =====================================================================

namespace {

enum class Step : uint8_t { Done, Incomplete, Invalid };

// Scans one marker with its length fields and inline data. `children` gets
// the number of nested objects that follow. On Incomplete the cursor may have
// moved; the caller restarts from the marker.
Step scan_marker(ChainCursor& c, uint64_t& children) {
  children = 0;
  auto m = c.read_u8();
  if (!m) return Step::Incomplete;
  const uint8_t mk = *m;
  // Reads n big-endian length bytes, where n is 1, 2 or 4, so a four-byte buffer is enough.
  auto be = [&c](size_t n, uint64_t& out) {
    uint8_t buf[4];
    if (!c.read_into({buf, n})) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) out = (out << 8) | buf[i];
    return true;
  };
  uint64_t skip = 0;
  uint64_t len = 0;
  // These markers make a whole object by themselves: positive and negative fixints, nil and the
  // two booleans.
  if (mk <= 0x7f || mk >= 0xe0 || mk == 0xc0 || mk == 0xc2 || mk == 0xc3) {
    return Step::Done;
  } else if ((mk & 0xf0) == 0x80) {
    // Example: 0x82 is a fixmap of two entries, which leaves four objects still to scan.
    children = 2u * (mk & 0x0f);
    return Step::Done;
  } else if ((mk & 0xf0) == 0x90) {
    children = mk & 0x0f;
    return Step::Done;
  } else if ((mk & 0xe0) == 0xa0) {
    skip = mk & 0x1f;
  } else {
    switch (mk) {
      // 0xc1 is never used in MessagePack, so it is Invalid rather than Incomplete.
      case 0xc1: return Step::Invalid;
      case 0xc4: case 0xd9: if (!be(1, len)) return Step::Incomplete; skip = len; break;
      case 0xc5: case 0xda: if (!be(2, len)) return Step::Incomplete; skip = len; break;
      case 0xc6: case 0xdb: if (!be(4, len)) return Step::Incomplete; skip = len; break;
      // For ext 8/16/32 the skip is the data length plus one type byte.
      case 0xc7: if (!be(1, len)) return Step::Incomplete; skip = len + 1; break;
      case 0xc8: if (!be(2, len)) return Step::Incomplete; skip = len + 1; break;
      case 0xc9: if (!be(4, len)) return Step::Incomplete; skip = len + 1; break;
      // fixext 1, 2, 4, 8 and 16 carry a type byte followed by 1, 2, 4, 8 or 16 data bytes.
      case 0xd4: skip = 2; break;
      case 0xd5: skip = 3; break;
      case 0xd6: skip = 5; break;
      case 0xd7: skip = 9; break;
      case 0xd8: skip = 17; break;
      case 0xcc: case 0xd0: skip = 1; break;
      case 0xcd: case 0xd1: skip = 2; break;
      case 0xce: case 0xd2: case 0xca: skip = 4; break;
      case 0xcf: case 0xd3: case 0xcb: skip = 8; break;
      case 0xdc: if (!be(2, len)) return Step::Incomplete; children = len; return Step::Done;
      case 0xdd: if (!be(4, len)) return Step::Incomplete; children = len; return Step::Done;
      case 0xde: if (!be(2, len)) return Step::Incomplete; children = 2 * len; return Step::Done;
      case 0xdf: if (!be(4, len)) return Step::Incomplete; children = 2 * len; return Step::Done;
      default: return Step::Invalid;
    }
  }
  // If the payload has not fully arrived, nothing is skipped and the marker is scanned again
  // later.
  if (skip > c.remaining()) return Step::Incomplete;
  c.skip(static_cast<size_t>(skip));
  return Step::Done;
}

// Scans markers until `pending` objects are complete. `mark` is the offset of
// the first marker not fully scanned.
Step scan(ChainCursor& c, uint64_t& pending, size_t& mark) {
  // Each finished marker is replaced in `pending` by its children. Example: the array 0x92 0x01
  // 0x81 key value takes pending from 1 to 2, 1, 2, 1 and then 0.
  while (pending > 0) {
    // The offset is taken before each marker, so after Incomplete the next scan starts again at
    // that marker's first byte.
    mark = c.position();
    uint64_t children = 0;
    const Step s = scan_marker(c, children);
    if (s != Step::Done) return s;
    // Rejects a count that would overflow, which nested maps and arrays with 32-bit lengths could
    // otherwise reach.
    if (children > std::numeric_limits<uint64_t>::max() - (pending - 1)) return Step::Invalid;
    pending = pending - 1 + children;
  }
  mark = c.position();
  return Step::Done;
}

SkipResult to_skip_result(Step s) {
  switch (s) {
    case Step::Done: return SkipResult::Complete;
    case Step::Incomplete: return SkipResult::Incomplete;
    case Step::Invalid: return SkipResult::Invalid;
  }
  return SkipResult::Invalid;
}

}  // namespace

// After Incomplete, the cursor may stand in the middle of the object.
SkipResult skip_object(ChainCursor& cursor) {
  uint64_t pending = 1;
  size_t mark = 0;
  return to_skip_result(scan(cursor, pending, mark));
}

SkipResult skip_object(std::span<const uint8_t> bytes, size_t& length) {
  BufferChain chain;
  // The bytes are copied into a one-chunk chain so the chain scanner can be reused; `length` stays
  // 0 unless the object is complete.
  chain.push(Bytes::copy_from(bytes));
  ChainCursor c = chain.cursor();
  const SkipResult r = skip_object(c);
  length = r == SkipResult::Complete ? c.position() : 0;
  return r;
}

// Progress is kept in pending_ and scanned_ between calls that return nothing. So the front of
// `buffer` must not change between those calls; only bytes may be appended.
Result<std::optional<Bytes>, DecodeError> MsgPackBytesDecoder::decode(BufferChain& buffer) {
  if (buffer.empty()) return std::optional<Bytes>{};
  // pending_ of zero means no object is part-way through, so scanning starts fresh at the front.
  if (pending_ == 0) {
    scanned_ = 0;
    pending_ = 1;
  }
  ChainCursor c = buffer.cursor();
  // The bytes already scanned are still in the chain, so the skip always succeeds and scanning
  // goes on where it stopped.
  c.skip(scanned_);
  size_t mark = scanned_;
  const Step s = scan(c, pending_, mark);
  // The cursor started at the front, so its position is an offset from it.
  scanned_ = mark;
  if (s == Step::Incomplete) return std::optional<Bytes>{};
  const size_t length = scanned_;
  // The state is reset even for Invalid, so the next call begins a new object at the front; the
  // invalid bytes stay in the buffer.
  pending_ = 0;
  scanned_ = 0;
  if (s == Step::Invalid) {
    return fail(DecodeError{DecodeError::Kind::InvalidData, "invalid MessagePack data"});
  }
  // The complete object is split off the front, shared without a copy when it lies inside the
  // first chunk.
  return std::optional<Bytes>(buffer.split_to(length));
}

// =====================================================================
// JSON reading
// =====================================================================

namespace {

using Object = JsonValue::object_t;
using Array = JsonValue::array_t;

// Keys seen more than once, per object of the parsed document.
using Duplicates = std::unordered_map<const Object*, std::vector<std::string>>;

// Builds the document like the library's own DOM parser, and also records
// duplicate keys, which the library would silently overwrite.
class DomBuilder {
 public:
  JsonValue root;
  Duplicates duplicates;
  std::string error;

  // Every value handler returns true so parsing continues; only parse_error stops it.
  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(JsonValue::number_integer_t v) { return add(v); }
  bool number_unsigned(JsonValue::number_unsigned_t v) { return add(v); }
  // The number's original spelling is ignored; only its double value is kept.
  bool number_float(JsonValue::number_float_t v, const std::string&) { return add(v); }
  bool string(std::string& v) { return add(std::move(v)); }
  bool binary(JsonValue::binary_t& v) { return add(JsonValue::binary(std::move(v))); }
  bool start_object(std::size_t) {
    // The new empty object is placed in its parent (or becomes the root) and becomes the container
    // that receives values.
    stack_.push_back(place(JsonValue(JsonValue::value_t::object)));
    return true;
  }
  bool key(std::string& k) {
    Object* obj = stack_.back()->get_ptr<Object*>();
    auto it = obj->find(k);
    // On a repeated key, the key is recorded under this object's address and the existing slot is
    // reset to null to receive the new value. Example: {"a":1,"a":2} yields a = 2, with "a" listed
    // once among the duplicates.
    if (it != obj->end()) {
      duplicates[obj].push_back(k);
      it->second = nullptr;
      member_ = &it->second;
    } else {
      // A new key gets a null placeholder; member_ points at the slot where its value will go.
      member_ = &obj->emplace(std::move(k), nullptr).first->second;
    }
    return true;
  }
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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Keeps the library's message text; returning false ends the parse.
    error = ex.what();
    return false;
  }

 private:
  template <typename V>
  bool add(V&& v) {
    place(JsonValue(std::forward<V>(v)));
    return true;
  }
  // Values only ever go into the top container. A parent array therefore grows only after its open
  // child has been popped, so a reallocation cannot leave a pointer in stack_ dangling.
  JsonValue* place(JsonValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    JsonValue* top = stack_.back();
    if (top->is_array()) {
      auto* arr = top->get_ptr<Array*>();
      arr->push_back(std::move(v));
      return &arr->back();
    }
    *member_ = std::move(v);
    return member_;
  }

  std::vector<JsonValue*> stack_;
  JsonValue* member_ = nullptr;
};

struct Document {
  JsonValue root;
  Duplicates duplicates;
};

Result<Document, JsonError> parse_document(std::string_view text) {
  DomBuilder b;
  // The last two arguments make the parse strict, so text after the document fails, and disallow
  // comments.
  const bool ok = JsonValue::sax_parse(text, &b, JsonValue::input_format_t::json, true, false);
  // The fallback text is used when the parse fails without the library reporting a message.
  if (!ok) return fail(JsonError{JsonError::Kind::Syntax, b.error.empty() ? "invalid JSON" : b.error});
  return Document{std::move(b.root), std::move(b.duplicates)};
}

std::string describe(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean: return fmt::format("boolean `{}`", v.get_ref<const bool&>());
    case JsonValue::value_t::number_unsigned: return fmt::format("integer `{}`", v.get_ref<const uint64_t&>());
    case JsonValue::value_t::number_integer: return fmt::format("integer `{}`", v.get_ref<const int64_t&>());
    case JsonValue::value_t::number_float: return fmt::format("floating point `{}`", v.get_ref<const double&>());
    // A string's own contents appear in the error text, in quotes.
    case JsonValue::value_t::string: return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    case JsonValue::value_t::array: return "sequence";
    case JsonValue::value_t::object: return "map";
    case JsonValue::value_t::binary: return "byte array";
    case JsonValue::value_t::discarded: return "value";
  }
  return "value";
}

JsonError json_type_error(const JsonValue& v, std::string_view expected) {
  return JsonError{JsonError::Kind::InvalidType, fmt::format("invalid type: {}, expected {}", describe(v), expected)};
}

// Reads JSON values into typed fields, with the document's duplicate keys.
class JsonReader {
 public:
  explicit JsonReader(const Duplicates& dups) : dups_(dups) {}

  // The object of a record; fails on a repeated key among `fields`.
  Result<Object*, JsonError> record(JsonValue& v, std::span<const std::string_view> fields,
                                          std::string_view what) const {
    Object* obj = v.get_ptr<Object*>();
    if (!obj) return fail(json_type_error(v, what));
    if (auto it = dups_.find(obj); it != dups_.end()) {
      for (const auto& k : it->second) {
        for (auto f : fields) {
          if (k == f) return fail(JsonError{JsonError::Kind::DuplicateField, fmt::format("duplicate field `{}`", k)});
        }
      }
    }
    return obj;
  }

  // Returns null only when the key is absent; a JSON null is a present value.
  static JsonValue* field(Object& obj, std::string_view name) {
    auto it = obj.find(std::string(name));
    return it == obj.end() ? nullptr : &it->second;
  }

  static Result<JsonValue*, JsonError> required(Object& obj, std::string_view name) {
    JsonValue* v = field(obj, name);
    if (!v) return fail(JsonError{JsonError::Kind::MissingField, fmt::format("missing field `{}`", name)});
    return v;
  }

  template <typename T>
  static Result<T, JsonError> unsigned_int(const JsonValue& v, std::string_view what) {
    if (const auto* u = v.get_ptr<const uint64_t*>()) {
      if (*u <= std::numeric_limits<T>::max()) return static_cast<T>(*u);
      return fail(JsonError{JsonError::Kind::InvalidValue,
                            fmt::format("invalid value: integer `{}`, expected {}", *u, what)});
    }
    if (const auto* i = v.get_ptr<const int64_t*>()) {
      if (*i >= 0 && static_cast<uint64_t>(*i) <= std::numeric_limits<T>::max()) return static_cast<T>(*i);
      return fail(JsonError{JsonError::Kind::InvalidValue,
                            fmt::format("invalid value: integer `{}`, expected {}", *i, what)});
    }
    return fail(json_type_error(v, what));
  }

  // Example: 2147483648 is rejected as a value outside i32, while a float is a type error.
  static Result<int32_t, JsonError> i32(const JsonValue& v) {
    constexpr auto lo = std::numeric_limits<int32_t>::min();
    constexpr auto hi = std::numeric_limits<int32_t>::max();
    if (const auto* u = v.get_ptr<const uint64_t*>()) {
      if (*u <= static_cast<uint64_t>(hi)) return static_cast<int32_t>(*u);
      return fail(JsonError{JsonError::Kind::InvalidValue, fmt::format("invalid value: integer `{}`, expected i32", *u)});
    }
    if (const auto* i = v.get_ptr<const int64_t*>()) {
      if (*i >= lo && *i <= hi) return static_cast<int32_t>(*i);
      return fail(JsonError{JsonError::Kind::InvalidValue, fmt::format("invalid value: integer `{}`, expected i32", *i)});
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

  // The object is moved out of the document, so `v` must not be read again.
  static Result<Parameters, JsonError> parameters(JsonValue& v) {
    Object* obj = v.get_ptr<Object*>();
    if (!obj) return fail(json_type_error(v, "a map"));
    return std::move(*obj);
  }

  static Result<std::vector<ChannelMaskEntry>, JsonError> channel_masks(const JsonValue& v) {
    auto a = array(v);
    if (!a) return fail(a.error());
    std::vector<ChannelMaskEntry> out;
    out.reserve((*a)->size());
    for (const auto& item : **a) {
      // Each entry must be exactly [peer, mask]; a wrong length is reported with the length found.
      const Array* pair = item.get_ptr<const Array*>();
      if (!pair) return fail(json_type_error(item, "a tuple of size 2"));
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

  // A coordinate is the object {"bits": n}, the same shape the MessagePack writer produces.
  Result<int32_t, JsonError> fixed_point(JsonValue& v) const {
    static constexpr std::string_view kFields[] = {"bits"};
    auto obj = record(v, kFields, "struct FixedPoint");
    if (!obj) return fail(obj.error());
    auto bits = required(**obj, "bits");
    if (!bits) return fail(bits.error());
    return i32(**bits);
  }

  // Each element needs x, y and z as fixed points and a channel that fits in u8. Example: a
  // channel of 256 is rejected.
  Result<std::vector<Position>, JsonError> positions(JsonValue& v) const {
    static constexpr std::string_view kFields[] = {"x", "y", "z", "channel"};
    Array* a = v.get_ptr<Array*>();
    if (!a) return fail(json_type_error(v, "a sequence"));
    std::vector<Position> out;
    out.reserve(a->size());
    for (auto& item : *a) {
      auto obj = record(item, kFields, "struct Position");
      if (!obj) return fail(obj.error());
      Position p;
      int32_t* coords[] = {&p.x, &p.y, &p.z};
      for (size_t i = 0; i < 3; ++i) {
        auto f = required(**obj, kFields[i]);
        if (!f) return fail(f.error());
        auto bits = fixed_point(**f);
        if (!bits) return fail(bits.error());
        *coords[i] = *bits;
      }
      auto channel = required(**obj, "channel");
      if (!channel) return fail(channel.error());
      auto c = unsigned_int<uint8_t>(**channel, "u8");
      if (!c) return fail(c.error());
      p.channel = *c;
      out.push_back(p);
    }
    return out;
  }

  Result<PeerChange, JsonError> peer_change(JsonValue& v) const {
    static constexpr std::string_view kFields[] = {"user_data", "tags", "parameters"};
    auto obj = record(v, kFields, "struct PeerChange");
    if (!obj) return fail(obj.error());
    PeerChange change;
    // An absent field and a null field both leave the optional empty. Any other user_data value is
    // taken as it is, without a type check.
    if (auto* d = field(**obj, "user_data"); d && !d->is_null()) change.user_data = user_data_from_json(std::move(*d));
    if (const auto* t = field(**obj, "tags"); t && !t->is_null()) {
      auto tags = strings(*t);
      if (!tags) return fail(tags.error());
      change.tags = std::move(*tags);
    }
    if (auto* p = field(**obj, "parameters"); p && !p->is_null()) {
      auto params = parameters(*p);
      if (!params) return fail(params.error());
      change.parameters = std::move(*params);
    }
    return change;
  }

  Result<Call, JsonError> call(JsonValue& v) const {
    static constexpr std::string_view kVariants[] = {"Ping", "ChangeSelf", "SetChannelMasks", "SendMessage"};
    Object* outer = v.get_ptr<Object*>();
    if (!outer) return fail(json_type_error(v, "enum Call"));
    // Exactly one key is allowed. A repeated variant key also fails: {"Ping":…,"Ping":…} leaves
    // one entry but is recorded as a duplicate.
    if (outer->size() != 1 || dups_.count(outer)) {
      return fail(JsonError{JsonError::Kind::InvalidType, "invalid type: map, expected map with a single key"});
    }
    auto& [name, content] = *outer->begin();
    if (name == "Ping") {
      static constexpr std::string_view kFields[] = {"id"};
      auto obj = record(content, kFields, "struct variant Call::Ping");
      if (!obj) return fail(obj.error());
      auto id = required(**obj, "id");
      if (!id) return fail(id.error());
      auto n = unsigned_int<uint32_t>(**id, "u32");
      if (!n) return fail(n.error());
      return Call{Ping{*n}};
    }
    if (name == "ChangeSelf") {
      auto change = peer_change(content);
      if (!change) return fail(change.error());
      return Call{ChangeSelf{std::move(*change)}};
    }
    if (name == "SetChannelMasks") {
      static constexpr std::string_view kFields[] = {"masks", "reset"};
      auto obj = record(content, kFields, "struct variant Call::SetChannelMasks");
      if (!obj) return fail(obj.error());
      auto masks_v = required(**obj, "masks");
      if (!masks_v) return fail(masks_v.error());
      SetChannelMasks call;
      auto masks = channel_masks(**masks_v);
      if (!masks) return fail(masks.error());
      call.masks = std::move(*masks);
      // When reset is absent, call.reset keeps its default value.
      if (const auto* r = field(**obj, "reset")) {
        auto reset = boolean(*r);
        if (!reset) return fail(reset.error());
        call.reset = *reset;
      }
      return Call{std::move(call)};
    }
    if (name == "SendMessage") {
      static constexpr std::string_view kFields[] = {"peer_ids", "message"};
      auto obj = record(content, kFields, "struct variant Call::SendMessage");
      if (!obj) return fail(obj.error());
      auto message = required(**obj, "message");
      if (!message) return fail(message.error());
      SendMessage call;
      // peer_ids is optional; when absent, the list stays empty.
      if (const auto* ids_v = field(**obj, "peer_ids")) {
        auto ids = array(*ids_v);
        if (!ids) return fail(ids.error());
        for (const auto& item : **ids) {
          auto id = unsigned_int<uint32_t>(item, "u32");
          if (!id) return fail(id.error());
          call.peer_ids.push_back(*id);
        }
      }
      // Any JSON value is accepted as the message, including null.
      call.message = user_data_from_json(std::move(**message));
      return Call{std::move(call)};
    }
    return fail(JsonError{JsonError::Kind::UnknownVariant, unknown_variant_text(name, kVariants)});
  }

  Result<HelloRoom, JsonError> hello_room(JsonValue& v) const {
    static constexpr std::string_view kFields[] = {"token",     "room_id",   "user_data",           "parameters",
                                                   "channel_masks", "positions", "platform_identifiers"};
    auto obj = record(v, kFields, "struct HelloRoom");
    if (!obj) return fail(obj.error());
    Object& o = **obj;
    HelloRoom hello;
    auto token_v = required(o, "token");
    if (!token_v) return fail(token_v.error());
    auto token = text(**token_v);
    if (!token) return fail(token.error());
    hello.token = std::move(*token);
    // A null room_id counts as absent, like a missing one.
    if (const auto* r = field(o, "room_id"); r && !r->is_null()) {
      auto room = text(*r);
      if (!room) return fail(room.error());
      hello.room_id = std::move(*room);
    }
    // Unlike room_id, a present user_data is stored even when null. A null parameters,
    // channel_masks, positions or platform_identifiers fails as a type error.
    if (auto* d = field(o, "user_data")) hello.user_data = user_data_from_json(std::move(*d));
    if (auto* p = field(o, "parameters")) {
      auto params = parameters(*p);
      if (!params) return fail(params.error());
      hello.parameters = std::move(*params);
    }
    if (const auto* m = field(o, "channel_masks")) {
      auto masks = channel_masks(*m);
      if (!masks) return fail(masks.error());
      hello.channel_masks = std::move(*masks);
    }
    if (auto* p = field(o, "positions")) {
      auto positions_read = positions(*p);
      if (!positions_read) return fail(positions_read.error());
      hello.positions = std::move(*positions_read);
    }
    if (const auto* ids = field(o, "platform_identifiers")) {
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

UserData user_data_from_json(JsonValue value) { return UserData::from_value(std::move(value)); }

// Duplicate keys are not checked here; a repeated key keeps its last value.
Result<UserData, JsonError> user_data_from_json(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return fail(doc.error());
  return UserData::from_value(std::move(doc->root));
}

Result<Call, JsonError> call_from_json(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return fail(doc.error());
  // The reader is given the document's duplicate keys, so that records can reject repeated fields.
  return JsonReader(doc->duplicates).call(doc->root);
}

Result<HelloRoom, JsonError> hello_room_from_json(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return fail(doc.error());
  return JsonReader(doc->duplicates).hello_room(doc->root);
}

}  // namespace vorn::codec
