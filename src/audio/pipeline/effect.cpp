/*
 * Names effect kinds and hands out effect IDs from one process-wide congruential generator, seeded
 * on first use and guarded by a mutex.
 */
#include "audio/pipeline/effect.hpp"

#include <mutex>
#include <optional>
#include <random>

#include "common/random.hpp"

namespace vorn::audio {

std::string_view effect_type_name(EffectType type) {
  switch (type) {
    case EffectType::Vad: return "Vad";
    case EffectType::Apm: return "Apm";
    case EffectType::Vi: return "Vi";
    case EffectType::Custom: return "Custom";
  }
  // A value outside the enumerators is also named Custom.
  return "Custom";
}

EffectIdGenerator::EffectIdGenerator(uint64_t first_draw, uint64_t second_draw)
    : increment_((first_draw >> 32) | 1), value_(second_draw >> 33) {}

uint32_t EffectIdGenerator::next() {
  constexpr uint64_t kMultiplier = 20501397;
  constexpr uint64_t kMask = (uint64_t{1} << 31) - 1;
  do {
    // Each step is masked to 31 bits and repeated while it yields 0, so no returned ID is 0.
    value_ = (value_ * kMultiplier + increment_) & kMask;
  } while (value_ == 0);
  return static_cast<uint32_t>(value_);
}

namespace {

uint64_t seed_draw() {
  if (auto v = random_value<uint64_t>()) return *v;
  // The secure source failed: IDs need only be unique, not secret.
  std::random_device device;
  return (uint64_t{device()} << 32) | device();
}

}  // namespace

uint32_t next_effect_id() {
  static std::mutex mutex;
  static std::optional<EffectIdGenerator> generator;
  std::lock_guard lock(mutex);
  // The first caller seeds the generator from two draws; the lock keeps threads from seeding it
  // twice or advancing it at once.
  if (!generator) {
    const uint64_t first = seed_draw();
    const uint64_t second = seed_draw();
    generator.emplace(first, second);
  }
  return generator->next();
}

}  // namespace vorn::audio
