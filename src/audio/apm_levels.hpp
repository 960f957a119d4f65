// Settings enumerations of the audio processing module effect.
#pragma once

namespace vorn::audio {

enum class NoiseSuppressionLevel : int { None = 0, Low = 1, Moderate = 2, High = 3, VeryHigh = 4 };
enum class GainControllerVersion : int { None = 0, V1 = 1, V2 = 2 };

}  // namespace vorn::audio
