/*
 * Implements the effect chain's operations. Each public method takes a Guard first, fails with
 * lock_poisoned once the pipeline is poisoned, and then works on `effects_`, a vector of (ID,
 * effect) pairs kept in processing order. The private helpers position_of and find do linear
 * lookups and take no lock, so they are only called by methods that already hold it. Errors are
 * built through the PipelineError factories below, which format their messages with fmt.
 */
#include "audio/pipeline/pipeline.hpp"

#include <fmt/format.h>

namespace vorn::audio {

// For example, index_out_of_bounds(5, "index", 3) gives "index 5 out of bounds for index (max:
// 3)".
PipelineError PipelineError::index_out_of_bounds(size_t index, const char* name, size_t max) {
  return {Kind::IndexOutOfBounds, fmt::format("index {} out of bounds for {} (max: {})", index, name, max)};
}
PipelineError PipelineError::not_found(uint32_t effect_id) {
  return {Kind::EffectNotFound, fmt::format("effect with id {} not found", effect_id)};
}
PipelineError PipelineError::lock_poisoned() { return {Kind::LockPoisoned, "lock poisoned"}; }
PipelineError PipelineError::wrong_type(EffectType expected) {
  return {Kind::WrongEffectType, fmt::format("effect is not of type {}", effect_type_name(expected))};
}

// Scans in processing order and returns the first matching slot, or -1 when no effect has that ID;
// the caller must hold the lock.
std::ptrdiff_t Pipeline::position_of(uint32_t effect_id) const {
  for (size_t i = 0; i < effects_.size(); ++i) {
    if (effects_[i].first == effect_id) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// The pointer is owned by `effects_` and stays valid only while the lock is held and the entry is
// not removed.
Effect* Pipeline::find(uint32_t effect_id) const {
  const auto i = position_of(effect_id);
  return i < 0 ? nullptr : effects_[static_cast<size_t>(i)].second.get();
}

Result<uint32_t, PipelineError> Pipeline::insert(size_t index, std::unique_ptr<Effect> effect) {
  Guard guard(*this);
  if (poisoned_) return fail(PipelineError::lock_poisoned());
  // `index` may equal the count, which appends: with 3 effects, index 3 appends and index 4 fails.
  // On either failure the unique_ptr parameter is destroyed with its effect.
  if (index > effects_.size()) return fail(PipelineError::index_out_of_bounds(index, "index", effects_.size()));
  // The ID is taken only after both checks pass.
  const uint32_t id = next_effect_id();
  effects_.emplace(effects_.begin() + static_cast<std::ptrdiff_t>(index), id, std::move(effect));
  return id;
}

Result<void, PipelineError> Pipeline::move_effect(uint32_t effect_id, size_t new_index) {
  Guard guard(*this);
  if (poisoned_) return fail(PipelineError::lock_poisoned());
  // The bound is checked against the count before the erase below, so `new_index` equal to the
  // count moves the effect to the end.
  if (new_index > effects_.size())
    return fail(PipelineError::index_out_of_bounds(new_index, "new_index", effects_.size()));
  const auto j = position_of(effect_id);
  if (j < 0) return fail(PipelineError::not_found(effect_id));
  const auto from = static_cast<size_t>(j);
  if (from == new_index) return {};
  auto entry = std::move(effects_[from]);
  effects_.erase(effects_.begin() + j);
  // Erasing shifts later gaps down by one. For example, with [A,B,C,D], moving A (from 0) to gap 3
  // (before D) erases to [B,C,D], drops the index to 2, and inserts to give [B,C,A,D].
  if (from < new_index) --new_index;
  effects_.insert(effects_.begin() + static_cast<std::ptrdiff_t>(new_index), std::move(entry));
  return {};
}

Result<void, PipelineError> Pipeline::remove_effect(uint32_t effect_id) {
  // Declared outside the locked scope, so the effect is destroyed only after the Guard has
  // released the mutex.
  std::unique_ptr<Effect> removed;  // released after the lock
  {
    Guard guard(*this);
    if (poisoned_) return fail(PipelineError::lock_poisoned());
    const auto j = position_of(effect_id);
    if (j < 0) return fail(PipelineError::not_found(effect_id));
    removed = std::move(effects_[static_cast<size_t>(j)].second);
    effects_.erase(effects_.begin() + j);
  }
  return {};
}

Result<uint32_t, PipelineError> Pipeline::effect_id(size_t index) const {
  Guard guard(*this);
  if (poisoned_) return fail(PipelineError::lock_poisoned());
  // Uses >= because the index must name an existing effect, unlike insert, where the count itself
  // is a valid gap.
  if (index >= effects_.size()) return fail(PipelineError::index_out_of_bounds(index, "index", effects_.size()));
  return effects_[index].first;
}

Result<size_t, PipelineError> Pipeline::effect_index(uint32_t effect_id) const {
  Guard guard(*this);
  if (poisoned_) return fail(PipelineError::lock_poisoned());
  const auto j = position_of(effect_id);
  if (j < 0) return fail(PipelineError::not_found(effect_id));
  return static_cast<size_t>(j);
}

Result<EffectType, PipelineError> Pipeline::effect_type(uint32_t effect_id) const {
  Guard guard(*this);
  if (poisoned_) return fail(PipelineError::lock_poisoned());
  const Effect* effect = find(effect_id);
  if (!effect) return fail(PipelineError::not_found(effect_id));
  return effect->type();
}

Result<void, PipelineError> Pipeline::process(BlockSlot& slot) {
  Guard guard(*this);
  if (poisoned_) {
    // The block is discarded, so the caller gets an empty slot together with the error.
    slot.reset();
    return fail(PipelineError::lock_poisoned());
  }
  // Every effect receives the slot, even after an earlier one has emptied it. An exception from an
  // effect propagates out, and the Guard then poisons the pipeline.
  for (auto& entry : effects_) entry.second->process(slot);
  return {};
}

Result<nlohmann::json, PipelineError> Pipeline::dump() const {
  Guard guard(*this);
  if (poisoned_) return fail(PipelineError::lock_poisoned());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& entry : effects_) out.push_back(entry.second->dump());
  return out;
}

nlohmann::json Pipeline::describe() const {
  // dump takes the lock itself; describe holds no Guard, since a second lock on the same
  // std::mutex from this thread would not be allowed.
  auto d = dump();
  return d ? std::move(d).value() : nlohmann::json(nullptr);
}

size_t Pipeline::effect_count() const {
  Guard guard(*this);
  // An empty pipeline and a poisoned one both report 0; use poisoned() to tell them apart.
  return poisoned_ ? 0 : effects_.size();
}

bool Pipeline::poisoned() const {
  Guard guard(*this);
  return poisoned_;
}

}  // namespace vorn::audio
