// Encoder into decoder: what a remote listener hears.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "audio/pipeline/decoder.hpp"
#include "audio/pipeline/encoder.hpp"

namespace vorn::audio {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kAmplitude = 0.5f;
constexpr double kFrequency = 440.0;

struct Loopback {
  std::unique_ptr<Encoder> encoder;
  std::unique_ptr<Decoder> decoder;
  std::vector<float> in, out;
  size_t sent = 0;
  std::set<size_t> dropped;  // indexes of packets the network lost

  explicit Loopback(const DecoderConfig& dc = {}) {
    EncoderConfig ec;
    ec.bitrate_bps = 64000;
    encoder = std::move(Encoder::create(ec, 0)).value();
    decoder = std::move(Decoder::create(dc, std::nullopt)).value();
  }

  // One 20 ms round: push, send what the encoder pops (unless `lose` says
  // otherwise), pop 20 ms from the decoder.
  template <typename Lose>
  void round(Lose&& lose) {
    std::vector<float> pcm(960);
    for (float& s : pcm) {
      s = kAmplitude * static_cast<float>(std::sin(2.0 * kPi * kFrequency * static_cast<double>(in.size()) / 48000.0));
      in.push_back(s);
    }
    encoder->push(pcm);
    for (;;) {
      auto d = encoder->pop();
      ASSERT_TRUE(d);
      if (!d->has_value()) break;
      if (lose(sent)) {
        dropped.insert(sent);
      } else {
        ASSERT_TRUE(decoder->push((*d)->bytes));
      }
      ++sent;
    }
    auto o = decoder->pop(960);
    ASSERT_TRUE(o);
    out.insert(out.end(), o->first.begin(), o->first.end());
  }

  int lookahead() const { return encoder->dump()["encoder"]["opus"]["lookahead"].get<int>(); }
};

double rms(const std::vector<float>& v, size_t from, size_t n) {
  double sum = 0;
  for (size_t i = from; i < from + n; ++i) sum += double{v[i]} * v[i];
  return std::sqrt(sum / static_cast<double>(n));
}

// The lag in [lo, hi] at which `out` matches `in` best, and the SNR there.
std::pair<size_t, double> best_lag(const std::vector<float>& in, const std::vector<float>& out, size_t lo, size_t hi,
                                   size_t from, size_t n) {
  std::pair<size_t, double> best{0, -1e9};
  for (size_t lag = lo; lag <= hi; ++lag) {
    double err = 0, sig = 0;
    for (size_t i = from; i < from + n; ++i) {
      const double e = double{out[i]} - in[i - lag];
      err += e * e;
      sig += double{in[i - lag]} * in[i - lag];
    }
    const double snr = 10.0 * std::log10(sig / err);
    if (snr > best.second) best = {lag, snr};
  }
  return best;
}

TEST(Loopback, SineComesBackUnchangedAfterPlayoutAndCodecDelay) {
  Loopback lb;
  for (int i = 0; i < 100; ++i) lb.round([](size_t) { return false; });

  // The same blocks through a bare Opus encoder and decoder: the codec's own
  // delay for this tone (its look-ahead, give or take the phase of its input
  // filter).
  auto enc = std::move(OpusEncoderHandle::create(OpusEncoderSettings{true, 64000, 15})).value();
  auto dec = std::move(OpusDecoderHandle::create()).value();
  std::vector<float> bare;
  std::vector<uint8_t> packet(kOpusPacketCapacity);
  for (size_t b = 0; b + 960 <= lb.in.size(); b += 960) {
    Block block;
    for (size_t i = 0; i < 960; ++i) block.samples[2 * i] = block.samples[2 * i + 1] = lb.in[b + i] * 0.70710677f;
    const size_t len = *enc->encode(block.samples, packet);
    ASSERT_TRUE(dec->decode(std::span<const uint8_t>(packet.data(), len), block.samples, false));
    for (size_t i = 0; i < 960; ++i) bare.push_back((block.samples[2 * i] + block.samples[2 * i + 1]) * 0.70710677f);
  }
  const size_t lookahead = static_cast<size_t>(lb.lookahead());
  const size_t half_period = 54;  // 440 Hz at 48 kHz: a lag is unique within half a period
  const size_t from = 20 * 960, n = 60 * 960;
  const auto codec = best_lag(lb.in, bare, lookahead - half_period, lookahead + half_period, from, n);
  EXPECT_NEAR(static_cast<double>(codec.first), static_cast<double>(lookahead), 8.0);

  // Push then pop each round with a target depth of 2: a packet plays at the
  // second pop after its push, exactly one block of playout delay.
  const auto loop = best_lag(lb.in, lb.out, 960 + lookahead - half_period, 960 + lookahead + half_period, from, n);
  EXPECT_EQ(loop.first, 960 + codec.first);
  EXPECT_GT(loop.second, 20.0);  // SNR in dB
  EXPECT_NEAR(rms(lb.out, from, n), kAmplitude / std::sqrt(2.0), 0.03);
  EXPECT_EQ(rms(lb.out, 0, 960), 0.0);  // silence before the first packet plays
}

TEST(Loopback, TenPercentLossIsConcealedAndEveryPacketCounted) {
  // A fixed depth, so that every packet has played one pop after the last
  // round and each lost one is one concealed slot.
  DecoderConfig fixed_depth;
  fixed_depth.burst_delay_ms = 0;
  Loopback lb(fixed_depth);
  std::mt19937 rng(7);
  constexpr size_t kRounds = 500;
  // Never the first or the last packet, so that every loss lies inside the spurt.
  auto lose = [&](size_t i) { return i > 0 && i + 1 < kRounds && rng() % 10 == 0; };
  for (size_t i = 0; i < kRounds; ++i) lb.round(lose);
  auto last = lb.decoder->pop(960);  // the last packet plays one pop later
  ASSERT_TRUE(last);
  lb.out.insert(lb.out.end(), last->first.begin(), last->first.end());
  ASSERT_EQ(lb.sent, kRounds);
  ASSERT_GT(lb.dropped.size(), 30u);

  // No gap of silence inside the speech: concealment (and FEC where the next
  // packet is there) fills every loss. Bursts fade, so "silent" means a 5 ms
  // window 40 dB below the tone; a zero-filled loss would be exactly 0.
  const double expected = kAmplitude / std::sqrt(2.0);
  double quietest = 1.0;
  for (size_t w = 2 * 960; w + 240 <= lb.out.size(); w += 240) quietest = std::min(quietest, rms(lb.out, w, 240));
  EXPECT_GT(quietest, 0.01 * expected);

  size_t fec_able = 0;
  for (size_t j : lb.dropped) fec_able += lb.dropped.count(j + 1) == 0;
  const uint32_t lost = static_cast<uint32_t>(lb.dropped.size());
  const uint32_t received = static_cast<uint32_t>(kRounds) - lost;
  const JitterCounters& c = lb.decoder->jitter().counters();
  EXPECT_EQ(c.packets_seen, received);
  EXPECT_EQ(c.packets_processed, received);
  EXPECT_EQ(c.audio_voice, received);
  EXPECT_EQ(c.packets_lost, lost);
  EXPECT_EQ(c.audio_lost, lost);
  EXPECT_EQ(c.audio_lost_fec, fec_able);
  EXPECT_EQ(c.audio_silence, 1u);  // the pop before the first packet
  for (uint32_t zero : {c.packets_invalid, c.packets_too_late, c.packets_too_early, c.packets_repeated,
                        c.packets_dropped, c.rewinds, c.audio_voice_accelerated, c.audio_silence_accelerated})
    EXPECT_EQ(zero, 0u);
  EXPECT_EQ(c.audio_voice + c.audio_lost + c.audio_silence, kRounds + 1);
}

}  // namespace
}  // namespace vorn::audio
