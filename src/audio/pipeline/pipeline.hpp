// The effect chain that every block passes through, in place, between the
// input converter and the codec (encoder) or the codec and the output
// converter (decoder). Shared between its owner and every Python handle.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/block.hpp"
#include "common/result.hpp"

namespace vorn::audio {

struct PipelineError {
  std::string text;
  const std::string& message() const { return text; }
};

// A block or nothing (null): effects may change the block, take it away (to
// delay it) or put another one back.
using BlockSlot = BlockPtr;

class Pipeline {
 public:
  Pipeline() = default;

  // Runs the slot through every effect in order.
  Result<void, PipelineError> process(BlockSlot& slot);
  // One entry per effect, in order.
  nlohmann::json describe() const;
  size_t effect_count() const;

 private:
  mutable std::mutex mutex_;
};

using PipelinePtr = std::shared_ptr<Pipeline>;

}  // namespace vorn::audio
