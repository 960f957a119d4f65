/*
 * Tests JoinGate, which, while the room is not joined, lets calls wait only within a WaitingLimits
 * count and byte total and refuses every datagram; once joined it admits everything, and
 * release_call gives back a call's weight. call_weight weighs a call by its user data bytes.
 */
#include "client_lib/room/join_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::client {
namespace {

// Builds a SendMessage whose user data is `bytes` bytes of 0xAB.
codec::Call message_of(size_t bytes) {
  codec::SendMessage send;
  send.message = codec::UserData::from_bytes(std::vector<uint8_t>(bytes, 0xAB));
  return codec::Call{std::move(send)};
}

// Names the limits of 2 calls and 100 bytes that every gate in these tests uses.
const std::string kTooMany =
    "room is not joined and too many calls wait for it (at most 2 calls of 100 bytes in all); await room.joined()";

TEST(JoinGate, CallsWaitWithinTheLimitsWhileNotJoined) {
  struct Case {
    const char* what;
    std::vector<size_t> admitted;  // weights admitted before
    size_t weight;
    bool ok;
  };
  // 40 + 60 reaches 100 bytes exactly and is admitted, 40 + 61 is not; two calls of weight 1 use
  // up the call count, so even a call of weight 0 is refused.
  const std::vector<Case> cases = {
      {"first call", {}, 10, true},
      {"the byte limit exactly", {40}, 60, true},
      {"one byte over", {40}, 61, false},
      {"the call limit", {1, 1}, 0, false},
  };
  for (const auto& c : cases) {
    JoinGate gate(WaitingLimits{2, 100});
    for (size_t w : c.admitted) ASSERT_TRUE(gate.admit_call(w)) << c.what;
    auto admitted = gate.admit_call(c.weight);
    EXPECT_EQ(static_cast<bool>(admitted), c.ok) << c.what;
    if (!admitted) {
      EXPECT_EQ(admitted.error().message(), kTooMany) << c.what;
    }
  }
}

TEST(JoinGate, JoinedAdmitsEverythingAndReleasesFreeRoom) {
  JoinGate gate(WaitingLimits{2, 100});
  EXPECT_FALSE(gate.admit_datagram());
  EXPECT_EQ(gate.admit_datagram().error().message(),
            "room is not joined; datagrams are sent only while it is (await room.joined())");
  gate.set_joined(true);
  EXPECT_TRUE(gate.admit_datagram());
  // Five calls of 100 bytes are over both limits but still counted; after unjoining they block
  // every new call until enough of them are released.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(gate.admit_call(100));  // counted, never refused
  gate.set_joined(false);
  EXPECT_FALSE(gate.admit_call(0));
  for (int i = 0; i < 4; ++i) gate.release_call(100);
  // 100 waiting bytes plus 1 exceeds the 100-byte limit.
  EXPECT_FALSE(gate.admit_call(1)) << "one call of 100 bytes still waits";
  gate.release_call(100);
  EXPECT_TRUE(gate.admit_call(100));
}

TEST(JoinGate, ACallWeighsItsPackedPayload) {
  EXPECT_EQ(call_weight(message_of(7)), 7u);
  codec::PeerChange change;
  change.user_data = codec::UserData::from_bytes(std::vector<uint8_t>(3));
  EXPECT_EQ(call_weight(codec::Call{codec::ChangeSelf{change}}), 3u);
  // A ChangeSelf without user data, like a Ping, weighs nothing.
  EXPECT_EQ(call_weight(codec::Call{codec::ChangeSelf{}}), 0u);
  EXPECT_EQ(call_weight(codec::Call{codec::Ping{}}), 0u);
}

}  // namespace
}  // namespace vorn::client
