#include "bindings/async_bridge.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <pthread.h>

#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "bindings/errors.hpp"
#include "common/log.hpp"

namespace vorn::bindings {

namespace bridge_detail {
namespace {

constexpr const char* kLogTarget = "vorn_voice::bridge";

// One process-wide runtime: worker threads that run the operations, and a
// pool of blocking threads that take the interpreter lock to convert and
// hand over outcomes, so a busy interpreter never stalls the workers. Made on
// the first bridged call and never destroyed (no joinable thread may be
// destroyed at exit); an exit hook stops and joins its threads.
class Runtime {
 public:
  static constexpr int kWorkers = 2;
  static constexpr int kBlocking = 2;

  static Runtime& get() {
    static Runtime* runtime = new Runtime();
    return *runtime;
  }

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }

  // Stops both pools and joins their threads; operations still pending are
  // abandoned. Call without the interpreter lock.
  void stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    blocking_.stop();
    blocking_.join();
  }

 private:
  Runtime() : guard_(asio::make_work_guard(io_)), blocking_(kBlocking) {
    for (int i = 0; i < kWorkers; ++i) {
      workers_.emplace_back([this, i] {
        std::string name = "vorn bridge " + std::to_string(i);
        pthread_setname_np(pthread_self(), name.c_str());
        for (;;) {
          try {
            io_.run();
            return;
          } catch (const std::exception& e) {
            log::error(kLogTarget, "bridge worker caught: {}", e.what());
          }
        }
      });
    }
    // Stop the threads before the interpreter finalises: a thread that takes
    // the lock during finalisation is unwound mid-conversion.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
      py::gil_scoped_release unlocked;
      Runtime::get().stop();
    }));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

// asyncio.get_running_loop and contextvars.copy_context, looked up once
// (GIL held) and kept for the life of the process.
struct PythonFunctions {
  py::object get_running_loop = py::module_::import("asyncio").attr("get_running_loop");
  py::object copy_context = py::module_::import("contextvars").attr("copy_context");
  // Runs on the loop: completes the future unless it was cancelled.
  py::object deliver = py::cpp_function([](py::object future, py::object outcome, bool failed) {
    if (future.attr("cancelled")().cast<bool>()) return;
    future.attr(failed ? "set_exception" : "set_result")(outcome);
  });
};
const PythonFunctions& python_functions() {
  static const auto* functions = new PythonFunctions();
  return *functions;
}

// The exception object for an error thrown by a converter or an operation.
py::object exception_object(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    return e.value();
  } catch (const EndOfStream&) {
    return py::reinterpret_steal<py::object>(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
  } catch (const VornException& e) {
    return py::handle(vorn_error_type())(py::str(e.what()));
  } catch (const std::exception& e) {
    return py::handle(bridge_failure_type())(py::str(std::string("bridged operation failed: ") + e.what()));
  } catch (...) {
    return py::handle(bridge_failure_type())(py::str("bridged operation failed"));
  }
}

}  // namespace

struct Call {
  explicit Call(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;  // the operation's strand
  asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
  // Touched only with the interpreter lock; released once the outcome has
  // been handed over.
  py::object loop;
  py::object context;
  py::object future;
};

asio::any_io_executor executor_of(const Call& call) { return call.executor; }

// The converted outcome, or the exception for what the conversion threw;
// true when it is an exception.
std::pair<py::object, bool> outcome_of(const std::function<py::object()>& produce) {
  try {
    return {produce(), false};
  } catch (...) {
    try {
      return {exception_object(std::current_exception()), true};
    } catch (py::error_already_set& e) {
      return {e.value(), true};
    }
  }
}

void settle(const py::object& future, const std::function<py::object()>& produce) {
  auto [outcome, failed] = outcome_of(produce);
  future.attr(failed ? "set_exception" : "set_result")(outcome);
}

std::shared_ptr<Call> start_call() {
  py::object loop = running_loop();  // raises without a loop
  auto& runtime = Runtime::get();
  auto call = std::make_shared<Call>(asio::make_strand(runtime.io()));
  call->loop = loop;
  call->context = python_functions().copy_context();
  call->future = loop.attr("create_future")();
  // The callback holds the call weakly: the call holds the future.
  std::weak_ptr<Call> weak = call;
  call->future.attr("add_done_callback")(py::cpp_function([weak](py::object future) {
    if (!future.attr("cancelled")().cast<bool>()) return;
    auto pending = weak.lock();
    if (!pending) return;
    pending->cancelled = true;
    asio::post(pending->executor, [pending] {
      if (!pending->finished) pending->signal.emit(asio::cancellation_type::terminal);
    });
  }));
  return call;
}

py::object future_of(const Call& call) { return call.future; }

asio::cancellation_slot cancellation_slot_of(Call& call) { return call.signal.slot(); }

void complete(std::shared_ptr<Call> call, std::function<py::object()> produce) {
  call->finished = true;
  asio::post(Runtime::get().blocking(), [call = std::move(call), produce = std::move(produce)]() mutable {
    if (_Py_IsFinalizing()) {
      // Too late to touch Python objects: leave them behind.
      call->loop.release();
      call->context.release();
      call->future.release();
      return;
    }
    py::gil_scoped_acquire locked;
    py::object loop = std::move(call->loop);
    py::object context = std::move(call->context);
    py::object future = std::move(call->future);
    if (call->cancelled || !future) return;
    auto [outcome, failed] = outcome_of(produce);
    try {
      loop.attr("call_soon_threadsafe")(python_functions().deliver, future, outcome, py::bool_(failed),
                                        py::arg("context") = context);
    } catch (py::error_already_set& e) {
      // The loop was closed before the outcome arrived: nobody can await it.
      log::debug(kLogTarget, "dropped the outcome of an awaitable: {}", e.what());
    }
  });
}

}  // namespace bridge_detail

py::object running_loop() { return bridge_detail::python_functions().get_running_loop(); }

std::weak_ptr<const void> bridge_runtime_owner() {
  static const auto* owner = new std::shared_ptr<const void>(std::make_shared<int>(0));
  return *owner;
}

}  // namespace vorn::bindings
