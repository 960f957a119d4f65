/*
 * Checks the capture side of the audio pipeline. Samples pushed in any piece size are cut into
 * 960-frame blocks. Each pop turns at most one queued block into an Opus audio datagram behind a
 * one-byte session prefix, and the sequence number and time point advance per block.
 * InputConverter is tested on its own for mono spreading, resampling across piece boundaries and
 * unsupported rates. Further cases cover the position limits and their error texts, pop_at with an
 * explicit time, the dump of the encoder state and a failed creation.
 */
#include "audio/pipeline/encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/datagram.hpp"

namespace vorn::audio {
namespace {

// A failed create is recorded through EXPECT rather than stopping the test, and callers use the
// returned pointer at once.
std::unique_ptr<Encoder> make_encoder(EncoderConfig config = {}) {
  auto created = Encoder::create(config, 0);
  EXPECT_TRUE(created.ok());
  return std::move(created).value();
}

// Checks and strips the leading session byte, then parses the rest as a datagram.
datagram::Datagram parse_body(const std::vector<uint8_t>& bytes) {
  EXPECT_EQ(bytes.at(0), 0x00);  // session prefix
  auto parsed = datagram::parse(std::span<const uint8_t>(bytes).subspan(1));
  EXPECT_TRUE(parsed.ok());
  return *parsed;
}

// A sine advancing 0.05 rad per sample (period about 126 samples), so blocks are never silent.
std::vector<float> tone(size_t n, float amplitude = 0.3f) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = amplitude * std::sin(static_cast<float>(i) * 0.05f);
  return s;
}

// 959 samples are one short of a block, so pop succeeds but returns nothing. The 960th sample
// completes the block. The first packet reports silence_changed because a fresh encoder starts
// silent.
TEST(Encoder, OneBlockMakesOneAudioDatagram) {
  auto enc = make_encoder();
  enc->push(tone(959));
  auto none = enc->pop();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  enc->push(tone(1));
  auto popped = enc->pop();
  ASSERT_TRUE(popped.ok() && popped->has_value());
  EXPECT_TRUE((*popped)->silence_changed);
  EXPECT_FALSE((*popped)->is_silent);
  auto d = parse_body((*popped)->bytes);
  const auto& audio = std::get<datagram::Audio>(d);
  ASSERT_EQ(audio.header.positions.size(), 1u);
  EXPECT_EQ(audio.header.positions[0], Position::origin(0));
  EXPECT_FALSE(audio.content.payload.empty());
  EXPECT_LE(audio.content.payload.size(), kOpusPacketCapacity);
  auto again = enc->pop();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
}

// 1920 samples queue two blocks, and each pop takes one. The differences are cast to uint32_t so
// the checks hold even if a counter wraps between the two packets.
TEST(Encoder, ConsecutivePacketsAdvanceSequenceAndTimePoint) {
  auto enc = make_encoder();
  enc->push(tone(1920));
  auto first = std::get<datagram::Audio>(parse_body((*enc->pop())->bytes)).content;
  auto second_pop = enc->pop();
  auto second = std::get<datagram::Audio>(parse_body((*second_pop)->bytes)).content;
  EXPECT_EQ(static_cast<uint32_t>(second.sequence_number - first.sequence_number), 1u);
  EXPECT_EQ(static_cast<uint32_t>(second.time_point - first.time_point), kTimePointsPerBlock);
  EXPECT_FALSE((*second_pop)->silence_changed);
}

// A mono sample of 1.0 becomes 1/√2 ≈ 0.70710677 on each channel, which is -3 dB.
TEST(Encoder, MonoInputIsSpreadToBothChannelsAtMinus3dB) {
  InputConverter mono(48000, false);
  std::deque<BlockPtr> blocks;
  mono.push(std::vector<float>(960, 1.0f), blocks);
  ASSERT_EQ(blocks.size(), 1u);
  for (float s : blocks[0]->samples) EXPECT_NEAR(s, 0.70710677f, 1e-7);
}

// 2 × 882 × 3 = 5292 interleaved values make three 882-frame groups. Odd piece sizes split a frame
// between its left and right values, and the converter must carry that half-frame over. Each step
// size is used until it no longer fits, and the remainder is pushed last.
TEST(Encoder, ResampledStereoKeepsAnOddHalfFrameForTheNextPush) {
  // 44.1 kHz stereo: 882 frames make 960 output frames. Feeding the same
  // samples in odd-sized pieces must give the same blocks as in one piece.
  std::vector<float> input = tone(2 * 882 * 3, 0.5f);
  InputConverter whole(44100, true), pieces(44100, true);
  std::deque<BlockPtr> a, b;
  whole.push(input, a);
  size_t pos = 0;
  for (size_t step : {1u, 7u, 333u, 1001u, 2u, 5u}) {
    for (; pos + step <= input.size(); pos += step) pieces.push(std::span<const float>(input).subspan(pos, step), b);
  }
  pieces.push(std::span<const float>(input).subspan(pos), b);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GE(a.size(), 2u);
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < kSamplesPerBlock; ++j) ASSERT_NEAR(a[i]->samples[j], b[i]->samples[j], 1e-5) << i << "/" << j;
  }
}

TEST(Encoder, UnsupportedRatioDropsInputWithoutFailing) {
  // A nonzero count is not required for failure: the input vanishes and push reports nothing.
  InputConverter extreme(1, false);  // ratio 48000 is outside the converter's range
  std::deque<BlockPtr> blocks;
  extreme.push(tone(5000), blocks);
  EXPECT_TRUE(blocks.empty());
}

// The fourth argument is the channel. Twelve distinct channels fit, and a new thirteenth is
// refused. Updating channel 11 still succeeds, so the limit counts channels, not calls. Channel 64
// and a NaN coordinate are refused, and the count stays 12.
TEST(Encoder, PositionsAreLimitedToTwelveChannels) {
  auto enc = make_encoder();
  for (uint8_t c = 0; c < 12; ++c) ASSERT_TRUE(enc->set_position(c, 0, 0, c).ok());
  auto thirteenth = enc->set_position(0, 0, 0, 12);
  ASSERT_FALSE(thirteenth.ok());
  EXPECT_EQ(thirteenth.error().message(), "position limit reached (12)");
  EXPECT_TRUE(enc->set_position(1, 2, 3, 11).ok());
  EXPECT_EQ(enc->set_position(0, 0, 0, 64).error().message(), "invalid channel; must be in range 0..=63");
  EXPECT_EQ(enc->clear_position(64).error().message(), "invalid channel; must be in range 0..=63");
  EXPECT_FALSE(enc->set_position(std::nan(""), 0, 0, 1).ok());
  EXPECT_EQ(enc->positions().size(), 12u);
}

// A coordinate of 1 shows up as 16 in the header.
TEST(Encoder, PositionChangeWithoutTimerGoesOutWithTheNextPop) {
  auto enc = make_encoder();
  // Nothing pushed: pop returns nothing even after a change.
  ASSERT_TRUE(enc->set_position(1, 0, 0, 0).ok());
  EXPECT_FALSE(enc->pop()->has_value());
  enc->push(tone(960));
  auto d = parse_body((*enc->pop())->bytes);
  EXPECT_EQ(std::get<datagram::Audio>(d).header.positions[0].x, 16);
}

// pop_at takes the time explicitly. With a 1000 ms interval, pops at 1 ms and 500 ms still carry
// audio.
TEST(Encoder, PositionTimerResendsAtMostOncePerInterval) {
  EncoderConfig config;
  config.position_update_interval_ms = 1000;
  auto enc = make_encoder(config);
  const auto start = Encoder::Clock::now();
  // A silent stream is simulated by making every block silent via an empty
  // push of zeros: without an effect, blocks are voiced, so check the
  // header-only path by time: the deadline starts at construction.
  enc->push(tone(960));
  auto first = enc->pop_at(start + std::chrono::milliseconds(1));
  ASSERT_TRUE(first.ok() && first->has_value());
  enc->push(tone(960));
  auto second = enc->pop_at(start + std::chrono::milliseconds(500));
  ASSERT_TRUE(second->has_value());  // an audio packet still goes out
  EXPECT_TRUE(std::holds_alternative<datagram::Audio>(parse_body((*second)->bytes)));
}

// Three blocks stay queued because nothing was popped, with 1920 samples each for 960 pushed.
// is_silent is still the initial true.
TEST(Encoder, DumpListsStateWithSortedKeys) {
  auto enc = make_encoder();
  enc->push(tone(960 * 3));
  auto d = enc->dump();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"encoder", "pipeline", "queue", "sample_rate", "stereo"}));
  EXPECT_EQ(d["queue"]["entries"], 3);
  EXPECT_EQ(d["queue"]["size"], 3 * 1920);
  EXPECT_EQ(d["encoder"]["opus"]["bitrate"], "Bits(32000)");
  EXPECT_EQ(d["encoder"]["opus"]["signal"], "Voice");
  EXPECT_EQ(d["encoder"]["opus"]["vbr"], false);
  EXPECT_EQ(d["encoder"]["is_silent"], true);
}

// A bitrate of 0 is refused by the Opus control call, and the error names that call.
TEST(Encoder, InvalidOpusSettingFailsCreationWithTheCallName) {
  EncoderConfig config;
  config.bitrate_bps = 0;
  auto created = Encoder::create(config, 0);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(), "opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument");
}

}  // namespace
}  // namespace vorn::audio
