// The room's receiver: sources made and released, the bounds, pulls and the
// mix; and the room sink's taps that feed it.
#include "client_lib/receiver/receiver.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "audio/pipeline/encoder.hpp"
#include "client_lib/room/room_sink.hpp"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A peer's encoder sending a sine: 20 ms of datagrams per call.
struct Talker {
  PeerId peer;
  float frequency;
  std::unique_ptr<audio::Encoder> encoder;
  size_t sample = 0;

  // Each talker has its own encoder, created with the default config for its peer.
  Talker(PeerId p, float f) : peer(p), frequency(f) {
    encoder = std::move(audio::Encoder::create(audio::EncoderConfig{}, p)).value();
  }
  // 960 samples are 20 ms at 48 kHz. Because `sample` keeps counting across calls, the sine stays
  // continuous from one call to the next. Datagrams are popped until the encoder yields nothing or
  // an empty result.
  std::vector<Bytes> next() {
    std::vector<float> pcm(960);
    for (float& s : pcm) {
      s = 0.4f * static_cast<float>(std::sin(2.0 * M_PI * frequency * static_cast<double>(sample++) / 48000.0));
    }
    encoder->push(pcm);
    std::vector<Bytes> out;
    for (;;) {
      auto d = encoder->pop();
      if (!d || !d->has_value()) break;
      out.emplace_back(std::move((*d)->bytes));
    }
    return out;
  }
};

struct Fixture {
  // A hand-driven clock that the receiver reads through the lambda below; tests advance it to
  // trigger idle timeouts and to order sources by recency.
  TimePoint now{};
  std::shared_ptr<Receiver> receiver;

  explicit Fixture(ReceiverConfig config = {}) {
    // The clock lambda captures `this`, so the receiver always reads the `now` of the Fixture that
    // created it.
    receiver = std::move(Receiver::create(config, [this] { return now; })).value();
  }
  void send(Talker& t, uint32_t media_id = 0) {
    for (const Bytes& d : t.next()) receiver->on_media(t.peer, media_id, d);
  }
  // One pull: each source's (peer, media) with its block's RMS and silence.
  struct Seen {
    double rms;
    bool silent;
  };
  // Per block, RMS is the square root of the mean square; a 0.4-amplitude sine gives about 0.28. A
  // second block for the same peer and media id would overwrite the first.
  std::map<std::pair<PeerId, uint32_t>, Seen> pull() {
    std::map<std::pair<PeerId, uint32_t>, Seen> out;
    auto pulled = receiver->pull([&](const Receiver::Block& b) {
      double sum = 0;
      for (float s : b.samples) sum += double{s} * s;
      out[{b.peer_id, b.media_id}] = {std::sqrt(sum / static_cast<double>(b.samples.size())), b.silent};
    });
    EXPECT_TRUE(pulled);
    return out;
  }
};

TEST(Receiver, OneSourcePerPeerAndMediaIdEachCarryingItsOwnVoice) {
  Fixture f;
  Talker a(3, 440), b(9, 660), b_second(9, 550);
  std::map<std::pair<PeerId, uint32_t>, Fixture::Seen> seen;
  // Only the map from the last of the 20 rounds is checked.
  for (int round = 0; round < 20; ++round) {
    f.send(a);
    f.send(b, 0);
    f.send(b_second, 2);
    seen = f.pull();
  }
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [source, s] : seen) {
    EXPECT_FALSE(s.silent) << source.first << "/" << source.second;
    EXPECT_GT(s.rms, 0.2) << source.first << "/" << source.second;  // a 0.4 sine: 0.28
  }
  EXPECT_EQ(f.receiver->counters().live_sources, 3u);
  EXPECT_EQ(f.receiver->block_samples(), 960u);
}

// Three sources are made: 3/0, 9/0 and 9/1. Peer 9 leaving releases two, and the idle timeout
// releases 3/0, giving sources_released of 3. The later send creates a fourth source.
TEST(Receiver, SourcesGoWhenTheirPeerLeavesOrFallsIdle) {
  Fixture f;
  Talker a(3, 440), b(9, 660);
  f.send(a);
  f.send(b);
  f.send(b, 1);
  f.receiver->on_peer_left(9);
  EXPECT_EQ(f.pull().size(), 1u);

  // Idle: heard at 0; still there just before 10 s, gone at 10 s.
  f.now += 10s - 1ms;
  EXPECT_EQ(f.pull().size(), 1u);
  f.now += 1ms;
  EXPECT_TRUE(f.pull().empty());
  // A new datagram makes a new source with a fresh decoder.
  f.send(a);
  EXPECT_EQ(f.pull().size(), 1u);
  EXPECT_EQ(f.receiver->counters().sources_released, 3u);
}

// With a cap of two, b was last heard at 1 ms and a at 2 ms, so the arrival of c at 3 ms evicts b.
TEST(Receiver, AtTheCapTheSourceHeardFromLeastRecentlyGoes) {
  ReceiverConfig config;
  config.max_sources = 2;
  Fixture f(config);
  Talker a(1, 300), b(2, 400), c(3, 500);
  f.send(a);
  f.now += 1ms;
  f.send(b);
  f.now += 1ms;
  f.send(a);  // b is now the oldest
  f.now += 1ms;
  f.send(c);
  auto seen = f.pull();
  EXPECT_EQ(seen.count({1, 0}), 1u);
  EXPECT_EQ(seen.count({2, 0}), 0u);
  EXPECT_EQ(seen.count({3, 0}), 1u);

  // A peer naming a new media id with every datagram never grows it.
  for (uint32_t media = 0; media < 5000; ++media) f.receiver->on_media(7, media, Bytes::copy_from("junk"));
  EXPECT_EQ(f.receiver->counters().live_sources, 2u);
  EXPECT_EQ(f.pull().size(), 2u);
}

TEST(Receiver, DatagramsWaitingForAPullAreBoundedAndGarbageIsSilence) {
  Fixture f;
  Talker a(5, 440);
  for (int i = 0; i < 80; ++i) f.send(a);  // a reader that stopped for 1.6 s
  EXPECT_EQ(f.receiver->counters().datagrams_dropped, 30u);
  auto seen = f.pull();
  EXPECT_FALSE(seen.at({5, 0}).silent);

  // Undecodable datagrams still create a source for peer 6, but its block is marked silent with an
  // RMS of exactly 0.
  for (int i = 0; i < 100; ++i) f.receiver->on_media(6, 0, Bytes::copy_from("not a datagram at all"));
  seen = f.pull();
  EXPECT_TRUE(seen.at({6, 0}).silent);
  EXPECT_EQ(seen.at({6, 0}).rms, 0.0);
}

// Peer 1 is weighted by 0.5, peer 2 by -2 (a negative gain is accepted), and muted peer 3 adds
// nothing. A peer that has never been set, such as 8, reads back a gain of 1.
TEST(Receiver, TheMixIsEveryPeersBlockTimesItsGainWithoutTheMuted) {
  // Two receivers fed alike decode alike: one shows the blocks, one mixes.
  Fixture blocks, mixer;
  Talker a(1, 300), b(2, 500), c(3, 700);
  Talker a2(1, 300), b2(2, 500), c2(3, 700);
  ASSERT_TRUE(mixer.receiver->set_gain(1, 0.5f));
  ASSERT_TRUE(mixer.receiver->set_gain(2, -2.0f));
  mixer.receiver->set_muted(3, true);
  std::vector<float> mix(960);
  for (int round = 0; round < 10; ++round) {
    blocks.send(a), blocks.send(b), blocks.send(c);
    mixer.send(a2), mixer.send(b2), mixer.send(c2);
    std::map<PeerId, std::vector<float>> by_peer;
    ASSERT_TRUE(blocks.receiver->pull([&](const Receiver::Block& block) {
      by_peer[block.peer_id].assign(block.samples.begin(), block.samples.end());
    }));
    auto silent = mixer.receiver->pull_mix(mix);
    ASSERT_TRUE(silent);
    for (size_t i = 0; i < mix.size(); ++i) {
      ASSERT_FLOAT_EQ(mix[i], 0.5f * by_peer[1][i] - 2.0f * by_peer[2][i]) << "round " << round << " sample " << i;
    }
  }
  EXPECT_FLOAT_EQ(mixer.receiver->gain(2), -2.0f);
  EXPECT_FLOAT_EQ(mixer.receiver->gain(8), 1.0f);
  EXPECT_TRUE(mixer.receiver->muted(3));
}

TEST(Receiver, RefusalsAndTheEndOfTheRoom) {
  Fixture f;
  // Infinities and NaN are refused, while finite values, negative ones included, are accepted
  // above.
  for (float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
    auto set = f.receiver->set_gain(1, bad);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), "gain must be a finite number");
  }
  std::vector<float> wrong(100);
  EXPECT_EQ(f.receiver->pull_mix(wrong).error().message(), "the mix buffer must hold 960 samples, not 100");

  // A cap of zero sources and a decoder rate of 1000 Hz both make create fail.
  ReceiverConfig zero;
  zero.max_sources = 0;
  EXPECT_FALSE(Receiver::create(zero));
  ReceiverConfig rate;
  rate.decoder.sample_rate = 1000;
  EXPECT_FALSE(Receiver::create(rate));

  Talker a(1, 300);
  f.send(a);
  // After on_closed, the next send is ignored, every source is gone and pull_mix returns the
  // closed error.
  f.receiver->on_closed();
  f.send(a);
  EXPECT_TRUE(f.receiver->closed());
  EXPECT_EQ(f.receiver->counters().live_sources, 0u);
  std::vector<float> mix(960);
  EXPECT_EQ(f.receiver->pull_mix(mix).error().message(), "the receiver's room has closed");
}

// A server event, written as JSON for short.
msgpack_value::Value value_of(const char* json) {
  // Converts JSON to MessagePack with ordered_json, so keys keep their written order, then reads
  // it back as a msgpack_value.
  const auto bytes = nlohmann::ordered_json::to_msgpack(nlohmann::ordered_json::parse(json));
  size_t consumed = 0;
  return msgpack_value::read(bytes, consumed).value();
}

TEST(Receiver, TheRoomSinkShowsItsTapsMediaLeavingPeersAndTheEnd) {
  auto [sink, receivers] = RoomSink::create(std::make_shared<int>(0));
  Fixture f;
  receivers.taps->attach(f.receiver);
  {
    auto dropped = std::move(Receiver::create({})).value();
    receivers.taps->attach(dropped);
  }  // a tap its owner dropped is skipped
  Talker a(4, 440);
  for (const Bytes& d : a.next()) {
    // Each encoded datagram is parsed and handed to the sink as a Media message; the attached tap
    // decodes it into one source.
    sink->handle({DownstreamMessage::Media{nullptr, 1, ParsedDatagram::read(d).value()}});
  }
  EXPECT_EQ(f.pull().size(), 1u);
  EXPECT_TRUE(receivers.datagrams->try_pop().has_value());  // the stream still has it too
  // A PeerLeft event for peer 4 removes that peer's source from the tapped receiver.
  sink->handle({DownstreamMessage::Event{nullptr, RoomEvent::of(value_of(R"({"PeerLeft":{"peer_id":4}})"))}});
  EXPECT_TRUE(f.pull().empty());
  // finish closes every attached receiver; one attached afterwards is closed as soon as it is
  // attached.
  sink->finish("gone");
  EXPECT_TRUE(f.receiver->closed());

  Fixture late;
  receivers.taps->attach(late.receiver);
  EXPECT_TRUE(late.receiver->closed());
}

TEST(PeerLeftFrom, OnlyAPeerLeftEventWithAPeerIdNamesAPeer) {
  struct Case {
    const char* json;
    std::optional<PeerId> peer;
  };
  // Only a map whose sole key is PeerLeft, holding a non-negative integer peer_id up to
  // 4294967295, yields a peer. A string, a missing or non-map body, another event, an extra key or
  // the array form each yield nothing.
  const Case cases[] = {
      {R"({"PeerLeft":{"peer_id":4}})", 4},
      {R"({"PeerLeft":{"peer_id":4294967295}})", 4294967295u},
      {R"({"PeerLeft":{"peer_id":4294967296}})", std::nullopt},
      {R"({"PeerLeft":{"peer_id":-1}})", std::nullopt},
      {R"({"PeerLeft":{"peer_id":"4"}})", std::nullopt},
      {R"({"PeerLeft":{}})", std::nullopt},
      {R"({"PeerLeft":4})", std::nullopt},
      {R"({"PeerJoined":{"peer_id":4}})", std::nullopt},
      {R"({"PeerLeft":{"peer_id":4},"Other":1})", std::nullopt},
      {R"(["PeerLeft",{"peer_id":4}])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_left_from(value_of(c.json)), c.peer) << c.json;
}

}  // namespace
}  // namespace vorn::client
