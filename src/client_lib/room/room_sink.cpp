/*
 * Turns a room's downstream messages into what the application reads. handle dispatches statuses,
 * events, voice datagrams and socket messages under the sink lock, updating the join watch,
 * informing the cipher and pushing into the queues. A null join sender marks the sink finished,
 * and every entry point checks it first, so nothing is pushed after end_all. finish, also run by
 * the destructor, adds a last closed status at most once.
 */
#include "client_lib/room/room_sink.hpp"

#include "client_lib/room/room.hpp"
#include "client_lib/socket/socket.hpp"
#include "common/utf8.hpp"

#include <nlohmann/json.hpp>

#include <variant>

namespace vorn::client {

namespace {

using msgpack_value::Map;
using msgpack_value::MapEntry;
using msgpack_value::Value;

// Text as the application receives it (anything else arrives as bytes).
const std::string* valid_text(const Value* value) {
  // Text that is not valid UTF-8 counts as absent, so a "Joined" event carrying such a room or
  // customer gives no join result.
  const std::string* text = value != nullptr ? value->text() : nullptr;
  return text != nullptr && is_valid_utf8(*text) ? text : nullptr;
}

// The join result of a "Joined" event holding all three fields; nothing for
// any other event.
std::optional<JoinResult> joined_from(const Value& event) {
  const auto parts = event_parts(event);
  if (!parts || parts->name != "Joined") return std::nullopt;
  const Value* peer = event_field(parts->fields, "own_peer_id");
  const std::string* room = valid_text(event_field(parts->fields, "room_id"));
  const std::string* customer = valid_text(event_field(parts->fields, "customer"));
  const auto* id = peer != nullptr ? peer->get<uint64_t>() : nullptr;
  // The event still reaches the application; only the join result stays as it was.
  if (id == nullptr || room == nullptr || customer == nullptr) return std::nullopt;
  return JoinResult::joined(static_cast<PeerId>(*id), *room, *customer);
}

// Status messages come from errors that may quote a server: each sequence
// that is not valid UTF-8 becomes U+FFFD, so that the message stays text.
std::string status_text(std::string_view message) {
  // Valid text is kept as is; otherwise the JSON dump with the replace handler swaps each invalid
  // sequence for U+FFFD inside a quoted string, and parsing it back strips the quotes and escapes.
  if (is_valid_utf8(message)) return std::string(message);
  const auto quoted = nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

}  // namespace

std::pair<std::shared_ptr<RoomSink>, RoomSink::Receivers> RoomSink::create(std::weak_ptr<const void> executor_owner,
                                                                       std::shared_ptr<CipherState> cipher) {
  auto [join_sender, join_reader] = JoinWatch::create(JoinResult::pending(), executor_owner);
  Downstream::Gates gates{std::make_shared<FlowGate>(executor_owner), std::make_shared<FlowGate>(executor_owner)};
  // The datagram queue gets no gate, so only events and socket messages can hold back their
  // source.
  Receivers receivers{std::move(join_reader), std::make_shared<DatagramQueue>(kDatagramBound, nullptr),
                      std::make_shared<EventQueue>(kEventBound, gates.events),
                      std::make_shared<SocketQueue>(kSocketBound, gates.sockets), std::make_shared<MediaTaps>()};
  // The sink and the returned receivers share the same queue objects: the sink pushes, the
  // application reads.
  auto sink = std::make_shared<RoomSink>(Private{}, std::move(join_sender), receivers, std::move(gates),
                                         std::move(cipher));
  return {std::move(sink), std::move(receivers)};
}

RoomSink::RoomSink(Private, std::unique_ptr<JoinWatch::Sender> join, const Receivers& queues, Downstream::Gates gates,
                   std::shared_ptr<CipherState> cipher)
    : join_(std::move(join)),
      datagrams_(queues.datagrams),
      events_(queues.events),
      sockets_(queues.sockets),
      taps_(queues.taps),
      gates_(std::move(gates)),
      cipher_(std::move(cipher)) {}

// Unless the sink has already ended, this pushes a closed status with this message and ends the
// queues.
RoomSink::~RoomSink() { finish("room has been abandoned"); }

void RoomSink::deliver_event(RoomEvent event) {
  std::lock_guard guard(lock_);
  if (join_) push_event(std::move(event));
}

std::optional<ParsedDatagram> RoomSink::open_datagram(ParsedDatagram datagram) {
  // With a cipher, a datagram that fails to open is dropped, and the opened bytes replace the
  // received ones.
  if (!cipher_) return datagram;
  auto opened = cipher_->open_datagram(datagram.sender(), datagram);
  if (!opened) return std::nullopt;
  return datagram.with_bytes(Bytes(std::move(*opened)));
}

Downstream RoomSink::into_downstream(std::shared_ptr<RoomSink> sink) {
  // The gates are copied before the sink moves into the lambda, which then owns the sink for as
  // long as the Downstream lives.
  auto gates = sink->gates_;
  return Downstream([sink = std::move(sink)](DownstreamMessage message) { sink->handle(std::move(message)); },
                    std::move(gates));
}

RoomEvent RoomSink::status_event(RoomStatus status, std::string_view message) {
  Map fields;
  fields.push_back(MapEntry{Value("message"), Value(status_text(message))});
  fields.push_back(MapEntry{Value("status"), Value(std::string(to_json_string(status)))});
  Map event;
  event.push_back(MapEntry{Value(std::string(kRoomStatusEvent)), Value(std::move(fields))});
  return RoomEvent::of(Value(std::move(event)));
}

void RoomSink::handle(DownstreamMessage message) {
  std::lock_guard guard(lock_);
  // Checked under the lock, so anything arriving after a closed status or finish is dropped.
  if (!join_) return;  // finished
  std::visit(
      [this](auto& item) {
        using Item = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<Item, DownstreamMessage::Status>) {
          handle_status(item.status, std::move(item.message));
        } else if constexpr (std::is_same_v<Item, DownstreamMessage::Event>) {
          handle_event(std::move(item.event));
        } else if constexpr (std::is_same_v<Item, DownstreamMessage::Media>) {
          const uint32_t room_ref = item.room ? item.room->id() : 0;
          if (auto opened = open_datagram(std::move(item.datagram))) {
            // The taps see every opened datagram, even one the queue later drops as Droppable.
            taps_->media(opened->sender(), opened->media_id, opened->bytes);
            const size_t bytes = opened->bytes.size();
            const PeerId sender = opened->sender();
            datagrams_->push({room_ref, item.channel_mask, std::move(*opened)}, bytes, DeliveryKind::Droppable,
                             sender);
          }
        } else {
          // Messages from reliable sockets, and those without a socket, are Held; unreliable ones
          // are Droppable; the source is the remote peer id, or 0 without a socket.
          const bool reliable = !item.socket || item.socket->type() == SocketType::Reliable;
          const size_t bytes = item.message.size();
          const uint32_t source = item.socket ? item.socket->remote_peer_id() : 0;
          sockets_->push({std::move(item.socket), std::move(item.message)}, bytes,
                         reliable ? DeliveryKind::Held : DeliveryKind::Droppable, source);
        }
      },
      message.value);
}

void RoomSink::push_event(RoomEvent event) {
  const size_t bytes = event.bytes;
  events_->push(std::move(event), bytes, DeliveryKind::Held);
}

void RoomSink::handle_status(RoomStatus status, std::string message) {
  switch (status) {
    case RoomStatus::Closed:
      closed_ = true;
      // An empty message becomes "room closed"; closed_ makes the end_all below run.
      join_->set(JoinResult::failed(message.empty() ? "room closed" : message));
      break;
    case RoomStatus::Joining: join_->set(JoinResult::pending()); break;
    case RoomStatus::Joined: break;  // the server's "Joined" event follows
  }
  // Every status change ends the sessions the peer records were made in.
  if (cipher_) cipher_->forget_all_peers();
  // Pushed before end_all, so a closed status is the last item the event queue holds.
  push_event(status_event(status, message));
  // Nothing can come after the last word: the streams end once drained.
  if (closed_) end_all();
}

void RoomSink::handle_event(RoomEvent event) {
  // A "Joined" event updates the join result before the cipher, the taps and the queue see it.
  if (auto joined = joined_from(event.value)) join_->set(std::move(*joined));
  if (cipher_) cipher_->read_event(event.value);
  if (auto peer = peer_left_from(event.value)) taps_->peer_left(*peer);
  push_event(std::move(event));
}

void RoomSink::end_all() {
  // Resetting the join sender is what marks the sink finished for handle, deliver_event and
  // finish.
  join_.reset();
  datagrams_->end();
  events_->end();
  sockets_->end();
  taps_->closed();
}

void RoomSink::finish(std::string message) {
  std::lock_guard guard(lock_);
  if (!join_) return;
  // A sink closed by a status already has a null join sender and returned above; otherwise this
  // delivers the closed status and ends everything.
  if (!closed_) handle_status(RoomStatus::Closed, std::move(message));
}

}  // namespace vorn::client
