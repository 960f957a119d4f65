/*
 * Tests a roster that keeps the peers of one session and their user data, fed with session events
 * as msgpack values. Each test writes its events as JSON and turns them into values through
 * value(). It then applies them to a Roster and compares shown(), a JSON text of snapshot(), with
 * the roster it expects. The cases cover joins, changes, leaves, malformed and foreign events,
 * user data set later, clear() and the bound on the number of peers.
 */
#include "client_lib/room/roster.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vorn::client {
namespace {

using msgpack_value::Value;
using Json = nlohmann::ordered_json;

// Turns JSON into msgpack bytes and reads them back as a Value. A failed read fails the test and
// yields a default Value, so the remaining steps still run.
Value value(const Json& json) {
  size_t consumed = 0;
  auto read = msgpack_value::read(Json::to_msgpack(json), consumed);
  EXPECT_TRUE(read);
  return read ? *read : Value();
}

// The roster as JSON text: {"peer id": user data, ...}.
std::string shown(const Roster& roster) {
  Json out = Json::object();
  for (const auto& [peer, user_data] : roster.snapshot()) {
    auto text = msgpack_value::to_json(user_data);
    // ordered_json keeps insertion order, so each expected text also fixes the order of
    // snapshot(). User data with no JSON form shows as the string "<no json>".
    out[std::to_string(peer)] = text ? Json::parse(*text) : Json("<no json>");
  }
  return out.dump();
}

TEST(Roster, FollowsTheEventsOfASession) {
  struct Step {
    Json event;
    std::string roster;
  };
  // Each expected text is the whole roster after its event, and steps build on the ones before.
  // PeerChanged for an unknown peer adds it with null data. Unknown or out-of-range ids, other
  // event names, maps holding two events and non-map values leave the roster as it was. A new
  // Joined empties it.
  const std::vector<Step> steps = {
      {{{"Joined", {{"own_peer_id", 1}}}}, "{}"},
      {{{"PeerJoined", {{"peer_id", 5}, {"user_data", {{"name", "ann"}}}}}}, R"({"5":{"name":"ann"}})"},
      {{{"PeerJoined", {{"peer_id", 3}}}}, R"({"3":null,"5":{"name":"ann"}})"},
      {{{"PeerChanged", {{"peer_id", 3}, {"user_data", "bo"}}}}, R"({"3":"bo","5":{"name":"ann"}})"},
      {{{"PeerChanged", {{"peer_id", 3}}}}, R"({"3":"bo","5":{"name":"ann"}})"},  // no user data: kept
      {{{"PeerChanged", {{"peer_id", 8}}}}, R"({"3":"bo","5":{"name":"ann"},"8":null})"},
      {{{"PeerLeft", {{"peer_id", 5}}}}, R"({"3":"bo","8":null})"},
      {{{"PeerLeft", {{"peer_id", 99}}}}, R"({"3":"bo","8":null})"},
      {{{"PeerLeft", {{"peer_id", -1}}}}, R"({"3":"bo","8":null})"},
      {{{"PeerJoined", {{"peer_id", 4294967296}}}}, R"({"3":"bo","8":null})"},
      {{{"MessageReceived", {{"sender_peer_id", 3}}}}, R"({"3":"bo","8":null})"},
      {{{"PeerLeft", {{"peer_id", 8}}}, {"PeerJoined", {{"peer_id", 9}}}}, R"({"3":"bo","8":null})"},
      {Json::array({1}), R"({"3":"bo","8":null})"},
      {{{"Joined", Json::object()}}, "{}"},  // a new session knows nobody yet
  };
  Roster roster;
  for (const auto& step : steps) {
    roster.apply(value(step.event));
    EXPECT_EQ(shown(roster), step.roster) << step.event.dump();
  }
}

TEST(Roster, LateUserDataOnlyForPeersInIt) {
  Roster roster;
  // The peer joins with empty binary user data, which set_user_data then replaces.
  roster.apply(value({{"PeerJoined", {{"peer_id", 2}, {"user_data", Json::binary({})}}}}));
  roster.set_user_data(2, Value("opened"));
  // Peer 7 never joined, so its data is dropped and no entry is made for it.
  roster.set_user_data(7, Value("gone"));
  EXPECT_EQ(shown(roster), R"({"2":"opened"})");
  EXPECT_TRUE(roster.contains(2));
  EXPECT_FALSE(roster.contains(7));
  roster.clear();
  EXPECT_EQ(shown(roster), "{}");
}

TEST(Roster, FilesNoMorePeersThanItsBound) {
  Roster roster;
  // Offers kMaxPeers + 1 peers with ids 1 to kMaxPeers + 1. The last one finds the roster full and
  // is not filed.
  for (uint32_t peer = 1; peer <= Roster::kMaxPeers + 1; ++peer) {
    roster.apply(value({{"PeerJoined", {{"peer_id", peer}}}}));
  }
  EXPECT_EQ(roster.snapshot().size(), Roster::kMaxPeers);
  EXPECT_FALSE(roster.contains(Roster::kMaxPeers + 1));
  // A full roster still takes changes for peers it holds. Peer 1 is the front entry, and the JSON
  // integer 1 reads back as an unsigned 64-bit Value.
  roster.apply(value({{"PeerChanged", {{"peer_id", 1}, {"user_data", 1}}}}));  // known peers still change
  EXPECT_EQ(roster.snapshot().front().second, Value(uint64_t{1}));
}

}  // namespace
}  // namespace vorn::client
