#include "audio/voice_isolation.hpp"

#include <atomic>

#include <fmt/format.h>

#include "common/log.hpp"

namespace vorn::audio {

namespace {

// The process-wide template slot: a weak reference, so the processors (not
// the slot) keep the model alive.
struct TemplateSlot {
  std::mutex mutex;
  std::weak_ptr<TemplateModel> current;
};

TemplateSlot& template_slot() {
  static TemplateSlot slot;
  return slot;
}

std::atomic<uint64_t> g_model_loads{0};

constexpr float kDownmixGain = 1.4142135f;
constexpr float kUpmixGain = 0.70710677f;

// The shared template, loaded first if none exists. The slot's lock is held
// for the whole load, so concurrent first creations wait and then share.
Result<std::shared_ptr<TemplateModel>, VoiceIsolationError> shared_template(std::span<const unsigned char> blob) {
  TemplateSlot& slot = template_slot();
  std::lock_guard lock(slot.mutex);
  if (auto existing = slot.current.lock()) return existing;

  auto model = dfn3::Model::load(blob);
  if (!model) {
    return fail(VoiceIsolationError{VoiceIsolationError::Kind::InitializationFailed,
                                    fmt::format("failed to initialize voice isolation ({})", model.error().text)});
  }
  const uint32_t hop = model.value()->hop_size;
  if (hop != VoiceIsolationProcessor::kFrameSize) {
    return fail(VoiceIsolationError{
        VoiceIsolationError::Kind::UnexpectedFrameSize,
        fmt::format("voice isolation model expects {} samples per frame, pipeline delivers {}", hop,
                    VoiceIsolationProcessor::kFrameSize)});
  }
  auto created = std::make_shared<TemplateModel>(std::move(model).value());
  slot.current = created;
  g_model_loads.fetch_add(1, std::memory_order_relaxed);
  return created;
}

}  // namespace

uint64_t voice_isolation_model_loads() { return g_model_loads.load(std::memory_order_relaxed); }

Result<std::unique_ptr<VoiceIsolationProcessor>, VoiceIsolationError> VoiceIsolationProcessor::create(
    bool enabled, float attenuation_limit_db, std::span<const unsigned char> model_blob) {
  auto shared = shared_template(model_blob);
  if (!shared) return fail(std::move(shared).error());
  // The template's own lock is taken by the clone, after the slot's lock
  // was released: the two are never held together.
  return std::unique_ptr<VoiceIsolationProcessor>(
      new VoiceIsolationProcessor(std::move(shared).value(), enabled, attenuation_limit_db));
}

VoiceIsolationProcessor::VoiceIsolationProcessor(std::shared_ptr<TemplateModel> shared, bool enabled,
                                                 float attenuation_limit_db)
    : template_(std::move(shared)),
      state_(template_->clone()),
      attenuation_limit_db_(attenuation_limit_db),
      enabled_(enabled) {
  state_.set_attenuation_limit(attenuation_limit_db);
}

void VoiceIsolationProcessor::set_config(bool enabled, float attenuation_limit_db) {
  if (enabled && !enabled_) {
    // Resetting our own state cannot fail: the failed flag is simply cleared.
    state_.reset();
    failed_ = false;
  }
  state_.set_attenuation_limit(attenuation_limit_db);
  attenuation_limit_db_ = attenuation_limit_db;
  enabled_ = enabled;
}

void VoiceIsolationProcessor::process(Block& block) {
  if (!enabled_ || failed_) return;
  for (size_t half = 0; half < 2; ++half) {
    float* frames = block.samples.data() + half * 2 * kFrameSize;
    for (size_t i = 0; i < kFrameSize; ++i) {
      input_[i] = 0.5f * (kDownmixGain * frames[2 * i] + kDownmixGain * frames[2 * i + 1]);
    }
    auto ran = state_.process(input_, output_);
    if (!ran) {
      log::warn("vorn::audio", "voice isolation failed, passing audio through; {}", ran.error().text);
      failed_ = true;
      return;
    }
    for (size_t i = 0; i < kFrameSize; ++i) {
      const float y = output_[i] * kUpmixGain;
      frames[2 * i] = y;
      frames[2 * i + 1] = y;
    }
  }
}

nlohmann::json VoiceIsolationProcessor::describe() const {
  return {{"attenuation_limit_db", attenuation_limit_db_}, {"enabled", enabled_}, {"failed", failed_}, {"type", "vi"}};
}

}  // namespace vorn::audio
