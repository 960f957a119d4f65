// Voice isolation: DeepFilterNet3 speech enhancement on the mono mix of each
// block, written back to both channels, two 10 ms hops per block.
//
// Design: no packaged C or C++ runtime for DeepFilterNet3 fits this library
// (none in Debian; ONNX Runtime's C library only for a newer distribution;
// the Python-wheel runtimes load a whole model per instance and can neither
// share the networks between states nor reset one). So the streaming network
// is our own (audio/dfn3/): the published weights are embedded at build time,
// loaded once per process into a read-only model that every effect shares,
// and each effect owns only its state (recurrent and convolution histories,
// STFT buffers, spectral delay line, scratch; about 0.3 MB).
//
// Sharing: a process-wide slot holds a weak reference to the current
// template, a fully initialised state that is never processed. The first
// processor loads the model and builds the template; every later one clones
// its state from it while any processor still holds it; when the last one
// goes, the model goes, and the next processor loads it again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/block.hpp"
#include "audio/dfn3/enhancer.hpp"
#include "audio/dfn3/weights.hpp"
#include "common/result.hpp"

namespace vorn::audio {

struct VoiceIsolationConfig {
  bool enabled = true;
  // Upper bound (dB) of the attenuation of background sound; the sign is
  // ignored, 100 and above means no bound, below 0.01 the model is bypassed.
  float attenuation_limit_db = 100.0f;
};

struct VoiceIsolationError {
  enum class Kind : uint8_t { InitializationFailed, UnexpectedFrameSize };
  Kind kind;
  std::string text;
  const std::string& message() const { return text; }
};

// A fully initialised stream that is never processed: the state every
// processor starts from, shared with the model it keeps alive.
class TemplateModel {
 public:
  explicit TemplateModel(std::shared_ptr<const dfn3::Model> model) : state_(std::move(model)) {}
  // A copy of the initial state, sharing the networks.
  dfn3::Enhancer clone() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  dfn3::Enhancer state_;
};

class VoiceIsolationProcessor {
 public:
  static constexpr size_t kFrameSize = 480;  // 10 ms at 48 kHz

  // Shares the current template, or loads the model from `model_blob` (the
  // embedded weights unless a test says otherwise) when there is none; the
  // model is loaded whether or not `enabled` is set.
  static Result<std::unique_ptr<VoiceIsolationProcessor>, VoiceIsolationError> create(
      bool enabled, float attenuation_limit_db, std::span<const unsigned char> model_blob = dfn3::embedded_weights());

  VoiceIsolationProcessor(const VoiceIsolationProcessor&) = delete;
  VoiceIsolationProcessor& operator=(const VoiceIsolationProcessor&) = delete;

  // Enabling a disabled processor first resets its state (and clears the
  // failed flag); the limit always applies from the next hop.
  void set_config(bool enabled, float attenuation_limit_db);

  // Both hops of the block in place, unless disabled or failed. Both
  // channels come out equal; the silence flag is left as it is.
  void process(Block& block);
  // The pipeline step: processes the slot's block, if any.
  void process(BlockPtr& slot) {
    if (slot) process(*slot);
  }

  bool enabled() const { return enabled_; }
  float attenuation_limit_db() const { return attenuation_limit_db_; }
  bool failed() const { return failed_; }
  const TemplateModel& template_model() const { return *template_; }

  // Pipeline description entry: type, enabled, attenuation_limit_db, failed.
  nlohmann::json describe() const;

 private:
  VoiceIsolationProcessor(std::shared_ptr<TemplateModel> shared, bool enabled, float attenuation_limit_db);

  std::shared_ptr<TemplateModel> template_;
  dfn3::Enhancer state_;
  float attenuation_limit_db_;
  bool enabled_;
  bool failed_ = false;
  std::array<float, kFrameSize> input_{};
  std::array<float, kFrameSize> output_{};
};

// How often this process has loaded the model (diagnostics and tests).
uint64_t voice_isolation_model_loads();

}  // namespace vorn::audio
