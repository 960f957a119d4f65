// Effects: the links of a pipeline, their identity and the interface through
// which a host supplies its own (custom) effects.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/block.hpp"
#include "audio/pipeline/effect_type.hpp"

namespace vorn::audio {

// What an effect receives: a block or nothing (null). An effect may change
// the block in place, set or clear its silence flag, take it away (leaving
// nothing, e.g. to delay it) or put a block back (e.g. a delayed one).
using BlockSlot = BlockPtr;

// One effect of a pipeline. The built-in kinds (voice activity, audio
// processing module, voice isolation) derive from this with their own
// configuration; the pipeline stores every kind behind this interface.
class Effect {
 public:
  virtual ~Effect() = default;
  virtual EffectType type() const = 0;
  // Called with the pipeline lock held, once per block, also when an earlier
  // effect left the slot empty. Must not call back into its own pipeline.
  virtual void process(BlockSlot& slot) = 0;
  // Description for the pipeline dump (object keys sorted).
  virtual nlohmann::json dump() const = 0;
};

// The custom kind: an effect supplied by the host application.
class CustomEffect : public Effect {
 public:
  EffectType type() const final { return EffectType::Custom; }
};

// "Vad", "Apm", "Vi" or "Custom".
std::string_view effect_type_name(EffectType type);

// Effect IDs: a full-period congruential generator modulo 2^31 (x = x *
// 20501397 + c), so IDs look random and never repeat within 2^31 draws; a
// drawn 0 is skipped.
class EffectIdGenerator {
 public:
  // c = upper 32 bits of the first draw, made odd; x = second draw >> 33.
  EffectIdGenerator(uint64_t first_draw, uint64_t second_draw);
  uint32_t next();

 private:
  uint64_t increment_;
  uint64_t value_;
};

// The process-wide generator, seeded from the operating system's random
// source on first use; thread-safe.
uint32_t next_effect_id();

}  // namespace vorn::audio
