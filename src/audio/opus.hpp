// Thin RAII wrappers around libopus, with error texts "call: opus_strerror".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

struct OpusEncoder;

namespace vorn::audio {

struct OpusError {
  std::string text;
  const std::string& message() const { return text; }
  static OpusError from(const char* call, int code);
};

struct OpusEncoderSettings {
  bool application_voip = true;
  uint32_t bitrate_bps = 32000;
  uint32_t packet_loss_perc = 15;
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

}  // namespace vorn::audio
