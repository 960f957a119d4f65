// VornPipeline: container operations on the shared effect chain. Usable from
// any thread; the chain's own lock serialises access.
#include "bindings/pipeline.hpp"

#include "bindings/arguments.hpp"
#include "bindings/enum_casters.hpp"
#include "bindings/errors.hpp"
#include "bindings/module_parts.hpp"
#include "bindings/signatures.hpp"

namespace vorn::bindings {
namespace {

// Class docstring, passed when the class is created in the first pass.
constexpr const char* kPipelineDoc = R"doc(VORN audio processing pipeline.

The pipeline manages a chain of audio effects that process audio samples.
Effects can include VAD (voice activity detection), APM (audio processing module),
VI (voice isolation) and custom effects.

A handle may be used from any thread (fetch it on the thread that owns the
encoder or decoder); a change takes effect from the next 20 ms block.

Example:
    encoder = VornEncoder(VornAudioEncoderConfig())
    pipeline = encoder.pipeline
    vad_id = pipeline.insert_vad(0, VornVadConfig())
    print(pipeline.effect_count)
)doc";

}  // namespace

// Runs in the deferred pass, so argument and return types in the signatures appear as Python
// classes. Every method here reads self.pipeline, the chain shared with other handles, and passes
// the chain's result through unwrap, or unwrap_void where there is no value.
static void define_pipeline(PipelineClass cls) {
  // Each docstring begins with the "name($self, args)\n--\n\n" text signature that Python's
  // inspect reads, which is why the module entry disables pybind11's own signatures.
  cls.def(
      "get_effect_type",
      [](const PyPipeline& self, U32 effect_id) { return unwrap(self.pipeline->effect_type(effect_id)); },
      py::arg("effect_id"),
      "get_effect_type($self, effect_id)\n--\n\n"
      "Get the type of an effect.\n");
  cls.def(
      "remove_effect",
      [](const PyPipeline& self, U32 effect_id) { unwrap_void(self.pipeline->remove_effect(effect_id)); },
      py::arg("effect_id"),
      "remove_effect($self, effect_id)\n--\n\n"
      "Remove an effect from the pipeline.\n\n"
      "Args:\n"
      "    effect_id: The ID of the effect to remove\n");
  // Takes an effect ID and a target index, so callers need no index lookup first.
  cls.def(
      "move_effect",
      [](const PyPipeline& self, U32 effect_id, USize new_index) {
        unwrap_void(self.pipeline->move_effect(effect_id, new_index));
      },
      py::arg("effect_id"), py::arg("new_index"),
      "move_effect($self, effect_id, new_index)\n--\n\n"
      "Move an effect to a new position in the pipeline.\n\n"
      "Args:\n"
      "    effect_id: The ID of the effect to move\n"
      "    new_index: The new position for the effect\n");
  // Maps a position to an ID, the reverse of get_effect_index.
  cls.def(
      "get_effect_id", [](const PyPipeline& self, USize index) { return unwrap(self.pipeline->effect_id(index)); },
      py::arg("index"),
      "get_effect_id($self, index)\n--\n\n"
      "Get the effect ID at a given index.\n\n"
      "Args:\n"
      "    index: The index of the effect\n\n"
      "Returns:\n"
      "    The effect ID at the given index\n");
  cls.def(
      "get_effect_index",
      [](const PyPipeline& self, U32 effect_id) { return unwrap(self.pipeline->effect_index(effect_id)); },
      py::arg("effect_id"),
      "get_effect_index($self, effect_id)\n--\n\n"
      "Get the index of an effect by its ID.\n\n"
      "Args:\n"
      "    effect_id: The ID of the effect\n\n"
      "Returns:\n"
      "    The index of the effect in the pipeline\n");
  // The outer call unwraps the chain's JSON value; the inner dump turns it into the string Python
  // receives.
  cls.def(
      "dump", [](const PyPipeline& self) { return unwrap(self.pipeline->dump()).dump(); },
      "dump($self)\n--\n\n"
      "Dump the pipeline configuration as a JSON string.\n\n"
      "Returns:\n"
      "    JSON string describing all effects in the pipeline\n");
  // Returned as is, with no unwrap.
  cls.def_property_readonly(
      "effect_count", [](const PyPipeline& self) { return self.pipeline->effect_count(); },
      "Get the number of effects in the pipeline.");
  // Effect-specific insert and set methods, defined in other files, are added to the same class
  // here.
  bind_pipeline_vad(cls);
  bind_pipeline_apm(cls);
  bind_pipeline_vi(cls);
  // Kept after every cls.def above, so it sees the complete set of methods.
  use_method_descriptors(cls);
}

void bind_pipeline(py::module_& m) {
  // Created at once, in the first pass, so other classes' signatures can name VornPipeline.
  PipelineClass cls(m, "VornPipeline", kPipelineDoc);
  // The lambda keeps a copy of the class handle, which still refers to the same Python type when
  // the deferred pass runs.
  define_later([cls] { define_pipeline(cls); });
}

}  // namespace vorn::bindings
