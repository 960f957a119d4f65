#include "client_lib/room/room_sink.hpp"

#include "client_lib/room/event_name.hpp"
#include "client_lib/room/room.hpp"
#include "client_lib/socket/socket.hpp"

#include <nlohmann/json.hpp>

#include <variant>

namespace vorn::client {

namespace {

// The join result of a "Joined" event holding all three fields; nothing for
// any other event.
std::optional<JoinResult> joined_from(std::string_view text) {
  using Object = nlohmann::json::object_t;
  // Only a "Joined" event is read whole; any other may be a peer's megabyte.
  if (auto name = event_name(text); !name || name->name != "Joined") return std::nullopt;
  auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  const auto& event = document.get_ref<const Object&>();
  if (event.empty() || event.begin()->first != "Joined" || !event.begin()->second.is_object()) {
    return std::nullopt;  // keys stand in ascending order: the first names the event
  }
  const auto& fields = event.begin()->second.get_ref<const Object&>();
  auto peer = fields.find("own_peer_id");
  auto room = fields.find("room_id");
  auto customer = fields.find("customer");
  if (peer == fields.end() || room == fields.end() || customer == fields.end()) return std::nullopt;
  if (!room->second.is_string() || !customer->second.is_string()) return std::nullopt;
  uint64_t id = 0;
  if (peer->second.is_number_unsigned()) {
    id = peer->second.get<uint64_t>();
  } else if (peer->second.is_number_integer() && peer->second.get<int64_t>() >= 0) {
    id = static_cast<uint64_t>(peer->second.get<int64_t>());
  } else {
    return std::nullopt;
  }
  return JoinResult::joined(static_cast<PeerId>(id), room->second.get<std::string>(),
                            customer->second.get<std::string>());
}

}  // namespace

std::pair<std::shared_ptr<RoomSink>, RoomSink::Receivers> RoomSink::create(std::weak_ptr<const void> executor_owner,
                                                                       std::shared_ptr<CipherState> cipher) {
  auto [join_sender, join_reader] = JoinWatch::create(JoinResult::pending(), executor_owner);
  Downstream::Gates gates{std::make_shared<FlowGate>(executor_owner), std::make_shared<FlowGate>(executor_owner)};
  Receivers receivers{std::move(join_reader), std::make_shared<DatagramQueue>(kDatagramBound, nullptr),
                      std::make_shared<EventQueue>(kEventBound, gates.events),
                      std::make_shared<SocketQueue>(kSocketBound, gates.sockets), std::make_shared<MediaTaps>()};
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

RoomSink::~RoomSink() { finish("room has been abandoned"); }

void RoomSink::deliver_event(std::string json) {
  std::lock_guard guard(lock_);
  if (join_) push_event(std::move(json));
}

std::optional<Bytes> RoomSink::open_datagram(PeerId sender, Bytes datagram) {
  if (!cipher_) return datagram;
  auto opened = cipher_->open_datagram(sender, datagram.span());
  if (!opened) return std::nullopt;
  return Bytes(std::move(*opened));
}

Downstream RoomSink::into_downstream(std::shared_ptr<RoomSink> sink) {
  auto gates = sink->gates_;
  return Downstream([sink = std::move(sink)](DownstreamMessage message) { sink->handle(std::move(message)); },
                    std::move(gates));
}

std::string RoomSink::status_event(RoomStatus status, std::string_view message) {
  nlohmann::json fields = {{"message", message}, {"status", to_json_string(status)}};
  return nlohmann::json{{kRoomStatusEvent, std::move(fields)}}.dump(-1, ' ', false,
                                                                     nlohmann::json::error_handler_t::replace);
}

void RoomSink::handle(DownstreamMessage message) {
  std::lock_guard guard(lock_);
  if (!join_) return;  // finished
  std::visit(
      [this](auto& item) {
        using Item = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<Item, DownstreamMessage::Status>) {
          handle_status(item.status, std::move(item.message));
        } else if constexpr (std::is_same_v<Item, DownstreamMessage::Event>) {
          handle_event(std::move(item.json));
        } else if constexpr (std::is_same_v<Item, DownstreamMessage::Media>) {
          const uint32_t room_ref = item.room ? item.room->id() : 0;
          if (auto opened = open_datagram(item.sender, std::move(item.datagram))) {
            taps_->media(item.sender, item.media_id, *opened);
            const size_t bytes = opened->size();
            datagrams_->push({room_ref, item.sender, item.media_id, item.channel_mask, std::move(*opened)}, bytes,
                             DeliveryKind::Droppable, item.sender);
          }
        } else {
          const bool reliable = !item.socket || item.socket->type() == SocketType::Reliable;
          const size_t bytes = item.message.size();
          const uint32_t source = item.socket ? item.socket->remote_peer_id() : 0;
          sockets_->push({std::move(item.socket), std::move(item.message)}, bytes,
                         reliable ? DeliveryKind::Held : DeliveryKind::Droppable, source);
        }
      },
      message.value);
}

void RoomSink::push_event(std::string json) {
  const size_t bytes = json.size();
  events_->push(std::move(json), bytes, DeliveryKind::Held);
}

void RoomSink::handle_status(RoomStatus status, std::string message) {
  switch (status) {
    case RoomStatus::Closed:
      closed_ = true;
      join_->set(JoinResult::failed(message.empty() ? "room closed" : message));
      break;
    case RoomStatus::Joining: join_->set(JoinResult::pending()); break;
    case RoomStatus::Joined: break;  // the server's "Joined" event follows
  }
  // Every status change ends the sessions the peer records were made in.
  if (cipher_) cipher_->forget_all_peers();
  push_event(status_event(status, message));
  // Nothing can come after the last word: the streams end once drained.
  if (closed_) end_all();
}

void RoomSink::handle_event(std::string json) {
  if (auto joined = joined_from(json)) join_->set(std::move(*joined));
  if (cipher_) cipher_->read_event(json);
  if (auto peer = peer_left_from(json)) taps_->peer_left(*peer);
  push_event(std::move(json));
}

void RoomSink::end_all() {
  join_.reset();
  datagrams_->end();
  events_->end();
  sockets_->end();
  taps_->closed();
}

void RoomSink::finish(std::string message) {
  std::lock_guard guard(lock_);
  if (!join_) return;
  if (!closed_) handle_status(RoomStatus::Closed, std::move(message));
}

}  // namespace vorn::client
