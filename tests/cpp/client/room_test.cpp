// Rooms against the reference server: joining directly and through the
// gateway, the connect cycle's give-up rules, reconnects with the stored
// hello, two peers exchanging events and voice, closing and dropping.
#include "client_lib/room/room.hpp"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client_lib/pool/connection_pool.hpp"
#include "client_lib/room/cipher_context.hpp"
#include "client_lib/room/cipher_state.hpp"
#include "client_lib/room/outgoing_call.hpp"
#include "client_lib/room/voice_send.hpp"
#include "crypto/crypto_support.hpp"
#include "common/datagram.hpp"
#include "common/log.hpp"
#include "common/token.hpp"
#include "client/reference_server_test.hpp"
#include "interop/devserver.hpp"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// What a room delivered, without the room itself (holding it would keep the
// room alive).
struct Delivered {
  // Which of the fields below are filled depends on kind; Status is the default, so status
  // deliveries never set it.
  enum class Kind { Status, Event, Media } kind = Kind::Status;
  RoomStatus status = RoomStatus::Joining;
  std::string message;  // status message
  Json event;
  PeerId sender = 0;
  ChannelMask mask = 0;
  std::vector<uint8_t> datagram;
  // Stamped when the recorder builds the entry, so it is the delivery time used for the backoff
  // checks.
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

// Keeps every downstream message in arrival order and lets a test wait for one by index. Marks
// from size() let a test search only after a known point. The downstream callback captures this,
// so a Recorder must outlive every delivery of the rooms that use it.
class Recorder {
 public:
  Downstream downstream() {
    return Downstream([this](DownstreamMessage message) {
      Delivered d;
      if (auto* s = std::get_if<DownstreamMessage::Status>(&message.value)) {
        d.status = s->status;
        d.message = s->message;
      } else if (auto* e = std::get_if<DownstreamMessage::Event>(&message.value)) {
        d.kind = Delivered::Kind::Event;
        // The event is converted from msgpack to JSON text and parsed, so tests can index it by
        // name; value() throws if conversion fails.
        d.event = Json::parse(msgpack_value::to_json(e->event.value).value());
      } else if (auto* m = std::get_if<DownstreamMessage::Media>(&message.value)) {
        d.kind = Delivered::Kind::Media;
        d.sender = m->datagram.sender();
        d.mask = m->channel_mask;
        // The bytes are copied so the record needs nothing from the message after the callback
        // returns.
        d.datagram.assign(m->datagram.bytes.begin(), m->datagram.bytes.end());
      }
      // The message is converted before taking the lock, which is held only for the push and the
      // wake-up.
      std::lock_guard lock(mu_);
      delivered_.push_back(std::move(d));
      // notify_all because several waiters may be looking for different deliveries; each rescans
      // with its own predicate.
      cv_.notify_all();
    });
  }

  // Waits (bounded) for a delivery matching `pred` at index `from` or later;
  // returns its index.
  std::optional<size_t> wait_for(const std::function<bool(const Delivered&)>& pred, size_t from = 0,
                                 std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    std::optional<size_t> found;
    // The predicate is checked before blocking and on each wake, so a match already recorded is
    // found at once; on timeout found stays empty.
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < delivered_.size(); ++i) {
        if (pred(delivered_[i])) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<size_t> wait_status(RoomStatus status, size_t from = 0, std::chrono::milliseconds timeout = 10s) {
    // The lambda captures status by reference; it is only called inside this wait.
    return wait_for([&](const Delivered& d) { return d.kind == Delivered::Kind::Status && d.status == status; },
                    from, timeout);
  }
  std::optional<size_t> wait_event(const std::string& name, size_t from = 0,
                                   std::chrono::milliseconds timeout = 10s) {
    return wait_for([&](const Delivered& d) { return d.kind == Delivered::Kind::Event && d.event.contains(name); },
                    from, timeout);
  }

  // Returns a copy, since a reference into the vector could move when a later delivery makes it
  // grow.
  Delivered at(size_t i) {
    std::lock_guard lock(mu_);
    return delivered_.at(i);
  }
  // When each status arrived.
  std::vector<std::chrono::steady_clock::time_point> status_times() {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (const auto& d : delivered_) {
      if (d.kind == Delivered::Kind::Status) out.push_back(d.at);
    }
    return out;
  }
  std::vector<std::pair<RoomStatus, std::string>> statuses() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<RoomStatus, std::string>> out;
    for (const auto& d : delivered_) {
      if (d.kind == Delivered::Kind::Status) out.emplace_back(d.status, d.message);
    }
    return out;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return delivered_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivered> delivered_;
};

// Seals by XOR with one byte, so the wire carries other bytes than the
// application gave and only a peer with the same filter reads them back.
class XorFilter final : public RpcFilter {
 public:
  // XOR with a fixed byte undoes itself, so the same function seals on the way out and opens on
  // the way in.
  static std::vector<uint8_t> flip(std::span<const uint8_t> in) {
    std::vector<uint8_t> out(in.begin(), in.end());
    for (auto& b : out) b ^= 0x5a;
    return out;
  }
  std::optional<std::vector<uint8_t>> outgoing_user_data(std::span<const uint8_t> d) override { return flip(d); }
  std::optional<std::vector<uint8_t>> incoming_user_data(PeerId, std::span<const uint8_t> d) override {
    return flip(d);
  }
  std::optional<std::vector<uint8_t>> outgoing_message(std::span<const uint8_t> d) override { return flip(d); }
  std::optional<std::vector<uint8_t>> incoming_message(PeerId, std::span<const uint8_t> d) override {
    return flip(d);
  }
};

using Statuses = std::vector<std::pair<RoomStatus, std::string>>;

// A call as the application's send_rpc hands it to the room.
codec::Call call_of(const std::string& json) {
  // Parses the JSON as an application call; on failure the EXPECT records the error and an empty
  // Call is returned so the test can go on.
  auto call = read_call(json, Sealing{}, [](size_t) { return size_t{0}; });
  EXPECT_TRUE(call) << call.error().message();
  return call ? std::move(call).value() : codec::Call{};
}

class RoomInterop : public ReferenceServerTest {
 protected:
  std::shared_ptr<Room> join(Recorder& recorder, std::string token, std::optional<Gateway> gateway = std::nullopt,
                             std::shared_ptr<RpcFilter> filter = std::make_shared<NoFilter>(),
                             codec::HelloRoom hello = {}) {
    // The token travels in the hello; every other hello field is left as the caller gave it.
    hello.token = std::move(token);
    return Room::create(pool_, std::move(gateway), std::move(hello), std::move(filter), recorder.downstream());
  }

  // Waits until the room joined and its "Joined" event arrived; the own
  // peer id.
  PeerId joined(Recorder& recorder, const std::shared_ptr<Room>& room, size_t from = 0) {
    // The Joined event is searched from the Joined status onward, so an event from an earlier
    // session is not taken; the own id is 0 if the room has none.
    auto status = recorder.wait_status(RoomStatus::Joined, from);
    EXPECT_TRUE(status) << "not joined";
    auto event = recorder.wait_event("Joined", status.value_or(0));
    EXPECT_TRUE(event);
    return room->own_peer_id().value_or(0);
  }

  // Reads the server's view through its admin interface; a room the server no longer lists yields
  // no peers, the same as an empty room.
  std::vector<Json> server_peers(const std::string& room_id) {
    const Json rooms = server_->admin("GET", "/rooms");
    for (const auto& r : rooms.at("rooms")) {
      if (r.at("room_id") == room_id) return r.at("peers").get<std::vector<Json>>();
    }
    return {};
  }

};

// Collects the log lines of the room client while it exists.
class LogCapture {
 public:
  LogCapture() {
    // The sink is process-wide, so only one capture should exist at a time; the destructor
    // installs an empty sink to stop capturing.
    log::set_sink([this](log::Level, std::string_view, std::string_view message) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(message);
    });
  }
  ~LogCapture() { log::set_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    // Returns a copy so the caller can search it while the room keeps logging.
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(RoomInterop, DirectJoinThenCloseByRequest) {
  LogCapture logs;
  Recorder recorder;
  // A media-server token, so the room connects straight to the media server without a gateway.
  auto room = join(recorder, server_->sfu_token("direct"));
  const PeerId own = joined(recorder, room);
  EXPECT_NE(own, 0u);
  EXPECT_EQ(room->server_address(), "https://" + server_->media_address());
  EXPECT_EQ(room->hello().room_id, "direct");  // from the "Joined" event
  EXPECT_FALSE(room->is_closed());

  // send_rpc's true means the call was accepted for sending, not that the server answered.
  EXPECT_TRUE(room->send_rpc(call_of(R"({"Ping":{"id":1}})")));
  EXPECT_TRUE(room->send_rpc(call_of(R"({"SendMessage":{"message":"x"}})")));
  room->close();
  ASSERT_TRUE(recorder.wait_status(RoomStatus::Closed));
  EXPECT_TRUE(room->is_closed());
  EXPECT_TRUE(room->send_rpc(call_of(R"({"Ping":{"id":1}})")));  // discarded, no harm
  // Exactly these three statuses: the send calls and the late one after closing add none.
  EXPECT_EQ(recorder.statuses(), (Statuses{{RoomStatus::Joining, "initial connect"},
                                           {RoomStatus::Joined, ""},
                                           {RoomStatus::Closed, "room closed by user request"}}));
  // Once closed the room reports no server address.
  EXPECT_FALSE(room->server_address());
  const auto lines = logs.lines();
  // A call's name and size, never its content (which may be sealed data's
  // plaintext).
  for (const char* expected : {"starting connection", "connecting to sfu; attempt: 1", "sending rpc Ping (11 bytes)",
                               "sending rpc SendMessage (36 bytes)", "room closed; room closed by user request"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
}

TEST_F(RoomInterop, GatewayExchangeThenJoin) {
  auto gateway = parse_gateway(server_->gateway_url());
  // Each test in this file pairs a room with its own room id, so rooms from different tests never
  // meet on the shared server.
  ASSERT_TRUE(gateway);
  Recorder recorder;
  auto room = join(recorder, server_->token("via-gateway", "user1", "'gateway'"), *gateway);
  joined(recorder, room);
  // The media-server token replaced the gateway token in the stored hello.
  auto stored = token::parse(room->hello().token);
  ASSERT_TRUE(stored);
  // The stored token must admit the media-server audience, which a gateway token would not.
  EXPECT_TRUE(token::admits_audience(stored->claims, token::Audience::Sfu, false));
  EXPECT_EQ(recorder.statuses().front(), std::make_pair(RoomStatus::Joining, std::string("initial connect")));
}

TEST_F(RoomInterop, GatewayRepliesThatEndTheInitialJoin) {
  auto gateway = parse_gateway(server_->gateway_url());
  ASSERT_TRUE(gateway);
  struct Case {
    std::string kind;
    Statuses expected;  // the statuses after "initial connect"
    std::string closed_prefix;
  };
  const std::vector<Case> cases = {
      // refusals count against the token: one attempt
      {"error", {}, "nope"},
      {"not_json", {}, "gateway returned invalid json; "},
      // a similar token does not: the initial join's three attempts
      {"similar",
       {{RoomStatus::Joining, "received similar token"}, {RoomStatus::Joining, "received similar token"}},
       "received similar token"},
  };
  for (const auto& c : cases) {
    // The gateway answers the next three requests with this kind of reply, enough for every
    // attempt the initial join makes.
    server_->admin("POST", "/gateway/reply", {{"kind", c.kind}, {"message", "nope"}, {"count", 3}});
    Recorder recorder;
    auto room = join(recorder, server_->token("gw-" + c.kind, "user1", "'gateway'"), *gateway);
    auto closed = recorder.wait_status(RoomStatus::Closed);
    ASSERT_TRUE(closed) << c.kind;
    auto statuses = recorder.statuses();
    // The initial connect, the case's middle statuses and the closing status, hence two more than
    // expected.
    ASSERT_EQ(statuses.size(), c.expected.size() + 2) << c.kind;
    EXPECT_EQ(statuses.front(), std::make_pair(RoomStatus::Joining, std::string("initial connect")));
    EXPECT_EQ(Statuses(statuses.begin() + 1, statuses.end() - 1), c.expected) << c.kind;
    // rfind with position 0 only matches at the start, so this checks that the close message
    // begins with the prefix.
    EXPECT_EQ(statuses.back().second.rfind(c.closed_prefix, 0), 0u) << c.kind << ": " << statuses.back().second;
    if (c.kind == "similar") {
      // The backoff between attempts: 0 ms, then 100 and 200 ms with 10 %
      // jitter (upper bounds loose for a busy machine).
      const auto at = recorder.status_times();
      // at[0] is the initial connect, at[1] and at[2] the two retries and at[3] the close; 100 ms
      // and 200 ms less their 10 % jitter give the 90 ms and 180 ms floors.
      EXPECT_GE(at[2] - at[1], 90ms);
      EXPECT_GE(at[3] - at[2], 180ms);
      EXPECT_LT(at[3] - at[1], 2s);
    }
    // SetUp only resets per test, so each case clears the gateway reply the previous one set.
    server_->admin("POST", "/reset");
  }
}

TEST_F(RoomInterop, ACloseWhileTheGatewayIsSilentEndsTheRoomAtOnce) {
  auto gateway = parse_gateway(server_->gateway_url());
  ASSERT_TRUE(gateway);
  server_->admin("POST", "/gateway/reply", {{"kind", "silent"}});
  Recorder recorder;
  auto room = join(recorder, server_->token("gw-silent", "user1", "'gateway'"), *gateway);
  ASSERT_TRUE(recorder.wait_status(RoomStatus::Joining));
  std::this_thread::sleep_for(200ms);  // the request is under way
  const auto asked = std::chrono::steady_clock::now();
  // The close arrives while the gateway request is still unanswered.
  room->close();
  ASSERT_TRUE(recorder.wait_status(RoomStatus::Closed, 0, 5s));
  // Closing must not wait for the gateway request to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(recorder.statuses(), (Statuses{{RoomStatus::Joining, "initial connect"},
                                           {RoomStatus::Closed, "room closed by user request"}}));
}

TEST_F(RoomInterop, TokenFailuresEndTheInitialJoinAfterOneAttempt) {
  server_->admin("POST", "/reject_hellos", {{"message", "full"}, {"count", 5}});
  struct Case {
    std::string name;
    std::string token;
    std::string closed_with;
  };
  // Each case expects exactly one Joining before Closed: a refused or unreadable token is not
  // retried.
  const std::vector<Case> cases = {
      {"rejected hello", server_->sfu_token("rejected"), "open room was rejected: full"},
      {"no customer, no gateway",
       server_->signed_token({{"uid", "u"}, {"rid", "r"}, {"aud", {"sfu"}}, {"adr", server_->media_address()}}),
       "token got rejected"},
      {"not a token", "not-a-token", "invalid initial token"},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    auto room = join(recorder, c.token);
    ASSERT_TRUE(recorder.wait_status(RoomStatus::Closed)) << c.name;
    EXPECT_EQ(recorder.statuses(),
              (Statuses{{RoomStatus::Joining, "initial connect"}, {RoomStatus::Closed, c.closed_with}}))
        << c.name;
    EXPECT_TRUE(room->is_closed());
  }
}

TEST_F(RoomInterop, TheInternalParameterRelaxesTlsTowardsTheMediaServer) {
  // A null value unsets SSL_CERT_FILE for this test only, so the server's CA is not trusted unless
  // the hello relaxes the checks.
  test::ScopedEnv untrusted("SSL_CERT_FILE", nullptr);
  codec::HelloRoom relaxed;
  // Both relaxations are needed: certificates not signed by a trusted CA and host names that do
  // not match.
  relaxed.parameters["__internal"] = {{"allow_invalid_certificates", true}, {"allow_invalid_hostnames", true}};
  Recorder relaxed_log;
  auto room = join(relaxed_log, server_->sfu_token("relaxed"), std::nullopt, std::make_shared<NoFilter>(), relaxed);
  joined(relaxed_log, room);
  EXPECT_TRUE(room->hello().parameters.contains("__internal"));  // kept, never sent

  Recorder strict_log;
  // The same room without the relaxation must fail on TLS.
  auto strict = join(strict_log, server_->sfu_token("relaxed"));
  ASSERT_TRUE(strict_log.wait_status(RoomStatus::Closed));
  EXPECT_EQ(strict_log.statuses().size(), 4u);  // three attempts, none counted against the token
}

TEST_F(RoomInterop, ThreeConnectTimeoutsEndTheInitialJoin) {
  // A UDP port that takes datagrams and never answers.
  asio::io_context io;
  // Port 0 lets the system pick a free port; the socket is never read, so nothing ever answers a
  // datagram sent to it.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  Recorder recorder;
  auto started = std::chrono::steady_clock::now();
  // The token's address points the room at the silent port instead of the media server.
  auto room = join(recorder, server_->sfu_token("silent", "user1", address));
  ASSERT_TRUE(recorder.wait_status(RoomStatus::Closed, 0, 25s));
  // Each opening waits 5 s before giving up, so three attempts take at least 15 s.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);  // three openings of 5 s
  EXPECT_EQ(recorder.statuses(), (Statuses{{RoomStatus::Joining, "initial connect"},
                                           {RoomStatus::Joining, "connect timeout"},
                                           {RoomStatus::Joining, "connect timeout"},
                                           {RoomStatus::Closed, "connect timeout"}}));
}

TEST_F(RoomInterop, ASessionThatNeverJoinsFailsItsAttemptLikeAConnectTimeout) {
  struct Case {
    int unjoined;  // sessions the server answers Ok and never joins
    Statuses statuses;
  };
  // Each unjoined session shows Joined and then "join timeout"; one such session is followed by a
  // real join, while three end the initial join like three connect timeouts.
  const Case cases[] = {
      {1, {{RoomStatus::Joining, "initial connect"}, {RoomStatus::Joined, ""}, {RoomStatus::Joining, "join timeout"},
           {RoomStatus::Joined, ""}}},
      {3, {{RoomStatus::Joining, "initial connect"}, {RoomStatus::Joined, ""}, {RoomStatus::Joining, "join timeout"},
           {RoomStatus::Joined, ""}, {RoomStatus::Joining, "join timeout"}, {RoomStatus::Joined, ""},
           {RoomStatus::Closed, "join timeout"}}},
  };
  for (const auto& c : cases) {
    server_->admin("POST", "/misbehave", {{"action", "hello_unjoined"}, {"count", c.unjoined}});
    Recorder recorder;
    codec::HelloRoom hello;
    hello.token = server_->sfu_token("unjoined");
    // TieredBackoff::system_random and 300 ms are passed explicitly; the "join timeout" statuses
    // follow each session that is never joined.
    auto room = Room::create(pool_, std::nullopt, std::move(hello), std::make_shared<NoFilter>(),
                             recorder.downstream(), TieredBackoff::system_random, 300ms);
    // Either a later session joins, or the third failure ends the initial join.
    if (c.statuses.back().first == RoomStatus::Joined) {
      ASSERT_TRUE(recorder.wait_event("Joined", 0, 20s)) << c.unjoined;
    } else {
      ASSERT_TRUE(recorder.wait_status(RoomStatus::Closed, 0, 20s)) << c.unjoined;
    }
    EXPECT_EQ(recorder.statuses(), c.statuses) << c.unjoined;
    // The recorder goes with this iteration: the room must have said its
    // last word into it first.
    room->close();
    // Searching from 0 also finds a close that was already delivered when the initial join gave
    // up.
    ASSERT_TRUE(recorder.wait_status(RoomStatus::Closed, 0, 5s)) << c.unjoined;
  }
}

TEST_F(RoomInterop, AReconnectKeepsTryingPastThreeFailures) {
  Recorder recorder;
  auto room = join(recorder, server_->sfu_token("outage"));
  joined(recorder, room);
  // Stops the media server under the joined room, so every reconnect attempt fails until it starts
  // again.
  server_->admin("POST", "/media/stop");
  // Only statuses delivered after this mark count towards the failures.
  size_t from = recorder.size();
  // The loss, then three failures: the third would end an initial join.
  for (int failures = 0; failures < 4; ++failures) {
    auto next = recorder.wait_status(RoomStatus::Joining, from, 30s);
    ASSERT_TRUE(next) << "after " << failures << " failures";
    // The next search starts past the status just found, so each turn waits for a new one.
    from = *next + 1;
  }
  server_->admin("POST", "/media/start");
  ASSERT_TRUE(recorder.wait_status(RoomStatus::Joined, from, 30s));
  // A reconnect after a successful join has no attempt limit, so no Closed status may appear.
  for (const auto& [status, message] : recorder.statuses()) EXPECT_NE(status, RoomStatus::Closed) << message;
}

TEST_F(RoomInterop, AKickedPeerRejoinsWithTheStoredHello) {
  // Both peers share the stateless filter, so each reads what the other sealed.
  auto filter = std::make_shared<XorFilter>();
  Recorder a_log;
  Recorder b_log;
  auto a = join(a_log, server_->sfu_token("kick", "alice"), std::nullopt, filter);
  joined(a_log, a);
  auto b = join(b_log, server_->sfu_token("kick", "bob"), std::nullopt, filter);
  const PeerId b_id = joined(b_log, b);
  const PeerId a_id = a->own_peer_id().value_or(0);

  EXPECT_TRUE(b->send_rpc(call_of(R"({"ChangeSelf":{"user_data":{"name":"bob"}}})")));
  // Bob sets masks for peer 0 and for Alice, replacing any set before.
  EXPECT_TRUE(b->send_rpc(call_of(R"({"SetChannelMasks":{"masks":[[0,2],[)" + std::to_string(a_id) + R"(,6]],"reset":true}})")));
  ASSERT_TRUE(a_log.wait_for([](const Delivered& d) {
    return d.kind == Delivered::Kind::Event && d.event.contains("PeerChanged") &&
           d.event["PeerChanged"]["user_data"] == Json{{"name", "bob"}};
  }));
  auto token_event = b_log.wait_event("NewReconnectToken");
  ASSERT_TRUE(token_event);
  const std::string reconnect_token = b_log.at(*token_event).event["NewReconnectToken"]["token"];
  // The reconnect token replaces the stored token, so a rejoin presents it.
  EXPECT_EQ(b->hello().token, reconnect_token);  // what the rejoin's hello carries

  const size_t mark = b_log.size();
  const size_t a_mark = a_log.size();
  // The server drops Bob's session; his room must reconnect on its own.
  server_->admin("POST", "/kick", {{"room_id", "kick"}, {"peer_id", b_id}});
  auto lost = b_log.wait_status(RoomStatus::Joining, mark);
  ASSERT_TRUE(lost);
  // The status for the lost connection carries a reason.
  EXPECT_FALSE(b_log.at(*lost).message.empty());
  joined(b_log, b, *lost);

  // Alice sees Bob's user data as he set it: stored unfiltered, filtered
  // once for the new hello.
  auto rejoined = a_log.wait_for(
      [&](const Delivered& d) {
        return d.kind == Delivered::Kind::Event && d.event.contains("PeerJoined") &&
               d.event["PeerJoined"]["user_id"] == "bob";
      },
      a_mark);
  ASSERT_TRUE(rejoined);
  EXPECT_EQ(a_log.at(*rejoined).event["PeerJoined"]["user_data"], (Json{{"name", "bob"}}));

  // The new session's reconnect token replaces the stored one in turn.
  auto renewed = b_log.wait_event("NewReconnectToken", *lost);
  ASSERT_TRUE(renewed);
  const std::string renewed_token = b_log.at(*renewed).event["NewReconnectToken"]["token"];
  const auto hello = b->hello();
  EXPECT_EQ(hello.token, renewed_token);
  // Of the two masks Bob set, the stored hello keeps only the entry for peer 0.
  EXPECT_EQ(hello.channel_masks, (std::vector<codec::ChannelMaskEntry>{{0, 2}}));

  // A resend filters the stored copy once more, not its filtered form.
  const size_t resent_mark = a_log.size();
  // Resends Bob's stored user data to the room.
  b->resend_user_data();
  auto resent = a_log.wait_event("PeerChanged", resent_mark);
  ASSERT_TRUE(resent);
  EXPECT_EQ(a_log.at(*resent).event["PeerChanged"]["user_data"], (Json{{"name", "bob"}}));
}

TEST_F(RoomInterop, PoolShutdownEndsItsRooms) {
  Recorder recorder;
  auto room = join(recorder, server_->sfu_token("shutdown"));
  joined(recorder, room);
  // The shutdown closes the room before it returns, which the next check relies on.
  pool_->shutdown();
  EXPECT_TRUE(room->is_closed());
  // Harmless once the pool's thread is gone.
  EXPECT_TRUE(room->send_rpc(call_of(R"({"Ping":{"id":1}})")));
  const std::vector<uint8_t> datagram{0x00, 0x00, 0x01, 0x90};
  // The voice path refuses with an error instead, and its message names the closed room.
  EXPECT_EQ(send_voice_datagram(*room, nullptr, datagram).error().message(), "room has been closed");
  // Closing a room the shutdown already ended must also do nothing harmful.
  room->close();
}

// Builds a session-prefixed audio datagram from sender, positions and payload; the sequence number
// and time point are fixed.
std::vector<uint8_t> voice(PeerId sender, std::initializer_list<Position> positions, std::vector<uint8_t> payload) {
  datagram::Audio audio;
  audio.header.peer_id = sender;
  for (const auto& p : positions) audio.header.positions.push_back(p);
  audio.content.sequence_number = 1;
  audio.content.time_point = 1800;
  audio.content.payload = payload;
  std::vector<uint8_t> out = {0x00};  // session prefix
  EXPECT_TRUE(datagram::append(datagram::Datagram(audio), out));
  return out;
}

TEST_F(RoomInterop, TwoPeersExchangeMessagesAndVoice) {
  auto xor_filter = std::make_shared<XorFilter>();
  Recorder a_log;
  Recorder b_log;
  Recorder plain_log;
  codec::HelloRoom b_hello;
  // Bob listens at two positions, one per channel; Alice's positions below are measured against
  // these.
  b_hello.positions = {Position{0, 0, 0, 1}, Position{0, 0, 0, 2}};
  auto a = join(a_log, server_->sfu_token("pair", "alice"), std::nullopt, xor_filter);
  const PeerId a_id = joined(a_log, a);
  auto b = join(b_log, server_->sfu_token("pair", "bob"), std::nullopt, xor_filter, b_hello);
  joined(b_log, b);
  // Carol has no filter, so she receives Alice's sealed bytes as they are.
  auto plain = join(plain_log, server_->sfu_token("pair", "carol"));
  joined(plain_log, plain);

  EXPECT_TRUE(a->send_rpc(call_of(R"({"SendMessage":{"message":{"text":"hi"}}})")));
  auto received = b_log.wait_event("MessageReceived");
  ASSERT_TRUE(received);
  EXPECT_EQ(b_log.at(*received).event["MessageReceived"]["message"], (Json{{"text", "hi"}}));
  EXPECT_EQ(b_log.at(*received).event["MessageReceived"]["sender_peer_id"], a_id);
  // Without the filter the payload is not the message: it was sealed.
  auto sealed = plain_log.wait_event("MessageReceived");
  ASSERT_TRUE(sealed);
  // Carol's copy differs from the text, proving the message was sealed on the wire.
  EXPECT_NE(plain_log.at(*sealed).event["MessageReceived"]["message"], (Json{{"text", "hi"}}));

  // Channel 1 within reach of Bob's position there, channel 2 too far.
  const auto bytes = voice(a_id, {Position{16, 0, 0, 1}, Position{400, 0, 0, 2}}, {1, 2, 3});
  std::optional<size_t> media;
  // Up to 20 sends with 250 ms waits, since a UDP datagram may be lost.
  for (int i = 0; i < 20 && !media; ++i) {  // datagrams may be lost
    ASSERT_TRUE(send_voice_datagram(*a, nullptr, bytes));
    media = b_log.wait_for([](const Delivered& d) { return d.kind == Delivered::Kind::Media; }, 0, 250ms);
  }
  ASSERT_TRUE(media);
  const auto got = b_log.at(*media);
  EXPECT_EQ(got.sender, a_id);
  // Only channel 1 is in reach, and channel 1 sets bit 1, giving 0b10; channel 2's bit is absent.
  EXPECT_EQ(got.mask, ChannelMask{0b10});
  // The datagram reaches Bob byte for byte as Alice sent it.
  EXPECT_EQ(got.datagram, bytes);
  // Sending recorded Alice's positions.
  EXPECT_EQ(a->hello().positions, (std::vector<Position>{Position{16, 0, 0, 1}, Position{400, 0, 0, 2}}));
}

// Two peers with the same password read each other's user data and
// messages; the sender's key rotates after its (lowered) limit through the
// room's resend, and the other side follows without losing a message.
TEST_F(RoomInterop, EncryptedPeersReadEachOtherAcrossAKeyRotation) {
  const auto master = crypto::testing::fixed_master(0xA5);
  // Alice's sending key rotates after 3 sealings; the second limit is left at its largest value.
  auto a_cipher =
      CipherState::create(master, cipher_registry::next_key(), RotationLimits{3, crypto::kMaxCiphertextBytes}).value();
  // Both states share the master, so each can open the other's sealed data.
  auto b_cipher = CipherState::create(master, cipher_registry::next_key()).value();
  Recorder a_log;
  Recorder b_log;
  codec::HelloRoom a_hello;
  // Alice's user data as raw bytes; Bob must read it as the alice JSON checked below.
  a_hello.user_data = codec::UserData::from_bytes({0x81, 0xA4, 'n', 'a', 'm', 'e', 0xA5, 'a', 'l', 'i', 'c', 'e'});
  auto a = join(a_log, server_->sfu_token("cipher", "alice"), std::nullopt, a_cipher, a_hello);
  // Registers a context for Alice's cipher key, tying it to her room; the registration stays in
  // force until the end of the test.
  CipherRegistration a_context(a_cipher->context_key(), std::make_shared<RoomCipherContext>(a, std::weak_ptr<RoomSink>()));
  const PeerId a_id = joined(a_log, a);
  auto b = join(b_log, server_->sfu_token("cipher", "bob"), std::nullopt, b_cipher);
  CipherRegistration b_context(b_cipher->context_key(), std::make_shared<RoomCipherContext>(b, std::weak_ptr<RoomSink>()));
  joined(b_log, b);

  const Json alice = {{"name", "alice"}};
  auto peer = b_log.wait_event("PeerJoined");
  ASSERT_TRUE(peer);
  EXPECT_EQ(b_log.at(*peer).event["PeerJoined"]["user_data"], alice);
  // Bob's cipher state counts Alice as an encrypted peer once her user data opened.
  EXPECT_EQ(b_cipher->peer_status(a_id), crypto::PeerStatus::Encrypted);

  const auto first_salt = a_cipher->sending_salt();
  // Together with the sealing of Alice's user data, the loop's three messages pass the limit and
  // trigger the rotation.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(a->send_rpc(call_of(R"({"SendMessage":{"message":{"text":"before"}}})")));  // the 4th sealing
  // The rotation resends Alice's user data, which Bob sees as a PeerChanged event.
  auto changed = b_log.wait_event("PeerChanged");
  ASSERT_TRUE(changed) << "the rotation re-sends the user data";
  EXPECT_EQ(b_log.at(*changed).event["PeerChanged"]["user_data"], alice);
  // A new sending salt shows that the key actually changed.
  EXPECT_NE(a_cipher->sending_salt(), first_salt);

  EXPECT_TRUE(a->send_rpc(call_of(R"({"SendMessage":{"message":{"text":"after"}}})")));
  const auto text_is = [](const char* text) {
    return [text](const Delivered& d) {
      return d.kind == Delivered::Kind::Event && d.event.contains("MessageReceived") &&
             d.event["MessageReceived"]["message"] == Json{{"text", text}};
    };
  };
  // The message sealed with the new key must arrive and open.
  ASSERT_TRUE(b_log.wait_for(text_is("after")));
  size_t before = 0;
  // All three messages sealed before the rotation must also have arrived, none lost across the key
  // change.
  for (size_t i = 0; i < b_log.size(); ++i) before += text_is("before")(b_log.at(i)) ? 1 : 0;
  EXPECT_EQ(before, 3u);
}

TEST_F(RoomInterop, DroppingTheRoomEndsItsRunnerAndItsConnection) {
  Recorder recorder;
  auto room = join(recorder, server_->sfu_token("dropped"));
  joined(recorder, room);
  // Before the drop the server must see exactly the one peer.
  ASSERT_EQ(server_peers("dropped").size(), 1u);
  // Drops the last reference to the room.
  room.reset();
  // The server sees the peer leave at once, not at an idle timeout.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  // Polls for up to 3 s, far below any idle timeout.
  while (!server_peers("dropped").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(server_peers("dropped").empty());
  // Nothing is delivered once the room is gone (a delivery already under way
  // on the pool thread as the last reference went may still land before this).
  const size_t mark = recorder.size();
  // Any delivery after the mark would come from a room that should be gone.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.size(), mark);
}

TEST_F(RoomInterop, DroppingTheRoomWhileConnectingEndsTheCycle) {
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Recorder recorder;
  // The token points the room at a port that never answers, so the opening hangs.
  auto room = join(recorder, server_->sfu_token("gone", "u", "127.0.0.1:" +
                                                               std::to_string(silent.local_endpoint().port())));
  ASSERT_TRUE(recorder.wait_status(RoomStatus::Joining));
  auto deadline = std::chrono::steady_clock::now() + 2s;
  // Waits until the pool has registered the opening's connection.
  while (pool_->registered_connections() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(pool_->registered_connections(), 1u);  // the opening is under way
  // Drops the room while the opening is still under way.
  room.reset();
  // The cycle ends at once and abandons the opening, well before its 5 s.
  deadline = std::chrono::steady_clock::now() + 2s;
  // Polls for up to 2 s, well under the 5 s the opening would otherwise take.
  while (pool_->registered_connections() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pool_->registered_connections(), 0u);
  // Dropping the room delivers no closing status; only the initial connect was ever reported.
  EXPECT_EQ(recorder.statuses(), (Statuses{{RoomStatus::Joining, "initial connect"}}));
}

}  // namespace
}  // namespace vorn::client
