#include "client_lib/room/runner.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <deque>
#include <optional>
#include <variant>

#include "client_lib/connect/connect_cycle.hpp"
#include "client_lib/room/filter.hpp"
#include "client_lib/room/msgpack_value.hpp"
#include "client_lib/room/outgoing_call.hpp"
#include "client_lib/room/own_positions.hpp"
#include "client_lib/room/room.hpp"
#include "common/codec/writer.hpp"
#include "common/log.hpp"

namespace vorn::client {

namespace {

constexpr std::string_view kLog = "vorn::room";

bool ends_room(const RoomError& error) {
  return error.kind == RoomError::Kind::Abandoned || error.kind == RoomError::Kind::Requested;
}

class Runner {
 public:
  Runner(std::weak_ptr<Room> room, RoomCommandChannel::Receiver commands,
         std::chrono::steady_clock::duration join_limit)
      : room_(std::move(room)), commands_(std::move(commands)), join_limit_(join_limit) {}

  asio::awaitable<void> run();

 private:
  void emit_status(RoomStatus status, std::string message);
  // Waits, while connecting, for a close or for the room to go; calls and
  // resends wait for the join.
  asio::awaitable<RoomError> interrupted();
  // Takes every queued command: a close, or the channel closed, is the
  // returned end; anything else waits for the join.
  std::optional<RoomError> hold_commands();
  // The waiting commands are done with: their calls no longer count.
  void drop_waiting();
  // The worker: runs one session until it ends; returns why.
  asio::awaitable<RoomError> work(SessionHalves& session, const RoomFilter& rules);
  asio::awaitable<RoomError> read_session(SessionReader& reader, const RoomFilter& rules);
  // Ends with JoinTimeout unless the session joins before `deadline`;
  // otherwise waits until cancelled.
  asio::awaitable<RoomError> await_join(asio::steady_timer& deadline);
  // Holds commands until the session joins (`joined_wake` is cancelled
  // then), sends what waited, then every command as it comes.
  asio::awaitable<RoomError> run_commands(SessionWriter& writer, const RoomFilter& rules,
                                          asio::steady_timer& joined_wake);
  std::optional<RoomError> handle_item(SessionItem& item, const RoomFilter& rules);
  asio::awaitable<std::optional<RoomError>> handle_command(RoomCommand command, SessionWriter& writer,
                                                           const RoomFilter& rules);
  std::optional<RoomError> handle_datagram(const Bytes& datagram);
  std::optional<RoomError> handle_event(const Bytes& bytes, const RoomFilter& rules);
  static asio::awaitable<std::optional<RoomError>> send(SessionWriter& writer, const codec::Call& call);

  std::weak_ptr<Room> room_;
  RoomCommandChannel::Receiver commands_;
  const std::chrono::steady_clock::duration join_limit_;
  // The running session's: whether its "Joined" came, and the deadline for it.
  bool joined_ = false;
  asio::steady_timer* join_deadline_ = nullptr;
  asio::steady_timer* joined_wake_ = nullptr;
  // Commands made while not joined, in order, sent once a session joins.
  std::deque<RoomCommand> waiting_;
};

void Runner::emit_status(RoomStatus status, std::string message) {
  auto room = room_.lock();
  if (!room || !room->downstream()) return;
  room->downstream()->emit_room_status(room, status, std::move(message));
}

asio::awaitable<RoomError> Runner::interrupted() {
  for (;;) {
    co_await commands_.wait();
    if (auto end = hold_commands()) co_return std::move(*end);
  }
}

std::optional<RoomError> Runner::hold_commands() {
  while (auto command = commands_.try_receive()) {
    if (std::holds_alternative<RoomCommand::Close>(command->value)) return RoomError::requested();
    waiting_.push_back(std::move(*command));
  }
  if (commands_.is_closed()) return RoomError::abandoned();
  return std::nullopt;
}

void Runner::drop_waiting() {
  auto room = room_.lock();
  for (const auto& command : waiting_) {
    const auto* call = std::get_if<RoomCommand::Call>(&command.value);
    if (room && call) room->join_gate().release_call(call->weight);
  }
  waiting_.clear();
}

asio::awaitable<void> Runner::run() {
  log::debug(kLog, "starting connection");
  emit_status(RoomStatus::Joining, "initial connect");
  CycleKind kind = CycleKind::InitialJoin;
  std::optional<ConnectPolicy> policy;
  RoomError end;
  for (;;) {
    auto room = room_.lock();
    if (!room) {
      end = RoomError::abandoned();
      break;
    }
    codec::HelloRoom hello;
    room->with_hello([&](codec::HelloRoom& stored) {
      std::erase_if(stored.channel_masks, [](const codec::ChannelMaskEntry& e) { return e.peer_id != 0; });
      hello = stored;
    });
    // The stored user data stays unfiltered; each cycle's hellos carry a
    // filtered copy, so a sealing filter never seals twice.
    auto filtered = filter_user_data(*room->filter(), hello.user_data);
    if (!filtered) {
      end = std::move(filtered).error();
      break;
    }
    // A hello that no server takes would have the room reconnect forever.
    if (const size_t size = hello_size(hello, filtered->size()); size > codec::kMaxRoomMessageSize) {
      end = RoomError::encode(fmt::format("hello of {} bytes exceeds the limit of {} bytes", size,
                                          codec::kMaxRoomMessageSize));
      break;
    }
    std::weak_ptr<Room> weak = room_;
    const ConnectCycle cycle{
        kind,
        room->join_state(),
        room->pool(),
        room->gateway(),
        std::move(*filtered),
        [weak] {
          auto r = weak.lock();
          return r ? r->next_connect_delay() : std::chrono::steady_clock::duration::zero();
        },
        [this] { return interrupted(); },
        [this](const ConnectFailure& failure) { emit_status(RoomStatus::Joining, failure.message); },
    };
    RoomFilter rules(room->filter(), room->join_state());
    room.reset();  // never held across a wait

    // A session that opened but never joined failed its attempt: the cycle
    // goes on with its counters. Any other session end starts a new cycle.
    if (!policy) policy = new_connect_policy(cycle);
    if (!policy) {
      end = RoomError::abandoned();
      break;
    }
    auto connected = co_await run_connect_cycle(cycle, *policy);
    if (!connected) {
      end = std::move(connected).error();
      break;
    }
    SessionHalves session = std::move(*connected);
    if (room = room_.lock(); !room) {
      session.writer->close();
      end = RoomError::abandoned();
      break;
    }
    room->set_session_writer(session.writer);
    room.reset();
    emit_status(RoomStatus::Joined, "");

    RoomError error = co_await work(session, rules);
    // Ended on either side: the server must not keep a ghost peer of ours.
    session.writer->close();
    if (auto r = room_.lock()) r->session_reset();
    if (ends_room(error)) {
      end = std::move(error);
      break;
    }
    if (error.kind == RoomError::Kind::JoinTimeout) {
      ConnectFailure failure = std::get<ConnectPolicy::Failed>(policy->join_timed_out()).failure;
      if (policy->should_give_up(failure)) {
        end = RoomError::connect(std::move(failure.message));
        break;
      }
      emit_status(RoomStatus::Joining, failure.message);
      continue;
    }
    policy.reset();
    emit_status(RoomStatus::Joining, error.text);
    kind = CycleKind::Reconnect;
  }
  log::debug(kLog, "room closed; {}", end.text);
  commands_.close();
  drop_waiting();
  emit_status(RoomStatus::Closed, end.text);
}

asio::awaitable<RoomError> Runner::work(SessionHalves& session, const RoomFilter& rules) {
  using namespace asio::experimental::awaitable_operators;
  // Two loops on the one pool thread, so neither source starves the other;
  // whichever ends first ends the session and cancels the other. Session
  // items are handled without waiting, so they never interleave with each
  // other; a command waits only for its own send.
  joined_ = false;
  if (auto room = room_.lock(); room && room->downstream()) {
    session.reader.set_rpc_gate(room->downstream()->gates().events);
  }
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, join_limit_);
  asio::steady_timer joined_wake(executor, asio::steady_timer::time_point::max());
  join_deadline_ = &deadline;
  joined_wake_ = &joined_wake;
  auto ended = co_await (read_session(session.reader, rules) || run_commands(*session.writer, rules, joined_wake) ||
                         await_join(deadline));
  join_deadline_ = nullptr;
  joined_wake_ = nullptr;
  co_return std::visit([](RoomError& e) { return std::move(e); }, ended);
}

asio::awaitable<RoomError> Runner::await_join(asio::steady_timer& deadline) {
  for (;;) {
    std::error_code ec;
    co_await deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Another source ended the session: end at once, or the session would
    // wait for this branch.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return RoomError::connection_lost();
    if (!joined_ && !ec) co_return RoomError::join_timeout();
    // Joined (the wait was cancelled by the event): wait until cancelled.
    if (joined_) deadline.expires_at(asio::steady_timer::time_point::max());
  }
}

asio::awaitable<RoomError> Runner::read_session(SessionReader& reader, const RoomFilter& rules) {
  for (;;) {
    SessionItem item = co_await reader.next();
    if (auto end = handle_item(item, rules)) co_return std::move(*end);
  }
}

asio::awaitable<RoomError> Runner::run_commands(SessionWriter& writer, const RoomFilter& rules,
                                                asio::steady_timer& joined_wake) {
  using namespace asio::experimental::awaitable_operators;
  while (!joined_) {
    std::error_code ec;
    co_await (commands_.wait() || joined_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    if (auto end = hold_commands()) co_return std::move(*end);
  }
  while (!waiting_.empty()) {
    RoomCommand command = std::move(waiting_.front());
    waiting_.pop_front();
    if (auto end = co_await handle_command(std::move(command), writer, rules)) co_return std::move(*end);
  }
  for (;;) {
    co_await commands_.wait();
    auto command = commands_.try_receive();
    if (!command) co_return RoomError::abandoned();  // no item, so the channel closed
    if (auto end = co_await handle_command(std::move(*command), writer, rules)) co_return std::move(*end);
  }
}

std::optional<RoomError> Runner::handle_item(SessionItem& item, const RoomFilter& rules) {
  std::optional<RoomError> end;
  if (auto* rpc = std::get_if<SessionItem::ServerRpc>(&item.value)) {
    end = handle_event(rpc->bytes, rules);
  } else if (auto* failed = std::get_if<SessionItem::RpcError>(&item.value)) {
    end = RoomError::decode(failed->error.text);
  } else if (auto* datagram = std::get_if<SessionItem::Datagram>(&item.value)) {
    end = handle_datagram(datagram->bytes);
  } else if (auto* uni = std::get_if<SessionItem::UniStream>(&item.value)) {
    // An error ends the acceptance of socket streams only.
    if (uni->stream) {
      auto room = room_.lock();
      if (!room) return RoomError::abandoned();
      if (auto hook = room->socket_hook()) hook->incoming_stream(room, std::move(uni->stream).value());
    }
  } else {
    end = RoomError::connection_lost();
  }
  return end;
}

std::optional<RoomError> Runner::handle_event(const Bytes& bytes, const RoomFilter& rules) {
  size_t consumed = 0;
  auto event = msgpack_value::read(bytes.span(), consumed, msgpack_value::kMaxDepth);
  if (!event) return RoomError::decode(std::string(event.error().message()));
  auto kept = rules.filter_incoming(std::move(event).value());
  if (!kept) return std::nullopt;
  // A kept event is a map whose first key is the event's name.
  const std::string* name = kept->get<msgpack_value::Map>()->front().key.text();
  const bool joins = !joined_ && name != nullptr && *name == "Joined";
  // Maps reach the application keyed by text; an event with a key that has
  // no text form has no form there.
  const auto measured = msgpack_value::measure(*kept);
  if (!measured.keys_have_text_form) {
    log::debug(kLog, "dropped event because {}", msgpack_value::JsonWriteError{}.message());
    if (!joins) return std::nullopt;
  }
  auto room = room_.lock();
  if (room) room->roster().apply(*kept);
  if (joins) {
    joined_ = true;
    if (join_deadline_ != nullptr) join_deadline_->cancel();
    if (joined_wake_ != nullptr) joined_wake_->cancel();
    // Before the event goes out: whoever sees the join may send at once.
    if (room) room->join_gate().set_joined(true);
  }
  if (measured.keys_have_text_form && room && room->downstream()) {
    room->downstream()->emit_event(room, RoomEvent{std::move(kept).value(), measured.bytes});
  }
  return std::nullopt;
}

std::optional<RoomError> Runner::handle_datagram(const Bytes& bytes) {
  auto parsed = ParsedDatagram::read(bytes);
  if (!parsed) return RoomError::datagram(parsed.error().message());
  auto room = room_.lock();
  if (!room) return std::nullopt;
  if (parsed->is_socket()) {
    if (auto hook = room->socket_hook()) hook->incoming_datagram(room, *parsed);
    return std::nullopt;
  }
  const datagram::MediaHeader* media = parsed->media();
  if (media == nullptr || !room->downstream()) return std::nullopt;
  const ChannelMask mask = room->with_hello([&](const codec::HelloRoom& hello) {
    return received_channel_mask(media->positions.span(), hello.positions);
  });
  room->downstream()->emit_media(room, mask, std::move(*parsed));
  return std::nullopt;
}

asio::awaitable<std::optional<RoomError>> Runner::send(SessionWriter& writer, const codec::Call& call) {
  auto sent = co_await writer.send_rpc(call);
  if (!sent) co_return RoomError::encode(sent.error().text);
  co_return std::nullopt;
}

asio::awaitable<std::optional<RoomError>> Runner::handle_command(RoomCommand command, SessionWriter& writer,
                                                                 const RoomFilter& rules) {
  if (auto* call = std::get_if<RoomCommand::Call>(&command.value)) {
    // Sent or dropped from here on: it no longer waits.
    if (auto room = room_.lock()) room->join_gate().release_call(call->weight);
    auto filtered = rules.filter_outgoing(std::move(call->call));
    if (!filtered) {
      log::warn(kLog, "dropped call because {}", filtered.error().message());
      co_return std::nullopt;
    }
    if (log::enabled(log::Level::Debug)) {
      // The name and size only: the content may be sealed data's plaintext.
      std::vector<uint8_t> encoded;
      (void)codec::encode(*filtered, encoded);
      log::debug(kLog, "sending rpc {} ({} bytes)", filtered->variant_name(), encoded.size());
    }
    co_return co_await send(writer, *filtered);
  }
  if (std::holds_alternative<RoomCommand::ResendUserData>(command.value)) {
    auto room = room_.lock();
    if (!room) co_return RoomError::abandoned();
    auto stored = room->with_hello([](const codec::HelloRoom& hello) { return hello.user_data; });
    auto filtered = filter_user_data(*room->filter(), stored);
    room.reset();
    if (!filtered) co_return std::move(filtered).error();
    codec::PeerChange change;
    change.user_data = codec::UserData::from_bytes(std::move(*filtered));
    // Named, not a temporary: GCC 12 destroys some temporaries of a co_await
    // expression twice.
    const codec::Call call{codec::ChangeSelf{std::move(change)}};
    co_return co_await send(writer, call);
  }
  co_return RoomError::requested();
}

}  // namespace

void start_runner(const std::shared_ptr<Room>& room, asio::any_io_executor executor,
                  RoomCommandChannel::Receiver commands, std::chrono::steady_clock::duration join_limit) {
  auto task = [](std::unique_ptr<Runner> runner) -> asio::awaitable<void> { co_await runner->run(); };
  asio::co_spawn(executor, task(std::make_unique<Runner>(room, std::move(commands), join_limit)), asio::detached);
}

}  // namespace vorn::client
