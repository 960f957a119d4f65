/*
 * Applies a room's rules to decoded MessagePack values. An incoming event must be a one-entry map
 * from a text name to a field map. Depending on its name, it may update the room's JoinState under
 * session_lock, have a peer's user data or message opened by the RpcFilter and unpacked in place,
 * or pass unchanged. Outgoing calls have their payloads packed and sealed, and the own user data
 * and default channel mask are recorded in hello. Every failure is returned as an EventDrop or a
 * CallRefusal.
 */
#include "client_lib/room/filter.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "common/codec/writer.hpp"
#include "common/log.hpp"

namespace vorn::client {

namespace {

constexpr std::string_view kLog = "vorn::room";
constexpr ChannelMask kAllChannels = std::numeric_limits<ChannelMask>::max();

using msgpack_value::Bin;
using msgpack_value::Map;
using msgpack_value::MapEntry;
using msgpack_value::Nil;
using msgpack_value::Value;

Unexpected<EventDrop> drop(EventDrop::Kind kind) { return fail(EventDrop{kind}); }

// The entry of a field map with the text key `name`, or nullptr. A key that
// appears twice makes the lookup fail: the rules and the application would
// otherwise read different values of one field.
Result<MapEntry*, EventDrop> find_field(Map& fields, std::string_view name) {
  // Entries with non-text keys are skipped. A missing field is a success holding nullptr, so
  // callers can tell absent from duplicated. The scan continues past the first match, which is how
  // a second copy is found.
  MapEntry* found = nullptr;
  for (auto& entry : fields) {
    const std::string* key = entry.key.text();
    if (key == nullptr || *key != name) continue;
    if (found != nullptr) return drop(EventDrop::Kind::DuplicateField);
    found = &entry;
  }
  return found;
}

Result<PeerId, EventDrop> peer_id_field(Map& fields, std::string_view name) {
  auto entry = find_field(fields, name);
  if (!entry) return fail(entry.error());
  uint64_t id = 0;
  // A missing field and a value that as_uint rejects against PeerId's maximum both count as
  // InvalidPeerId.
  if (*entry == nullptr || !(*entry)->value.as_uint(std::numeric_limits<PeerId>::max(), id)) {
    return drop(EventDrop::Kind::InvalidPeerId);
  }
  return static_cast<PeerId>(id);
}

std::span<const uint8_t> bytes_of(const Bin& bin) { return {bin.data(), bin.size()}; }

CallRefusal refusal(CallRefusal::Kind kind, std::string text) { return CallRefusal{kind, std::move(text)}; }

}  // namespace

Result<std::vector<uint8_t>, PackError> pack_value(const codec::UserData& data) {
  if (const auto* bytes = data.bytes()) return *bytes;
  std::vector<uint8_t> out;
  if (auto written = codec::encode(*data.value(), out); !written) return fail(PackError{written.error().message()});
  return out;
}

Value unpack_value(std::span<const uint8_t> bytes) {
  size_t consumed = 0;
  auto value = msgpack_value::read(bytes, consumed, kPayloadMaxDepth, kPayloadMaxElements);
  // Trailing bytes also force the byte form. The bytes 01 02 decode as the fixint 1 with one byte
  // consumed, so the result is a two-byte Bin, not 1.
  if (value && consumed == bytes.size()) return std::move(value).value();
  return Value(Bin(bytes.begin(), bytes.end()));
}

Result<std::vector<uint8_t>, RoomError> filter_user_data(RpcFilter& filter, const codec::UserData& data) {
  const auto* bytes = data.bytes();
  // Only byte-form user data is accepted; a structured value is an error here rather than being
  // packed first.
  if (bytes == nullptr) return fail(RoomError::unpacked_user_data());
  auto filtered = filter.outgoing_user_data(*bytes);
  if (!filtered) return fail(RoomError::filter_rejected_user_data());
  return std::move(*filtered);
}

std::string_view EventDrop::message() const {
  switch (kind) {
    case Kind::NotAnEvent: return "not an event";
    case Kind::SeveralEntries: return "more than one event name";
    case Kind::RoomGone: return "room no longer exists";
    case Kind::DuplicateField: return "duplicate field";
    case Kind::InvalidPeerId: return "invalid peer id";
    case Kind::UserDataNotBinary: return "user_data must be binary";
    case Kind::FilterDroppedUserData: return "filter dropped user_data";
    case Kind::MessageNotBinary: return "message must be binary";
    case Kind::FilterDroppedMessage: return "filter dropped message";
    case Kind::ReservedName: return "the server may not send the room's own events";
  }
  return "invalid event";
}

Result<Value, EventDrop> RoomFilter::filter_incoming(Value event) const {
  auto result = apply_incoming(std::move(event));
  if (!result) log::debug(kLog, "dropped event because {}", result.error().message());
  return result;
}

Result<Value, EventDrop> RoomFilter::apply_incoming(Value event) const {
  auto* outer = event.get<Map>();
  // Shape is checked before the entry count. {"A":1,"B":{}} is NotAnEvent because the front value
  // is not a map.
  if (outer == nullptr || outer->empty()) return drop(EventDrop::Kind::NotAnEvent);
  const std::string* name = outer->front().key.text();
  auto* fields = outer->front().value.get<Map>();
  if (name == nullptr || fields == nullptr) return drop(EventDrop::Kind::NotAnEvent);
  // The application reads the event as an object with one key per name; a
  // second name would reach it past these rules.
  if (outer->size() > 1) return drop(EventDrop::Kind::SeveralEntries);
  // Status changes are the room's own word: one from the server would reach
  // the application, and the cipher, as if the room had produced it.
  if (*name == kRoomStatusEvent) return drop(EventDrop::Kind::ReservedName);

  if (*name == "Joined") {
    auto room = room_.lock();
    if (!room) return drop(EventDrop::Kind::RoomGone);
    auto room_id = find_field(*fields, "room_id");
    auto own = find_field(*fields, "own_peer_id");
    if (!room_id) return fail(room_id.error());
    if (!own) return fail(own.error());
    const std::string* room_text = *room_id != nullptr ? (*room_id)->value.text() : nullptr;
    uint64_t peer = 0;
    // A missing or out-of-range own peer id does not drop Joined; 0 is stored instead.
    if (*own == nullptr || !(*own)->value.as_uint(std::numeric_limits<PeerId>::max(), peer)) peer = 0;
    {
      std::lock_guard lock(room->session_lock);
      // A room_id that is missing or not text clears the stored id instead of keeping the previous
      // one.
      room->hello.room_id = room_text != nullptr ? std::optional<std::string>(*room_text) : std::nullopt;
    }
    room->own_peer_id.store(static_cast<PeerId>(peer));
  } else if (*name == "PeerJoined") {
    auto peer = peer_id_field(*fields, "peer_id");
    if (!peer) return fail(peer.error());
    auto entry = find_field(*fields, "user_data");
    if (!entry) return fail(entry.error());
    std::span<const uint8_t> bytes;
    // An absent or nil user_data reaches the filter as an empty span; any other non-bytes value
    // drops the event.
    if (*entry != nullptr) {
      if (const auto* bin = (*entry)->value.get<Bin>()) {
        bytes = bytes_of(*bin);
      } else if ((*entry)->value.get<Nil>() == nullptr) {
        return drop(EventDrop::Kind::UserDataNotBinary);
      }
    }
    auto opened = filter_->incoming_user_data(*peer, bytes);
    // A refusal does not drop PeerJoined: the peer is still announced, with its user data blanked
    // to an empty Bin, or left absent.
    if (!opened) {
      if (*entry != nullptr) (*entry)->value = Value(Bin{});
    } else if (*entry != nullptr) {
      (*entry)->value = unpack_value(*opened);
    } else if (!opened->empty()) {
      // The filter may yield user data from nothing; it is appended as a new field only when
      // non-empty.
      fields->push_back(MapEntry{Value("user_data"), unpack_value(*opened)});
    }
  } else if (*name == "PeerChanged") {
    auto peer = peer_id_field(*fields, "peer_id");
    if (!peer) return fail(peer.error());
    auto entry = find_field(*fields, "user_data");
    if (!entry) return fail(entry.error());
    // PeerChanged without user_data passes untouched. A present value that is not bytes reaches
    // the filter as an empty span, and unlike PeerJoined, a refusal drops the whole event.
    if (*entry != nullptr) {
      std::span<const uint8_t> bytes;
      if (const auto* bin = (*entry)->value.get<Bin>()) bytes = bytes_of(*bin);
      auto opened = filter_->incoming_user_data(*peer, bytes);
      if (!opened) return drop(EventDrop::Kind::FilterDroppedUserData);
      (*entry)->value = unpack_value(*opened);
    }
  } else if (*name == "MessageReceived") {
    auto sender = peer_id_field(*fields, "sender_peer_id");
    if (!sender) return fail(sender.error());
    auto entry = find_field(*fields, "message");
    if (!entry) return fail(entry.error());
    std::optional<bool> sealed;
    if (*entry != nullptr) {
      const auto* bin = (*entry)->value.get<Bin>();
      if (bin == nullptr) return drop(EventDrop::Kind::MessageNotBinary);
      sealed = filter_->message_sealed(*sender, bytes_of(*bin));
      auto opened = filter_->incoming_message(*sender, bytes_of(*bin));
      if (!opened) return drop(EventDrop::Kind::FilterDroppedMessage);
      (*entry)->value = unpack_value(*opened);
    } else {
      // A message without a payload is still asked about, with an empty span, and is delivered
      // without a message field.
      sealed = filter_->message_sealed(*sender, {});
    }
    // "sealed" is the room's word, never the server's.
    auto marked = find_field(*fields, "sealed");
    if (!marked) return fail(marked.error());
    // At most one server-sent sealed field can exist, because find_field fails on two. Its
    // position is the entry pointer's offset from the map's data().
    if (*marked != nullptr) fields->erase(fields->begin() + (*marked - fields->data()));
    // The field is added only when the filter reports a value, so with NoFilter the event carries
    // no sealed field.
    if (sealed) fields->push_back(MapEntry{Value("sealed"), Value(*sealed)});
  } else if (*name == "NewReconnectToken") {
    auto room = room_.lock();
    if (!room) return drop(EventDrop::Kind::RoomGone);
    auto token = find_field(*fields, "token");
    if (!token) return fail(token.error());
    if (*token != nullptr) {
      // A token that is missing or not text leaves the stored token unchanged, and the event is
      // delivered either way.
      if (const std::string* text = (*token)->value.text()) {
        std::lock_guard lock(room->session_lock);
        room->hello.token = *text;
      }
    }
  }
  return event;
}

Result<codec::Call, CallRefusal> RoomFilter::filter_outgoing(codec::Call call) const {
  if (auto* change = std::get_if<codec::ChangeSelf>(&call.value)) {
    auto& user_data = change->change.user_data;
    // A change without user data needs no room and goes out as it came.
    if (!user_data) return call;
    auto room = room_.lock();
    if (!room) return fail(refusal(CallRefusal::Kind::Abandoned, RoomError::abandoned().text));
    auto packed = pack_value(*user_data);
    if (!packed) return fail(refusal(CallRefusal::Kind::Packing, packed.error().message()));
    {
      std::lock_guard lock(room->session_lock);
      // hello keeps the packed, unsealed bytes, written before the filter runs.
      room->hello.user_data = codec::UserData::from_bytes(*packed);
    }
    auto sealed = filter_->outgoing_user_data(*packed);
    if (!sealed) {
      return fail(refusal(CallRefusal::Kind::FilterRejectedUserData, RoomError::filter_rejected_user_data().text));
    }
    user_data = codec::UserData::from_bytes(std::move(*sealed));
  } else if (const auto* masks = std::get_if<codec::SetChannelMasks>(&call.value)) {
    auto room = room_.lock();
    if (!room) return fail(refusal(CallRefusal::Kind::Abandoned, RoomError::abandoned().text));
    std::lock_guard lock(room->session_lock);
    auto& stored = room->hello.channel_masks;
    // Only the default mask (peer id 0) is mirrored into hello; entries for other peers are
    // skipped here but still sent.
    if (masks->reset) stored.clear();
    for (const auto& pair : masks->masks) {
      if (pair.peer_id != 0) continue;
      auto it = std::find_if(stored.begin(), stored.end(), [](const auto& e) { return e.peer_id == 0; });
      // Trace: with nothing stored, {0: 0x3} is appended. A later {0: all channels} erases it, and
      // {0: 0x1} is then appended again. Several peer-0 pairs in one call apply in order.
      if (it == stored.end()) {
        stored.push_back(pair);
      } else if (pair.mask == kAllChannels) {
        stored.erase(it);
      } else {
        it->mask = pair.mask;
      }
    }
  } else if (auto* send = std::get_if<codec::SendMessage>(&call.value)) {
    // Messages need no room: they are packed and sealed, and nothing is recorded for hello.
    auto packed = pack_value(send->message);
    if (!packed) return fail(refusal(CallRefusal::Kind::Packing, packed.error().message()));
    auto sealed = filter_->outgoing_message(*packed);
    if (!sealed) return fail(refusal(CallRefusal::Kind::FilterRejectedMessage, "filter rejected message"));
    send->message = codec::UserData::from_bytes(std::move(*sealed));
  }
  return call;
}

}  // namespace vorn::client
