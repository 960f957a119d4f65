// The connection pool's thread and the one io_context it runs. The session
// halves share it with the pool, so the io_context outlives every session
// made on it: a half dropped on another thread has its state released on the
// pool's thread while that runs, and in place once the thread has ended.
//
// The thread's last act is to shut the io_context down, which destroys every
// handler still pending (coroutine frames included). That breaks the cycles
// of frames that hold halves that hold the thread, and leaves the io_context
// in a state where the I/O objects still alive elsewhere may be destroyed
// safely, from any one thread.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <asio/executor_work_guard.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.hpp"

namespace vorn::client {

class PoolThread : public std::enable_shared_from_this<PoolThread> {
  struct Private {};

 public:
  // Starts the thread under `name` (at most 15 characters on Linux).
  static Result<std::shared_ptr<PoolThread>, std::string> start(const char* name);

  explicit PoolThread(Private);
  ~PoolThread();
  PoolThread(const PoolThread&) = delete;
  PoolThread& operator=(const PoolThread&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  bool on_thread() const;
  // Whether the thread has ended and its io_context was shut down.
  bool ended() const;

  // Lets go of `object` on the pool's thread: in place when called there,
  // posted while the thread takes work, and in place (after the io_context
  // was shut down) once it has ended.
  void dispose(std::shared_ptr<void> object);

  // Runs `last` on the thread, then stops the io_context: the handlers that
  // are ready by then still run, the rest are destroyed with the io_context's
  // shutdown. Waits for the thread to end unless called on it. Idempotent:
  // only the first call's `last` runs.
  void stop(std::function<asio::awaitable<void>()> last);
  // The same without waiting.
  void request_stop(std::function<asio::awaitable<void>()> last);

 private:
  // An io_context whose shutdown the thread may run before it is destroyed.
  class Context : public asio::io_context {
   public:
    using asio::execution_context::shutdown;
  };

  void run();

  Context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::mutex join_mu_;  // joining or detaching thread_
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};

  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  bool stop_requested_ = false;  // under mu_
  bool accepting_ = true;        // under mu_: posts still reach a running thread
  bool ended_ = false;           // under mu_: the io_context was shut down
};

}  // namespace vorn::client
