/*
 * Wraps WebRTC's audio processing module for the engine's 20 ms stereo blocks at 48 kHz. create()
 * builds the module from an ApmConfig translated by module_config, and initialises it with one 48
 * kHz stereo layout for all four streams. Capture blocks go through process(). Playback samples go
 * through update_playback(), which converts them into engine blocks and renders each one. Both
 * paths split a block into two 10 ms halves, deinterleave each half into Module's planes and pass
 * it to the module; only capture interleaves the result back. set_config() reapplies the
 * translated settings to the running module.
 */
#include "audio/apm.hpp"

#include <array>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "api/scoped_refptr.h"
#include "common/log.hpp"
#include "modules/audio_processing/include/audio_processing.h"

namespace vorn::audio {

namespace {

using webrtc::AudioProcessing;

constexpr int kChannels = 2;
// 960 frames per block halved gives 480 frames, the 10 ms chunk the module takes at 48 kHz.
constexpr size_t kHalfFrames = kFramesPerBlock / 2;  // 10 ms

// The pre-amplifier and capture level adjustment stay off at unit gain. Each gain controller is
// enabled only when its own version is chosen, so None disables both.
AudioProcessing::Config module_config(const ApmConfig& config) {
  AudioProcessing::Config c;
  c.pipeline.multi_channel_capture = true;
  c.pipeline.multi_channel_render = true;
  c.pre_amplifier.enabled = false;
  c.pre_amplifier.fixed_gain_factor = 1.0f;
  c.capture_level_adjustment.enabled = false;
  c.capture_level_adjustment.pre_gain_factor = 1.0f;
  c.capture_level_adjustment.post_gain_factor = 1.0f;
  c.high_pass_filter.enabled = config.high_pass_filter;
  c.high_pass_filter.apply_in_full_band = true;
  c.echo_canceller.enabled = config.echo_canceller;  // AEC3 with its default setup
  c.echo_canceller.mobile_mode = false;
  c.echo_canceller.enforce_high_pass_filtering = false;

  using Ns = AudioProcessing::Config::NoiseSuppression;
  // Suppression is off for None, but the switch below still assigns Moderate in that case, so the
  // level field always holds a valid value.
  c.noise_suppression.enabled = config.noise_suppression_level != NoiseSuppressionLevel::None;
  switch (config.noise_suppression_level) {
    case NoiseSuppressionLevel::Low: c.noise_suppression.level = Ns::kLow; break;
    case NoiseSuppressionLevel::High: c.noise_suppression.level = Ns::kHigh; break;
    case NoiseSuppressionLevel::VeryHigh: c.noise_suppression.level = Ns::kVeryHigh; break;
    case NoiseSuppressionLevel::None:
    case NoiseSuppressionLevel::Moderate: c.noise_suppression.level = Ns::kModerate; break;
  }
  c.transient_suppression.enabled = config.transient_suppressor;

  c.gain_controller1.enabled = config.gain_controller_version == GainControllerVersion::V1;
  c.gain_controller1.mode = AudioProcessing::Config::GainController1::kAdaptiveDigital;
  c.gain_controller1.target_level_dbfs = 16;
  c.gain_controller1.compression_gain_db = 3;
  c.gain_controller1.enable_limiter = true;
  // Adaptive digital: there is no analog input volume to steer.
  c.gain_controller1.analog_gain_controller.enabled = false;

  auto& agc2 = c.gain_controller2;
  // Adaptive digital control follows AGC2's enabled flag, so V1 or None leave it off as well.
  agc2.enabled = config.gain_controller_version == GainControllerVersion::V2;
  agc2.adaptive_digital.enabled = agc2.enabled;
  agc2.adaptive_digital.headroom_db = 5.0f;
  agc2.adaptive_digital.max_gain_db = 50.0f;
  agc2.adaptive_digital.initial_gain_db = 15.0f;
  agc2.adaptive_digital.max_gain_change_db_per_second = 6.0f;
  agc2.adaptive_digital.max_output_noise_level_dbfs = -50.0f;
  // This module version has no separate voice activity detector to switch
  // off: the only detectors left serve the gain controllers internally.
  return c;
}

// Returns null for None, which describe() turns into JSON null through name_or_null.
const char* level_name(NoiseSuppressionLevel level) {
  switch (level) {
    case NoiseSuppressionLevel::Low: return "Low";
    case NoiseSuppressionLevel::Moderate: return "Moderate";
    case NoiseSuppressionLevel::High: return "High";
    case NoiseSuppressionLevel::VeryHigh: return "VeryHigh";
    case NoiseSuppressionLevel::None: break;
  }
  return nullptr;
}

const char* version_name(GainControllerVersion version) {
  switch (version) {
    case GainControllerVersion::V1: return "V1";
    case GainControllerVersion::V2: return "V2";
    case GainControllerVersion::None: break;
  }
  return nullptr;
}

nlohmann::json name_or_null(const char* name) { return name ? nlohmann::json(name) : nlohmann::json(nullptr); }

}  // namespace

// Codes outside the listed set fall to the default case and are reported with their number.
std::string apm_error_text(int code) {
  switch (code) {
    case AudioProcessing::kNoError: return "No error";
    case AudioProcessing::kUnspecifiedError: return "Unspecified error";
    case AudioProcessing::kCreationFailedError: return "Creation failed";
    case AudioProcessing::kUnsupportedComponentError: return "This component is not supported";
    case AudioProcessing::kUnsupportedFunctionError: return "This function is not supported";
    case AudioProcessing::kNullPointerError: return "Null pointer in one of the buffers encountered";
    case AudioProcessing::kBadParameterError: return "A parameter is out of range";
    case AudioProcessing::kBadSampleRateError: return "The sample rate is not supported";
    case AudioProcessing::kBadDataLengthError: return "The given chunk size is not valid";
    case AudioProcessing::kBadNumberChannelsError: return "The number of channels is not supported";
    case AudioProcessing::kFileError: return "A file operation failed";
    case AudioProcessing::kStreamParameterNotSetError: return "A stream parameter was not set";
    case AudioProcessing::kNotEnabledError: return "The component is not enabled";
    case AudioProcessing::kBadStreamParameterWarning: return "A stream parameter is out of range";
    default: return fmt::format("Unknown error code {}", code);
  }
}

// The module and its fixed 10 ms stereo stream layout. Every call below
// passes 480 frames of 2 channels at 48 kHz through non-null buffers, the
// only shapes the module accepts without stopping the process.
struct ApmProcessor::Module {
  rtc::scoped_refptr<AudioProcessing> apm;
  // One layout, 48000 Hz with 2 channels, serves as input and output of both the capture and the
  // reverse stream.
  webrtc::StreamConfig stream{static_cast<int>(kEngineRate), kChannels};
  // Two planar buffers of 480 floats each, reused for every half-block call.
  std::array<std::array<float, kHalfFrames>, kChannels> planes{};

  std::array<float*, kChannels> channels() { return {planes[0].data(), planes[1].data()}; }

  // Splits 480 interleaved L/R frames (960 floats) into the two planes: float 2i goes to the left
  // plane and 2i+1 to the right.
  void deinterleave(const float* half) {
    for (size_t i = 0; i < kHalfFrames; ++i) {
      planes[0][i] = half[2 * i];
      planes[1][i] = half[2 * i + 1];
    }
  }
  void interleave(float* half) const {
    for (size_t i = 0; i < kHalfFrames; ++i) {
      half[2 * i] = planes[0][i];
      half[2 * i + 1] = planes[1][i];
    }
  }
};

Result<std::unique_ptr<ApmProcessor>, ApmError> ApmProcessor::create(uint32_t playback_sample_rate,
                                                                     bool playback_stereo, const ApmConfig& config) {
  auto module = std::make_unique<Module>();
  module->apm = webrtc::AudioProcessingBuilder().SetConfig(module_config(config)).Create();
  // A null module from the builder is reported with the module's own creation-failed text.
  if (!module->apm) return fail(ApmError{apm_error_text(AudioProcessing::kCreationFailedError)});
  const int init = module->apm->Initialize(
      webrtc::ProcessingConfig{{module->stream, module->stream, module->stream, module->stream}});
  // Any non-zero initialisation code becomes its display text through apm_error_text.
  if (init != AudioProcessing::kNoError) return fail(ApmError{apm_error_text(init)});
  std::unique_ptr<ApmProcessor> processor(
      new ApmProcessor(std::move(module), playback_sample_rate, playback_stereo, config));
  // A playback rate other than 48000 Hz needs the converter to resample. If it reports no
  // resampling, the rate is refused and the already built processor is destroyed when the function
  // returns.
  if (playback_sample_rate != kEngineRate && !processor->playback_.resampling()) {
    return fail(ApmError{fmt::format("unsupported playback sample rate {}", playback_sample_rate)});
  }
  return processor;
}

ApmProcessor::ApmProcessor(std::unique_ptr<Module> module, uint32_t playback_sample_rate, bool playback_stereo,
                           const ApmConfig& config)
    : module_(std::move(module)), playback_(playback_sample_rate, playback_stereo), config_(config) {}

ApmProcessor::~ApmProcessor() = default;

// Keeps the config for config() and describe(), and applies the translated settings without
// reinitialising the module.
void ApmProcessor::set_config(const ApmConfig& config) {
  config_ = config;
  module_->apm->ApplyConfig(module_config(config));
}

void ApmProcessor::process(Block& block) {
  Module& m = *module_;
  for (size_t half = 0; half < 2; ++half) {
    // The second half starts kSamplesPerBlock/2 = 960 floats in, that is, at frame 480.
    float* samples = block.samples.data() + half * kSamplesPerBlock / 2;
    m.deinterleave(samples);
    auto channels = m.channels();
    const int rc = m.apm->ProcessStream(channels.data(), m.stream, m.stream, channels.data());
    if (rc == AudioProcessing::kNoError) {
      m.interleave(samples);
    } else {
      log::warn("vorn::audio", "processing capture stream failed; {}", apm_error_text(rc));
    }
  }
}

// Feeds a playback block to the module as the reverse stream. The module writes into the planes,
// but nothing is interleaved back, so the block stays unchanged and failures are only logged.
void ApmProcessor::render(const Block& block) {
  Module& m = *module_;
  for (size_t half = 0; half < 2; ++half) {
    m.deinterleave(block.samples.data() + half * kSamplesPerBlock / 2);
    auto channels = m.channels();
    const int rc = m.apm->ProcessReverseStream(channels.data(), m.stream, m.stream, channels.data());
    if (rc != AudioProcessing::kNoError) {
      log::warn("vorn::audio", "processing loopback stream failed; {}", apm_error_text(rc));
    }
  }
}

void ApmProcessor::update_playback(std::span<const float> samples, uint64_t delay_ms) {
  // The module clamps the delay to its own range; beyond int it gets 0.
  module_->apm->set_stream_delay_ms(delay_ms > static_cast<uint64_t>(INT_MAX) ? 0 : static_cast<int>(delay_ms));
  // push may append any number of completed blocks to playback_out_. The loop renders them oldest
  // first and counts each one in playback_blocks_.
  playback_.push(samples, playback_out_);
  while (!playback_out_.empty()) {
    render(*playback_out_.front());
    playback_out_.pop_front();
    ++playback_blocks_;
  }
}

nlohmann::json ApmProcessor::describe() const {
  // Pre-amplifier and capture level adjustment are always reported false, and voice activity
  // detection always null, because module_config fixes them regardless of ApmConfig.
  const nlohmann::json config = {
      {"capture_level_adjustment_enabled", false},
      {"echo_canceller_enabled", config_.echo_canceller},
      {"gain_controller_version", name_or_null(version_name(config_.gain_controller_version))},
      {"high_pass_filter_enabled", config_.high_pass_filter},
      {"noise_suppression_level", name_or_null(level_name(config_.noise_suppression_level))},
      {"pre_amplifier_enabled", false},
      {"transient_suppression_enabled", config_.transient_suppressor},
      {"voice_activity_detection_mode", nullptr},
  };
  // sample_rate and stereo describe the playback stream given to create(), not the 48 kHz engine
  // layout.
  return {{"type", "apm"},
          {"sample_rate", playback_sample_rate()},
          {"stereo", playback_stereo()},
          {"config", config}};
}

}  // namespace vorn::audio
