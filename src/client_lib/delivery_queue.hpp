// A bounded queue of what a room delivers to the application, between the
// pool's thread (the producer) and consumers on any threads. Each item is
// either droppable (voice, unreliable socket messages) or held (events,
// reliable socket data), and each kind has its own bound, in items and
// bytes:
//
// - droppable items: beyond the bound the oldest droppable item is dropped
//   and counted. The item bound grows with the number of sources (peers)
//   that have items queued, so that every talker keeps its share.
// - held items: while a consumer is attached (the application holds a stream
//   object), the queue never drops them; past the bound it closes its gate,
//   and the producer stops reading the source until the consumers have
//   taken the queue down to half the bound. While nobody is attached, the
//   oldest held items beyond the bound are dropped and counted, so that an
//   application that never reads this queue is never taken for a slow peer.
//
// Consumers that find nothing leave a Waker and are woken one per item, in
// the order in which they came; a woken consumer takes its item with
// take_for(), or gives its turn to the next with remove_waiter(). After
// end(), consumers take what is left and then see the end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "client_lib/flow_gate.hpp"
#include "client_lib/waker.hpp"

namespace vorn::client {

struct DeliveryBound {
  // Droppable items: at most this many per source with items queued, and at
  // most `droppable_bytes` in all.
  size_t droppable_per_source = 0;
  size_t droppable_bytes = 0;
  // Held items: the bound past which the gate closes (or, with nobody
  // attached, the oldest are dropped).
  size_t held_items = 0;
  size_t held_bytes = 0;
};

enum class DeliveryKind : uint8_t { Droppable, Held };

enum class Taken : uint8_t { Item, Ended, Waiting };

struct DeliveryCounts {
  size_t queued = 0;
  size_t queued_bytes = 0;
  size_t dropped_droppable = 0;
  size_t dropped_held = 0;
};

template <typename T>
class DeliveryQueue {
 public:
  // `gate` (may be null) is closed while attached consumers are behind on
  // held items.
  DeliveryQueue(DeliveryBound bound, std::shared_ptr<FlowGate> gate) : bound_(bound), gate_(std::move(gate)) {}

  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // ---- the producer ----

  // Queues `item`; false (the item discarded) once the queue has ended.
  bool push(T item, size_t bytes, DeliveryKind kind, uint32_t source = 0) {
    std::lock_guard guard(lock_);
    if (ended_) return false;
    items_.push_back(Entry{std::move(item), bytes, kind, source});
    total_bytes_ += bytes;
    if (kind == DeliveryKind::Droppable) {
      ++droppable_items_;
      droppable_bytes_ += bytes;
      add_source(source);
      trim_droppable();
    } else {
      ++held_items_;
      held_bytes_ += bytes;
      if (attached_ == 0) {
        trim_held();
      } else if (held_over_bound() && gate_) {
        gate_->set_held(true);
      }
    }
    wake_waiters();
    return true;
  }

  // No more items: consumers take what is queued, then see the end. The
  // gate opens for good.
  void end() {
    std::lock_guard guard(lock_);
    if (ended_) return;
    ended_ = true;
    if (gate_) gate_->set_held(false);
    wake_waiters();
  }

  // ---- consumers ----

  // The application holds (or let go of) a stream object of this queue.
  void attach() {
    std::lock_guard guard(lock_);
    ++attached_;
  }
  void detach() {
    std::lock_guard guard(lock_);
    if (attached_ > 0 && --attached_ == 0) {
      trim_held();
      if (gate_) gate_->set_held(false);
    }
  }

  // Takes the next item when it is this consumer's turn (nobody waits before
  // it); otherwise, with a `waker`, leaves it, to be woken when it may try
  // again with take_for(). Never both. Without a waker nothing is left, so a
  // consumer can look first and make its waker only when it must wait.
  Taken take_or_wait(std::optional<T>& out, std::shared_ptr<Waker> waker = nullptr) {
    std::lock_guard guard(lock_);
    if (waiters_.empty()) {
      if (!items_.empty()) {
        out.emplace(pop());
        return Taken::Item;
      }
      if (ended_) return Taken::Ended;
    }
    if (!waker) return Taken::Waiting;
    waiters_.push_back(Waiter{std::move(waker), false});
    wake_waiters();
    return Taken::Waiting;
  }

  // For a consumer that was woken: its item, the end, or (someone else took
  // the item first) back in line at the front.
  Taken take_for(std::optional<T>& out, const std::shared_ptr<Waker>& waker) {
    std::lock_guard guard(lock_);
    auto found = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.waker == waker; });
    if (found != waiters_.end()) {
      if (found->woken) --woken_;
      waiters_.erase(found);
    }
    Taken taken = Taken::Waiting;
    if (!items_.empty()) {
      out.emplace(pop());
      taken = Taken::Item;
    } else if (ended_) {
      taken = Taken::Ended;
    } else {
      waiters_.push_front(Waiter{waker, false});
    }
    wake_waiters();
    return taken;
  }

  // A consumer that stopped waiting (cancelled); a wake-up it had goes to
  // the next in line.
  void remove_waiter(const std::shared_ptr<Waker>& waker) {
    std::lock_guard guard(lock_);
    auto found = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.waker == waker; });
    if (found == waiters_.end()) return;
    if (found->woken) --woken_;
    waiters_.erase(found);
    wake_waiters();
  }

  // Without waiting or taking a turn: the next item, if any.
  std::optional<T> try_pop() {
    std::lock_guard guard(lock_);
    if (items_.empty()) return std::nullopt;
    return pop();
  }

  // Ended and nothing left to take.
  bool is_finished() const {
    std::lock_guard guard(lock_);
    return ended_ && items_.empty();
  }

  DeliveryCounts counts() const {
    std::lock_guard guard(lock_);
    return {items_.size(), total_bytes_, dropped_droppable_, dropped_held_};
  }

 private:
  struct Entry {
    T item;
    size_t bytes;
    DeliveryKind kind;
    uint32_t source;
  };
  struct Waiter {
    std::shared_ptr<Waker> waker;
    bool woken;
  };

  bool held_over_bound() const { return held_items_ > bound_.held_items || held_bytes_ > bound_.held_bytes; }

  void add_source(uint32_t source) {
    auto found = std::find_if(sources_.begin(), sources_.end(), [&](const auto& s) { return s.first == source; });
    if (found == sources_.end()) {
      sources_.emplace_back(source, 1);
    } else {
      ++found->second;
    }
  }
  void remove_source(uint32_t source) {
    auto found = std::find_if(sources_.begin(), sources_.end(), [&](const auto& s) { return s.first == source; });
    if (found != sources_.end() && --found->second == 0) sources_.erase(found);
  }

  // Takes the entry at `it` out of the accounting and the queue.
  T remove(typename std::deque<Entry>::iterator it) {
    T item = std::move(it->item);
    total_bytes_ -= it->bytes;
    if (it->kind == DeliveryKind::Droppable) {
      --droppable_items_;
      droppable_bytes_ -= it->bytes;
      remove_source(it->source);
    } else {
      --held_items_;
      held_bytes_ -= it->bytes;
    }
    items_.erase(it);
    return item;
  }

  T pop() {
    const bool held = items_.front().kind == DeliveryKind::Held;
    T item = remove(items_.begin());
    // Reading resumes once the consumers have caught up by half the bound.
    if (held && gate_ && held_items_ <= bound_.held_items / 2 && held_bytes_ <= bound_.held_bytes / 2) {
      gate_->set_held(false);
    }
    return item;
  }

  // Drops the oldest of `kind` while `over()` holds.
  template <typename Over>
  size_t drop_oldest(DeliveryKind kind, Over over) {
    size_t dropped = 0;
    auto it = items_.begin();
    while (over() && it != items_.end()) {
      if (it->kind != kind) {
        ++it;
        continue;
      }
      const auto offset = it - items_.begin();
      (void)remove(it);
      it = items_.begin() + offset;
      ++dropped;
    }
    return dropped;
  }

  void trim_droppable() {
    dropped_droppable_ += drop_oldest(DeliveryKind::Droppable, [this] {
      const size_t limit = bound_.droppable_per_source * std::max<size_t>(1, sources_.size());
      return droppable_items_ > limit || droppable_bytes_ > bound_.droppable_bytes;
    });
  }

  void trim_held() { dropped_held_ += drop_oldest(DeliveryKind::Held, [this] { return held_over_bound(); }); }

  // Wakes waiters in line until every queued item (or the end) has one.
  void wake_waiters() {
    for (auto& waiter : waiters_) {
      if (!ended_ && woken_ >= items_.size()) break;
      if (waiter.woken) continue;
      waiter.woken = true;
      ++woken_;
      waiter.waker->wake();
    }
  }

  mutable std::mutex lock_;
  const DeliveryBound bound_;
  const std::shared_ptr<FlowGate> gate_;
  std::deque<Entry> items_;
  size_t total_bytes_ = 0;
  size_t droppable_items_ = 0;
  size_t droppable_bytes_ = 0;
  size_t held_items_ = 0;
  size_t held_bytes_ = 0;
  std::vector<std::pair<uint32_t, size_t>> sources_;
  size_t dropped_droppable_ = 0;
  size_t dropped_held_ = 0;
  size_t attached_ = 0;
  bool ended_ = false;
  std::deque<Waiter> waiters_;
  size_t woken_ = 0;  // waiters woken and not yet back
};

}  // namespace vorn::client
