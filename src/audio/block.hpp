// The audio engine's unit: 20 ms of interleaved stereo at 48000 Hz.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vorn::audio {

inline constexpr uint32_t kEngineRate = 48000;
inline constexpr size_t kFramesPerBlock = 960;
inline constexpr uint32_t kBlockMs = 20;
inline constexpr size_t kSamplesPerBlock = 1920;
inline constexpr uint32_t kTimePointsPerBlock = 1800;  // 90 kHz clock

// Wall-clock seconds since the Unix epoch, for diagnostic timestamps.
double wall_clock_seconds();

struct Block {
  std::array<float, kSamplesPerBlock> samples{};
  bool silent = false;
  // Diagnostic quality-of-service timestamps; never written to the wire.
  std::array<double, 8> timestamps{};
  uint8_t timestamp_count = 0;

  void stamp() {
    if (timestamp_count < timestamps.size()) timestamps[timestamp_count++] = wall_clock_seconds();
  }
  std::span<const double> stamps() const { return {timestamps.data(), timestamp_count}; }
};

// Blocks live on the heap and are moved, never copied, between queue,
// pipeline and codec.
using BlockPtr = std::unique_ptr<Block>;

// A fresh zeroed block with its creation timestamp.
BlockPtr make_block();

}  // namespace vorn::audio
