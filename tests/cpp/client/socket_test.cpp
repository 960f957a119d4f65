// Peer sockets: address packing, the stream framing decoder, and two rooms
// exchanging reliable and unreliable messages through the reference server.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/pool/connection_pool.hpp"
#include "client_lib/pool/session.hpp"
#include "client_lib/room/room.hpp"
#include "client_lib/socket/address.hpp"
#include "client_lib/socket/incoming.hpp"
#include "client_lib/socket/message_decoder.hpp"
#include "client_lib/socket/socket.hpp"
#include "common/datagram.hpp"
#include "common/codec/writer.hpp"
#include "client/reference_server_test.hpp"
#include "interop/devserver.hpp"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using Msgs = std::vector<std::vector<uint8_t>>;

// The static asserts fix part of the layout: the inbound flag is bit 0, and peer 1 with port 1
// packs to 0x22. Every packed case must stay below 2^53 and unpack to the same address.
TEST(SocketAddress, PacksInterleavedBitsBothWays) {
  static_assert(pack(SocketAddress{1, 1, false}) == 0x22);
  static_assert(pack(SocketAddress{0, 0, true}) == 1);
  const SocketAddress cases[] = {{0x12345678, 0xABCDE, true}, {0xFFFFFFFF, kMaxSocketPort, true}, {7, 1, false}};
  for (const auto& a : cases) {
    EXPECT_LT(pack(a), uint64_t{1} << 53);
    EXPECT_EQ(unpack(pack(a)), a) << a.peer_id;
  }
  // Every bit of the 53 lands in exactly one field.
  for (unsigned bit = 0; bit < 53; ++bit) EXPECT_EQ(pack(unpack(uint64_t{1} << bit)), uint64_t{1} << bit) << bit;
}

std::vector<uint8_t> length_bytes(uint64_t n) {
  std::vector<uint8_t> out;
  append_message_length(n, out);
  return out;
}

// Lengths take msgpack's smallest unsigned form: a positive fixint up to 127, then 0xcc, 0xcd,
// 0xce or 0xcf followed by 1, 2, 4 or 8 big-endian bytes. For example, 256 becomes 0xcd 0x01 0x00.
TEST(SocketMessageLength, IsTheMostCompactUnsignedForm) {
  const std::pair<uint64_t, std::vector<uint8_t>> cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0xcc, 0x80}},
      {256, {0xcd, 0x01, 0x00}},
      {65536, {0xce, 0x00, 0x01, 0x00, 0x00}},
      {uint64_t{1} << 32, {0xcf, 0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const auto& [n, bytes] : cases) EXPECT_EQ(length_bytes(n), bytes) << n;
}

// Feeds `stream` in pieces of `piece` bytes; the messages, or the error.
std::pair<Msgs, std::optional<SocketStreamError>> decode(const std::vector<uint8_t>& stream, size_t piece,
                                                           size_t max = 16) {
  // max is the longest message body the decoder accepts, 16 bytes unless a case passes another
  // value.
  SocketMessageDecoder decoder(max);
  Msgs out;
  // Stops at the first failed push and returns what was delivered up to then together with the
  // error. Later bytes are not fed.
  for (size_t i = 0; i < stream.size(); i += piece) {
    const size_t n = std::min(piece, stream.size() - i);
    auto pushed = decoder.push(std::span(stream).subspan(i, n), [&](std::vector<uint8_t> m) { out.push_back(m); });
    if (!pushed) return {out, pushed.error()};
  }
  return {out, std::nullopt};
}

TEST(SocketMessageDecoder, ReassemblesMessagesFromAnyPieces) {
  using E = SocketStreamError;
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    Msgs messages;
    std::optional<E> error;
  };
  // Every case runs in pieces of 1, 2, 3 and 64 bytes, so the decoder must carry half-read length
  // headers and bodies across pushes. Lengths in a wider form than needed are accepted. A length
  // above max fails with TooLong and the claimed length (0x11 is 17), after the earlier good
  // message was already delivered. A marker that is not an unsigned integer fails with NotALength.
  const Case cases[] = {
      {"empty message", {0x00}, {{}}, {}},
      {"two messages", {0x02, 'a', 'b', 0x00, 0x01, 'c'}, {{'a', 'b'}, {}, {'c'}}, {}},
      {"long form, not compact", {0xcd, 0x00, 0x02, 'x', 'y'}, {{'x', 'y'}}, {}},
      {"uint64 form", {0xcf, 0, 0, 0, 0, 0, 0, 0, 1, 'z'}, {{'z'}}, {}},
      {"exactly the limit", {0x10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}, {}},
      {"above the limit, after a good one", {0x01, 'a', 0x11}, {{'a'}}, E{E::Kind::TooLong, 17}},
      {"huge uint64 length", {0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {},
       E{E::Kind::TooLong, UINT64_MAX}},
      {"negative fixint", {0xff}, {}, E{E::Kind::NotALength}},
      {"a string marker", {0xa1, 'a'}, {}, E{E::Kind::NotALength}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{64}}) {
      auto [messages, error] = decode(c.stream, piece);
      EXPECT_EQ(messages, c.messages) << c.name << " in pieces of " << piece;
      EXPECT_EQ(error, c.error) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(SocketMessageDecoder, StaysFailedAndTellsWhereTheStreamMayEnd) {
  SocketMessageDecoder decoder(4);
  auto ignore = [](std::vector<uint8_t>) {};
  ASSERT_TRUE(decoder.push(std::vector<uint8_t>{0x02, 'a'}, ignore));
  // 'b' is still missing from the 2-byte message, so the stream may not end here.
  EXPECT_FALSE(decoder.at_boundary());
  ASSERT_TRUE(decoder.push(std::vector<uint8_t>{'b'}, ignore));
  EXPECT_TRUE(decoder.at_boundary());
  // 5 is above the limit of 4, so this push fails. The next push, an otherwise valid empty
  // message, fails too because the decoder stays failed.
  EXPECT_FALSE(decoder.push(std::vector<uint8_t>{0x05}, ignore));
  EXPECT_FALSE(decoder.push(std::vector<uint8_t>{0x00}, ignore));
}

// A socket datagram as the server relays it: prefix, header, payload.
Bytes socket_datagram(uint64_t address, std::string_view payload) {
  std::vector<uint8_t> out = {0x00};
  const std::vector<uint8_t> bytes(payload.begin(), payload.end());
  // The zeros after the address are the header's other fields, left at 0 for these tests.
  EXPECT_TRUE(datagram::append(datagram::Socket{{address, 0, 0}, bytes}, out));
  return Bytes(std::move(out));
}

TEST(IncomingSocketDatagrams, FindTheirSocketByAddressAndRefusePeerZero) {
  auto pool = ConnectionPool::create().value();
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<Socket>, std::string>> got;
  codec::HelloRoom hello;
  hello.token = "never connects";  // the room stays without a session
  auto room = Room::create(pool, std::nullopt, hello, std::make_shared<NoFilter>(),
                           Downstream([&](DownstreamMessage m) {
                             if (auto* s = std::get_if<DownstreamMessage::SocketMessage>(&m.value)) {
                               std::lock_guard lock(mu);
                               got.emplace_back(s->socket, std::string(s->message.begin(), s->message.end()));
                             }
                           }));
  IncomingSockets hook;
  auto deliver = [&](SocketAddress from, std::string_view payload) {
    const uint64_t address = pack(from);
    hook.incoming_datagram(room, ParsedDatagram::read(socket_datagram(address, payload)).value());
  };
  // Peer 0 is refused, so of the five deliveries only four reach the callback, as the size check
  // below shows.
  deliver({0, 5, false}, "from nobody");
  // Two datagrams from the same peer and port share one inbound socket, made by the first one. The
  // empty payload is still delivered. Neither needs a joined room or a roster entry.
  deliver({9, 5, false}, "a");
  deliver({9, 5, false}, "");
  // As if joined with peer 9 in the room (the room never connects).
  room->join_gate().set_joined(true);
  room->roster().apply(msgpack_value::Value(msgpack_value::Map{
      {msgpack_value::Value("PeerJoined"),
       msgpack_value::Value(msgpack_value::Map{{msgpack_value::Value("peer_id"), msgpack_value::Value(uint64_t{9})}})}}));
  auto mine = Socket::open(room, SocketType::Unreliable, 9, 0, 0).value();
  // With the flag set, the datagram answers a socket opened on this side, so it finds mine by its
  // port. A datagram with the flag clear instead gets an inbound socket whose own address has the
  // flag set, as got[0] shows.
  deliver({9, mine->own_address().port, true}, "answer");
  // Another port from the same peer gets its own inbound socket.
  deliver({9, 6, false}, "other");

  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].second, "a");
  EXPECT_EQ(got[1].second, "");
  EXPECT_EQ(got[0].first, got[1].first);
  EXPECT_TRUE(got[0].first->is_inbound());
  EXPECT_EQ(got[0].first->own_address(), (SocketAddress{9, 5, true}));
  EXPECT_EQ(got[2].first, mine);
  EXPECT_NE(got[3].first, got[0].first);
  pool->shutdown();
}

// ---- two peers through the reference server ----

struct Received {
  std::shared_ptr<Socket> socket;
  std::vector<uint8_t> data;
};

// Collects socket messages and room statuses from a room's downstream callback under one mutex.
// Each arrival wakes every waiter. Both lists only grow, so counts passed to wait() are totals
// since the inbox was made, not counts of new arrivals.
class SocketInbox {
 public:
  Downstream downstream() {
    return Downstream([this](DownstreamMessage message) {
      auto* s = std::get_if<DownstreamMessage::SocketMessage>(&message.value);
      // A status is recorded and the callback goes on, but only a socket message passes the
      // nullptr check below. Any other kind of message is ignored.
      if (auto* status = std::get_if<DownstreamMessage::Status>(&message.value)) {
        std::lock_guard lock(mu_);
        statuses_.push_back(status->status);
        cv_.notify_all();
      }
      if (s == nullptr) return;
      std::lock_guard lock(mu_);
      received_.push_back({s->socket, std::vector<uint8_t>(s->message.begin(), s->message.end())});
      cv_.notify_all();
    });
  }
  // Waits (bounded) until `count` messages arrived; all of them.
  std::vector<Received> wait(size_t count, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    // On timeout this returns fewer than count messages, and it may return more than count.
    // Callers check the size.
    cv_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
    return received_;
  }
  // Waits until the room reached `status` for the `nth` time (1-based).
  bool wait_status(RoomStatus status, size_t nth = 1, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    // Statuses are kept as a history, so nth = 2 waits for a second Joined, such as the one after
    // a kick and rejoin.
    return cv_.wait_for(lock, timeout, [&] { return static_cast<size_t>(std::count(statuses_.begin(), statuses_.end(), status)) >= nth; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  std::vector<RoomStatus> statuses_;
};

std::vector<uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

class SocketInterop : public ReferenceServerTest {
 protected:
  std::shared_ptr<Room> join(SocketInbox& inbox, const std::string& room_id, const std::string& user) {
    codec::HelloRoom hello;
    hello.token = server_->sfu_token(room_id, user);
    auto room = Room::create(pool_, std::nullopt, std::move(hello), std::make_shared<NoFilter>(), inbox.downstream());
    // Sockets are enabled before waiting for the join.
    room->enable_sockets();
    EXPECT_TRUE(inbox.wait_status(RoomStatus::Joined));
    // The own peer id comes with the "Joined" event, right after.
    for (int i = 0; i < 200 && !room->own_peer_id(); ++i) std::this_thread::sleep_for(10ms);
    return room;
  }
  // Waits (bounded) until `room` has `peer` in its roster: sockets go only
  // to peers in the room.
  static bool sees(const std::shared_ptr<Room>& room, PeerId peer) {
    // Polls up to 500 times, 10 ms apart, until the room is both joined and has the peer in its
    // roster.
    for (int i = 0; i < 500 && !(room->join_gate().joined() && room->roster().contains(peer)); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return room->roster().contains(peer);
  }
  static void meet(const std::shared_ptr<Room>& a, const std::shared_ptr<Room>& b) {
    EXPECT_TRUE(sees(a, b->own_peer_id().value_or(0)));
    EXPECT_TRUE(sees(b, a->own_peer_id().value_or(0)));
  }

};

TEST_F(SocketInterop, ReliableMessagesArriveInOrderAndTheAnswerFindsTheOpener) {
  SocketInbox a_in, b_in;
  auto a = join(a_in, "rel", "alice");
  auto b = join(b_in, "rel", "bob");
  meet(a, b);
  const PeerId a_id = a->own_peer_id().value_or(0);
  const PeerId b_id = b->own_peer_id().value_or(0);

  auto opened = Socket::open(a, SocketType::Reliable, b_id, 3, 7);
  ASSERT_TRUE(opened) << opened.error().message();
  auto socket = *opened;
  // Ids grow from the pool to its room to the room's sockets. The inbound socket made later at b
  // has a larger id still.
  EXPECT_GT(socket->id(), a->id());
  EXPECT_GT(a->id(), pool_->id());
  // The first socket of the room takes port 1, and the opener's own address has the inbound flag
  // clear.
  EXPECT_EQ(socket->own_address(), (SocketAddress{b_id, 1, false}));
  EXPECT_FALSE(socket->is_inbound());
  // The peer learns of the socket with its first message only.
  EXPECT_TRUE(b_in.wait(1, 300ms).empty());

  // A 300000-byte message filled with i * 7 truncated to a byte, so reordered or lost bytes change
  // the data. It follows an empty message and a short one.
  std::vector<uint8_t> big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const Msgs sent = {{}, text("hello"), big};
  for (const auto& m : sent) ASSERT_TRUE(socket->send(m));
  // Reliable messages arrive in send order on one inbound socket. That socket carries a's peer id
  // and the opener's priority and label.
  auto got = b_in.wait(3);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].data, sent[i]) << i;
  auto inbound = got[0].socket;
  EXPECT_EQ(got[2].socket, inbound);
  EXPECT_TRUE(inbound->is_inbound());
  EXPECT_EQ(inbound->remote_peer_id(), a_id);
  EXPECT_EQ(inbound->priority(), 3);
  EXPECT_EQ(inbound->label(), 7);
  EXPECT_GT(inbound->id(), socket->id());
  // Waits up to about two seconds for the socket's queue to drain to zero bytes.
  for (int i = 0; i < 200 && socket->unsent_bytes() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(socket->unsent_bytes(), 0u);

  // The answer comes back on the socket that opened the exchange.
  ASSERT_TRUE(inbound->send(text("back")));
  auto answers = a_in.wait(1);
  ASSERT_EQ(answers.size(), 1u);
  // The answer reaches the very socket object that opened the exchange, not a new one.
  EXPECT_EQ(answers[0].socket, socket);
  EXPECT_EQ(answers[0].data, text("back"));

  // A second socket takes the next port.
  auto second = Socket::open(a, SocketType::Unreliable, b_id, 0, 0);
  ASSERT_TRUE(second);
  // The next socket takes port 2 even though its type differs from the first.
  EXPECT_EQ((*second)->own_address().port, 2u);
}

TEST_F(SocketInterop, TheLimitIsTenMebibytesAndCloseDrainsTheQueue) {
  SocketInbox a_in, b_in;
  auto a = join(a_in, "limit", "alice");
  auto b = join(b_in, "limit", "bob");
  meet(a, b);
  auto socket = Socket::open(a, SocketType::Reliable, b->own_peer_id().value_or(0), 0, 0).value();

  // A message of exactly kMaxSocketMessageSize bytes is accepted. One byte more is refused, and
  // the error names 10485760 bytes, 10 * 1024 * 1024.
  std::vector<uint8_t> largest(codec::kMaxSocketMessageSize, 0x5a);
  ASSERT_TRUE(socket->send(largest));
  largest.push_back(0);
  auto refused = socket->send(largest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "message can be at most 10485760 bytes long");
  // A refused send leaves the socket usable.
  ASSERT_TRUE(socket->send(text("after")));
  // After close, sends fail with "socket closed", but the messages already queued still reach b,
  // as the wait for two shows.
  socket->close();
  auto closed = socket->send(text("late"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "socket closed");

  // Allows up to 60 s for the 10 MiB message to pass through the server.
  auto got = b_in.wait(2, 60s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data.size(), codec::kMaxSocketMessageSize);
  EXPECT_EQ(got[1].data, text("after"));
  // The peer can still send on its side after our close.
  ASSERT_TRUE(got[0].socket->send(text("still")));
  auto answers = a_in.wait(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].data, text("still"));
}

TEST_F(SocketInterop, UnreliableMessagesAndTheDatagramLimit) {
  SocketInbox a_in, b_in;
  auto a = join(a_in, "unrel", "alice");
  auto b = join(b_in, "unrel", "bob");
  meet(a, b);
  auto socket = Socket::open(a, SocketType::Unreliable, b->own_peer_id().value_or(0), 1, 2).value();
  std::vector<Received> got;
  // Sends up to 20 pings and waits 250 ms after each, since datagrams may be lost. More than one
  // ping may arrive, and only the first is checked.
  for (int i = 0; i < 20 && got.empty(); ++i) {  // datagrams may be lost
    ASSERT_TRUE(socket->send(text("ping")));
    got = b_in.wait(1, 250ms);
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].data, text("ping"));
  EXPECT_TRUE(got[0].socket->is_inbound());
  EXPECT_EQ(got[0].socket->type(), SocketType::Unreliable);
  EXPECT_EQ(got[0].socket->label(), 2);

  // 2000 bytes is refused here, and the error names the session's recent_max_datagram_size, or 0
  // when it is not known.
  auto refused = socket->send(std::vector<uint8_t>(2000));
  ASSERT_FALSE(refused);
  const size_t max = a->session_writer()->recent_max_datagram_size().value_or(0);
  EXPECT_EQ(refused.error().message(), "message can be at most " + std::to_string(max) + " bytes long");
  socket->close();
  EXPECT_EQ(socket->send(text("x")).error().message(), "socket closed");
}

TEST_F(SocketInterop, SocketsOfAnEndedSessionRefuseToSend) {
  SocketInbox a_in, b_in;
  auto a = join(a_in, "again", "alice");
  auto b = join(b_in, "again", "bob");
  meet(a, b);
  const PeerId b_id = b->own_peer_id().value_or(0);
  auto reliable = Socket::open(a, SocketType::Reliable, b_id, 0, 0).value();
  auto unreliable = Socket::open(a, SocketType::Unreliable, b_id, 0, 0).value();
  ASSERT_TRUE(reliable->send(text("before")));
  ASSERT_EQ(b_in.wait(1).size(), 1u);

  // Kicking a ends its session, and the room joins again, which shows as a second Joined status.
  server_->admin("POST", "/kick", {{"room_id", "again"}, {"peer_id", a->own_peer_id().value_or(0)}});
  ASSERT_TRUE(a_in.wait_status(RoomStatus::Joined, 2));
  // Sockets of the ended session refuse sends with "socket closed", reliable and unreliable alike.
  for (auto* socket : {&reliable, &unreliable}) {
    auto sent = (*socket)->send(text("after"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "socket closed");
  }
  // The roster is rebuilt after the rejoin, so the test waits for b again before opening a socket.
  ASSERT_TRUE(sees(a, b_id));  // the roster starts anew with the session's join
  // A new socket works on the new session.
  auto fresh = Socket::open(a, SocketType::Reliable, b_id, 0, 0).value();
  ASSERT_TRUE(fresh->send(text("new")));
  // The inbox is cumulative, so "before" counts as one of the two messages.
  auto got = b_in.wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].data, text("new"));
}

TEST_F(SocketInterop, AHighPrioritySocketOvertakesALowPriorityBacklog) {
  SocketInbox a_in, b_in;
  auto a = join(a_in, "prio", "alice");
  auto b = join(b_in, "prio", "bob");
  meet(a, b);
  const PeerId a_id = a->own_peer_id().value_or(0);
  const PeerId b_id = b->own_peer_id().value_or(0);
  auto low = Socket::open(a, SocketType::Reliable, b_id, 0, 0).value();
  auto high = Socket::open(a, SocketType::Reliable, b_id, 10, 1).value();
  ASSERT_TRUE(low->send(text("l")));
  ASSERT_TRUE(high->send(text("h")));
  ASSERT_EQ(b_in.wait(2).size(), 2u);

  // Behind a slow link both backlogs wait in this client; the one of the
  // higher priority goes first.
  server_->admin("POST", "/link_rate", {{"room_id", "prio"}, {"peer_id", a_id}, {"bytes_per_second", 400000}});
  constexpr size_t kLow = 16;
  constexpr size_t kHigh = 12;
  // The 16 low blocks of 32 KiB make 512 KiB, which takes more than a second at this rate. Most of
  // that backlog is still queued when the 12 high blocks follow 150 ms later.
  const std::vector<uint8_t> block(32 * 1024, 0x11);
  for (size_t i = 0; i < kLow; ++i) ASSERT_TRUE(low->send(block));
  std::this_thread::sleep_for(150ms);
  for (size_t i = 0; i < kHigh; ++i) ASSERT_TRUE(high->send(block));

  auto got = b_in.wait(2 + kLow + kHigh, 30s);
  // Lifts the throttle before the asserts below can end the test early.
  server_->admin("POST", "/link_rate", {{"room_id", "prio"}, {"peer_id", a_id}, {"bytes_per_second", 0}});
  ASSERT_EQ(got.size(), 2 + kLow + kHigh);
  // Finds the index of the last high-priority message (label 1). The first two messages, sent
  // before the throttle, are skipped.
  size_t last_high = 0;
  for (size_t i = 2; i < got.size(); ++i) {
    if (got[i].socket->label() == 1) last_high = i;
  }
  size_t low_before = 0;
  // Counts low messages (label 0) that arrived before the last high one. No more than half the low
  // backlog, eight blocks, may be ahead of it.
  for (size_t i = 2; i < last_high; ++i) low_before += got[i].socket->label() == 0 ? 1 : 0;
  // What was on its way before the high backlog came, and no more.
  EXPECT_LE(low_before, kLow / 2) << "low-priority messages before the last high-priority one";
}

// Writes `bytes` as one whole socket stream of `writer`'s session.
asio::awaitable<bool> write_raw_stream(std::shared_ptr<SessionWriter> writer, std::vector<uint8_t> bytes) {
  auto opened = co_await writer->uni_streams().get();
  if (!opened) co_return false;
  quic::SendStream stream = std::move(opened).value();
  auto written = co_await stream.write_all(bytes);
  if (!written) co_return false;
  co_return stream.finish().ok();
}

TEST_F(SocketInterop, ABrokenStreamEndsAloneAndOtherSocketsKeepWorking) {
  SocketInbox a_in, b_in;
  auto a = join(a_in, "broken", "alice");
  auto b = join(b_in, "broken", "bob");
  meet(a, b);
  const PeerId b_id = b->own_peer_id().value_or(0);

  // A good message, then a length above the limit with a little of its body.
  std::vector<uint8_t> bytes;
  // Builds a socket stream by hand: a UniHello addressed to b on port 99, a 2-byte message "ok",
  // then a length one above kMaxSocketMessageSize followed by 1000 bytes of body.
  ASSERT_TRUE(codec::encode(codec::UniHello{{pack(SocketAddress{b_id, 99, false}), 0, 0}}, bytes));
  append_message_length(2, bytes);
  bytes.insert(bytes.end(), {'o', 'k'});
  append_message_length(codec::kMaxSocketMessageSize + 1, bytes);
  bytes.insert(bytes.end(), 1000, 0xee);
  std::promise<bool> sent;
  // Runs the write on the pool's executor, and the test thread blocks on the promise until the
  // write ends. The exception pointer is ignored.
  asio::co_spawn(pool_->executor(), write_raw_stream(a->session_writer(), bytes),
                 [&sent](std::exception_ptr, bool ok) { sent.set_value(ok); });
  ASSERT_TRUE(sent.get_future().get());

  // b receives "ok" before its decoder fails on the oversized length, and no second message comes
  // from that stream.
  auto got = b_in.wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, text("ok"));
  auto socket = Socket::open(a, SocketType::Reliable, b_id, 0, 0).value();
  ASSERT_TRUE(socket->send(text("fine")));
  got = b_in.wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].data, text("fine"));
  // The new socket reaches b as a different inbound socket, showing the session survived the
  // broken stream.
  EXPECT_NE(got[1].socket, got[0].socket);
}

}  // namespace
}  // namespace vorn::client
