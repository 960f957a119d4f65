/*
 * Keeps one process-wide sink and level threshold in a singleton that is never freed. set_sink
 * swaps both under the mutex, and enabled filters with one atomic read before any formatting.
 * write copies the sink pointer under the lock and calls it outside the lock.
 */
#include "common/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace vorn::log {
namespace {

struct State {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;
  // One above Error, so while no sink is installed every level fails enabled.
  std::atomic<int> min_level{static_cast<int>(Level::Error) + 1};
};

State& state() {
  static State* s = new State();  // never destroyed: background threads may log at exit
  return *s;
}

}  // namespace

void set_sink(Sink sink, Level min_level) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (sink) {
    s.sink = std::make_shared<const Sink>(std::move(sink));
    s.min_level.store(static_cast<int>(min_level));
  } else {
    s.sink.reset();
    s.min_level.store(static_cast<int>(Level::Error) + 1);
  }
}

bool enabled(Level level) {
  return static_cast<int>(level) >= state().min_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
  State& s = state();
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(s.mutex);
    sink = s.sink;
  }
  if (sink) (*sink)(level, target, message);
}

}  // namespace vorn::log
