// Coroutines started for one owner, under one cancellation scope: the owner
// spawns them here instead of detaching them, and cancelling the group (or
// dropping it) cancels every one still running at its next suspension point.
// Tasks hold strong references only to what they use; the group holds none.
// Use from the group's executor only.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <exception>
#include <list>
#include <memory>

#include "common/log.hpp"

namespace vorn::quic {

class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor executor)
      : executor_(std::move(executor)), state_(std::make_shared<State>()) {}
  ~TaskGroup() { cancel(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` at once (on the next turn of the executor). After cancel()
  // the task is dropped unstarted.
  void spawn(asio::awaitable<void> task) {
    if (state_->cancelled) return;
    auto it = state_->signals.emplace(state_->signals.end());
    // The signal must outlive the task: the completion handler keeps the
    // state alive and removes the signal only after the task has unwound.
    asio::co_spawn(executor_, std::move(task),
                   asio::bind_cancellation_slot(
                       it->slot(), [state = state_, it, ex = executor_](std::exception_ptr error) {
                         if (error) {
                           try {
                             std::rethrow_exception(error);
                           } catch (const std::system_error&) {
                             // cancelled while waiting
                           } catch (const std::exception& e) {
                             log::warn("vorn::quic", "background task failed: {}", e.what());
                           }
                         }
                         asio::post(ex, [state, it] { state->signals.erase(it); });
                       }));
  }

  // Cancels every running task; later spawns are dropped.
  void cancel() {
    if (state_->cancelled) return;
    state_->cancelled = true;
    for (auto& signal : state_->signals) signal.emit(asio::cancellation_type::terminal);
  }

  // Tasks not yet unwound.
  size_t running() const { return state_->signals.size(); }
  const asio::any_io_executor& executor() const { return executor_; }

 private:
  struct State {
    std::list<asio::cancellation_signal> signals;
    bool cancelled = false;
  };
  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace vorn::quic
