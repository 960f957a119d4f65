#include "client_lib/pool/pool_thread.hpp"

#include "transport/quic/asio.hpp"  // before any other asio user

#include <pthread.h>

#include <system_error>

#include "common/log.hpp"

namespace vorn::client {

namespace {

constexpr std::string_view kLog = "vorn::pool";

// Handlers that are ready when the io_context stops still run, up to this
// many, so that aborted openings can report their end; the rest are dropped.
constexpr size_t kDrainLimit = 100'000;

}  // namespace

Result<std::shared_ptr<PoolThread>, std::string> PoolThread::start(const char* name) {
  auto pool = std::make_shared<PoolThread>(Private{});
  try {
    // The thread keeps its PoolThread alive until its last act is done.
    pool->thread_ = std::thread([self = pool] { self->run(); });
  } catch (const std::system_error& e) {
    log::error(kLog, "could not start the pool thread: {}", e.what());
    return fail(std::string("connection pool thread died during startup"));
  }
  // Named from here, so that it carries its name once start() returns.
  pthread_setname_np(pool->thread_.native_handle(), name);
  return pool;
}

PoolThread::PoolThread(Private) : work_(std::in_place, io_.get_executor()) {}

PoolThread::~PoolThread() {
  // Only the thread itself can hold the last reference while it runs, and
  // only after stop() detached it from the pool thread.
  std::lock_guard join_lock(join_mu_);
  if (thread_.joinable()) thread_.detach();
}

bool PoolThread::on_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

bool PoolThread::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void PoolThread::run() {
  thread_id_.store(std::this_thread::get_id());
  for (;;) {
    try {
      io_.run();
      break;
    } catch (const std::exception& e) {
      log::error(kLog, "a task on the pool thread failed: {}", e.what());
    }
  }
  io_.restart();
  for (size_t i = 0; i < kDrainLimit; ++i) {
    try {
      if (io_.poll_one() == 0) break;
    } catch (const std::exception& e) {
      log::error(kLog, "a task on the pool thread failed: {}", e.what());
    }
  }
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
  }
  // Destroys every handler still pending, on this thread.
  io_.shutdown();
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  ended_cv_.notify_all();
}

void PoolThread::dispose(std::shared_ptr<void> object) {
  if (!object) return;
  if (on_thread()) {
    object.reset();
    return;
  }
  std::unique_lock lock(mu_);
  if (accepting_) {
    // Run or destroyed unrun by the shutdown: either way on the pool thread.
    asio::post(io_, [object = std::move(object)]() mutable { object.reset(); });
    return;
  }
  ended_cv_.wait(lock, [this] { return ended_; });
  lock.unlock();
  object.reset();
}

void PoolThread::stop(std::function<asio::awaitable<void>()> last) {
  request_stop(std::move(last));
  std::lock_guard join_lock(join_mu_);
  if (!thread_.joinable()) return;
  if (on_thread()) {
    log::warn(kLog, "the pool was shut down from its own thread; it ends without waiting for itself");
    thread_.detach();
    return;
  }
  thread_.join();
}

void PoolThread::request_stop(std::function<asio::awaitable<void>()> last) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !stop_requested_;
    stop_requested_ = true;
  }
  if (first) {
    auto self = shared_from_this();
    asio::co_spawn(
        io_,
        [last = std::move(last)]() -> asio::awaitable<void> {
          if (last) co_await last();
        },
        [self](const std::exception_ptr&) {
          self->work_.reset();
          self->io_.stop();
        });
  }
}

}  // namespace vorn::client
