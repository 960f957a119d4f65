/*
 * Wraps the libopus encoder and decoder at the engine rate, with two channels and one block per
 * packet. The encoder is created and configured in one step (inband FEC, constant bitrate,
 * expected loss, bitrate, signal type, deep redundancy length), and any rejected setting fails
 * creation. The decoder only gets a complexity. Decoding covers normal packets, concealment from
 * an empty packet, FEC, and deep redundancy. read_redundancy parses a packet's redundancy into
 * state kept in the handle, and decode_redundancy draws on that state, so they must be called in
 * that order. describe reports current settings as JSON, with null for each query the library
 * rejects.
 */
#include "audio/opus.hpp"

#include <opus/opus.h>

// The decoder complexities above 0 and FEC mode 2 need libopus 1.5; its
// headers are the first to name the DNN weight blob.
#ifndef OPUS_SET_DNN_BLOB_REQUEST
#error "libopus 1.5 headers expected (the native build's, not the system's)"
#endif

#include <fmt/format.h>

#include <algorithm>

#include "audio/block.hpp"

namespace vorn::audio {

// The message joins the failing call's name with libopus's text for the code.
OpusError OpusError::from(const char* call, int code) { return OpusError{fmt::format("{}: {}", call, opus_strerror(code))}; }

const char* bandwidth_name(int bandwidth) {
  switch (bandwidth) {
    case OPUS_BANDWIDTH_NARROWBAND: return "Narrowband";
    case OPUS_BANDWIDTH_MEDIUMBAND: return "Mediumband";
    case OPUS_BANDWIDTH_WIDEBAND: return "Wideband";
    case OPUS_BANDWIDTH_SUPERWIDEBAND: return "Superwideband";
    case OPUS_BANDWIDTH_FULLBAND: return "Fullband";
    // OPUS_AUTO and any unlisted value map to "Auto".
    default: return "Auto";
  }
}

Result<std::unique_ptr<OpusEncoderHandle>, OpusError> OpusEncoderHandle::create(const OpusEncoderSettings& settings) {
  int error = OPUS_OK;
  ::OpusEncoder* raw = opus_encoder_create(static_cast<opus_int32>(kEngineRate), 2,
                                           settings.application_voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO,
                                           &error);
  // A handle is made only when there is no error. A non-null encoder that comes with an error code
  // is freed here, since no handle owns it yet.
  if (!raw || error != OPUS_OK) {
    if (raw) opus_encoder_destroy(raw);
    return fail(OpusError::from("opus_encoder_create", error));
  }
  // From here the handle owns the encoder, so each early return below destroys it through the
  // handle's destructor.
  std::unique_ptr<OpusEncoderHandle> handle(new OpusEncoderHandle(raw));

  // FEC mode 2 (FEC without forcing SILK) where the library knows it, else 1.
  int rc = opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(2));
  if (rc != OPUS_OK) rc = opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(1));
  if (rc != OPUS_OK) return fail(OpusError::from("opus_encoder_ctl(OPUS_SET_INBAND_FEC)", rc));
  // VBR and its constraint are both turned off, giving constant bitrate.
  if ((rc = opus_encoder_ctl(raw, OPUS_SET_VBR(0))) != OPUS_OK)
    return fail(OpusError::from("opus_encoder_ctl(OPUS_SET_VBR)", rc));
  if ((rc = opus_encoder_ctl(raw, OPUS_SET_VBR_CONSTRAINT(0))) != OPUS_OK)
    return fail(OpusError::from("opus_encoder_ctl(OPUS_SET_VBR_CONSTRAINT)", rc));
  if ((rc = opus_encoder_ctl(raw, OPUS_SET_PACKET_LOSS_PERC(static_cast<opus_int32>(settings.packet_loss_perc)))) !=
      OPUS_OK)
    return fail(OpusError::from("opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC)", rc));
  // Values above the opus_int32 range are clamped rather than wrapped to negative.
  const opus_int32 bitrate = static_cast<opus_int32>(std::min<uint32_t>(settings.bitrate_bps, 0x7fffffff));
  if ((rc = opus_encoder_ctl(raw, OPUS_SET_BITRATE(bitrate))) != OPUS_OK)
    return fail(OpusError::from("opus_encoder_ctl(OPUS_SET_BITRATE)", rc));
  if ((rc = opus_encoder_ctl(raw, OPUS_SET_SIGNAL(settings.application_voip ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC))) !=
      OPUS_OK)
    return fail(OpusError::from("opus_encoder_ctl(OPUS_SET_SIGNAL)", rc));
  // Set in 10 ms units with the remainder dropped: 1000 ms gives 100 and 95 ms gives 9.
  const opus_int32 dred_frames = static_cast<opus_int32>(std::min<uint32_t>(settings.dred_duration_ms / 10, 0x7fffffff));
  if ((rc = opus_encoder_ctl(raw, OPUS_SET_DRED_DURATION(dred_frames))) != OPUS_OK)
    return fail(OpusError::from("opus_encoder_ctl(OPUS_SET_DRED_DURATION)", rc));
  return handle;
}

OpusEncoderHandle::~OpusEncoderHandle() { opus_encoder_destroy(encoder_); }

Result<size_t, OpusError> OpusEncoderHandle::encode(std::span<const float> block, std::span<uint8_t> packet) {
  // Encodes exactly one block of kFramesPerBlock interleaved stereo frames, so block must hold
  // twice that many floats; packet's size bounds the output.
  const opus_int32 n = opus_encode_float(encoder_, block.data(), static_cast<int>(kFramesPerBlock), packet.data(),
                                         static_cast<opus_int32>(packet.size()));
  // A negative return is a libopus error code.
  if (n < 0) return fail(OpusError::from("opus_encode_float", n));
  return static_cast<size_t>(n);
}

nlohmann::json OpusEncoderHandle::describe() const {
  using nlohmann::json;
  json d = json::object();
  opus_int32 v = 0;
  opus_uint32 u = 0;

  if (opus_encoder_ctl(encoder_, OPUS_GET_BANDWIDTH(&v)) == OPUS_OK) {
    d["bandwidth"] = bandwidth_name(v);
  } else {
    d["bandwidth"] = nullptr;
  }
  if (opus_encoder_ctl(encoder_, OPUS_GET_BITRATE(&v)) == OPUS_OK) {
    if (v == OPUS_BITRATE_MAX) d["bitrate"] = "Max";
    else if (v == OPUS_AUTO) d["bitrate"] = "Auto";
    else d["bitrate"] = fmt::format("Bits({})", v);
  } else {
    d["bitrate"] = nullptr;
  }
  d["dred_duration_ms"] =
      opus_encoder_ctl(encoder_, OPUS_GET_DRED_DURATION(&v)) == OPUS_OK ? json(int64_t{v} * 10) : json(nullptr);
  d["final_range"] = opus_encoder_ctl(encoder_, OPUS_GET_FINAL_RANGE(&u)) == OPUS_OK ? json(u) : json(nullptr);
  d["inband_fec"] = opus_encoder_ctl(encoder_, OPUS_GET_INBAND_FEC(&v)) == OPUS_OK ? json(v) : json(nullptr);
  d["lookahead"] = opus_encoder_ctl(encoder_, OPUS_GET_LOOKAHEAD(&v)) == OPUS_OK ? json(v) : json(nullptr);
  d["packet_loss_perc"] = opus_encoder_ctl(encoder_, OPUS_GET_PACKET_LOSS_PERC(&v)) == OPUS_OK ? json(v) : json(nullptr);
  d["sample_rate"] = opus_encoder_ctl(encoder_, OPUS_GET_SAMPLE_RATE(&v)) == OPUS_OK ? json(v) : json(nullptr);
  if (opus_encoder_ctl(encoder_, OPUS_GET_SIGNAL(&v)) == OPUS_OK) {
    // Any value other than voice or music is reported as "Auto".
    d["signal"] = v == OPUS_SIGNAL_VOICE ? "Voice" : v == OPUS_SIGNAL_MUSIC ? "Music" : "Auto";
  } else {
    d["signal"] = nullptr;
  }
  d["vbr"] = opus_encoder_ctl(encoder_, OPUS_GET_VBR(&v)) == OPUS_OK ? json(v != 0) : json(nullptr);
  d["vbr_constraint"] = opus_encoder_ctl(encoder_, OPUS_GET_VBR_CONSTRAINT(&v)) == OPUS_OK ? json(v != 0) : json(nullptr);
  return d;
}

Result<std::unique_ptr<OpusDecoderHandle>, OpusError> OpusDecoderHandle::create(uint32_t complexity) {
  int error = OPUS_OK;
  ::OpusDecoder* raw = opus_decoder_create(static_cast<opus_int32>(kEngineRate), 2, &error);
  if (!raw || error != OPUS_OK) {
    if (raw) opus_decoder_destroy(raw);
    return fail(OpusError::from("opus_decoder_create", error));
  }
  std::unique_ptr<OpusDecoderHandle> handle(new OpusDecoderHandle(raw));
  // Clamped so a huge complexity cannot turn negative.
  const opus_int32 value = static_cast<opus_int32>(std::min<uint32_t>(complexity, 0x7fffffff));
  if (const int rc = opus_decoder_ctl(raw, OPUS_SET_COMPLEXITY(value)); rc != OPUS_OK)
    return fail(OpusError::from("opus_decoder_ctl(OPUS_SET_COMPLEXITY)", rc));
  return handle;
}

OpusDecoderHandle::~OpusDecoderHandle() { opus_decoder_destroy(decoder_); }

Result<size_t, OpusError> OpusDecoderHandle::decode(std::span<const uint8_t> packet, std::span<float> block, bool fec) {
  // Decodes at most one block, and fewer frames when block holds less than two floats per frame.
  // An empty packet becomes a null pointer, which libopus conceals as lost audio.
  const int frames = static_cast<int>(std::min(block.size() / 2, kFramesPerBlock));
  const int n = opus_decode_float(decoder_, packet.empty() ? nullptr : packet.data(),
                                  static_cast<opus_int32>(packet.size()), block.data(), frames, fec ? 1 : 0);
  if (n < 0) return fail(OpusError::from("opus_decode_float", n));
  return static_cast<size_t>(n);
}

void OpusDecoderHandle::RedundancyDeleter::operator()(::OpusDREDDecoder* p) const { opus_dred_decoder_destroy(p); }
void OpusDecoderHandle::RedundancyDeleter::operator()(::OpusDRED* p) const { opus_dred_free(p); }

uint32_t OpusDecoderHandle::read_redundancy(std::span<const uint8_t> packet, uint32_t frames) {
  if (packet.empty() || frames == 0) return 0;
  int error = OPUS_OK;
  // The parser and its parse state are created on first use and kept. If either allocation fails,
  // the call returns 0 and the next call tries again.
  if (!redundancy_decoder_) redundancy_decoder_.reset(opus_dred_decoder_create(&error));
  if (!redundancy_) redundancy_.reset(opus_dred_alloc(&error));
  if (!redundancy_decoder_ || !redundancy_) return 0;
  // The same 52-slot reach as the jitter buffer's kMaxRedundancySlots.
  const uint32_t wanted = std::min<uint32_t>(frames, 52);
  // The redundancy starts a few milliseconds before the packet's own audio
  // and is decoded in 40 ms steps: asking for one frame more makes sure the
  // farthest frame wanted is inside what gets decoded.
  const uint32_t asked = std::min<uint32_t>(wanted + 1, 52);
  int end = 0;
  const int available =
      opus_dred_parse(redundancy_decoder_.get(), redundancy_.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                      static_cast<opus_int32>(asked * kFramesPerBlock), static_cast<opus_int32>(kEngineRate), &end, 0);
  // Only whole blocks count: redundancy worth three and a half blocks gives 3, never more than
  // wanted.
  if (available <= 0) return 0;
  return std::min<uint32_t>(wanted, static_cast<uint32_t>(available) / static_cast<uint32_t>(kFramesPerBlock));
}

Result<size_t, OpusError> OpusDecoderHandle::decode_redundancy(uint32_t distance, std::span<float> block) {
  // Needs state from an earlier read_redundancy; before the first one it fails with a bad-argument
  // error.
  if (!redundancy_) return fail(OpusError::from("opus_decoder_dred_decode_float", OPUS_BAD_ARG));
  const int frames = static_cast<int>(std::min(block.size() / 2, kFramesPerBlock));
  // distance counts blocks back from the parsed packet, turned into samples: distance 3 asks for
  // audio three blocks before it.
  const int n = opus_decoder_dred_decode_float(decoder_, redundancy_.get(),
                                               static_cast<opus_int32>(distance * kFramesPerBlock), block.data(), frames);
  if (n < 0) return fail(OpusError::from("opus_decoder_dred_decode_float", n));
  return static_cast<size_t>(n);
}

nlohmann::json OpusDecoderHandle::describe() const {
  using nlohmann::json;
  json d = json::object();
  opus_int32 v = 0;
  opus_uint32 u = 0;
  // Each field is null when its query fails.
  d["bandwidth"] = opus_decoder_ctl(decoder_, OPUS_GET_BANDWIDTH(&v)) == OPUS_OK ? json(bandwidth_name(v)) : json(nullptr);
  d["final_range"] = opus_decoder_ctl(decoder_, OPUS_GET_FINAL_RANGE(&u)) == OPUS_OK ? json(u) : json(nullptr);
  d["gain"] = opus_decoder_ctl(decoder_, OPUS_GET_GAIN(&v)) == OPUS_OK ? json(v) : json(nullptr);
  d["last_packet_duration"] =
      opus_decoder_ctl(decoder_, OPUS_GET_LAST_PACKET_DURATION(&v)) == OPUS_OK ? json(v) : json(nullptr);
  d["pitch"] = opus_decoder_ctl(decoder_, OPUS_GET_PITCH(&v)) == OPUS_OK ? json(v) : json(nullptr);
  d["sample_rate"] = opus_decoder_ctl(decoder_, OPUS_GET_SAMPLE_RATE(&v)) == OPUS_OK ? json(v) : json(nullptr);
  return d;
}

}  // namespace vorn::audio
