// Native listeners on what a room receives: each attached tap is shown every
// opened voice datagram, every peer that leaves and the room's end, on the
// pool's thread. A tap must return quickly and never wait on the application.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/buffer_chain.hpp"
#include "common/position.hpp"

namespace vorn::client {

class MediaTap {
 public:
  virtual ~MediaTap() = default;
  // `datagram` is the whole opened datagram, session prefix included.
  virtual void on_media(PeerId peer, uint32_t media_id, const Bytes& datagram) = 0;
  virtual void on_peer_left(PeerId peer) = 0;
  // The room has closed: nothing follows.
  virtual void on_closed() = 0;
};

// The taps of one room. Held weakly: a tap its owner dropped is skipped and
// forgotten. Attaching to a room that has closed tells the tap at once.
class MediaTaps {
 public:
  void attach(const std::shared_ptr<MediaTap>& tap);

  void media(PeerId peer, uint32_t media_id, const Bytes& datagram);
  void peer_left(PeerId peer);
  void closed();

 private:
  // The live taps, the expired ones forgotten (lock held).
  std::vector<std::shared_ptr<MediaTap>> live();

  std::mutex lock_;  // attach runs on any thread
  bool closed_ = false;
  std::vector<std::weak_ptr<MediaTap>> taps_;
};

}  // namespace vorn::client
