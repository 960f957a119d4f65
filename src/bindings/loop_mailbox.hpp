// Awaitables for Python: one mailbox per asyncio loop, through which the
// pool's thread hands over what a loop's futures wait for, in one hop.
//
// A consumer that finds nothing to take leaves a waker with the native
// source (a delivery queue, a watched value) and gets a future of its loop.
// Waking posts the waiter's number to the loop's mailbox, from any thread,
// without the interpreter lock: only the first post into an empty mailbox
// writes to the mailbox's eventfd, which the loop watches with add_reader.
// The loop then drains the mailbox in one callback, under the interpreter
// lock it already holds: each woken waiter takes its item from the source
// and its future gets the converted outcome there, on the loop's thread.
// An item already queued resolves at once, without crossing a thread.
//
// A cancelled future gives its turn back: the item it was woken for stays
// at the head of its queue for the next consumer.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <memory>
#include <optional>
#include <utility>

#include "client_lib/delivery_queue.hpp"
#include "client_lib/waker.hpp"
#include "client_lib/watched_value.hpp"

namespace vorn::bindings {

namespace py = pybind11;

// Thrown by a converter when an async iteration has ended.
struct EndOfStream {};

// What a waiting future is waiting for. Runs on the loop's thread with the
// interpreter lock held.
class PendingWait {
 public:
  virtual ~PendingWait() = default;
  // Called when woken: sets the future's outcome and returns true, or leaves
  // it pending (waiting again) and returns false.
  virtual bool settle(const py::object& future) = 0;
  // The future was cancelled, or its loop is gone: stop waiting.
  virtual void abandon() = 0;
};

class LoopMailbox;

// asyncio's running loop; raises RuntimeError when none is running.
py::object running_loop();

// The running loop's mailbox, made on first use; raises RuntimeError when no
// loop is running.
std::shared_ptr<LoopMailbox> running_mailbox();

class LoopMailbox {
 public:
  class Posts;  // the thread-safe half, shared with wakers

  explicit LoopMailbox(py::handle loop);
  ~LoopMailbox();
  LoopMailbox(const LoopMailbox&) = delete;
  LoopMailbox& operator=(const LoopMailbox&) = delete;

  // A waker that wakes the wait to be registered with `wait` next.
  std::shared_ptr<client::Waker> new_waker();
  // A pending future of this loop for `pending`, woken through `waker`.
  py::object wait(const std::shared_ptr<client::Waker>& waker, std::unique_ptr<PendingWait> pending);
  // A future of this loop that already holds what `produce` returns or
  // throws.
  py::object resolved(const std::function<py::object()>& produce);
  // Its loop was closed while futures still waited.
  bool stranded() const;

 private:
  struct Entry {
    py::object future;
    std::unique_ptr<PendingWait> pending;
  };

  void drain();
  void on_done(const py::object& future);
  void forget(uint64_t id);

  py::handle loop_;  // borrowed: the mailbox goes with its loop
  py::object loop_ref_;  // a weak reference that removes the mailbox with its loop
  std::shared_ptr<Posts> posts_;
  py::object create_future_;  // the loop class's method
  py::object drain_callback_;
  py::object done_callback_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::unordered_map<PyObject*, uint64_t> by_future_;
};

// Sets the outcome of `produce` on `future`: its result, or the exception
// for what it throws (VornException as VornError, EndOfStream as
// StopAsyncIteration).
void settle_future(const py::object& future, const std::function<py::object()>& produce);

// ---- waiting on the room's native sources ----

// Keeps a delivery queue marked as held by an application's stream object.
template <typename T>
class QueueAttachment {
 public:
  explicit QueueAttachment(std::shared_ptr<client::DeliveryQueue<T>> queue) : queue_(std::move(queue)) {
    queue_->attach();
  }
  ~QueueAttachment() { queue_->detach(); }
  QueueAttachment(const QueueAttachment&) = delete;
  QueueAttachment& operator=(const QueueAttachment&) = delete;
  const std::shared_ptr<client::DeliveryQueue<T>>& queue() const { return queue_; }

 private:
  std::shared_ptr<client::DeliveryQueue<T>> queue_;
};

// The awaitable of the next item of `queue`, converted by `convert` (which
// throws EndOfStream for an absent item, the end).
template <typename T, typename Convert>
py::object next_item(const std::shared_ptr<client::DeliveryQueue<T>>& queue, Convert convert) {
  auto mailbox = running_mailbox();  // first: without a loop nothing is taken
  std::optional<T> item;
  // An item at hand costs no waker; one is made only to wait.
  client::Taken taken = queue->take_or_wait(item);
  std::shared_ptr<client::Waker> waker;
  if (taken == client::Taken::Waiting) {
    waker = mailbox->new_waker();
    taken = queue->take_or_wait(item, waker);
  }
  if (taken != client::Taken::Waiting) {
    return mailbox->resolved([&]() -> py::object { return convert(std::move(item)); });
  }
  class Wait final : public PendingWait {
   public:
    Wait(std::shared_ptr<client::DeliveryQueue<T>> q, std::shared_ptr<client::Waker> w, Convert c)
        : queue_(std::move(q)), waker_(std::move(w)), convert_(std::move(c)) {}
    bool settle(const py::object& future) override {
      std::optional<T> item;
      if (queue_->take_for(item, waker_) == client::Taken::Waiting) return false;
      settle_future(future, [&]() -> py::object { return convert_(std::move(item)); });
      return true;
    }
    void abandon() override { queue_->remove_waiter(waker_); }

   private:
    std::shared_ptr<client::DeliveryQueue<T>> queue_;
    std::shared_ptr<client::Waker> waker_;
    Convert convert_;
  };
  return mailbox->wait(waker, std::make_unique<Wait>(queue, waker, std::move(convert)));
}

// The awaitable of the first value of `reader` for which `decided` holds
// (or the last one, once the sender is gone), converted by `convert`.
template <typename T, typename Decided, typename Convert>
py::object decided_value(typename client::WatchedValue<T>::Reader reader, Decided decided, Convert convert) {
  using Snapshot = typename client::WatchedValue<T>::Snapshot;
  auto mailbox = running_mailbox();
  Snapshot now = reader.current();
  if (decided(now.value) || now.final) {
    return mailbox->resolved([&]() -> py::object { return convert(std::move(now)); });
  }
  class Wait final : public PendingWait {
   public:
    Wait(typename client::WatchedValue<T>::Reader r, std::shared_ptr<client::Waker> w, uint64_t seen, Decided d,
         Convert c)
        : reader_(std::move(r)), waker_(std::move(w)), seen_(seen), decided_(std::move(d)), convert_(std::move(c)) {}
    // Registers the waker; true when a change came first.
    std::optional<Snapshot> watch() { return reader_.changed_or_wake(seen_, waker_); }
    bool settle(const py::object& future) override {
      for (;;) {
        auto snapshot = watch();
        if (!snapshot) return false;
        seen_ = snapshot->version;
        if (decided_(snapshot->value) || snapshot->final) {
          settle_future(future, [&]() -> py::object { return convert_(std::move(*snapshot)); });
          return true;
        }
      }
    }
    void abandon() override { reader_.forget(waker_); }

   private:
    typename client::WatchedValue<T>::Reader reader_;
    std::shared_ptr<client::Waker> waker_;
    uint64_t seen_;
    Decided decided_;
    Convert convert_;
  };
  auto waker = mailbox->new_waker();
  auto wait = std::make_unique<Wait>(reader, waker, now.version, std::move(decided), std::move(convert));
  if (auto changed = wait->watch()) {
    // Changed between the look and the registration: go through the
    // mailbox all the same, so the outcome is settled in one place.
    waker->wake();
  }
  return mailbox->wait(waker, std::move(wait));
}

}  // namespace vorn::bindings
