// What stands behind a room's Downstream for the application: the join
// result, kept current from the room's status changes and "Joined" events,
// and three bounded queues (voice datagrams, events, socket messages) that
// the application's streams read. Runs on the pool's thread; consumers take
// from the queues on any thread. Once the room has closed, or is gone, the
// queues end after a last closed status.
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
#include "client_lib/room/media_taps.hpp"
#include "client_lib/room/room_event.hpp"
#include "client_lib/delivery_queue.hpp"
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

// A voice datagram for the application: as it was read on receipt, opened
// when a cipher is attached.
struct ReceivedDatagram {
  uint32_t room_ref = 0;
  ChannelMask channel_mask = 0;
  ParsedDatagram datagram;

  PeerId peer_id() const { return datagram.sender(); }
  uint32_t ssrc_id() const { return datagram.media_id; }
  // The whole datagram, session prefix included.
  const Bytes& data() const { return datagram.bytes; }
};

struct ReceivedSocketMessage {
  std::shared_ptr<Socket> socket;
  Bytes message;
};

// How much each queue holds before its policy applies (see delivery_queue.hpp).
// Voice: about a second per talking peer, at most 1 MiB in all. Events and
// reliable socket data: past the bound the room stops reading their source
// while the application holds a stream of them, and drops the oldest while
// it does not.
inline constexpr DeliveryBound kDatagramBound{50, 1u << 20, 0, 0};
inline constexpr DeliveryBound kEventBound{0, 0, 4096, 4u << 20};
inline constexpr DeliveryBound kSocketBound{1024, 1u << 20, 4096, 4u << 20};

class RoomSink {
  struct Private {};

 public:
  using JoinWatch = WatchedValue<JoinResult>;
  using DatagramQueue = DeliveryQueue<ReceivedDatagram>;
  using EventQueue = DeliveryQueue<RoomEvent>;
  using SocketQueue = DeliveryQueue<ReceivedSocketMessage>;

  // The application's ends.
  struct Receivers {
    JoinWatch::Reader join;
    std::shared_ptr<DatagramQueue> datagrams;
    std::shared_ptr<EventQueue> events;
    std::shared_ptr<SocketQueue> sockets;
    std::shared_ptr<MediaTaps> taps;  // shown every opened datagram beside the queue
  };

  // A sink whose gates are awaited on executors of an io_context that
  // `executor_owner` keeps alive (the pool's). With a cipher, every event is
  // shown to it and every datagram opened by it.
  static std::pair<std::shared_ptr<RoomSink>, Receivers> create(std::weak_ptr<const void> executor_owner,
                                                                std::shared_ptr<CipherState> cipher = nullptr);

  RoomSink(Private, std::unique_ptr<JoinWatch::Sender> join, const Receivers& queues,
           Downstream::Gates gates, std::shared_ptr<CipherState> cipher);
  // A room dropped by the application still tells its streams so, with a
  // last closed status, before they end.
  ~RoomSink();

  // One event from outside the room's runner (the room's cipher context);
  // discarded once the sink has finished. Any thread.
  void deliver_event(RoomEvent event);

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
  void push_event(RoomEvent event);
  // Ends every queue and the join result (lock held).
  void end_all();
  // With a cipher, every datagram is opened by it (and the cipher hears of
  // every status change and reads every server event); without one,
  // datagrams pass unchanged.
  std::optional<ParsedDatagram> open_datagram(ParsedDatagram datagram);

  std::mutex lock_;  // guards against `finish` and `deliver_event` from other threads
  bool closed_ = false;
  std::unique_ptr<JoinWatch::Sender> join_;  // null once finished
  const std::shared_ptr<DatagramQueue> datagrams_;
  const std::shared_ptr<EventQueue> events_;
  const std::shared_ptr<SocketQueue> sockets_;
  const std::shared_ptr<MediaTaps> taps_;
  const Downstream::Gates gates_;
  const std::shared_ptr<CipherState> cipher_;
};

}  // namespace vorn::client
