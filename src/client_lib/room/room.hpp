// One joined (or joining) room: the state shared by the application's room
// object (its only strong holder), the room's runner, its sockets and the
// encryption layer (which hold it weakly).
//
// Locks, each taken alone and never across a wait: the session lock (inside
// the join state) guards the hello kept for reconnects; the connection-state
// lock guards the current session's writer and the open sockets; the backoff
// lock guards the spacing of connect attempts.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "client_lib/connect/backoff.hpp"
#include "client_lib/gateway.hpp"
#include "client_lib/pool/connection_pool.hpp"
#include "client_lib/room/downstream.hpp"
#include "client_lib/room/hooks.hpp"
#include "client_lib/connect/join_state.hpp"
#include "client_lib/room/join_gate.hpp"
#include "client_lib/room/room_command.hpp"
#include "client_lib/room/roster.hpp"
#include "client_lib/room/runner.hpp"
#include "client_lib/socket/socket_room.hpp"
#include "common/codec/messages.hpp"
#include "common/datagram.hpp"
#include "room_protocol/message_stream.hpp"

namespace vorn::client {

class Room final : public std::enable_shared_from_this<Room>, public SocketRoom {
  struct Private {};

 public:
  // Creates the room and starts its runner on the pool's thread. The hello's
  // positions are sorted by channel, the last one given per channel kept.
  // `token_hint` is added to "invalid initial token" should the hello's
  // token not parse.
  static std::shared_ptr<Room> create(const std::shared_ptr<ConnectionPool>& pool, std::optional<Gateway> gateway,
                                      codec::HelloRoom hello, std::shared_ptr<RpcFilter> filter,
                                      std::optional<Downstream> downstream,
                                      TieredBackoff::RandomSource random = TieredBackoff::system_random,
                                      std::chrono::steady_clock::duration join_limit = kJoinLimit,
                                      std::string token_hint = {});

  Room(Private, const std::shared_ptr<ConnectionPool>& pool, asio::any_io_executor executor,
       std::optional<Gateway> gateway, codec::HelloRoom hello,
       std::shared_ptr<RpcFilter> filter, std::optional<Downstream> downstream, TieredBackoff::RandomSource random,
       std::unique_ptr<RoomCommandChannel::Sender> commands);
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  uint32_t id() const { return id_; }
  // The executor of the pool thread that runs all of this room's work.
  const asio::any_io_executor& executor() const override { return executor_; }

  // Queue a call to the runner; discarded once the runner has ended. A call
  // must have passed read_call or check_call_size (outgoing_call.hpp). While
  // the room is not joined the call waits for the join, unless too many do
  // already (join_gate.hpp).
  Result<void, SendRefusal> send_rpc(codec::Call call);
  void close();
  void resend_user_data();
  // Whether the runner has ended.
  bool is_closed() const;

  // The peer id from the last "Joined" event, nothing while it is 0.
  std::optional<PeerId> own_peer_id() const;

  // Takes the positions of a datagram the application sends as the own
  // positions: each one on a channel replaces the stored one there, the
  // origin removes it.
  void record_sent_positions(std::span<const Position> positions);
  // Sends the datagram, prefix included, as it is on the current session.
  // Dropped when there is none. Never fails, never waits. The application's
  // datagrams go through send_voice_datagram (voice_send.hpp).
  void send_datagram(Bytes datagram);

  // A copy of the current hello.
  codec::HelloRoom hello() const;
  // Calls `f` with the hello, under the session lock.
  template <typename F>
  decltype(auto) with_hello(F&& f) {
    std::lock_guard guard(join_.session_lock);
    return std::forward<F>(f)(join_.hello);
  }

  // The current session's server URI, or nothing without a session.
  std::optional<std::string> server_address() const;
  // The current session's writer, or null without a session.
  std::shared_ptr<SessionWriter> session_writer() const;
  // A new session: its writer becomes the current one.
  void set_session_writer(std::shared_ptr<SessionWriter> writer);
  // The session ended: forgets its writer, drops every open socket and
  // empties the roster; sends wait for the next join.
  void session_reset();

  // The other peers, as the delivered events show them.
  const Roster& roster() const { return roster_; }
  Roster& roster() { return roster_; }
  // Whether the current session has joined, and what waits for it.
  JoinGate& join_gate() { return gate_; }

  void set_socket_hook(std::shared_ptr<SocketHook> hook);
  std::shared_ptr<SocketHook> socket_hook() const;
  // Lets the room receive on peer sockets (the hook of socket/incoming.hpp).
  void enable_sockets();

  // ---- for peer sockets (SocketRoom) ----

  SessionSlot session_slot() const override;
  bool insert_socket(const SocketKey& key, std::shared_ptr<Socket> socket, uint64_t epoch) override;
  std::shared_ptr<Socket> find_socket(const SocketKey& key) const override;
  uint32_t take_socket_port() override { return next_socket_port_.fetch_add(1, std::memory_order_relaxed); }
  void deliver_socket_message(std::shared_ptr<Socket> socket, Bytes message) override;
  std::shared_ptr<FlowGate> socket_gate() const override;
  bool is_joined() const override;
  bool has_peer(PeerId peer) const override;

  // ---- for the runner ----

  // The join state, as a weak reference that expires with the room.
  std::weak_ptr<JoinState> join_state() { return std::shared_ptr<JoinState>(shared_from_this(), &join_); }
  JoinState& join() { return join_; }
  const std::weak_ptr<ConnectionPool>& pool() const override { return pool_; }
  const std::optional<Gateway>& gateway() const { return gateway_; }
  const std::shared_ptr<RpcFilter>& filter() const { return filter_; }
  const std::optional<Downstream>& downstream() const { return downstream_; }
  // The delay before the next connect attempt; advances the backoff.
  TieredBackoff::Clock::duration next_connect_delay();

 private:
  void push(RoomCommand command);

  const uint32_t id_;
  const std::weak_ptr<ConnectionPool> pool_;
  const asio::any_io_executor executor_;
  const std::optional<Gateway> gateway_;
  const std::shared_ptr<RpcFilter> filter_;
  const std::optional<Downstream> downstream_;
  std::unique_ptr<RoomCommandChannel::Sender> commands_;
  mutable JoinState join_;
  Roster roster_;
  JoinGate gate_;

  mutable std::mutex connection_lock_;
  std::shared_ptr<SessionWriter> writer_;
  SocketMap sockets_;
  uint64_t session_epoch_ = 0;
  std::shared_ptr<SocketHook> socket_hook_;
  std::atomic<uint32_t> next_socket_port_{1};

  std::mutex backoff_lock_;
  TieredBackoff backoff_;
};

}  // namespace vorn::client
