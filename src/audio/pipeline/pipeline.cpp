#include "audio/pipeline/pipeline.hpp"

namespace vorn::audio {

Result<void, PipelineError> Pipeline::process(BlockSlot& /*slot*/) {
  std::lock_guard lock(mutex_);
  return {};
}

nlohmann::json Pipeline::describe() const {
  std::lock_guard lock(mutex_);
  return nlohmann::json::array();
}

size_t Pipeline::effect_count() const {
  std::lock_guard lock(mutex_);
  return 0;
}

}  // namespace vorn::audio
