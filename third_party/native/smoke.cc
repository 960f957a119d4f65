// Links libopus, RNNoise and the audio processing module together, runs each
// once, and checks that libopus is the version this build fetched with its
// neural loss concealment and speech enhancement compiled in (both change the
// decoder's output once the decoder complexity asks for them) and with deep
// redundancy (DRED): the encoder puts it into the packets and the decoder
// rebuilds lost frames from it.
#include <opus.h>
#include <rnnoise.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "modules/audio_processing/include/audio_processing.h"

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 320;  // 20 ms
constexpr int kFrames = 25;

// A voiced buzz: a pulse train with a slowly moving pitch, each pulse
// ringing at 700 Hz.
std::vector<float> buzz() {
  std::vector<float> pcm(kFrame * kFrames);
  double phase = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double f0 = 120.0 + 30.0 * std::sin(static_cast<double>(i) * 0.0005);
    phase += f0 / kRate;
    const double t = (phase - std::floor(phase)) / f0;  // seconds since the last pulse
    pcm[i] = static_cast<float>(0.3 * std::exp(-200.0 * t) * std::sin(2 * M_PI * 700 * t));
  }
  return pcm;
}

// Decodes the packets at `complexity`; with `lose_last` the last frame is
// concealed instead. Returns the decoded samples.
std::vector<float> decode(const std::vector<std::vector<unsigned char>>& packets, int complexity, bool lose_last) {
  int error = 0;
  OpusDecoder* dec = opus_decoder_create(kRate, 1, &error);
  if (!dec || opus_decoder_ctl(dec, OPUS_SET_COMPLEXITY(complexity)) != OPUS_OK) return {};
  std::vector<float> out(kFrame * packets.size());
  for (size_t f = 0; f < packets.size(); ++f) {
    const bool lost = lose_last && f + 1 == packets.size();
    const int n = opus_decode_float(dec, lost ? nullptr : packets[f].data(),
                                    lost ? 0 : static_cast<opus_int32>(packets[f].size()), &out[f * kFrame], kFrame, 0);
    if (n != kFrame) out.clear();
  }
  opus_decoder_destroy(dec);
  return out;
}

bool same(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Encodes with 200 ms of DRED, then rebuilds the frame three frames before
// the last packet from that packet's redundancy.
int check_dred(const std::vector<float>& pcm) {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
  if (!enc) return 1;
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(15));
  if (opus_encoder_ctl(enc, OPUS_SET_DRED_DURATION(20)) != OPUS_OK) {
    std::fprintf(stderr, "smoke: libopus built without DRED (encoder refuses a duration)\n");
    return 1;
  }
  std::vector<unsigned char> packet(1275);
  int n = 0;
  for (int f = 0; f < kFrames; ++f) {
    n = opus_encode_float(enc, &pcm[f * kFrame], kFrame, packet.data(), static_cast<opus_int32>(packet.size()));
    if (n <= 0) return 1;
  }
  opus_encoder_destroy(enc);

  OpusDREDDecoder* dred_dec = opus_dred_decoder_create(&error);
  OpusDRED* dred = opus_dred_alloc(&error);
  OpusDecoder* dec = opus_decoder_create(kRate, 1, &error);
  if (!dred_dec || !dred || !dec) return 1;
  opus_decoder_ctl(dec, OPUS_SET_COMPLEXITY(7));
  int dred_end = 0;
  const int available = opus_dred_parse(dred_dec, dred, packet.data(), n, kRate, kRate, &dred_end, 0);
  std::vector<float> out(kFrame);
  const int decoded = available >= 3 * kFrame ? opus_decoder_dred_decode_float(dec, dred, 3 * kFrame, out.data(), kFrame) : -1;
  opus_decoder_destroy(dec);
  opus_dred_free(dred);
  opus_dred_decoder_destroy(dred_dec);
  if (decoded != kFrame) {
    std::fprintf(stderr, "smoke: no DRED round trip (%d samples of redundancy, decode %d)\n", available, decoded);
    return 1;
  }
  return 0;
}

int check_opus() {
  if (std::strstr(opus_get_version_string(), "1.5.2") == nullptr) {
    std::fprintf(stderr, "smoke: unexpected libopus %s\n", opus_get_version_string());
    return 1;
  }
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
  if (!enc) return 1;
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(16000));  // SILK, which the enhancement works on
  const std::vector<float> pcm = buzz();
  std::vector<std::vector<unsigned char>> packets;
  for (int f = 0; f < kFrames; ++f) {
    std::vector<unsigned char> packet(1275);
    const int n = opus_encode_float(enc, &pcm[f * kFrame], kFrame, packet.data(), static_cast<opus_int32>(packet.size()));
    if (n <= 0) return 1;
    packet.resize(static_cast<size_t>(n));
    packets.push_back(std::move(packet));
  }
  opus_encoder_destroy(enc);

  const auto plain = decode(packets, 0, false);
  const auto enhanced = decode(packets, 7, false);
  const auto concealed = decode(packets, 0, true);
  const auto deep_concealed = decode(packets, 5, true);
  if (plain.empty() || enhanced.empty() || concealed.empty() || deep_concealed.empty()) {
    std::fprintf(stderr, "smoke: libopus failed to decode\n");
    return 1;
  }
  if (same(plain, enhanced)) {
    std::fprintf(stderr, "smoke: libopus built without OSCE (complexity 7 decodes as 0)\n");
    return 1;
  }
  if (same(concealed, deep_concealed)) {
    std::fprintf(stderr, "smoke: libopus built without deep PLC (complexity 5 conceals as 0)\n");
    return 1;
  }
  return check_dred(pcm);
}

}  // namespace

int main() {
  DenoiseState* state = rnnoise_create(nullptr);
  float frame[480] = {};
  rnnoise_process_frame(state, frame, frame);
  rnnoise_destroy(state);
  auto apm = webrtc::AudioProcessingBuilder().Create();
  if (!apm) return 1;
  return check_opus();
}
