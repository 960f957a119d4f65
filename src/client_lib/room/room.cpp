/*
 * Room is the application's handle to one room. Calls, closes and user-data resends become
 * commands pushed to a runner started on the pool's executor, and the runner installs the session
 * writer, sockets and join state through the setters here. connection_lock_ guards the writer,
 * sockets, socket hook and session epoch; join_.session_lock guards the stored hello;
 * backoff_lock_ guards the reconnect backoff. Each session reset bumps the epoch, so sockets made
 * for an older session are refused.
 */
#include "client_lib/room/room.hpp"

#include "client_lib/next_id.hpp"
#include "client_lib/room/own_positions.hpp"
#include "client_lib/room/runner.hpp"
#include "client_lib/socket/incoming.hpp"

namespace vorn::client {

std::string_view to_json_string(RoomStatus status) {
  switch (status) {
    case RoomStatus::Joining: return "joining";
    case RoomStatus::Joined: return "joined";
    case RoomStatus::Closed: return "closed";
  }
  return "closed";
}

std::shared_ptr<Room> Room::create(const std::shared_ptr<ConnectionPool>& pool, std::optional<Gateway> gateway,
                                   codec::HelloRoom hello, std::shared_ptr<RpcFilter> filter,
                                   std::optional<Downstream> downstream, TieredBackoff::RandomSource random,
                                   std::chrono::steady_clock::duration join_limit, std::string token_hint) {
  auto [sender, receiver] = RoomCommandChannel::create(pool);
  // The room's thread for life: its runner, sessions and sends run there.
  auto room = std::make_shared<Room>(Private{}, pool, pool->executor(), std::move(gateway), std::move(hello),
                                     std::move(filter), std::move(downstream), std::move(random), std::move(sender));
  room->join_.token_hint = std::move(token_hint);
  // start_runner receives the fully built room together with the command receiver.
  start_runner(room, room->executor(), std::move(receiver), join_limit);
  return room;
}

Room::Room(Private, const std::shared_ptr<ConnectionPool>& pool, asio::any_io_executor executor,
           std::optional<Gateway> gateway,
           codec::HelloRoom hello, std::shared_ptr<RpcFilter> filter, std::optional<Downstream> downstream,
           TieredBackoff::RandomSource random, std::unique_ptr<RoomCommandChannel::Sender> commands)
    : id_(next_id()),
      pool_(pool),
      executor_(std::move(executor)),
      gateway_(std::move(gateway)),
      filter_(std::move(filter)),
      downstream_(std::move(downstream)),
      commands_(std::move(commands)),
      backoff_(TieredBackoff::Clock::now(), std::move(random)) {
  // Positions are normalised here, so the sorted, one-per-channel rule holds from the first hello
  // on.
  normalize_positions(hello.positions);
  join_.hello = std::move(hello);
}

Room::~Room() = default;

void Room::push(RoomCommand command) { commands_->push(std::move(command)); }
Result<void, SendRefusal> Room::send_rpc(codec::Call call) {
  if (is_closed()) return {};  // discarded, as every command once the runner has ended
  const size_t weight = call_weight(call);
  // The weight is admitted before the push and released again if the channel refuses it, so a
  // refused push leaves the gate as it was.
  if (auto admitted = gate_.admit_call(weight); !admitted) return admitted;
  if (!commands_->push({RoomCommand::Call{std::move(call), weight}})) gate_.release_call(weight);
  return {};
}
void Room::close() { push({RoomCommand::Close{}}); }
void Room::resend_user_data() { push({RoomCommand::ResendUserData{}}); }
bool Room::is_closed() const { return commands_->is_closed(); }

std::optional<PeerId> Room::own_peer_id() const {
  // Zero means no peer id has been assigned yet.
  PeerId id = join_.own_peer_id.load();
  return id != 0 ? std::optional<PeerId>(id) : std::nullopt;
}

void Room::record_sent_positions(std::span<const Position> positions) {
  if (positions.empty()) return;
  // The same lock as hello(), so a reader never sees a half-updated position list.
  std::lock_guard guard(join_.session_lock);
  apply_sent_positions(join_.hello.positions, positions);
}

void Room::send_datagram(Bytes bytes) {
  // The snapshot keeps this writer alive for the queued send even if a session reset swaps it out
  // in the meantime.
  auto writer = session_writer();
  if (!writer) return;
  // The io_context lives as long as the pool and runs until its shutdown;
  // past that nothing would take the send.
  auto pool = pool_.lock();
  if (!pool || pool->is_closed()) return;
  // dispatch runs the send immediately when already on the room's executor and otherwise queues it
  // there; the send's result is discarded.
  asio::dispatch(executor_, [writer = std::move(writer), bytes = std::move(bytes)]() mutable {
    (void)writer->send_datagram(std::move(bytes));
  });
}

codec::HelloRoom Room::hello() const {
  std::lock_guard guard(join_.session_lock);
  // Returns a copy taken under the lock.
  return join_.hello;
}

std::optional<std::string> Room::server_address() const {
  auto writer = session_writer();
  if (!writer) return std::nullopt;
  return writer->server_uri();
}

std::shared_ptr<SessionWriter> Room::session_writer() const {
  std::lock_guard guard(connection_lock_);
  return writer_;
}

void Room::set_session_writer(std::shared_ptr<SessionWriter> writer) {
  std::lock_guard guard(connection_lock_);
  writer_ = std::move(writer);
}

void Room::session_reset() {
  std::shared_ptr<SessionWriter> old;
  SocketMap sockets;
  {
    std::lock_guard guard(connection_lock_);
    old = std::move(writer_);
    sockets = std::exchange(sockets_, SocketMap{});
    // The epoch is bumped under the same lock as the writer and sockets, so any insert_socket
    // still carrying the old epoch fails from here on.
    ++session_epoch_;
  }
  // The joined flag and the roster are cleared after the lock is dropped.
  gate_.set_joined(false);
  roster_.clear();
  // Released outside the lock: dropping them may close streams.
}

void Room::set_socket_hook(std::shared_ptr<SocketHook> hook) {
  std::lock_guard guard(connection_lock_);
  socket_hook_ = std::move(hook);
}

std::shared_ptr<SocketHook> Room::socket_hook() const {
  std::lock_guard guard(connection_lock_);
  return socket_hook_;
}

void Room::enable_sockets() { set_socket_hook(std::make_shared<IncomingSockets>()); }

void Room::deliver_socket_message(std::shared_ptr<Socket> socket, Bytes message) {
  if (downstream_) downstream_->emit_socket(std::move(socket), std::move(message));
}

// Null when the room has no downstream.
std::shared_ptr<FlowGate> Room::socket_gate() const { return downstream_ ? downstream_->gates().sockets : nullptr; }
bool Room::is_joined() const { return gate_.joined(); }
bool Room::has_peer(PeerId peer) const { return roster_.contains(peer); }

// The writer and epoch are read together, so a later insert_socket can tell whether the session
// changed in between.
Room::SessionSlot Room::session_slot() const {
  std::lock_guard guard(connection_lock_);
  return {writer_, session_epoch_};
}

// `replaced` is declared before the guard, so the socket it displaces is destroyed only after the
// lock is released. A stale epoch leaves the map untouched and returns false.
bool Room::insert_socket(const SocketKey& key, std::shared_ptr<Socket> socket, uint64_t epoch) {
  std::shared_ptr<Socket> replaced;
  std::lock_guard guard(connection_lock_);
  if (epoch != session_epoch_) return false;
  // operator[] creates the slot for a new key; for an existing key, the socket already there is
  // replaced.
  auto& slot = sockets_.entries[key];
  replaced = std::exchange(slot, std::move(socket));
  return true;
}

std::shared_ptr<Socket> Room::find_socket(const SocketKey& key) const {
  std::lock_guard guard(connection_lock_);
  auto found = sockets_.entries.find(key);
  return found != sockets_.entries.end() ? found->second : nullptr;
}

TieredBackoff::Clock::duration Room::next_connect_delay() {
  std::lock_guard guard(backoff_lock_);
  // The backoff has its own lock, separate from the connection state.
  return backoff_.get_delay(TieredBackoff::Clock::now());
}

}  // namespace vorn::client
