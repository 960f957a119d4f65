// Thin RAII wrappers around libopus, with error texts "call: opus_strerror".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

struct OpusEncoder;
struct OpusDecoder;
struct OpusDREDDecoder;
struct OpusDRED;

namespace vorn::audio {

struct OpusError {
  std::string text;
  const std::string& message() const { return text; }
  static OpusError from(const char* call, int code);
};

// Deep redundancy (DRED) each packet carries by default: enough for the
// longest burst the jitter buffer can wait out.
inline constexpr uint32_t kDefaultDredDurationMs = 200;

struct OpusEncoderSettings {
  bool application_voip = true;
  uint32_t bitrate_bps = 32000;
  uint32_t packet_loss_perc = 15;
  // History of compressed speech added to every packet (in 10 ms steps,
  // rounded down); 0 sends none.
  uint32_t dred_duration_ms = kDefaultDredDurationMs;
};

// 48000 Hz stereo encoder, configured in a fixed order; 20 ms frames.
class OpusEncoderHandle {
 public:
  static Result<std::unique_ptr<OpusEncoderHandle>, OpusError> create(const OpusEncoderSettings& settings);
  ~OpusEncoderHandle();
  OpusEncoderHandle(const OpusEncoderHandle&) = delete;
  OpusEncoderHandle& operator=(const OpusEncoderHandle&) = delete;

  // Encodes 960 stereo frames; returns the packet length.
  Result<size_t, OpusError> encode(std::span<const float> block, std::span<uint8_t> packet);
  // Current values as the encoder's queries report them (null when a query fails).
  nlohmann::json describe() const;

 private:
  explicit OpusEncoderHandle(::OpusEncoder* encoder) : encoder_(encoder) {}
  ::OpusEncoder* encoder_;
};

// Decoder complexity, 0 to 10: it changes only what the decoder makes of the
// packets. From 5 a neural model conceals lost frames (deep PLC); from 6 the
// decoded speech is enhanced as well (LACE at 6, the stronger NoLACE from 7).
inline constexpr uint32_t kMaxDecoderComplexity = 10;
inline constexpr uint32_t kDefaultDecoderComplexity = 7;

// 48000 Hz stereo decoder producing 20 ms blocks.
class OpusDecoderHandle {
 public:
  static Result<std::unique_ptr<OpusDecoderHandle>, OpusError> create(uint32_t complexity = kDefaultDecoderComplexity);
  ~OpusDecoderHandle();
  OpusDecoderHandle(const OpusDecoderHandle&) = delete;
  OpusDecoderHandle& operator=(const OpusDecoderHandle&) = delete;

  // Decodes up to 960 stereo frames into `block` (1920 samples) and returns
  // the frames written. An empty packet conceals a loss; with `fec` a packet
  // yields the forward error correction data it carries for the frame
  // before it.
  Result<size_t, OpusError> decode(std::span<const uint8_t> packet, std::span<float> block, bool fec);

  // Deep redundancy (DRED): reads what `packet` carries for up to `frames`
  // 20 ms frames before it and returns how many of those frames it can
  // rebuild; 0 when it carries none, or its extension does not parse (a bad
  // extension is then only concealed). Replaces what an earlier call read.
  uint32_t read_redundancy(std::span<const uint8_t> packet, uint32_t frames);
  // Rebuilds the frame `distance` frames before the packet last read (1 to
  // the count that call returned) into `block`, as a lost frame would be
  // concealed, and returns the frames written.
  Result<size_t, OpusError> decode_redundancy(uint32_t distance, std::span<float> block);

  // Current values as the decoder's queries report them (null when a query fails).
  nlohmann::json describe() const;

 private:
  explicit OpusDecoderHandle(::OpusDecoder* decoder) : decoder_(decoder) {}
  struct RedundancyDeleter {
    void operator()(::OpusDREDDecoder* p) const;
    void operator()(::OpusDRED* p) const;
  };
  ::OpusDecoder* decoder_;
  // Created on the first loss that needs them.
  std::unique_ptr<::OpusDREDDecoder, RedundancyDeleter> redundancy_decoder_;
  std::unique_ptr<::OpusDRED, RedundancyDeleter> redundancy_;
};

// "Narrowband" ... "Fullband" for the Opus bandwidth codes, "Auto" otherwise.
const char* bandwidth_name(int bandwidth);

}  // namespace vorn::audio
