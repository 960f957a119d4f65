/*
 * Drives the decoder end to end with datagrams built from real Opus packets. Malformed input is
 * rejected without changing state, and header-only datagrams update peer and positions. Pops of
 * any size yield the same stream, and losses are rebuilt from FEC or deep redundancy. Custom
 * pipeline effects that hold, swallow or throw blocks are handled. Each datagram carries a leading
 * zero byte, which with_prefix adds and the parse calls skip, and the jitter counters and dump()
 * are the main things observed.
 */
#include "audio/pipeline/decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_signals.hpp"
#include "audio/opus_padding.hpp"
#include "audio/pipeline/encoder.hpp"
#include "common/datagram.hpp"
#include "common/log.hpp"

namespace vorn::audio {
namespace {

constexpr uint32_t kSlot = 1800;

std::unique_ptr<Decoder> make_decoder(uint32_t rate = 48000, bool stereo = false) {
  auto d = Decoder::create(DecoderConfig{rate, stereo}, std::nullopt);
  EXPECT_TRUE(d);
  return std::move(d).value();
}

std::vector<uint8_t> with_prefix(const datagram::Datagram& d) {
  // A leading 0x00 is the prefix the decoder requires; the wrong_prefix case shows that 0x01 is
  // refused.
  std::vector<uint8_t> out{0x00};
  EXPECT_TRUE(datagram::append(d, out));
  return out;
}

std::vector<uint8_t> audio_datagram(uint32_t seq, uint32_t tp, std::span<const uint8_t> payload, bool eos = false,
                                    PositionList positions = {Position::origin(0)}, PeerId peer = 7) {
  // Defaults to peer 7 with a single origin position for channel 0.
  return with_prefix(datagram::Audio{datagram::MediaHeader{peer, positions},
                                     datagram::AudioContent{seq, tp, eos, payload, 0}});
}

// Real Opus packets of a 440 Hz tone, one per 20 ms.
class OpusPackets {
 public:
  OpusPackets() {
    EncoderConfig config;
    config.bitrate_bps = 64000;
    encoder_ = std::move(Encoder::create(config, 0)).value();
  }
  // The next packet's datagram (session prefix included).
  std::vector<uint8_t> next() {
    std::vector<float> pcm(960);
    // n_ carries on across calls, so consecutive packets hold one continuous tone.
    for (size_t i = 0; i < pcm.size(); ++i, ++n_) pcm[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * n_ / 48000.0f);
    encoder_->push(pcm);
    auto d = encoder_->pop();
    EXPECT_TRUE(d && d->has_value());
    // The encoder's datagram already includes the session prefix, so it goes straight to push.
    return (*d)->bytes;
  }

 private:
  std::unique_ptr<Encoder> encoder_;
  size_t n_ = 0;
};

TEST(Decoder, MalformedDatagramsFailAndChangeNothing) {
  auto d = make_decoder();
  OpusPackets packets;
  ASSERT_TRUE(d->push(packets.next()));
  const auto peer = d->peer_id();
  const auto positions = d->positions();
  // State is captured before the bad inputs and compared after all of them.
  const auto seen = d->jitter().counters().packets_seen;

  auto good = packets.next();
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0x00);
  std::vector<uint8_t> wrong_prefix = good;
  wrong_prefix[0] = 0x01;
  const std::vector<uint8_t> socket = with_prefix(datagram::Socket{datagram::SocketHeader{1, 0, 0}, {}});
  const std::vector<uint8_t> truncated(good.begin(), good.begin() + 6);
  const std::vector<uint8_t> bad_channel = {0x00, 0x01, 0x05, 0x91, 0x91, 0x40};
  const struct {
    std::vector<uint8_t> bytes;
    const char* text;
  } cases[] = {
      {{}, "failed to decode packet; h3 frame id must be zero; the datagram is not a voice datagram"},
      {wrong_prefix, "failed to decode packet; h3 frame id must be zero; the datagram is not a voice datagram"},
      {socket, "failed to decode packet; not a media datagram"},
      {trailing, "failed to decode packet; trailing bytes"},
      {truncated, "failed to decode packet; failed to read MessagePack marker"},
      {{0x00, 0x01, 0xCE, 0x00}, "failed to decode packet; failed to read MessagePack data"},
      {{0x00, 0x80}, "failed to decode packet; the type decoded isn't match with the expected one"},
      {bad_channel, "failed to decode packet; invalid channel"},
  };
  for (const auto& c : cases) {
    auto r = d->push(c.bytes);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.text);
  }
  // No rejected datagram may change the peer, the positions or the packets seen.
  EXPECT_EQ(d->peer_id(), peer);
  EXPECT_EQ(d->positions(), positions);
  EXPECT_EQ(d->jitter().counters().packets_seen, seen);
}

TEST(Decoder, HeaderOnlyAndUnknownKinds) {
  auto d = make_decoder();
  const auto header = with_prefix(datagram::HeaderOnly{datagram::MediaHeader{
      42, PositionList{Position{16, 0, 0, 0}, Position::origin(3)}}});
  // Header-only datagrams set peer and positions without feeding the jitter buffer (packets_seen
  // stays 0), and pushing the identical header again returns false.
  EXPECT_TRUE(*d->push(header));
  EXPECT_FALSE(*d->push(header));
  EXPECT_EQ(d->peer_id(), 42u);
  EXPECT_EQ(d->active_channels(), 9u);
  EXPECT_EQ(d->position(0)->value(), (Position{16, 0, 0, 0}));
  EXPECT_FALSE(d->position(5)->has_value());
  // Channel 64 lies outside 0..=63 and yields an error rather than an empty optional.
  EXPECT_EQ(d->position(64).error().text, "invalid channel; must be in range 0..=63");
  EXPECT_EQ(d->jitter().counters().packets_seen, 0u);
  // Kind 7 with garbage: ignored.
  EXPECT_FALSE(*d->push(std::vector<uint8_t>{0x00, 0x07, 0xC1}));
  EXPECT_EQ(d->peer_id(), 42u);
  EXPECT_EQ(d->positions().size(), 2u);
}

TEST(Decoder, PopBeforeAnyPushAndPopZero) {
  auto d = make_decoder();
  // pop(0) returns an empty vector flagged silent and consumes no jitter slot.
  auto empty = d->pop(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty());
  EXPECT_TRUE(empty->second);
  EXPECT_EQ(d->jitter().counters().audio_silence, 0u);  // no slot consumed
  // With nothing pushed, a full pop is all zeros and is still flagged silent.
  auto zeros = d->pop(960);
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->first, std::vector<float>(960, 0.0f));
  EXPECT_TRUE(zeros->second);
}

TEST(Decoder, PartlyDeliveredBlockCarriesItsSilenceFlag) {
  auto d = make_decoder();
  OpusPackets packets;
  ASSERT_TRUE(d->push(packets.next()));
  ASSERT_TRUE(d->pop(960));                // silence (the target depth ahead of the packet)
  auto part = d->pop(500);    // the packet's block, partly delivered
  ASSERT_TRUE(part);
  EXPECT_FALSE(part->second);
  // pop(0) reports the flag of the block that is partly delivered.
  auto zero = d->pop(0);
  EXPECT_TRUE(zero->first.empty());
  EXPECT_FALSE(zero->second);
  const auto slots = d->jitter().counters().audio_voice + d->jitter().counters().audio_silence;
  auto rest = d->pop(460);  // the rest of the same block: no new slot
  EXPECT_FALSE(rest->second);
  EXPECT_EQ(d->jitter().counters().audio_voice + d->jitter().counters().audio_silence, slots);
}

// The same packets popped in different chunk sizes give the same stream.
// All packets are pushed first, so both jitter buffers go through the same
// slots whatever the pop sizes.
void expect_chunking_invariant(uint32_t rate, bool stereo, std::vector<size_t> sizes) {
  auto a = make_decoder(rate, stereo);
  auto b = make_decoder(rate, stereo);
  OpusPackets packets;
  for (int i = 0; i < 90; ++i) {
    auto dg = packets.next();
    ASSERT_TRUE(a->push(dg));
    ASSERT_TRUE(b->push(dg));
  }
  // Eighty packets' worth at the output rate, for example 80 × 882 × 2 = 141120 samples for 44.1
  // kHz stereo, leaving ten pushed packets spare.
  const size_t total = 80 * rate / 50 * (stereo ? 2 : 1);
  const size_t per_round = rate / 50 * (stereo ? 2 : 1);
  std::vector<float> whole, chunked;
  while (whole.size() < total) {
    auto x = a->pop(per_round);
    ASSERT_TRUE(x);
    whole.insert(whole.end(), x->first.begin(), x->first.end());
  }
  // Sizes cycle, and each pop must return exactly n samples even when n splits a stereo frame or a
  // block.
  for (size_t round = 0; chunked.size() < total; ++round) {
    const size_t n = sizes[round % sizes.size()];
    auto y = b->pop(n);
    ASSERT_TRUE(y);
    ASSERT_EQ(y->first.size(), n);
    chunked.insert(chunked.end(), y->first.begin(), y->first.end());
  }
  // The converter's arithmetic depends slightly on how its input is chunked;
  // a lost or repeated sample would be off by far more.
  const float tolerance = rate == 48000 ? 0.0f : 1e-3f;
  for (size_t i = 0; i < total; ++i) ASSERT_NEAR(whole[i], chunked[i], tolerance) << "sample " << i;
}

TEST(Decoder, AnyPopSizeGivesTheSameStream) {
  expect_chunking_invariant(48000, false, {1, 959, 500, 3000});
  expect_chunking_invariant(16000, false, {320, 7, 333});
  // Odd counts for stereo at a resampled rate: frames split across pops.
  expect_chunking_invariant(44100, true, {961, 1, 3, 1764});
  expect_chunking_invariant(48000, true, {961, 1, 3});
}

// Push then pop 20 ms a round, the first pop coming after the first push: at
// every output rate each pop takes exactly one jitter slot, so the next packet
// is at hand whenever one is lost and every loss is rebuilt from FEC data.
TEST(Decoder, EachPopTakesOneSlotSoLossesMeetTheNextPacket) {
  for (const auto& [rate, stereo] : {std::pair{48000u, false}, {16000u, false}, {44100u, true}, {8000u, true}}) {
    SCOPED_TRACE(rate);
    auto d = make_decoder(rate, stereo);
    OpusPackets packets;
    const size_t samples = rate / 50 * (stereo ? 2 : 1);
    for (int i = 0; i < 50; ++i) {
      auto datagram = packets.next();
      // Indexes 5, 15, 25, 35 and 45 are dropped, giving five losses, each with the next packet
      // pushed before the following pop.
      if (i % 10 != 5) {
        ASSERT_TRUE(d->push(datagram));
      }
      auto out = d->pop(samples);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->first.size(), samples);
    }
    const auto& c = d->jitter().counters();
    // Each of the 50 pops took exactly one slot.
    EXPECT_EQ(c.audio_voice + c.audio_silence + c.audio_lost, 50u);
    EXPECT_EQ(c.audio_lost, 5u);
    // Every loss is rebuilt from the FEC of the packet after it.
    EXPECT_EQ(c.audio_lost_fec, 5u);
  }
}

TEST(Decoder, ComplexityAboveTenFailsCreationWithTheCallName) {
  DecoderConfig config;
  config.complexity = 11;
  auto created = Decoder::create(config, std::nullopt);
  ASSERT_FALSE(created.ok());
  // The message names the Opus control call that failed.
  EXPECT_EQ(created.error().message(), "opus_decoder_ctl(OPUS_SET_COMPLEXITY): invalid argument");
}

TEST(Decoder, RefusedOutputRateFailsThePop) {
  auto d = make_decoder(1, false);  // below libsamplerate's ratio range
  // pop(0) produces no output, so the refused rate only surfaces once samples are requested.
  EXPECT_TRUE(d->pop(0));
  auto r = d->pop(10);
  ASSERT_FALSE(r);
  // The text starts with the decoder prefix and has more after it; the remainder comes from the
  // resampler and is not pinned.
  EXPECT_EQ(r.error().text.rfind("failed to decode packet; ", 0), 0u);
  EXPECT_GT(r.error().text.size(), std::string("failed to decode packet; ").size());
}

TEST(Decoder, LossIsConcealedEndOfSpurtIsSilence) {
  auto d = make_decoder();
  OpusPackets packets;
  std::vector<std::vector<uint8_t>> dgs;
  for (int i = 0; i < 6; ++i) dgs.push_back(packets.next());
  for (int i : {0, 1, 2}) ASSERT_TRUE(d->push(dgs[static_cast<size_t>(i)]));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(d->pop(960));  // silence, then packets 0 to 2
  auto lost = d->pop(960);                  // packet 3 missing, 4 not there yet
  ASSERT_TRUE(lost);
  EXPECT_FALSE(lost->second);
  // Concealment does not count as silence.
  EXPECT_FALSE(d->is_silent());
  float energy = 0;
  for (float s : lost->first) energy += s * s;
  EXPECT_GT(energy, 1.0f);  // concealment continues the tone
  // Exactly one slot is counted as lost.
  EXPECT_EQ(d->jitter().counters().audio_lost, 1u);

  // A packet flagged as end of spurt: silence afterwards, not loss.
  auto d2 = make_decoder();
  std::vector<uint8_t> payload(dgs[0].end() - 10, dgs[0].end());
  auto first = d2->pop(960);
  (void)first;
  OpusPackets p2;
  auto dg = p2.next();
  // subspan(1) skips the session prefix byte before parsing.
  auto parsed = datagram::parse(std::span<const uint8_t>(dg).subspan(1));
  const auto& audio = std::get<datagram::Audio>(*parsed);
  // Re-wrapped as sequence 1, with its timestamp following the 1800-per-packet step used in
  // run_bursts, and with the end-of-stream flag set.
  ASSERT_TRUE(d2->push(audio_datagram(1, 3600, audio.content.payload, /*eos=*/true)));
  ASSERT_TRUE(d2->pop(960));
  // The packet's own block still plays as voice; after it the decoder turns silent instead of
  // counting losses.
  EXPECT_FALSE(d2->pop(960)->second);
  EXPECT_TRUE(d2->is_silent());
  auto after = d2->pop(960);
  EXPECT_TRUE(after->second);
  EXPECT_EQ(after->first, std::vector<float>(960, 0.0f));
}

TEST(Decoder, CorruptPayloadFailsPopAndDecoderStaysUsable) {
  auto d = make_decoder();
  const uint8_t garbage[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // code 3, invalid frame count
  ASSERT_TRUE(d->push(audio_datagram(1, 3600, garbage)));
  ASSERT_TRUE(d->pop(960));
  auto r = d->pop(960);
  ASSERT_FALSE(r);
  // The Opus call name, and its error after it, follow the prefix.
  EXPECT_EQ(r.error().text.rfind("failed to decode packet; opus_decode_float: ", 0), 0u) << r.error().text;
  // The bad block is consumed by the failed pop, and the next pop succeeds.
  EXPECT_TRUE(d->pop(960));
}

TEST(Decoder, VoiceAccelerationDecodesThroughTheDiscardedFrame) {
  auto d = make_decoder();
  OpusPackets packets;
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(d->push(packets.next()));  // a burst: queue far beyond the target
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(d->pop(960));
  // With the queue deeper than its target the buffer speeds up, and every pop must still decode
  // successfully.
  EXPECT_GE(d->jitter().counters().audio_voice_accelerated, 1u);
}

// A voiced buzz through an encoder at the default voice settings: the Opus
// payload of each 20 ms packet.
std::vector<std::vector<uint8_t>> voice_payloads(size_t count, uint32_t dred_duration_ms) {
  EncoderConfig config;
  config.dred_duration_ms = dred_duration_ms;
  auto encoder = std::move(Encoder::create(config, 0)).value();
  // One buzz is sliced into consecutive blocks, so the packets continue one another.
  const std::vector<float> buzz = test::voiced_buzz(count * kFramesPerBlock);
  std::vector<std::vector<uint8_t>> out;
  for (size_t b = 0; b < count; ++b) {
    encoder->push(std::span<const float>(buzz).subspan(b * kFramesPerBlock, kFramesPerBlock));
    auto popped = encoder->pop();
    if (!popped || !popped->has_value()) {
      ADD_FAILURE() << "no packet";
      break;
    }
    const std::vector<uint8_t>& bytes = (*popped)->bytes;
    auto parsed = datagram::parse(std::span<const uint8_t>(bytes).subspan(1));
    const auto& audio = std::get<datagram::Audio>(*parsed);
    // Only the Opus payload is kept, so run_bursts can re-wrap it with its own sequence number and
    // timestamp.
    out.emplace_back(audio.content.payload.begin(), audio.content.payload.end());
  }
  return out;
}

// Bursts of three lost packets every 30, push then pop 20 ms a round;
// `damage` may change the packet that follows each burst.
JitterCounters run_bursts(Decoder& d, const std::vector<std::vector<uint8_t>>& payloads,
                          const std::function<void(std::vector<uint8_t>&)>& damage = {}) {
  for (size_t i = 0; i < payloads.size(); ++i) {
    // From index 10 on, positions 10 to 12 of each 30 are dropped; with 150 packets that makes
    // five bursts, starting at 10, 40, 70, 100 and 130.
    const bool lost = i >= 10 && i % 30 >= 10 && i % 30 < 13;
    if (!lost) {
      std::vector<uint8_t> payload = payloads[i];
      // Index 13 of each cycle is the first packet after a burst, which carries the redundancy
      // that could rebuild it.
      if (damage && i % 30 == 13) damage(payload);
      // Timestamps step by 1800 per packet and start at 1800 for index 0.
      EXPECT_TRUE(d.push(audio_datagram(static_cast<uint32_t>(i), 1800 * static_cast<uint32_t>(i + 1), payload)));
    }
    // One pop of 960 per round, so every round takes one jitter slot.
    auto out = d.pop(960);
    EXPECT_TRUE(out) << (out ? "" : out.error().text);
  }
  return d.jitter().counters();
}

// Each burst: two slots from the redundancy of the packet after it and the
// last from its FEC (the first burst grows the depth first, two waited
// slots). At a constant bitrate a packet carries redundancy only when its
// budget leaves room for it, so most bursts, not all, are rebuilt: at
// least three of the five.
TEST(Decoder, DeepRedundancyFillsBurstsThatFecCannot) {
  struct Case {
    const char* name;
    uint32_t dred_duration_ms, complexity, burst_delay_ms;
    bool rebuilt;
  };
  for (const Case& c : {Case{"defaults", kDefaultDredDurationMs, kDefaultDecoderComplexity, 60, true},
                        Case{"sender without redundancy", 0, kDefaultDecoderComplexity, 60, false},
                        Case{"redundancy too short", 20, kDefaultDecoderComplexity, 60, false},
                        Case{"lowest complexity", kDefaultDredDurationMs, 0, 60, true},
                        Case{"fixed depth", kDefaultDredDurationMs, kDefaultDecoderComplexity, 0, false}}) {
    SCOPED_TRACE(c.name);
    DecoderConfig config;
    config.complexity = c.complexity;
    config.burst_delay_ms = c.burst_delay_ms;
    auto d = std::move(Decoder::create(config, std::nullopt)).value();
    const JitterCounters counters = run_bursts(*d, voice_payloads(150, c.dred_duration_ms));
    if (c.rebuilt) {
      // Between 6 and 10 rebuilt slots means at least three of the five bursts contributed their
      // two slots each.
      EXPECT_GE(counters.audio_lost_dred, 6u);
      EXPECT_LE(counters.audio_lost_dred, 10u);
    } else {
      EXPECT_EQ(counters.audio_lost_dred, 0u);
    }
    // FEC fills the last slot of every burst whether redundancy is present or not.
    EXPECT_EQ(counters.audio_lost_fec, 5u);
    // dump() reports the same counter.
    EXPECT_EQ((*d->dump())["decoder"]["jitter_buffer"]["audio_lost_dred"], counters.audio_lost_dred);
  }
}

// A damaged extension is only concealed, and the packet itself still plays.
TEST(Decoder, DamagedRedundancyIsConcealed) {
  DecoderConfig config;
  config.burst_delay_ms = 60;
  auto d = std::move(Decoder::create(config, std::nullopt)).value();
  const auto payloads = voice_payloads(150, kDefaultDredDurationMs);
  // The packet after the first burst must carry padding for the damage to land on.
  ASSERT_TRUE(test::padding_of(payloads[13]));
  const JitterCounters counters = run_bursts(*d, payloads, [](std::vector<uint8_t>& packet) {
    const auto [offset, length] = *test::padding_of(packet);
    // Overwrites the whole padding region with 0xFF bytes.
    std::fill_n(packet.begin() + static_cast<std::ptrdiff_t>(offset), length, uint8_t{0xFF});
  });
  // Damaged padding rebuilds nothing, while FEC still covers all five bursts.
  EXPECT_EQ(counters.audio_lost_dred, 0u);
  EXPECT_EQ(counters.audio_lost_fec, 5u);
  auto intact = std::move(Decoder::create(config, std::nullopt)).value();
  // The damaged packets are still processed as often as the intact ones.
  EXPECT_EQ(counters.packets_processed, run_bursts(*intact, payloads).packets_processed);
}

// Keeps every block: the decoder gives up after 100.
class Swallow : public CustomEffect {
 public:
  void process(BlockSlot& slot) override { slot.reset(); }
  nlohmann::json dump() const override { return {{"type", "swallow"}}; }
};
class Hold : public CustomEffect {
 public:
  // Keeps up to three blocks and hands out the oldest once a fourth arrives; while three or fewer
  // are held, the slot leaves empty.
  void process(BlockSlot& slot) override {
    if (slot) held_.push_back(std::move(slot));
    if (held_.size() > 3) {
      slot = std::move(held_.front());
      held_.pop_front();
    }
  }
  nlohmann::json dump() const override { return {{"held", held_.size()}}; }

 private:
  std::deque<BlockPtr> held_;
};
class Explode : public CustomEffect {
 public:
  void process(BlockSlot&) override { throw std::runtime_error("boom"); }
  nlohmann::json dump() const override { return nullptr; }
};

TEST(Decoder, PipelineHoldingBlocks) {
  auto d = make_decoder();
  (void)d->pipeline()->insert(0, std::make_unique<Hold>());
  auto out = d->pop(960);  // three slots held, the fourth releases the first
  ASSERT_TRUE(out);
  // Four silent slots are pulled: three are held, and the fourth releases the first.
  EXPECT_EQ(d->jitter().counters().audio_silence, 4u);
  EXPECT_EQ(d->dump()->at("pipeline"), nlohmann::json::parse(R"([{"held":3}])"));

  auto e = make_decoder();
  (void)e->pipeline()->insert(0, std::make_unique<Swallow>());
  auto r = e->pop(960);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "failed to decode packet; pipeline processing failed to finish!");
  // The decoder pulls 100 slots without getting a block back, then fails.
  EXPECT_EQ(e->jitter().counters().audio_silence, 100u);
}

TEST(Decoder, PoisonedPipelineFailsPopAndDump) {
  auto d = make_decoder();
  (void)d->pipeline()->insert(0, std::make_unique<Explode>());
  // The exception escapes pop, and afterwards every pop and dump fails with the poisoned-lock
  // error.
  EXPECT_THROW((void)d->pop(960), std::runtime_error);
  auto r = d->pop(960);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "failed to decode packet; lock poisoned");
  EXPECT_EQ(d->dump().error().text, "lock poisoned");
}

TEST(Decoder, DumpKeysAndCreationLog) {
  std::vector<std::string> logged;
  // The sink collects messages during creation and is cleared straight after.
  log::set_sink([&](log::Level, std::string_view, std::string_view m) { logged.emplace_back(m); });
  auto d = make_decoder(16000, true);
  log::set_sink({});
  EXPECT_NE(std::find(logged.begin(), logged.end(), "creating egress resampler with 16000 Hz (stereo: true)"),
            logged.end());
  auto dump = *d->dump();
  std::vector<std::string> keys;
  for (auto& [k, v] : dump.items()) keys.push_back(k);
  // Keys are listed in sorted order.
  EXPECT_EQ(keys, (std::vector<std::string>{"decoder", "pipeline", "sample_rate", "stereo"}));
  keys.clear();
  for (auto& [k, v] : dump["decoder"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"is_silent", "jitter_buffer", "opus", "sequence_number", "timestamp"}));
  // The jitter buffer section has 16 entries.
  EXPECT_EQ(dump["decoder"]["jitter_buffer"].size(), 16u);
  // No packet has been pushed, so there is no sequence number yet.
  EXPECT_TRUE(dump["decoder"]["sequence_number"].is_null());
  keys.clear();
  for (auto& [k, v] : dump["decoder"]["opus"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bandwidth", "final_range", "gain", "last_packet_duration", "pitch",
                                            "sample_rate"}));
  EXPECT_EQ(dump["sample_rate"], 16000);
  EXPECT_EQ(dump["stereo"], true);
}

}  // namespace
}  // namespace vorn::audio
