#include "bindings/loop_mailbox.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "bindings/errors.hpp"

namespace vorn::bindings {

// The half of a mailbox that any thread may post to: the numbers of the
// waits that were woken, and the eventfd that tells the loop.
class LoopMailbox::Posts {
 public:
  Posts() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~Posts() { ::close(fd_); }
  Posts(const Posts&) = delete;
  Posts& operator=(const Posts&) = delete;

  int fd() const { return fd_; }

  void post(uint64_t id) {
    std::lock_guard guard(lock_);
    woken_.push_back(id);
    // One wake-up per batch: the loop drains everything at once.
    if (woken_.size() == 1) {
      const uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
    }
  }

  // Everything posted since the last call. The eventfd is read first, so a
  // post that comes after the take writes it again.
  std::vector<uint64_t> take() {
    uint64_t count = 0;
    [[maybe_unused]] auto read = ::read(fd_, &count, sizeof count);
    std::lock_guard guard(lock_);
    return std::exchange(woken_, {});
  }

 private:
  const int fd_;
  std::mutex lock_;
  std::vector<uint64_t> woken_;
};

namespace {

class MailboxWaker final : public client::Waker {
 public:
  MailboxWaker(std::shared_ptr<LoopMailbox::Posts> posts, uint64_t id) : posts_(std::move(posts)), id_(id) {}
  void wake() override { posts_->post(id_); }
  uint64_t id() const { return id_; }

 private:
  const std::shared_ptr<LoopMailbox::Posts> posts_;
  const uint64_t id_;
};

uint64_t next_wait_id() {
  static uint64_t next = 0;  // the interpreter lock guards it
  return ++next;
}

// The exception object for an error thrown by a converter.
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

// The mailboxes of live loops, by loop. Touched with the interpreter lock.
std::unordered_map<PyObject*, std::shared_ptr<LoopMailbox>>& mailboxes() {
  static auto* map = new std::unordered_map<PyObject*, std::shared_ptr<LoopMailbox>>();
  return *map;
}

// Takes a loop's mailbox out of the map before it goes: its destructor may
// release the loop's last reference, and with it call back here.
void remove_mailbox(PyObject* loop) {
  auto& map = mailboxes();
  auto found = map.find(loop);
  if (found == map.end()) return;
  std::shared_ptr<LoopMailbox> doomed = std::move(found->second);
  map.erase(found);
}

}  // namespace

void settle_future(const py::object& future, const std::function<py::object()>& produce) {
  py::object outcome;
  bool failed = false;
  try {
    outcome = produce();
  } catch (...) {
    failed = true;
    try {
      outcome = exception_object(std::current_exception());
    } catch (py::error_already_set& e) {
      outcome = e.value();
    }
  }
  future.attr(failed ? "set_exception" : "set_result")(outcome);
}

LoopMailbox::LoopMailbox(py::handle loop) : loop_(loop), posts_(std::make_shared<Posts>()) {
  // The callbacks hold the mailbox by its map entry, not by reference
  // counting: the mailbox goes when its loop does.
  PyObject* key = loop.ptr();
  drain_callback_ = py::cpp_function([key] {
    auto& map = mailboxes();
    if (auto found = map.find(key); found != map.end()) found->second->drain();
  });
  done_callback_ = py::cpp_function([key](py::object future) {
    auto& map = mailboxes();
    if (auto found = map.find(key); found != map.end()) found->second->on_done(future);
  });
  // The entry goes with the loop. A loop that takes no weak reference is
  // kept for good instead, so that its address is never taken by another.
  py::object on_gone = py::cpp_function([key](py::handle) { remove_mailbox(key); });
  loop_ref_ = py::reinterpret_steal<py::object>(PyWeakref_NewRef(loop.ptr(), on_gone.ptr()));
  if (!loop_ref_) {
    PyErr_Clear();
    loop_ref_ = py::reinterpret_borrow<py::object>(loop);
  }
  // Through the loop's class: a bound method would keep the loop alive.
  create_future_ = py::type::handle_of(loop).attr("create_future");
  loop.attr("add_reader")(posts_->fd(), drain_callback_);
}

LoopMailbox::~LoopMailbox() {
  // The loop is gone: nothing will drain; the sources forget the waits.
  for (auto& [id, entry] : entries_) entry.pending->abandon();
}

std::shared_ptr<client::Waker> LoopMailbox::new_waker() {
  return std::make_shared<MailboxWaker>(posts_, next_wait_id());
}

py::object LoopMailbox::wait(const std::shared_ptr<client::Waker>& waker, std::unique_ptr<PendingWait> pending) {
  const uint64_t id = static_cast<const MailboxWaker&>(*waker).id();
  py::object future = create_future_(loop_);
  future.attr("add_done_callback")(done_callback_);
  by_future_.emplace(future.ptr(), id);
  entries_.emplace(id, Entry{future, std::move(pending)});
  return future;
}

py::object LoopMailbox::resolved(const std::function<py::object()>& produce) {
  py::object future = create_future_(loop_);
  settle_future(future, produce);
  return future;
}

void LoopMailbox::drain() {
  for (uint64_t id : posts_->take()) {
    auto found = entries_.find(id);
    if (found == entries_.end()) continue;  // settled or cancelled already
    Entry& entry = found->second;
    if (entry.future.attr("done")().cast<bool>()) {
      // Cancelled, its callback not yet run: the turn goes to the next.
      entry.pending->abandon();
      forget(id);
      continue;
    }
    try {
      if (entry.pending->settle(entry.future)) forget(id);
    } catch (py::error_already_set& e) {
      // Setting the outcome failed: that future is lost, the others are not.
      e.discard_as_unraisable("vorn_voice: settling an awaitable");
      forget(id);
    }
  }
}

void LoopMailbox::on_done(const py::object& future) {
  auto found = by_future_.find(future.ptr());
  if (found == by_future_.end()) return;
  const uint64_t id = found->second;
  if (auto entry = entries_.find(id); entry != entries_.end()) entry->second.pending->abandon();
  forget(id);
}

void LoopMailbox::forget(uint64_t id) {
  auto found = entries_.find(id);
  if (found == entries_.end()) return;
  by_future_.erase(found->second.future.ptr());
  // Moved out first: destroying the wait may drop the last reference to
  // objects whose destructors run Python code.
  Entry entry = std::move(found->second);
  entries_.erase(found);
}

bool LoopMailbox::stranded() const {
  if (entries_.empty()) return false;
  try {
    return loop_.attr("is_closed")().cast<bool>();
  } catch (py::error_already_set&) {
    return false;
  }
}

std::shared_ptr<LoopMailbox> running_mailbox() {
  py::object loop = running_loop();
  auto& map = mailboxes();
  if (auto found = map.find(loop.ptr()); found != map.end()) return found->second;
  // A loop closed with futures still waiting is kept alive by them, and
  // nothing will ever drain its mailbox: a new loop is a good time to let
  // such mailboxes go (their waits give their turns to others).
  std::vector<PyObject*> stranded;
  for (const auto& [key, mailbox] : map) {
    if (mailbox->stranded()) stranded.push_back(key);
  }
  for (PyObject* key : stranded) remove_mailbox(key);
  auto mailbox = std::make_shared<LoopMailbox>(loop);
  map.emplace(loop.ptr(), mailbox);
  return mailbox;
}

py::object running_loop() {
  static PyObject* get_running_loop = py::object(py::module_::import("asyncio").attr("get_running_loop")).release().ptr();
  py::object loop = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(get_running_loop));
  if (!loop) throw py::error_already_set();
  return loop;
}

}  // namespace vorn::bindings
