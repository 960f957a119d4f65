// Awaitables for Python: a native operation (an asio coroutine) runs on the
// process-wide bridge runtime, off the interpreter lock, and its outcome
// resolves an asyncio future on the loop that made the call.
//
//   py::object joined(...) {
//     return bridge(wait_joined(state), [](JoinResult r) { return py::make_tuple(...); });
//   }
//
// The call captures the running loop and a copy of the current contextvars
// context; it raises at once, starting nothing, when no loop is running.
// The outcome is converted on one of the runtime's blocking threads with the
// interpreter lock held and handed to the loop with call_soon_threadsafe, in
// the captured context. Cancelling the future (a task cancelled, a timeout)
// cancels the native operation at its next suspension point; it then never
// delivers. A converter may throw VornException (VornError), EndOfStream
// (StopAsyncIteration) or a Python error; anything else, and any exception
// escaping the operation, reaches the future as VornBridgeError. Converters
// must not hold Python objects: they are destroyed off the interpreter lock.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <pybind11/pybind11.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vorn::bindings {

namespace py = pybind11;

// Thrown by a converter when an async iteration has ended.
struct EndOfStream {};

namespace bridge_detail {

struct Call;

// The strand on which the call's operation runs and its cancellation is
// delivered.
asio::any_io_executor executor_of(const Call& call);

// Captures the loop and context and creates the future (GIL held); throws
// the Python error when no loop is running.
std::shared_ptr<Call> start_call();
py::object future_of(const Call& call);
asio::cancellation_slot cancellation_slot_of(Call& call);

// Sets the outcome of `produce` on `future` (GIL held): its result, or the
// exception for what it throws.
void settle(const py::object& future, const std::function<py::object()>& produce);

// Converts (with the GIL, on a blocking thread) and delivers. `produce` runs
// only when the call was not cancelled.
void complete(std::shared_ptr<Call> call, std::function<py::object()> produce);

}  // namespace bridge_detail

// Stands for the bridge runtime's io_context, which is never destroyed: the
// executor owner of channels whose receivers are awaited through `bridge`.
std::weak_ptr<const void> bridge_runtime_owner();

// Starts `operation` and returns the asyncio future of its converted outcome.
// Call with the GIL held.
template <typename T, typename Convert>
py::object bridge(asio::awaitable<T> operation, Convert convert) {
  auto call = bridge_detail::start_call();
  py::object future = bridge_detail::future_of(*call);
  auto outcome = std::make_shared<std::optional<T>>();
  auto slot = bridge_detail::cancellation_slot_of(*call);
  asio::co_spawn(
      bridge_detail::executor_of(*call),
      [operation = std::move(operation), outcome]() mutable -> asio::awaitable<void> {
        outcome->emplace(co_await std::move(operation));
      },
      asio::bind_cancellation_slot(slot, [call, outcome, convert = std::move(convert)](std::exception_ptr error) mutable {
        bridge_detail::complete(std::move(call), [error, outcome, convert = std::move(convert)]() mutable -> py::object {
          if (error) std::rethrow_exception(error);
          return convert(std::move(**outcome));
        });
      }));
  return future;
}

// asyncio's running loop; raises RuntimeError when none is running.
py::object running_loop();

// A future of `loop` (the running one) for an outcome already at hand:
// converted at once on the calling thread (GIL held), with the same errors
// as `bridge`.
template <typename T, typename Convert>
py::object resolved(const py::object& loop, T value, Convert convert) {
  py::object future = loop.attr("create_future")();
  bridge_detail::settle(future, [&]() -> py::object { return convert(std::move(value)); });
  return future;
}

}  // namespace vorn::bindings
