// Deep redundancy and decoders that do not know it: a second libopus built
// by the native step from the same source with DRED off (its symbols
// prefixed nodred_) decodes our packets exactly as it decodes them with the
// extension stripped, and our own decoder decodes packets without DRED
// exactly as that build does.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/audio_signals.hpp"
#include "audio/opus.hpp"
#include "audio/opus_padding.hpp"
#include "audio/pipeline/encoder.hpp"

extern "C" {
OpusDecoder* nodred_opus_decoder_create(opus_int32 rate, int channels, int* error);
int nodred_opus_decoder_ctl(OpusDecoder* decoder, int request, ...);
int nodred_opus_decode_float(OpusDecoder* decoder, const unsigned char* data, opus_int32 len, float* pcm,
                             int frame_size, int decode_fec);
void nodred_opus_decoder_destroy(OpusDecoder* decoder);
}

namespace vorn::audio {
namespace {

using Packets = std::vector<std::vector<uint8_t>>;

// A voiced buzz at the default voice settings, 20 ms per packet.
Packets encode(uint32_t dred_duration_ms, size_t count) {
  OpusEncoderSettings settings;
  settings.dred_duration_ms = dred_duration_ms;
  auto encoder = std::move(OpusEncoderHandle::create(settings)).value();
  const std::vector<float> buzz = test::voiced_buzz(count * kFramesPerBlock);
  Packets packets;
  std::vector<uint8_t> buffer(kOpusPacketCapacity);
  for (size_t p = 0; p < count; ++p) {
    const BlockPtr block = test::mono_block(buzz, p, 0.70710677f);
    const size_t len = *encoder->encode(block->samples, buffer);
    packets.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(len));
  }
  return packets;
}

// Decodes with every 7th packet lost: concealed, or rebuilt from the next
// packet's FEC when the one after is lost as well (so both paths run).
template <typename Decode>
std::vector<float> decode_with_losses(const Packets& packets, Decode&& decode) {
  std::vector<float> out(packets.size() * kSamplesPerBlock);
  for (size_t i = 0; i < packets.size(); ++i) {
    float* block = &out[i * kSamplesPerBlock];
    if (i % 7 == 3) {
      decode(std::span<const uint8_t>{}, block, false);
    } else if (i % 7 == 5 && i + 1 < packets.size()) {
      decode(std::span<const uint8_t>(packets[i + 1]), block, true);
    } else {
      decode(std::span<const uint8_t>(packets[i]), block, false);
    }
  }
  return out;
}

struct NoDredDecoder {
  OpusDecoder* decoder;
  NoDredDecoder() {
    int error = 0;
    decoder = nodred_opus_decoder_create(48000, 2, &error);
    EXPECT_EQ(nodred_opus_decoder_ctl(decoder, OPUS_SET_COMPLEXITY(static_cast<opus_int32>(kDefaultDecoderComplexity))),
              OPUS_OK);
  }
  ~NoDredDecoder() { nodred_opus_decoder_destroy(decoder); }
  void operator()(std::span<const uint8_t> packet, float* block, bool fec) const {
    const int n = nodred_opus_decode_float(decoder, packet.empty() ? nullptr : packet.data(),
                                           static_cast<opus_int32>(packet.size()), block,
                                           static_cast<int>(kFramesPerBlock), fec ? 1 : 0);
    EXPECT_EQ(n, static_cast<int>(kFramesPerBlock));
  }
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(RedundancyCompatibility, ADecoderWithoutDredIgnoresTheExtension) {
  const Packets packets = encode(kDefaultDredDurationMs, 150);
  Packets stripped;
  size_t shortened = 0;
  for (const auto& p : packets) {
    stripped.push_back(test::strip_padding(p));
    shortened += stripped.back().size() < p.size();
  }
  EXPECT_GT(shortened, 100u);  // the extension is there to strip
  const auto as_sent = decode_with_losses(packets, NoDredDecoder{});
  const auto without_extension = decode_with_losses(stripped, NoDredDecoder{});
  EXPECT_TRUE(same_bits(as_sent, without_extension));
}

TEST(RedundancyCompatibility, PacketsWithoutDredDecodeAsInABuildWithoutIt) {
  const Packets packets = encode(0, 150);
  auto ours = std::move(OpusDecoderHandle::create()).value();
  const auto with_dred_build =
      decode_with_losses(packets, [&](std::span<const uint8_t> packet, float* block, bool fec) {
        EXPECT_EQ(*ours->decode(packet, std::span<float>(block, kSamplesPerBlock), fec), kFramesPerBlock);
      });
  const auto without = decode_with_losses(packets, NoDredDecoder{});
  EXPECT_TRUE(same_bits(with_dred_build, without));
}

}  // namespace
}  // namespace vorn::audio
