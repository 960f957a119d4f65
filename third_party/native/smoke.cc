// Links RNNoise and the audio processing module and runs each once.
#include <rnnoise.h>

#include "modules/audio_processing/include/audio_processing.h"

int main() {
  DenoiseState* state = rnnoise_create(nullptr);
  float frame[480] = {};
  rnnoise_process_frame(state, frame, frame);
  rnnoise_destroy(state);
  auto apm = webrtc::AudioProcessingBuilder().Create();
  return apm ? 0 : 1;
}
