// The range every audio configuration value must lie in, and the check that
// holds a value against its range. Values are checked where they are set, so
// that a wrong one fails at once with a text naming it rather than later
// inside a codec or converter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/opus.hpp"
#include "common/result.hpp"

namespace vorn::audio {

struct DecoderConfig;
struct EncoderConfig;
struct SensitivityRange;

template <typename T>
struct ValueRange {
  T lo;
  T hi;
};

// PCM rates in and out (encoder input, decoder output, APM playback): from
// telephone audio to the highest studio rate; the converter's own limit
// (a ratio within 1/256..256 of 48000 Hz) lies well outside.
inline constexpr ValueRange<uint32_t> kSampleRateRange{8000, 384000};
// Opus bitrate: from the codec's lowest useful rate up to what keeps a
// 20 ms packet (with header and seal) within one QUIC datagram on the
// smallest path every QUIC network carries (1200 bytes).
inline constexpr ValueRange<uint32_t> kBitrateRange{6000, 256000};
// Expected packet loss in percent, as the Opus encoder takes it.
inline constexpr ValueRange<uint32_t> kPacketLossRange{0, 100};
// Periodic position refresh, up to one hour (0: only on change).
inline constexpr ValueRange<uint64_t> kPositionUpdateIntervalRange{0, 3'600'000};
inline constexpr ValueRange<uint32_t> kDecoderComplexityRange{0, kMaxDecoderComplexity};
// Voice detector thresholds are probabilities; volume gate thresholds are
// block levels in dBFS (0 is full scale). A sensitivity on its own may hold
// either, so it takes the union.
inline constexpr ValueRange<float> kVoiceProbabilityRange{0.0f, 1.0f};
inline constexpr ValueRange<float> kVolumeGateRange{-100.0f, 0.0f};
inline constexpr ValueRange<float> kSensitivityRange{-100.0f, 1.0f};
// Voice isolation: 0 bypasses the model, 100 leaves its output unbounded.
inline constexpr ValueRange<float> kAttenuationLimitRange{0.0f, 100.0f};
// Playback-to-capture delay the audio processing module takes, in ms.
inline constexpr ValueRange<uint64_t> kPlaybackDelayRange{0, 500};
// Deep redundancy carried in each packet, in ms: the most the codec keeps.
inline constexpr ValueRange<uint32_t> kDredDurationRange{0, 1040};
// Playout delay the jitter buffer may add under bursty loss, in ms.
inline constexpr ValueRange<uint32_t> kBurstDelayRange{0, 60};

struct ConfigError {
  std::string text;
  const std::string& message() const { return text; }
};

// "invalid {field} {value}; must be in range {lo}..={hi}" unless lo <= value
// <= hi (NaN is never in range).
Result<void, ConfigError> check_range(std::string_view field, uint64_t value, ValueRange<uint64_t> range);
Result<void, ConfigError> check_range(std::string_view field, uint32_t value, ValueRange<uint32_t> range);
Result<void, ConfigError> check_range(std::string_view field, float value, ValueRange<float> range);

// Both thresholds within `range`, and the release threshold not above the
// attack threshold (the attack switches detection on, the release decides
// whether it stays on). Fields are named `{prefix}attack_threshold` and
// `{prefix}release_threshold`.
Result<void, ConfigError> check_sensitivity(std::string_view prefix, const SensitivityRange& s,
                                            ValueRange<float> range);

// Every field of a configuration, in declaration order; the first wrong one
// is the error.
Result<void, ConfigError> check_config(const EncoderConfig& config);
Result<void, ConfigError> check_config(const DecoderConfig& config);

// Samples given as a 2-D array: frames by channels.
struct SampleShape {
  size_t frames = 0;
  size_t channels = 0;
};

// 2-D samples must have the channels of the layout they are read in (1-D
// samples, no shape, are read as they are).
Result<void, ConfigError> check_shape(const std::optional<SampleShape>& shape, bool stereo);

// The most samples one pop may ask for: one second of output.
size_t max_pop_samples(uint32_t sample_rate, bool stereo);

}  // namespace vorn::audio
