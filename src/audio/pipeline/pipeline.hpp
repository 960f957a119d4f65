// The effect chain that every block passes through, in place, between the
// input converter and the codec (encoder) or the codec and the output
// converter (decoder). Shared by reference counting between its owner and
// every Python handle; every operation runs under one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/block.hpp"
#include "audio/pipeline/effect.hpp"
#include "common/result.hpp"

namespace vorn::audio {

struct PipelineError {
  enum class Kind : uint8_t {
    IndexOutOfBounds,
    EffectNotFound,
    LockPoisoned,
    WrongEffectType,
    AudioProcessingFailed,
    VoiceIsolationFailed,
    EffectFailed,  // an effect's own error text, e.g. when feeding it fails
  };
  Kind kind;
  std::string text;
  const std::string& message() const { return text; }

  static PipelineError index_out_of_bounds(size_t index, const char* name, size_t max);
  static PipelineError not_found(uint32_t effect_id);
  static PipelineError lock_poisoned();
  static PipelineError wrong_type(EffectType expected);
};

class Pipeline {
 public:
  Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Inserts a built effect at `index` (== count appends); returns its new ID.
  // On failure the effect is dropped.
  Result<uint32_t, PipelineError> insert(size_t index, std::unique_ptr<Effect> effect);
  // `new_index` names the gap before the effect that is there now.
  Result<void, PipelineError> move_effect(uint32_t effect_id, size_t new_index);
  Result<void, PipelineError> remove_effect(uint32_t effect_id);
  Result<uint32_t, PipelineError> effect_id(size_t index) const;
  Result<size_t, PipelineError> effect_index(uint32_t effect_id) const;
  Result<EffectType, PipelineError> effect_type(uint32_t effect_id) const;

  // Runs `fn(effect)` with the lock held on the effect with that ID, which
  // must be of kind `expected` (e.g. to replace its configuration). `fn`
  // returns Result<void, PipelineError>.
  template <typename F>
  Result<void, PipelineError> with_effect(uint32_t effect_id, EffectType expected, F&& fn) {
    Guard guard(*this);
    if (poisoned_) return fail(PipelineError::lock_poisoned());
    Effect* effect = find(effect_id);
    if (!effect) return fail(PipelineError::not_found(effect_id));
    if (effect->type() != expected) return fail(PipelineError::wrong_type(expected));
    return std::forward<F>(fn)(*effect);
  }

  // Runs the slot through every effect in order. Afterwards the slot holds
  // the block to use, or nothing when an effect kept it. A poisoned
  // pipeline drops the block and fails.
  Result<void, PipelineError> process(BlockSlot& slot);

  // One object per effect, in order.
  Result<nlohmann::json, PipelineError> dump() const;
  // The dump as embedded in encoder and decoder dumps: null when poisoned.
  nlohmann::json describe() const;
  // 0 when poisoned.
  size_t effect_count() const;
  bool poisoned() const;

 private:
  // Holds the lock; an exception escaping while it is held (an effect
  // failing inside) poisons the pipeline for every later operation.
  class Guard {
   public:
    explicit Guard(const Pipeline& p) : pipeline_(p), lock_(p.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) pipeline_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    const Pipeline& pipeline_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

  Effect* find(uint32_t effect_id) const;
  std::ptrdiff_t position_of(uint32_t effect_id) const;

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  std::vector<std::pair<uint32_t, std::unique_ptr<Effect>>> effects_;
};

using PipelinePtr = std::shared_ptr<Pipeline>;

}  // namespace vorn::audio
