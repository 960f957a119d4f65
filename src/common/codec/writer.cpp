/*
 * Encodes the room messages a client sends, and plain JSON values, as MessagePack. Each public
 * encode runs write_message, which builds a MessageWriter on the output vector and runs a body
 * lambda. It cuts the vector back to its starting size when the writer failed or, for calls only,
 * when the message exceeds a size limit. MessageWriter wraps the low-level Writer and counts
 * nesting: each container header goes through open and is paired by the caller with close. Nesting
 * past kMaxDepth sets a failed flag that is never cleared. Records are written as maps whose entry
 * counts are worked out before the header, so each header must match the entries that follow.
 */
#include "common/codec/writer.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/codec/fields.hpp"
#include "common/msgpack_io.hpp"

namespace vorn::codec {

namespace {

using msgpack_io::Writer;

// The only error text of the Framing kind, used whenever the nesting limit was hit.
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
  // Pairs with map, array, variant, or a direct open that succeeded.
  void close() { --depth_; }

  void map(uint32_t len) {
    // When the limit is hit no header is written, but callers keep writing entries; the whole
    // message is dropped afterwards.
    if (open()) w_.map_header(len);
  }
  void array(uint32_t len) {
    if (open()) w_.array_header(len);
  }
  void key(std::string_view name) { w_.str(name); }

  // Stops at once after a failure so that the recursion unwinds. Numbers keep their JSON kind:
  // unsigned through uint, signed through sint, and floats always as 64-bit.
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
        // Opens its own level instead of calling array(), so that it can return before writing a
        // header past the limit.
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
        // Objects go through parameters, so each JSON object counts as one nesting level, like
        // each array.
        parameters(v.get_ref<const JsonValue::object_t&>());
        break;
      }
      // Discarded values are written as nil, like null.
      case JsonValue::value_t::discarded: w_.nil(); break;
    }
  }

  // A map of name to JSON value; the size is cast to uint32.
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

  void user_data(const UserData& d) {
    // Raw bytes become one bin value. Otherwise the JSON value is written inline, which needs
    // value() to be set whenever bytes() is null.
    if (const auto* b = d.bytes()) {
      w_.bin(*b);
    } else {
      json(*d.value());
    }
  }

  // Each entry is a two-element array [peer_id, mask] inside the outer array.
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

  // Each coordinate is written under its position key as a one-entry map {bits: value}.
  void fixed_point(PositionField field, int32_t bits) {
    key(kPositionFields[field]);
    map(1);
    key(kFixedPointFields[FixedPointField::bits]);
    w_.sint(bits);
    close();
  }

  void position(const Position& p) {
    // The header count comes from the table, so the table must list exactly the four entries
    // written here: x, y, z and channel.
    map(kPositionFields.size());
    fixed_point(PositionField::x, p.x);
    fixed_point(PositionField::y, p.y);
    fixed_point(PositionField::z, p.z);
    key(kPositionFields[PositionField::channel]);
    w_.uint(p.channel);
    close();
  }

  void strings(const std::vector<std::string>& items) {
    array(static_cast<uint32_t>(items.size()));
    for (const auto& s : items) w_.str(s);
    close();
  }

  void hello_room(const HelloRoom& h) {
    using F = HelloRoomField;
    const auto name = [](F f) { return kHelloRoomFields[f]; };
    // User data is omitted entirely when it is empty bytes.
    const bool user_data = !h.user_data.is_empty_bytes();
    // The token is always written; each optional entry adds one when present. For example, token,
    // room_id and non-empty positions give 3. The count must match the if-blocks below.
    const uint32_t fields = 1 + (h.room_id ? 1 : 0) + (user_data ? 1 : 0) + (h.parameters.empty() ? 0 : 1) +
                            (h.channel_masks.empty() ? 0 : 1) + (h.positions.empty() ? 0 : 1) +
                            (h.platform_identifiers.empty() ? 0 : 1);
    map(fields);
    key(name(F::token));
    w_.str(h.token);
    if (h.room_id) {
      key(name(F::room_id));
      w_.str(*h.room_id);
    }
    if (user_data) {
      key(name(F::user_data));
      this->user_data(h.user_data);
    }
    if (!h.parameters.empty()) {
      key(name(F::parameters));
      parameters(h.parameters);
    }
    if (!h.channel_masks.empty()) {
      key(name(F::channel_masks));
      channel_masks(h.channel_masks);
    }
    if (!h.positions.empty()) {
      key(name(F::positions));
      array(static_cast<uint32_t>(h.positions.size()));
      for (const auto& p : h.positions) position(p);
      close();
    }
    if (!h.platform_identifiers.empty()) {
      key(name(F::platform_identifiers));
      strings(h.platform_identifiers);
    }
    close();
  }

  void peer_change(const PeerChange& c) {
    using F = PeerChangeField;
    // Only the optionals that are set are written; with none set, this writes an empty map.
    map(static_cast<uint32_t>((c.user_data ? 1 : 0) + (c.tags ? 1 : 0) + (c.parameters ? 1 : 0)));
    if (c.user_data) {
      key(kPeerChangeFields[F::user_data]);
      user_data(*c.user_data);
    }
    if (c.tags) {
      key(kPeerChangeFields[F::tags]);
      strings(*c.tags);
    }
    if (c.parameters) {
      key(kPeerChangeFields[F::parameters]);
      parameters(*c.parameters);
    }
    close();
  }

  // A choice: a one-entry map keyed by the variant name.
  void variant(std::string_view name) {
    // The map stays open after the key. The caller writes the variant's value and then calls
    // close.
    map(1);
    key(name);
  }

  void call(const Call& call) {
    // The variant name is the map's single key; the last close below ends that map after the
    // value's own record.
    variant(call.variant_name());
    if (const auto* p = std::get_if<Ping>(&call.value)) {
      map(kPingFields.size());
      key(kPingFields[PingField::id]);
      w_.uint(p->id);
      close();
    } else if (const auto* c = std::get_if<ChangeSelf>(&call.value)) {
      peer_change(c->change);
    } else if (const auto* s = std::get_if<SetChannelMasks>(&call.value)) {
      // The header size comes from the table, and two entries follow, masks then reset.
      map(kSetChannelMasksFields.size());
      key(kSetChannelMasksFields[SetChannelMasksField::masks]);
      channel_masks(s->masks);
      key(kSetChannelMasksFields[SetChannelMasksField::reset]);
      w_.boolean(s->reset);
      close();
    } else if (const auto* m = std::get_if<SendMessage>(&call.value)) {
      map(kSendMessageFields.size());
      key(kSendMessageFields[SendMessageField::peer_ids]);
      array(static_cast<uint32_t>(m->peer_ids.size()));
      for (PeerId id : m->peer_ids) w_.uint(id);
      close();
      key(kSendMessageFields[SendMessageField::message]);
      user_data(m->message);
      close();
    }
    close();
  }

  void uni_hello(const UniHello& u) {
    using F = HelloSocketField;
    // Always the Socket variant. The two closes at the end end the record first and then the
    // variant map.
    variant(kUniHelloVariants[UniHelloVariant::Socket]);
    map(kHelloSocketFields.size());
    key(kHelloSocketFields[F::address]);
    w_.uint(u.socket.address);
    key(kHelloSocketFields[F::priority]);
    w_.sint(u.socket.priority);
    key(kHelloSocketFields[F::label]);
    w_.sint(u.socket.label);
    close();
    close();
  }

 private:
  Writer w_;
  size_t depth_ = 0;
  bool failed_ = false;
};

// Writes one message with `body`; on failure, or beyond `max_size` bytes,
// `out` is cut back to where it was.
template <typename F>
Result<void, EncodeError> write_message(std::vector<uint8_t>& out, F&& body,
                                        size_t max_size = std::numeric_limits<size_t>::max()) {
  // The start is kept so that a failed message is removed without touching bytes written before
  // it.
  const size_t start = out.size();
  MessageWriter w(out);
  body(w);
  if (w.failed()) {
    out.resize(start);
    return fail(EncodeError{EncodeError::Kind::Framing, std::string(kDepthError)});
  }
  // Only this message's bytes count. With 100 bytes already in out, a 300-byte message and a limit
  // of 256, written is 300, so out is cut back to 100. The default limit never fails.
  if (const size_t written = out.size() - start; written > max_size) {
    out.resize(start);
    return fail(EncodeError{EncodeError::Kind::TooLarge,
                            fmt::format("message of {} bytes exceeds the limit of {} bytes", written, max_size)});
  }
  return {};
}

}  // namespace

Result<void, EncodeError> encode(const BidiHello& message, std::vector<uint8_t>& out) {
  return write_message(out, [&](MessageWriter& w) {
    w.variant(kBidiHelloVariants[BidiHelloVariant::Room]);
    w.hello_room(message.room);
    // Closes the variant map opened by variant(); hello_room closed its own record.
    w.close();
  });
}

Result<void, EncodeError> encode(const UniHello& message, std::vector<uint8_t>& out) {
  return write_message(out, [&](MessageWriter& w) { w.uni_hello(message); });
}

Result<void, EncodeError> encode(const Call& message, std::vector<uint8_t>& out) {
  // Only calls are held to kMaxRoomMessageSize; the other encoders pass no limit.
  return write_message(out, [&](MessageWriter& w) { w.call(message); }, kMaxRoomMessageSize);
}

Result<void, EncodeError> encode(const HelloRoom& message, std::vector<uint8_t>& out) {
  return write_message(out, [&](MessageWriter& w) { w.hello_room(message); });
}

Result<void, EncodeError> encode(const JsonValue& value, std::vector<uint8_t>& out) {
  return write_message(out, [&](MessageWriter& w) { w.json(value); });
}

}  // namespace vorn::codec
