// VornViConfig and the voice isolation effect's methods of VornPipeline
// (insert_vi, set_vi_config).
#include <pybind11/pybind11.h>

#include "audio/config_ranges.hpp"
#include "audio/pipeline/vi_effect.hpp"
#include "bindings/arguments.hpp"
#include "bindings/errors.hpp"
#include "bindings/module_parts.hpp"
#include "bindings/pipeline.hpp"
#include "bindings/signatures.hpp"

namespace vorn::bindings {
namespace {

// Holds the audio-layer configuration that `insert_vi` and `set_vi_config` pass on as it is.
struct PyViConfig {
  audio::VoiceIsolationConfig config;
};

// The first line and the "--" line form the text signature Python's introspection reads from a
// docstring.
constexpr const char* kConfigDoc = R"doc(VornViConfig(enabled=True, attenuation_limit_db=100.0)
--

Configuration for the Voice Isolation effect.

The effect is based on DeepFilterNet and separates speech from background sound. The first
instance loads the inference model, additional instances share it.
)doc";

}  // namespace

void bind_vi_config(py::module_& m) {
  py::class_<PyViConfig> cls(m, "VornViConfig", kConfigDoc);
  cls.def(py::init([](bool enabled, float attenuation_limit_db) {
            // The range is checked before anything is built, so a rejected attenuation limit
            // leaves no object.
            unwrap_void(audio::check_range("attenuation_limit_db", attenuation_limit_db, audio::kAttenuationLimitRange));
            // The aggregate initialiser follows the configuration's field order: enabled, then
            // attenuation_limit_db.
            return PyViConfig{{enabled, attenuation_limit_db}};
          }),
          py::arg("enabled") = true, py::arg("attenuation_limit_db") = 100.0f,
          "__init__($self, enabled=True, attenuation_limit_db=100.0)\n--\n\n"
          "Create a new voice isolation configuration.\n\n"
          "Args:\n"
          "    enabled: Whether the effect is active (default: True)\n"
          "    attenuation_limit_db: Upper bound for how much background sound is attenuated, in dB\n"
          "        (default: 100.0, no bound); must be in range 0..=100, where 0 passes the input\n"
          "        through unchanged\n");
  def_value_property<bool>(
      cls, "enabled", [](const PyViConfig& self) { return self.config.enabled; },
      [](PyViConfig& self, bool value) { self.config.enabled = value; }, "Whether the effect is active");
  def_value_property<float>(
      cls, "attenuation_limit_db", [](const PyViConfig& self) { return self.config.attenuation_limit_db; },
      [](PyViConfig& self, float value) {
        // The setter repeats the constructor's check so that assignment cannot bypass the 0..=100
        // range. A rejected value leaves the stored one unchanged.
        unwrap_void(audio::check_range("attenuation_limit_db", value, audio::kAttenuationLimitRange));
        self.config.attenuation_limit_db = value;
      },
      "Upper bound for how much background sound is attenuated, in dB\nMust be in range 0..=100.");
  use_method_descriptors(cls);
}

// Adds the voice isolation methods to the pipeline class; the configuration object passed in is
// only read.
void bind_pipeline_vi(PipelineClass& cls) {
  cls.def(
      "insert_vi",
      [](const PyPipeline& self, USize index, const PyViConfig& config) {
        // The result of `audio::insert_vi`, unwrapped, is the new effect's ID that `set_vi_config`
        // later takes.
        return unwrap(audio::insert_vi(*self.pipeline, index, config.config));
      },
      py::arg("index"), py::arg("config"),
      "insert_vi($self, index, config)\n--\n\n"
      "Insert a Voice Isolation effect at the specified index.\n\n"
      "The first voice isolation effect of the process loads the model; later ones share it.\n\n"
      "Args:\n"
      "    index: Position to insert the effect\n"
      "    config: Voice isolation configuration\n\n"
      "Returns:\n"
      "    The effect ID for the inserted effect\n");
  cls.def(
      "set_vi_config",
      [](const PyPipeline& self, U32 effect_id, const PyViConfig& config) {
        // Replaces the configuration of the effect with `effect_id` in the shared pipeline;
        // nothing is returned.
        unwrap_void(audio::set_vi_config(*self.pipeline, effect_id, config.config));
      },
      py::arg("effect_id"), py::arg("config"),
      "set_vi_config($self, effect_id, config)\n--\n\n"
      "Replace the configuration of a Voice Isolation effect.\n\n"
      "Args:\n"
      "    effect_id: The ID of the Voice Isolation effect\n"
      "    config: New voice isolation configuration\n");
}

}  // namespace vorn::bindings
