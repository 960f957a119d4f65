// VornApmConfig and the audio processing module effect's methods of
// VornPipeline (insert_apm, set_apm_config, update_apm_playback).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>

#include "audio/config_ranges.hpp"
#include "audio/pipeline/apm_effect.hpp"
#include "bindings/arguments.hpp"
#include "bindings/enum_casters.hpp"
#include "bindings/errors.hpp"
#include "bindings/module_parts.hpp"
#include "bindings/pipeline.hpp"
#include "bindings/signatures.hpp"
#include "bindings/value_repr.hpp"

namespace vorn::bindings {
namespace {

// Holds an ApmConfig by value. The Python properties read and write its fields, and the pipeline
// methods pass on .config.
struct PyApmConfig {
  audio::ApmConfig config;
};

using audio::GainControllerVersion;
using audio::NoiseSuppressionLevel;

// The enumeration defaults cannot be written in a text signature (a member
// named None is not even valid syntax): `use_signature` gives the real one.
constexpr const char* kConfigDoc = R"doc(Configuration for Audio Processing Module effect.

Example:
    config = VornApmConfig(echo_canceller=True, noise_suppression_level=VornNoiseSuppressionLevel.High)
    apm_id = encoder.pipeline.insert_apm(0, 48000, False, config)
)doc";

}  // namespace

// py::class_ is a handle, so this copy refers to the same Python type that bind_apm_config
// registered.
static void define_apm_config(py::class_<PyApmConfig> cls) {
  // The enumeration classes are registered after this one, so their
  // defaults cannot be Python objects yet: an omitted level or version
  // arrives as None.
  cls.def(py::init([](bool echo_canceller, bool high_pass_filter, bool transient_suppressor,
                      std::optional<NoiseSuppressionLevel> noise_suppression_level,
                      std::optional<GainControllerVersion> gain_controller_version) {
            // Aggregate initialisation follows ApmConfig's field order, which is also the keyword
            // order. A level or version passed explicitly as None becomes None, the same as
            // leaving it out.
            return PyApmConfig{{echo_canceller, high_pass_filter, transient_suppressor,
                                noise_suppression_level.value_or(NoiseSuppressionLevel::None),
                                gain_controller_version.value_or(GainControllerVersion::None)}};
          }),
          py::arg("echo_canceller") = false, py::arg("high_pass_filter") = false,
          py::arg("transient_suppressor") = false, py::arg("noise_suppression_level") = py::none(),
          py::arg("gain_controller_version") = py::none(),
          "Create a new APM configuration.\n\n"
          "Args:\n"
          "    echo_canceller: Enable echo cancellation (default: False)\n"
          "    high_pass_filter: Enable high-pass filter (default: False)\n"
          "    transient_suppressor: Enable transient suppression (default: False)\n"
          "    noise_suppression_level: Noise suppression level (default: VornNoiseSuppressionLevel.None)\n"
          "    gain_controller_version: Gain controller version (default: VornGainControllerVersion.None)\n");
  // The "name(args)\n--\n\n" prefix is CPython's text-signature convention, so help() and inspect
  // show "(level)".
  cls.def_static(
      "with_noise_suppression",
      [](NoiseSuppressionLevel level) { return PyApmConfig{audio::ApmConfig::with_noise_suppression(level)}; },
      py::arg("level"),
      "with_noise_suppression(level)\n--\n\n"
      "Create a configuration with noise suppression enabled.\n\n"
      "All other settings stay at their defaults.\n\n"
      "Args:\n"
      "    level: Noise suppression level\n");
  // Each property maps to exactly one field of the wrapped config and changes it in place.
  def_value_property<bool>(
      cls, "echo_canceller", [](const PyApmConfig& self) { return self.config.echo_canceller; },
      [](PyApmConfig& self, bool value) { self.config.echo_canceller = value; }, "Enable echo cancellation");
  def_value_property<bool>(
      cls, "high_pass_filter", [](const PyApmConfig& self) { return self.config.high_pass_filter; },
      [](PyApmConfig& self, bool value) { self.config.high_pass_filter = value; }, "Enable high-pass filter");
  def_value_property<bool>(
      cls, "transient_suppressor", [](const PyApmConfig& self) { return self.config.transient_suppressor; },
      [](PyApmConfig& self, bool value) { self.config.transient_suppressor = value; },
      "Enable transient suppression");
  // Unlike the constructor, this setter is typed as the plain enumeration rather than
  // std::optional, so it does not go through the None-to-default mapping.
  def_value_property<NoiseSuppressionLevel>(
      cls, "noise_suppression_level", [](const PyApmConfig& self) { return self.config.noise_suppression_level; },
      [](PyApmConfig& self, NoiseSuppressionLevel value) { self.config.noise_suppression_level = value; },
      "Noise suppression level");
  def_value_property<GainControllerVersion>(
      cls, "gain_controller_version", [](const PyApmConfig& self) { return self.config.gain_controller_version; },
      [](PyApmConfig& self, GainControllerVersion value) { self.config.gain_controller_version = value; },
      "Gain controller version");
  cls.def(
      "__repr__",
      [](const PyApmConfig& self) {
        const auto& c = self.config;
        // Fields appear in the constructor's argument order. The enumerations go through py::cast
        // so that they show as their Python enumeration members.
        return fields_repr("VornApmConfig", {{"echo_canceller", py::bool_(c.echo_canceller)},
                                             {"high_pass_filter", py::bool_(c.high_pass_filter)},
                                             {"transient_suppressor", py::bool_(c.transient_suppressor)},
                                             {"noise_suppression_level", py::cast(c.noise_suppression_level)},
                                             {"gain_controller_version", py::cast(c.gain_controller_version)}});
      },
      kReprDoc);
  use_method_descriptors(cls);
  // Must come after the __init__ definition. It shows the real enumeration defaults in place of
  // the None defaults that the binding itself declares.
  use_signature(cls, "__init__",
                {{"echo_canceller", py::bool_(false)},
                 {"high_pass_filter", py::bool_(false)},
                 {"transient_suppressor", py::bool_(false)},
                 {"noise_suppression_level", py::cast(NoiseSuppressionLevel::None)},
                 {"gain_controller_version", py::cast(GainControllerVersion::None)}});
}

void bind_apm_config(py::module_& m) {
  // The class is created now so its name exists at once. Its members are added by the deferred
  // call, once the enumeration classes they use are registered.
  py::class_<PyApmConfig> cls(m, "VornApmConfig", kConfigDoc);
  // The lambda captures the class handle by value, so it stays valid after this function returns.
  define_later([cls] { define_apm_config(cls); });
}

void bind_pipeline_apm(PipelineClass& cls) {
  // Returns the effect ID that insert_apm produced, for later use with set_apm_config and
  // update_apm_playback.
  cls.def(
      "insert_apm",
      [](const PyPipeline& self, USize index, U32 playback_sample_rate, bool playback_stereo,
         const PyApmConfig& config) {
        // The playback rate is checked before insert_apm runs, so an out-of-range rate is reported
        // without reaching the pipeline.
        unwrap_void(audio::check_range("playback_sample_rate", playback_sample_rate.value, audio::kSampleRateRange));
        return unwrap(audio::insert_apm(*self.pipeline, index, playback_sample_rate, playback_stereo, config.config));
      },
      py::arg("index"), py::arg("playback_sample_rate"), py::arg("playback_stereo"), py::arg("config"),
      "insert_apm($self, index, playback_sample_rate, playback_stereo, config)\n--\n\n"
      "Insert an APM effect at the specified index.\n\n"
      "Args:\n"
      "    index: Position to insert the effect\n"
      "    playback_sample_rate: Sample rate of playback audio for echo cancellation, 8000..=384000\n"
      "    playback_stereo: Whether playback audio is stereo\n"
      "    config: APM configuration\n\n"
      "Returns:\n"
      "    The effect ID for the inserted effect\n");
  cls.def(
      "set_apm_config",
      [](const PyPipeline& self, U32 effect_id, const PyApmConfig& config) {
        // Replaces the whole configuration of that effect; fields are not merged one by one.
        unwrap_void(audio::set_apm_config(*self.pipeline, effect_id, config.config));
      },
      py::arg("effect_id"), py::arg("config"),
      "set_apm_config($self, effect_id, config)\n--\n\n"
      "Replace the configuration of an APM effect.\n\n"
      "Args:\n"
      "    effect_id: The ID of the APM effect\n"
      "    config: New APM configuration\n");
  cls.def(
      "update_apm_playback",
      [](const PyPipeline& self, U32 effect_id, const Samples& samples, U64 delay_ms) {
        // The delay is checked before any playback samples are passed on.
        unwrap_void(audio::check_range("delay_ms", delay_ms.value, audio::kPlaybackDelayRange));
        // span() holds the samples flattened in interleaved order. shape() carries (frames,
        // channels) only when the array was 2-D, since Samples::load_buffer sets it only then.
        unwrap_void(audio::update_apm_playback(*self.pipeline, effect_id, samples.span(), delay_ms, samples.shape()));
      },
      py::arg("effect_id"), py::arg("samples"), py::arg("delay_ms"),
      "update_apm_playback($self, effect_id, samples, delay_ms)\n--\n\n"
      "Feed playback audio into an APM effect for echo cancellation.\n\n"
      "Call this with the audio that is being played back on the local device, so that the\n"
      "echo canceller knows what to subtract from the captured signal.\n\n"
      "Args:\n"
      "    effect_id: The ID of the APM effect\n"
      "    samples: Playback samples, interleaved, at the sample rate and layout given to insert_apm.\n"
      "        Read as VornEncoder.push reads samples: int16 arrays are scaled by 1/32768, other\n"
      "        integer arrays and bytes raise TypeError, a 2-D array is (frames, channels) and must\n"
      "        match the playback layout, else VornError.\n"
      "    delay_ms: Estimated delay between playback and capture in milliseconds, 0..=500\n");
}

}  // namespace vorn::bindings
