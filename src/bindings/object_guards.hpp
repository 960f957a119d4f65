// Thread binding and exclusive-access guards for Python objects.
//
// Objects bound to their creating thread check every call; the borrow flag
// turns a re-entrant call (Python code invoked from inside a method calling
// back into the same object) into RuntimeError instead of undefined state.
// Everything here runs with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <thread>

namespace vorn::bindings {

namespace py = pybind11;

class ThreadBinding {
 public:
  ThreadBinding() : owner_(std::this_thread::get_id()) {}

  bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }
  // Raises RuntimeError "<class> is unsendable, but sent to another thread".
  void check(const char* class_name) const;
  // For destructors: reports "<class> is unsendable, but is being dropped on
  // another thread" through sys.unraisablehook.
  static void report_foreign_drop(const char* class_name);

 private:
  std::thread::id owner_;
};

class BorrowFlag {
 public:
  class Exclusive {
   public:
    explicit Exclusive(BorrowFlag& flag);
    ~Exclusive() { flag_.state_ = 0; }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    BorrowFlag& flag_;
  };
  class Shared {
   public:
    explicit Shared(BorrowFlag& flag);
    ~Shared() { --flag_.state_; }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    BorrowFlag& flag_;
  };

 private:
  int state_ = 0;  // 0 free, >0 shared readers, -1 exclusive
};

}  // namespace vorn::bindings
