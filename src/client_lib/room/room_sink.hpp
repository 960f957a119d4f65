// What stands behind a room's Downstream for the application: the join
// result, kept current from the room's status changes and "Joined" events,
// and three unbounded queues (voice datagrams, events, socket messages)
// that the application's streams read. Runs on the pool's thread; the
// receiving ends may wait on any executor.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "client_lib/room/cipher_state.hpp"
#include "client_lib/room/downstream.hpp"
#include "client_lib/room/room_event.hpp"
#include "client_lib/unbounded_channel.hpp"
#include "client_lib/watched_value.hpp"
#include "common/buffer_chain.hpp"
#include "common/position.hpp"

namespace vorn::client {

struct JoinResult {
  enum class State : uint8_t { Pending, Joined, Failed };
  State state = State::Pending;
  PeerId own_peer_id = 0;  // joined
  std::string room_id;     // joined
  std::string customer;    // joined
  std::string message;     // failed

  static JoinResult pending() { return {}; }
  static JoinResult joined(PeerId peer, std::string room_id, std::string customer) {
    return {State::Joined, peer, std::move(room_id), std::move(customer), {}};
  }
  static JoinResult failed(std::string message) { return {State::Failed, 0, {}, {}, std::move(message)}; }
};

struct ReceivedDatagram {
  uint32_t room_ref = 0;
  PeerId peer_id = 0;
  uint32_t ssrc_id = 0;
  ChannelMask channel_mask = 0;
  Bytes data;  // the whole datagram, session prefix included
};

struct ReceivedSocketMessage {
  std::shared_ptr<Socket> socket;
  Bytes message;
};

class RoomSink {
  struct Private {};

 public:
  using JoinWatch = WatchedValue<JoinResult>;
  using DatagramChannel = UnboundedChannel<ReceivedDatagram>;
  using EventChannel = UnboundedChannel<RoomEvent>;
  using SocketChannel = UnboundedChannel<ReceivedSocketMessage>;

  // The application's ends.
  struct Receivers {
    JoinWatch::Reader join;
    DatagramChannel::Receiver datagrams;
    EventChannel::Receiver events;
    SocketChannel::Receiver sockets;
  };

  // A sink whose receivers wait on executors of an io_context that
  // `executor_owner` keeps alive. With a cipher, every event is shown to it
  // and every datagram opened by it.
  static std::pair<std::shared_ptr<RoomSink>, Receivers> create(std::weak_ptr<const void> executor_owner,
                                                                std::shared_ptr<CipherState> cipher = nullptr);

  RoomSink(Private, std::unique_ptr<JoinWatch::Sender> join, std::unique_ptr<DatagramChannel::Sender> datagrams,
           std::unique_ptr<EventChannel::Sender> events, std::unique_ptr<SocketChannel::Sender> sockets,
           std::shared_ptr<CipherState> cipher);

  // One more sender into the event queue (for the room's cipher context);
  // null once the sink has finished.
  std::unique_ptr<EventChannel::Sender> event_sender();

  // The room's Downstream: it holds the sink for the room's life.
  static Downstream into_downstream(std::shared_ptr<RoomSink> sink);

  void handle(DownstreamMessage message);

  // For a room whose runner stopped without a last word (its pool shut
  // down): a final closed status with `message` unless the room had closed
  // already, then every queue and the join result end.
  void finish(std::string message);

  // The event of a status change.
  static RoomEvent status_event(RoomStatus status, std::string_view message);

 private:
  void handle_status(RoomStatus status, std::string message);
  void handle_event(RoomEvent event);
  // With a cipher, every datagram is opened by it (and the cipher hears of
  // every status change and reads every server event); without one,
  // datagrams pass unchanged.
  std::optional<Bytes> open_datagram(PeerId sender, Bytes datagram);

  std::mutex lock_;  // guards the senders against `finish` from another thread
  bool closed_ = false;
  std::unique_ptr<JoinWatch::Sender> join_;
  std::unique_ptr<DatagramChannel::Sender> datagrams_;
  std::unique_ptr<EventChannel::Sender> events_;
  std::unique_ptr<SocketChannel::Sender> sockets_;
  const std::shared_ptr<CipherState> cipher_;
};

}  // namespace vorn::client
