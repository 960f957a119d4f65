#pragma once

namespace vorn::audio {

// Kinds of effect in a pipeline.
enum class EffectType : int { Vad = 0, Apm = 1, Vi = 2, Custom = 3 };

}  // namespace vorn::audio
