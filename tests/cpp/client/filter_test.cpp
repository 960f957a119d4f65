/*
 * Runs the room filter's rules on incoming server events, outgoing calls and stored hello fields,
 * and checks payload packing limits, authorization parsing and the id counter. TagFilter, a test
 * RpcFilter, seals data by putting a tag byte in front, opens it by taking the tag off, and
 * records every sender its incoming hooks see. Each case builds a new JoinState and RoomFilter,
 * passes one event or call through filter_incoming or filter_outgoing, then compares the result as
 * JSON text and reads the room's stored hello fields. Resetting the fixture's room pointer shows
 * which events and calls need the room.
 */
#include "client_lib/room/filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/next_id.hpp"
#include "client_lib/room/authorization.hpp"

namespace vorn::client {
namespace {

using msgpack_value::Value;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;

// to_msgpack on ordered_json keeps keys in their written order, so the expected JSON texts below
// can list fields in that same order.
Bytes packed(const Json& value) { return Json::to_msgpack(value); }

// Packs the JSON and reads it back into the Value type the filter takes. A failed read fails the
// test but still returns a default Value, so the case goes on to its own checks.
Value event(const Json& value) {
  size_t consumed = 0;
  auto read = msgpack_value::read(packed(value), consumed);
  EXPECT_TRUE(read);
  return read ? *read : Value();
}

// A failed conversion shows up as "<no json>" in a text mismatch instead of stopping the test.
std::string json_text(const Value& value) {
  auto text = msgpack_value::to_json(value);
  return text ? *text : "<no json>";
}

// The "from the server" case below shows this byte as 238 where a sealed message is delivered
// unopened.
constexpr uint8_t kTag = 0xee;

// Output is one byte longer than the input with the tag first: {1, 2} becomes {kTag, 1, 2}, and
// empty input gives the tag alone.
Bytes sealed(const Bytes& plain) {
  Bytes out(plain.size() + 1, kTag);
  std::copy(plain.begin(), plain.end(), out.begin() + 1);
  return out;
}

// Seals by putting a tag byte in front and opens by taking it off; anything
// without the tag does not open. Incoming hooks may also be told to answer
// with fixed bytes or to refuse.
class TagFilter : public RpcFilter {
 public:
  // Open takes the tag off, Refuse returns nullopt, and Answer returns the fixed answer bytes
  // whatever the input is, even when answer is empty.
  enum class Incoming { Open, Refuse, Answer };
  Incoming incoming = Incoming::Open;
  Bytes answer;
  // Makes both outgoing hooks return nullopt, which RoomFilter turns into a refusal with a message
  // naming the data kind.
  bool refuse_outgoing = false;
  // Appended before the mode is checked, so refused and answered calls are recorded too.
  std::vector<PeerId> senders;

  std::optional<Bytes> outgoing_user_data(std::span<const uint8_t> data) override { return seal(data); }
  std::optional<Bytes> incoming_user_data(PeerId sender, std::span<const uint8_t> data) override {
    return open(sender, data);
  }
  std::optional<Bytes> outgoing_message(std::span<const uint8_t> data) override { return seal(data); }
  std::optional<Bytes> incoming_message(PeerId sender, std::span<const uint8_t> data) override {
    return open(sender, data);
  }

 private:
  std::optional<Bytes> seal(std::span<const uint8_t> data) const {
    if (refuse_outgoing) return std::nullopt;
    return sealed(Bytes(data.begin(), data.end()));
  }
  std::optional<Bytes> open(PeerId sender, std::span<const uint8_t> data) {
    senders.push_back(sender);
    if (incoming == Incoming::Refuse) return std::nullopt;
    if (incoming == Incoming::Answer) return answer;
    // In Open mode, packed bytes without the tag fail here; the "refused" cases use exactly such
    // unsealed bytes.
    if (data.empty() || data[0] != kTag) return std::nullopt;
    return Bytes(data.begin() + 1, data.end());
  }
};


// RoomFilter gets shared ownership of the same TagFilter and JoinState, so a test can set modes
// through filter and read stored state through room.
struct RoomFixture {
  std::shared_ptr<JoinState> room = std::make_shared<JoinState>();
  std::shared_ptr<TagFilter> filter = std::make_shared<TagFilter>();
  RoomFilter room_filter{filter, room};
};

// ---- incoming events ----

struct IncomingCase {
  const char* what;
  Json event;
  TagFilter::Incoming mode;
  Bytes answer;
  std::optional<std::string> delivered;  // the JSON text, or nothing when dropped
  // Only checked when delivered is empty; cases that pass leave it at its default.
  EventDrop::Kind drop = EventDrop::Kind::NotAnEvent;
};

TEST(FilterIncoming, AppliesTheRulesOfEachEvent) {
  const Bytes hi = packed("hi");
  const Bytes map = packed(Json{{"name", "ann"}});
  using In = TagFilter::Incoming;
  using K = EventDrop::Kind;
  // A failed open is handled per event: for "joined: user data refused becomes empty", untagged
  // bytes make PeerJoined pass with user_data set to an empty array, while the same failure drops
  // PeerChanged with FilterDroppedUserData and MessageReceived with FilterDroppedMessage. An
  // absent user_data or message lets the event pass even when the filter refuses.
  const IncomingCase cases[] = {
      {"an array", Json::array({1, 2}), In::Open, {}, std::nullopt, K::NotAnEvent},
      {"an empty map", Json::object(), In::Open, {}, std::nullopt, K::NotAnEvent},
      {"fields that are a number", {{"PeerLeft", 4}}, In::Open, {}, std::nullopt, K::NotAnEvent},
      {"two names", {{"PeerLeft", {{"peer_id", 4}}}, {"MessageReceived", Json::object()}}, In::Open, {},
       std::nullopt, K::SeveralEntries},
      {"another name passes", {{"PeerLeft", {{"peer_id", 4}}}}, In::Open, {}, R"({"PeerLeft":{"peer_id":4}})"},
      {"a status change from the server", {{"RoomStatusChanged", {{"message", "x"}, {"status", "closed"}}}}, In::Open,
       {}, std::nullopt, K::ReservedName},

      {"joined: user data opened and unpacked", {{"PeerJoined", {{"peer_id", 5}, {"user_data", Json::binary(sealed(hi))}}}},
       In::Open, {}, R"({"PeerJoined":{"peer_id":5,"user_data":"hi"}})"},
      {"joined: no user data, the filter gives a map", {{"PeerJoined", {{"peer_id", 5}}}}, In::Answer, map,
       R"({"PeerJoined":{"peer_id":5,"user_data":{"name":"ann"}}})"},
      {"joined: no user data, the filter gives nothing", {{"PeerJoined", {{"peer_id", 5}}}}, In::Answer, {},
       R"({"PeerJoined":{"peer_id":5}})"},
      {"joined: no user data, the filter refuses", {{"PeerJoined", {{"peer_id", 5}}}}, In::Refuse, {},
       R"({"PeerJoined":{"peer_id":5}})"},
      {"joined: user data refused becomes empty", {{"PeerJoined", {{"peer_id", 5}, {"user_data", Json::binary(hi)}}}},
       In::Open, {}, R"({"PeerJoined":{"peer_id":5,"user_data":[]}})"},
      {"joined: nil user data is empty bytes", {{"PeerJoined", {{"peer_id", 5}, {"user_data", nullptr}}}}, In::Answer,
       Bytes{}, R"({"PeerJoined":{"peer_id":5,"user_data":[]}})"},
      {"joined: user data as text", {{"PeerJoined", {{"peer_id", 5}, {"user_data", "x"}}}}, In::Open, {}, std::nullopt,
       K::UserDataNotBinary},
      {"joined: negative peer id", {{"PeerJoined", {{"peer_id", -1}}}}, In::Open, {}, std::nullopt, K::InvalidPeerId},
      {"joined: peer id beyond 32 bits", {{"PeerJoined", {{"peer_id", 4294967296}}}}, In::Open, {}, std::nullopt,
       K::InvalidPeerId},
      {"joined: peer id missing", {{"PeerJoined", Json::object()}}, In::Open, {}, std::nullopt, K::InvalidPeerId},
      {"joined: peer id twice", {{"PeerJoined", {{"peer_id", 5}, {"x", 1}}}}, In::Open, {}, std::nullopt,
       K::DuplicateField},

      {"changed: no user data passes", {{"PeerChanged", {{"peer_id", 7}}}}, In::Refuse, {},
       R"({"PeerChanged":{"peer_id":7}})"},
      {"changed: bytes that are not one object stay bytes",
       {{"PeerChanged", {{"peer_id", 7}, {"user_data", Json::binary(sealed({0x92, 0x01}))}}}}, In::Open, {},
       R"({"PeerChanged":{"peer_id":7,"user_data":[146,1]}})"},
      {"changed: a text user data counts as empty", {{"PeerChanged", {{"peer_id", 7}, {"user_data", "x"}}}},
       In::Answer, hi, R"({"PeerChanged":{"peer_id":7,"user_data":"hi"}})"},
      {"changed: refused", {{"PeerChanged", {{"peer_id", 7}, {"user_data", Json::binary(hi)}}}}, In::Open, {},
       std::nullopt, K::FilterDroppedUserData},
      {"changed: peer id is text", {{"PeerChanged", {{"peer_id", "7"}}}}, In::Open, {}, std::nullopt,
       K::InvalidPeerId},

      {"message opened", {{"MessageReceived", {{"sender_peer_id", 3}, {"message", Json::binary(sealed(map))}}}},
       In::Open, {}, R"({"MessageReceived":{"sender_peer_id":3,"message":{"name":"ann"}}})"},
      {"message missing passes", {{"MessageReceived", {{"sender_peer_id", 3}}}}, In::Refuse, {},
       R"({"MessageReceived":{"sender_peer_id":3}})"},
      {"message as text", {{"MessageReceived", {{"sender_peer_id", 3}, {"message", "x"}}}}, In::Open, {},
       std::nullopt, K::MessageNotBinary},
      {"message refused", {{"MessageReceived", {{"sender_peer_id", 3}, {"message", Json::binary(hi)}}}}, In::Open,
       {}, std::nullopt, K::FilterDroppedMessage},
      {"message without sender", {{"MessageReceived", {{"message", Json::binary(sealed(hi))}}}}, In::Open, {},
       std::nullopt, K::InvalidPeerId},
      {"message from sender -1", {{"MessageReceived", {{"sender_peer_id", -1}}}}, In::Open, {}, std::nullopt,
       K::InvalidPeerId},
  };
  // A new fixture for each case keeps the recorded senders, the filter mode and room state from
  // carrying over.
  for (const auto& c : cases) {
    RoomFixture f;
    f.filter->incoming = c.mode;
    f.filter->answer = c.answer;
    Value input = event(c.event);
    if (std::string(c.what) == "joined: peer id twice") {
      // Two entries with one key cannot be written from a JSON object.
      auto* outer = input.get<msgpack_value::Map>();
      ASSERT_NE(outer, nullptr);
      // front() is the single outer entry, the event name, and its value is the field map.
      auto* fields = outer->front().value.get<msgpack_value::Map>();
      ASSERT_NE(fields, nullptr);
      // ordered_json wrote "x" last, so renaming it yields two peer_id entries, 5 and 1; the
      // filter must drop the event as DuplicateField rather than pick either value.
      fields->back().key = Value("peer_id");
    }
    auto result = f.room_filter.filter_incoming(std::move(input));
    // A case is either delivered with this exact JSON text or dropped with the listed kind.
    if (c.delivered) {
      ASSERT_TRUE(result) << c.what << ": " << result.error().message();
      EXPECT_EQ(json_text(*result), *c.delivered) << c.what;
    } else {
      ASSERT_FALSE(result) << c.what << ": " << json_text(*result);
      EXPECT_EQ(result.error().kind, c.drop) << c.what;
    }
  }
}

// Like a cipher: tagged messages are sealed and open, plain ones pass
// unchanged, and the filter says which is which.
class MarkingFilter : public TagFilter {
 public:
  // Takes the tag off only when message_sealed reports it sealed; other data passes through whole
  // instead of being refused as in TagFilter.
  std::optional<Bytes> incoming_message(PeerId sender, std::span<const uint8_t> data) override {
    if (message_sealed(sender, data).value_or(false)) return Bytes(data.begin() + 1, data.end());
    return Bytes(data.begin(), data.end());
  }
  // Sender 0 is never reported sealed, so tagged bytes from it are delivered as they arrived, with
  // the tag, as a byte array.
  std::optional<bool> message_sealed(PeerId sender, std::span<const uint8_t> data) const override {
    return sender != 0 && !data.empty() && data[0] == kTag;
  }
};

TEST(FilterIncoming, MessagesAreMarkedSealedWhereTheFilterSeals) {
  const Bytes hi = packed("hi");
  struct Case {
    const char* what;
    bool marking;
    Json fields;
    std::string delivered;
  };
  // With a marking filter, a "sealed" field is appended after the other fields, and any "sealed"
  // field already in the event is removed first, as the "the server's mark replaced" case shows by
  // its new position. Without one, an incoming "sealed" field is removed and none is added.
  const std::vector<Case> cases = {
      {"sealed", true, {{"sender_peer_id", 3}, {"message", Json::binary(sealed(hi))}},
       R"({"MessageReceived":{"sender_peer_id":3,"message":"hi","sealed":true}})"},
      {"plain", true, {{"sender_peer_id", 3}, {"message", Json::binary(hi)}},
       R"({"MessageReceived":{"sender_peer_id":3,"message":"hi","sealed":false}})"},
      {"from the server", true, {{"sender_peer_id", 0}, {"message", Json::binary(sealed(hi))}},
       R"({"MessageReceived":{"sender_peer_id":0,"message":[238,162,104,105],"sealed":false}})"},
      {"without a message", true, {{"sender_peer_id", 3}},
       R"({"MessageReceived":{"sender_peer_id":3,"sealed":false}})"},
      {"the server's mark replaced", true,
       {{"sealed", true}, {"sender_peer_id", 3}, {"message", Json::binary(hi)}},
       R"({"MessageReceived":{"sender_peer_id":3,"message":"hi","sealed":false}})"},
      {"no mark without sealing", false, {{"sender_peer_id", 3}, {"message", Json::binary(sealed(hi))}},
       R"({"MessageReceived":{"sender_peer_id":3,"message":"hi"}})"},
      {"the server's mark removed without sealing", false,
       {{"sender_peer_id", 3}, {"sealed", true}, {"message", Json::binary(sealed(hi))}},
       R"({"MessageReceived":{"sender_peer_id":3,"message":"hi"}})"},
  };
  for (const auto& c : cases) {
    auto room = std::make_shared<JoinState>();
    // Both branches of the conditional must have the same type, so the MarkingFilter pointer is
    // converted to shared_ptr<RpcFilter> explicitly.
    std::shared_ptr<RpcFilter> filter =
        c.marking ? std::shared_ptr<RpcFilter>(std::make_shared<MarkingFilter>()) : std::make_shared<TagFilter>();
    RoomFilter rules(filter, room);
    auto result = rules.filter_incoming(event({{"MessageReceived", c.fields}}));
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(json_text(*result), c.delivered) << c.what;
  }
}

TEST(FilterIncoming, HooksSeeTheSenderOfEachEvent) {
  RoomFixture f;
  ASSERT_TRUE(f.room_filter.filter_incoming(
      event({{"PeerJoined", {{"peer_id", 4294967295u}, {"user_data", Json::binary(sealed({1}))}}}})));
  ASSERT_TRUE(f.room_filter.filter_incoming(
      event({{"MessageReceived", {{"sender_peer_id", 0}, {"message", Json::binary(sealed({1}))}}}})));
  // Sender ids reach the hooks unchanged, from the largest 32-bit value down to 0, in the order
  // the events were filtered.
  EXPECT_EQ(f.filter->senders, (std::vector<PeerId>{4294967295u, 0}));
}

TEST(FilterIncoming, JoinedAndReconnectTokenUpdateTheRoom) {
  RoomFixture f;
  auto joined = f.room_filter.filter_incoming(
      event({{"Joined", {{"own_peer_id", 7}, {"room_id", "r1"}, {"customer", "c"}}}}));
  ASSERT_TRUE(joined);
  EXPECT_EQ(json_text(*joined), R"({"Joined":{"own_peer_id":7,"room_id":"r1","customer":"c"}})");
  // Joined copies own_peer_id and room_id into the room as well as passing the event on unchanged.
  EXPECT_EQ(f.room->own_peer_id.load(), 7u);
  EXPECT_EQ(f.room->hello.room_id, "r1");

  // A Joined without these fields resets them to 0 and nullopt instead of keeping the earlier
  // values.
  ASSERT_TRUE(f.room_filter.filter_incoming(event({{"Joined", Json::object()}})));
  EXPECT_EQ(f.room->own_peer_id.load(), 0u);
  EXPECT_EQ(f.room->hello.room_id, std::nullopt);

  f.room->hello.token = "old";
  // A token that is not a string leaves the stored token as it was, though the event itself still
  // passes.
  ASSERT_TRUE(f.room_filter.filter_incoming(event({{"NewReconnectToken", {{"token", 5}}}})));
  EXPECT_EQ(f.room->hello.token, "old");
  ASSERT_TRUE(f.room_filter.filter_incoming(event({{"NewReconnectToken", {{"token", "fresh"}}}})));
  EXPECT_EQ(f.room->hello.token, "fresh");

  // Once the room is gone these events are dropped; others still pass.
  f.room.reset();
  for (const char* name : {"Joined", "NewReconnectToken"}) {
    // Both names drop with RoomGone whatever fields they carry; PeerLeft, which writes nothing to
    // the room, still passes.
    auto dropped = f.room_filter.filter_incoming(event({{name, {{"token", "t"}}}}));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind, EventDrop::Kind::RoomGone);
  }
  EXPECT_TRUE(f.room_filter.filter_incoming(event({{"PeerLeft", {{"peer_id", 1}}}})));
}

// ---- outgoing calls and the stored user data ----

codec::Call change_self(Json user_data) {
  codec::PeerChange change;
  // Dumping and parsing again turns the ordered_json argument into the plain nlohmann::json that
  // from_value takes.
  change.user_data = codec::UserData::from_value(nlohmann::json::parse(user_data.dump()));
  return codec::Call{codec::ChangeSelf{change}};
}

TEST(FilterOutgoing, ChangeSelfStoresThePackedFormAndSendsItSealed) {
  RoomFixture f;
  auto sent = f.room_filter.filter_outgoing(change_self({{"name", "ann"}}));
  ASSERT_TRUE(sent);
  const Bytes map = packed(Json{{"name", "ann"}});
  const auto& change = std::get<codec::ChangeSelf>(sent->value).change;
  // The call goes out with the sealed bytes, while the room keeps the packed bytes without the
  // tag.
  EXPECT_EQ(*change.user_data, codec::UserData::from_bytes(sealed(map)));
  EXPECT_EQ(f.room->hello.user_data, codec::UserData::from_bytes(map));

  // Every hello and resend seals the stored copy once: never an envelope
  // inside an envelope, however often it is sent.
  for (int i = 0; i < 2; ++i) {
    auto hello = filter_user_data(*f.filter, f.room->hello.user_data);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, sealed(map));
  }
  // The stored copy is still unsealed after the repeated sends above.
  EXPECT_EQ(f.room->hello.user_data, codec::UserData::from_bytes(map));
}

TEST(FilterOutgoing, ChangeSelfWithoutUserDataPassesUnchanged) {
  RoomFixture f;
  f.room->hello.user_data = codec::UserData::from_bytes({1});
  codec::PeerChange change;
  change.tags = std::vector<std::string>{"a"};
  const codec::Call call{codec::ChangeSelf{change}};
  auto sent = f.room_filter.filter_outgoing(call);
  ASSERT_TRUE(sent);
  // A ChangeSelf without user_data is sent equal to the input and leaves the stored user data as
  // it was.
  EXPECT_EQ(*sent, call);
  EXPECT_EQ(f.room->hello.user_data, codec::UserData::from_bytes({1}));
}

TEST(FilterOutgoing, SendMessagePacksThenSeals) {
  RoomFixture f;
  codec::SendMessage message;
  message.peer_ids = {4, 5};
  message.message = codec::UserData::from_value(nlohmann::json{{"text", "hi"}});
  auto sent = f.room_filter.filter_outgoing(codec::Call{message});
  ASSERT_TRUE(sent);
  const auto& out = std::get<codec::SendMessage>(sent->value);
  EXPECT_EQ(out.peer_ids, message.peer_ids);
  // A value is packed to msgpack first and then sealed, so the message leaves as kTag followed by
  // the packed map.
  EXPECT_EQ(out.message, codec::UserData::from_bytes(sealed(packed(Json{{"text", "hi"}}))));

  // Bytes are already packed: only sealed.
  message.message = codec::UserData::from_bytes({9});
  sent = f.room_filter.filter_outgoing(codec::Call{message});
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::get<codec::SendMessage>(sent->value).message, codec::UserData::from_bytes(sealed({9})));
}

TEST(FilterOutgoing, SetChannelMasksKeepsOnlyTheDefaultMask) {
  RoomFixture f;
  // Every bit set, whatever the width of ChannelMask.
  constexpr ChannelMask kAll = ~ChannelMask{0};
  struct Step {
    std::vector<codec::ChannelMaskEntry> masks;
    bool reset;
    std::vector<codec::ChannelMaskEntry> stored;
  };
  // Only channel 0 entries are stored, the last one winning: step 4 sends {0,12},{0,6} and stores
  // {0,6}. A full mask clears the stored entry (step 2), and reset with no channel 0 entry leaves
  // nothing stored (step 5).
  const Step steps[] = {
      {{{0, 3}, {5, 1}}, true, {{0, 3}}},
      {{{0, kAll}}, false, {}},
      {{{0, 9}}, false, {{0, 9}}},
      {{{0, 12}, {0, 6}}, false, {{0, 6}}},
      {{{5, 1}}, true, {}},
  };
  for (const auto& s : steps) {
    const codec::Call call{codec::SetChannelMasks{s.masks, s.reset}};
    auto sent = f.room_filter.filter_outgoing(call);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, call);  // every pair is sent
    EXPECT_EQ(f.room->hello.channel_masks, s.stored);
  }
}

TEST(FilterOutgoing, RefusalsCarryTheirReason) {
  RoomFixture f;
  // Nested deeper than the writer allows.
  nlohmann::json deep = 1;
  // 1100 nested arrays go deeper than the msgpack writer accepts, so packing fails before the
  // filter is asked.
  for (int i = 0; i < 1100; ++i) deep = nlohmann::json::array({deep});
  codec::SendMessage too_deep;
  too_deep.message = codec::UserData::from_value(deep);
  auto refused = f.room_filter.filter_outgoing(codec::Call{too_deep});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CallRefusal::Kind::Packing);
  EXPECT_TRUE(refused.error().message().starts_with("packing user value")) << refused.error().message();

  f.filter->refuse_outgoing = true;
  // With refuse_outgoing set, the message names the kind of data the filter refused.
  refused = f.room_filter.filter_outgoing(codec::Call{codec::SendMessage{{}, codec::UserData::from_bytes({1})}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "filter rejected message");
  refused = f.room_filter.filter_outgoing(change_self("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "filter rejected user data");

  f.room.reset();
  // Calls that update the stored hello refuse once the room is gone, while Ping, which stores
  // nothing, still passes.
  for (const auto& call : {change_self("x"), codec::Call{codec::SetChannelMasks{{{0, 1}}, false}}}) {
    refused = f.room_filter.filter_outgoing(call);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "room has been abandoned");
  }
  EXPECT_TRUE(f.room_filter.filter_outgoing(codec::Call{codec::Ping{1}}));
}

TEST(FilterUserData, NeedsPackedDataAndTheFiltersConsent) {
  TagFilter filter;
  auto unpacked = filter_user_data(filter, codec::UserData::from_value("x"));
  ASSERT_FALSE(unpacked);
  // A value not yet packed is refused before the filter is asked.
  EXPECT_EQ(unpacked.error().message(), "user data not packed");
  filter.refuse_outgoing = true;
  auto refused = filter_user_data(filter, codec::UserData::from_bytes({1}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "filter rejected user data");
  NoFilter none;
  // NoFilter returns the packed bytes unchanged.
  EXPECT_EQ(*filter_user_data(none, codec::UserData::from_bytes({1, 2})), (Bytes{1, 2}));
}

TEST(PackValue, PacksValuesAndLeavesBytesAlone) {
  // Bytes are returned as given even when they are not readable msgpack.
  EXPECT_EQ(*pack_value(codec::UserData::from_bytes({0xc1})), Bytes{0xc1});
  EXPECT_EQ(*pack_value(codec::UserData::from_value(nlohmann::json{{"a", 1}})), (Bytes{0x81, 0xa1, 'a', 0x01}));
  // Unpacking gives back the value; anything else stays bytes.
  EXPECT_EQ(json_text(unpack_value(Bytes{0x81, 0xa1, 'a', 0x01})), R"({"a":1})");
  // Bytes that do not unpack to one value come back as a bin, which to_json writes as an array of
  // byte values: {1, 2} shows as [1,2] and empty bytes as [].
  EXPECT_EQ(json_text(unpack_value(Bytes{0x01, 0x02})), "[1,2]");
  EXPECT_EQ(json_text(unpack_value(Bytes{})), "[]");
}

TEST(UnpackValue, DeepOrWideValuesStayBytes) {
  // Containers nested `depth` deep: arrays of one item around an empty one.
  const auto nested = [](size_t depth) {
    // depth - 1 wrappers plus the innermost array, so depth counts every container level.
    Bytes out(depth - 1, 0x91);
    out.push_back(0x90);
    return out;
  };
  // One array of `count` nils.
  const auto wide = [](size_t count) {
    // The count follows the header byte as four bytes, most significant first, taken by shifting
    // count right.
    Bytes out{0xdd, static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
              static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    out.resize(out.size() + count, 0xc0);
    return out;
  };
  // A map of `count` entries i: nil, plus the same number of array items.
  const auto mixed = [](size_t count) {
    Json map = Json::object();
    for (size_t i = 0; i < count; ++i) map[std::to_string(i)] = Json::array({nullptr});
    // Every map entry holds an array of one nil, so count entries come with count array items and
    // the total checked against kPayloadMaxElements is twice count.
    return packed(map);
  };
  struct Case {
    Bytes bytes;
    bool structured;
  };
  const Case cases[] = {
      {nested(kPayloadMaxDepth), true},
      {nested(kPayloadMaxDepth + 1), false},
      {wide(kPayloadMaxElements), true},
      {wide(kPayloadMaxElements + 1), false},
      {mixed(kPayloadMaxElements / 2), true},
      {mixed(kPayloadMaxElements / 2 + 1), false},
  };
  for (const auto& c : cases) {
    const Value value = unpack_value(c.bytes);
    const auto* bin = value.get<msgpack_value::Bin>();
    // Within both limits the bytes unpack to a structure; one past either limit they stay a bin.
    EXPECT_EQ(bin == nullptr, c.structured) << c.bytes.size();
    if (bin != nullptr) {
      // A refused payload comes back as a bin holding exactly the input bytes, not a truncated
      // copy.
      EXPECT_EQ(*bin, c.bytes);
    }
  }
}

// ---- authorization ----

TEST(ParseAuthorization, ReadsAHelloAStringOrTakesTheWholeText) {
  struct Case {
    const char* text;
    std::string token;
    std::optional<std::string> room_id;
  };
  // Only a JSON object with a string token is read as a hello, and its unknown fields are ignored.
  // A JSON string gives its contents as the token. Any other text, including objects without a
  // string token, arrays and numbers, becomes the token whole.
  const Case cases[] = {
      {"eyJh.eyJi.c2ln", "eyJh.eyJi.c2ln", std::nullopt},
      {R"("quoted.token")", "quoted.token", std::nullopt},
      {R"({"room_id":"r"})", R"({"room_id":"r"})", std::nullopt},  // no token: not a hello
      {R"({"token":5})", R"({"token":5})", std::nullopt},
      {"[1,2]", "[1,2]", std::nullopt},
      {"42", "42", std::nullopt},
      {R"({"token":"t","room_id":"r","unknown":1})", "t", "r"},
  };
  for (const auto& c : cases) {
    auto hello = parse_authorization(c.text);
    ASSERT_TRUE(hello) << c.text;
    EXPECT_EQ(hello->token, c.token) << c.text;
    EXPECT_EQ(hello->room_id, c.room_id) << c.text;
  }
}

TEST(ParseAuthorization, PacksTheUserDataOfAHello) {
  auto hello = parse_authorization(R"({"token":"t","user_data":{"name":"ann"},"channel_masks":[[0,3]]})");
  ASSERT_TRUE(hello);
  // The hello's user_data is stored packed into msgpack, like user data set through ChangeSelf.
  EXPECT_EQ(hello->user_data, codec::UserData::from_bytes(packed(Json{{"name", "ann"}})));
  EXPECT_EQ(hello->channel_masks, (std::vector<codec::ChannelMaskEntry>{{0, 3}}));

  // The same nesting limit as outgoing calls applies while the hello is being parsed.
  std::string deep = R"({"token":"t","user_data":)" + std::string(1100, '[') + std::string(1100, ']') + "}";
  auto refused = parse_authorization(deep);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("packing user value"));
}

TEST(JoinHello, DropsTheConnectOptionsOfAGivenAuthorizationAndNamesThePlatform) {
  struct Case {
    const char* name;
    std::string text;
    bool from_application;
    bool keeps_options;
    std::string token_hint;
  };
  const std::string with_options = R"({"token":"t","parameters":{"__internal":{"allow_invalid_certificates":true}}})";
  // Text given whole by the application loses parameters.__internal, while text built from the
  // join fields keeps it. token_hint stays empty unless given text is not a hello: it says whether
  // the text was not JSON or held no token.
  const Case cases[] = {
      {"built from the join fields", with_options, false, true, ""},
      {"given whole", with_options, true, false, ""},
      {"given whole, not JSON", "eyJh.eyJi.c2ln", true, false, "the authorization is not JSON"},
      {"given whole, JSON without a token", R"({"room_id":"r"})", true, false, "the authorization holds no token"},
      {"given as a JSON string", R"("quoted.token")", true, false, ""},
  };
  for (const auto& c : cases) {
    auto joining = join_hello(c.text, c.from_application);
    ASSERT_TRUE(joining) << c.name;
    EXPECT_EQ(joining->hello.parameters.contains("__internal"), c.keeps_options) << c.name;
    EXPECT_EQ(joining->token_hint, c.token_hint) << c.name;
    // Every hello carries two platform identifiers, with a fixed one first.
    ASSERT_EQ(joining->hello.platform_identifiers.size(), 2u) << c.name;
    EXPECT_EQ(joining->hello.platform_identifiers[0], "zelp-2.0.0") << c.name;
  }
}

TEST(NextId, IdsAreUniqueAcrossThreadsAndIncrease) {
  std::vector<std::vector<uint32_t>> taken(4);
  std::vector<std::thread> threads;
  for (auto& ids : taken) {
    // Each thread writes only its own vector, so the vectors need no lock; next_id is the only
    // shared state.
    threads.emplace_back([&ids] {
      for (int i = 0; i < 1000; ++i) ids.push_back(next_id());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<uint32_t> all;
  for (const auto& ids : taken) {
    // Ids each thread took one after another must increase.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::sort(all.begin(), all.end());
  // After sorting, no two neighbours are equal, so all 4000 ids are distinct.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // An id taken after all threads finish is larger than every earlier one.
  EXPECT_GT(next_id(), all.back());
}

}  // namespace
}  // namespace vorn::client
