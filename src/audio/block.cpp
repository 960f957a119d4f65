/*
 * Supplies the wall-clock reading for block diagnostic timestamps and builds fresh heap blocks
 * stamped at creation.
 */
#include "audio/block.hpp"

#include <chrono>

namespace vorn::audio {

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

BlockPtr make_block() {
  auto block = std::make_unique<Block>();
  block->stamp();
  return block;
}

}  // namespace vorn::audio
