// VornVadConfig, VornVadSensitivity and the voice activity effect's methods
// of VornPipeline (insert_vad, set_vad_config).
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "audio/config_ranges.hpp"
#include "audio/pipeline/vad_effect.hpp"
#include "bindings/arguments.hpp"
#include "bindings/errors.hpp"
#include "bindings/module_parts.hpp"
#include "bindings/pipeline.hpp"
#include "bindings/signatures.hpp"
#include "bindings/value_repr.hpp"

namespace vorn::bindings {
namespace {

// Holds one attack/release threshold pair; the constructor and both setters keep release at or
// below attack.
struct PyVadSensitivity {
  audio::SensitivityRange range;
};

// Wraps the detector configuration, whose voice_activity and volume_gate are each either set or
// absent (None on the Python side).
struct PyVadConfig {
  audio::VadProcessorConfig config;
};

// A VornVadSensitivity (copied) or None; anything else is a TypeError that
// names the argument or attribute. Its thresholds must lie in `range`, the
// range of the detector it configures.
std::optional<audio::SensitivityRange> sensitivity_from(py::handle value, const char* name,
                                                        audio::ValueRange<float> range) {
  // None maps to an empty optional, which turns that detector off when stored in the config.
  if (value.is_none()) return std::nullopt;
  // Checked before casting so the TypeError names the argument and the given type, instead of
  // pybind11's generic cast failure.
  if (!py::isinstance<PyVadSensitivity>(value)) {
    throw py::type_error(fmt::format("argument '{}': '{}' object cannot be converted to 'VornVadSensitivity'", name,
                                     py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>()));
  }
  const auto& sensitivity = value.cast<const PyVadSensitivity&>().range;
  // Checks the thresholds against the detector's own range, with a prefix like "volume_gate."
  // passed to the check; failure raises through unwrap_void and nothing is returned.
  unwrap_void(audio::check_sensitivity(fmt::format("{}.", name), sensitivity, range));
  return sensitivity;
}

// Validates against the voice detector's probability range.
std::optional<audio::SensitivityRange> voice_activity_from(py::handle value) {
  return sensitivity_from(value, "voice_activity", audio::kVoiceProbabilityRange);
}
// Validates against the volume gate's level range, so a sensitivity built with the probability
// defaults 0.9/0.8 can pass the constructor yet be refused here.
std::optional<audio::SensitivityRange> volume_gate_from(py::handle value) {
  return sensitivity_from(value, "volume_gate", audio::kVolumeGateRange);
}

// Returns a new copy of the stored range, so changing the returned object's threshold does not
// alter the config; the attribute must be assigned again.
py::object sensitivity_object(const std::optional<audio::SensitivityRange>& range) {
  if (!range) return py::none();
  return py::cast(PyVadSensitivity{*range});
}

constexpr const char* kSensitivityDoc = R"doc(VornVadSensitivity(attack_threshold=0.9, release_threshold=0.8)
--

Voice activity threshold configuration.

The attack threshold decides when detection switches on, the release threshold
whether it stays on. For the voice detector the values are probabilities (0..=1),
for the volume gate levels in dBFS (-100..=0; 0 is full scale, quieter levels are
negative). The release threshold may not lie above the attack threshold. Values
outside -100..=1 or out of order raise VornError when set; a sensitivity given to
VornVadConfig must also lie in its detector's range.
)doc";

constexpr const char* kConfigDoc = R"doc(VornVadConfig(voice_activity=None, volume_gate=None)
--

Configuration for Voice Activity Detection effect.

Example:
    config = VornVadConfig(volume_gate=VornVadSensitivity(-40.0, -50.0))
    vad_id = encoder.pipeline.insert_vad(0, config)
)doc";

}  // namespace

static void define_vad_config(py::class_<PyVadConfig> cls) {
  cls.def(py::init([](py::handle voice_activity, py::handle volume_gate) {
            // Unlike the attribute, an omitted or None voice detector means
            // the default one.
            auto voice = voice_activity_from(voice_activity);
            // An absent voice detector falls back to a default SensitivityRange, while an absent
            // volume gate stays empty, i.e. disabled.
            return PyVadConfig{{voice ? *voice : audio::SensitivityRange{}, volume_gate_from(volume_gate)}};
          }),
          py::arg("voice_activity") = py::none(), py::arg("volume_gate") = py::none(),
          "__init__($self, voice_activity=None, volume_gate=None)\n--\n\n"
          "Create a new VAD configuration.\n\n"
          "Args:\n"
          "    voice_activity: Voice activity sensitivity (default: enabled with 0.9/0.8 thresholds)\n"
          "    volume_gate: Volume gate sensitivity (default: disabled)\n");
  // The only constructor path here that gives a config with the voice detector off;
  // VornVadConfig(voice_activity=None) keeps it on.
  cls.def_static(
      "disabled", [] { return PyVadConfig{audio::VadProcessorConfig::disabled()}; },
      "disabled()\n--\n\n"
      "Create a configuration that disables VAD entirely.");
  cls.def_property(
      "voice_activity", [](const PyVadConfig& self) { return sensitivity_object(self.config.voice_activity); },
      [](PyVadConfig& self, py::handle value) {
        // Unlike the constructor, assigning None here does disable the voice detector.
        self.config.voice_activity = voice_activity_from(value);
      },
      "Voice activity sensitivity (None to disable)");
  cls.def_property(
      "volume_gate", [](const PyVadConfig& self) { return sensitivity_object(self.config.volume_gate); },
      [](PyVadConfig& self, py::handle value) { self.config.volume_gate = volume_gate_from(value); },
      "Volume gate sensitivity (None to disable)");
  cls.def(
      "__repr__",
      [](const PyVadConfig& self) {
        // Nested values go through sensitivity_object, so a set detector shows its own
        // VornVadSensitivity repr and an unset one shows None.
        return fields_repr("VornVadConfig", {{"voice_activity", sensitivity_object(self.config.voice_activity)},
                                             {"volume_gate", sensitivity_object(self.config.volume_gate)}});
      },
      kReprDoc);
  // Runs last so that the constructor, static method and __repr__ above are all rewritten.
  use_method_descriptors(cls);
}

void bind_vad_config(py::module_& m) {
  py::class_<PyVadConfig> cls(m, "VornVadConfig", kConfigDoc);
  define_later([cls] { define_vad_config(cls); });
}

static void define_vad_sensitivity(py::class_<PyVadSensitivity> cls) {
  // Thresholds are checked only against the general sensitivity range with an empty prefix, since
  // the detector they will serve is not yet known.
  cls.def(py::init([](float attack_threshold, float release_threshold) {
            audio::SensitivityRange range{attack_threshold, release_threshold};
            unwrap_void(audio::check_sensitivity("", range, audio::kSensitivityRange));
            return PyVadSensitivity{range};
          }),
          py::arg("attack_threshold") = 0.9f, py::arg("release_threshold") = 0.8f,
          "__init__($self, attack_threshold=0.9, release_threshold=0.8)\n--\n\n"
          "Create a new sensitivity.\n\n"
          "Args:\n"
          "    attack_threshold: Threshold for triggering voice activity detection (default: 0.9)\n"
          "    release_threshold: Threshold for releasing voice activity detection (default: 0.8)\n");
  // Each threshold keeps the order with the other one: set the release
  // first when lowering both, the attack first when raising both.
  def_value_property<float>(
      cls, "attack_threshold", [](const PyVadSensitivity& self) { return self.range.attack_threshold; },
      [](PyVadSensitivity& self, float value) {
        // The lower bound is the greater of the range's low end and the current release, so at
        // 0.9/0.8 setting attack to 0.7 fails because 0.7 < 0.8.
        const auto& range = audio::kSensitivityRange;
        unwrap_void(audio::check_range("attack_threshold", value,
                                       audio::ValueRange<float>{std::max(range.lo, self.range.release_threshold),
                                                                range.hi}));
        // Assigned only after the check passes, so a rejected value leaves the sensitivity
        // unchanged.
        self.range.attack_threshold = value;
      },
      "Threshold for triggering voice activity detection");
  def_value_property<float>(
      cls, "release_threshold", [](const PyVadSensitivity& self) { return self.range.release_threshold; },
      [](PyVadSensitivity& self, float value) {
        const auto& range = audio::kSensitivityRange;
        // The upper bound is the lesser of the range's high end and the current attack; to move
        // 0.9/0.8 up to 0.95/0.92, set attack to 0.95 first, then release to 0.92.
        unwrap_void(audio::check_range("release_threshold", value,
                                       audio::ValueRange<float>{range.lo,
                                                                std::min(range.hi, self.range.attack_threshold)}));
        // As with attack, a rejected value leaves the stored threshold unchanged.
        self.range.release_threshold = value;
      },
      "Threshold for releasing voice activity detection");
  cls.def(
      "__repr__",
      [](const PyVadSensitivity& self) {
        // short_float keeps the repr of float thresholds compact instead of printing their full
        // single-precision expansion.
        return fields_repr("VornVadSensitivity", {{"attack_threshold", short_float(self.range.attack_threshold)},
                                                  {"release_threshold", short_float(self.range.release_threshold)}});
      },
      kReprDoc);
  use_method_descriptors(cls);
}

void bind_vad_sensitivity(py::module_& m) {
  py::class_<PyVadSensitivity> cls(m, "VornVadSensitivity", kSensitivityDoc);
  define_later([cls] { define_vad_sensitivity(cls); });
}

// Adds the VAD methods to an existing pipeline class; it does not call use_method_descriptors
// itself.
void bind_pipeline_vad(PipelineClass& cls) {
  cls.def(
      "insert_vad",
      [](const PyPipeline& self, USize index, const PyVadConfig& config) {
        // Inserts into the wrapped pipeline at `index` and returns the new effect's ID; an error
        // result is raised through unwrap.
        return unwrap(audio::insert_vad(*self.pipeline, index, config.config));
      },
      py::arg("index"), py::arg("config"),
      "insert_vad($self, index, config)\n--\n\n"
      "Insert a VAD effect at the specified index.\n\n"
      "Args:\n"
      "    index: Position to insert the effect\n"
      "    config: VAD configuration\n\n"
      "Returns:\n"
      "    The effect ID for the inserted effect\n");
  cls.def(
      "set_vad_config",
      [](const PyPipeline& self, U32 effect_id, const PyVadConfig& config) {
        // Replaces the config of the effect named by effect_id; a failure such as an unknown ID is
        // raised through unwrap_void.
        unwrap_void(audio::set_vad_config(*self.pipeline, effect_id, config.config));
      },
      py::arg("effect_id"), py::arg("config"),
      "set_vad_config($self, effect_id, config)\n--\n\n"
      "Replace the configuration of a VAD effect.\n\n"
      "Args:\n"
      "    effect_id: The ID of the VAD effect\n"
      "    config: New VAD configuration\n");
}

}  // namespace vorn::bindings
