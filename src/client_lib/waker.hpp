// What a consumer on another thread leaves with a queue or a watched value
// to be told that it may go on: the queue calls wake() under its own lock,
// from the thread that changed it. wake() must not block and must not call
// back into the queue.
#pragma once

namespace vorn::client {

class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() = 0;
};

}  // namespace vorn::client
