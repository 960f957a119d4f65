/*
 * Holds a room's taps as weak pointers under a mutex. Each notification copies the live taps out
 * inside the lock and calls them after releasing it, so a tap may attach from its own callback
 * without deadlock. closed() marks the set closed and empties it; afterwards media and peer_left
 * reach no tap, and attach calls on_closed straight away.
 */
#include "client_lib/room/media_taps.hpp"


namespace vorn::client {

void MediaTaps::attach(const std::shared_ptr<MediaTap>& tap) {
  bool closed = false;
  {
    std::lock_guard guard(lock_);
    closed = closed_;
    if (!closed) taps_.push_back(tap);
  }
  if (closed) tap->on_closed();
}

std::vector<std::shared_ptr<MediaTap>> MediaTaps::live() {
  std::vector<std::shared_ptr<MediaTap>> out;
  out.reserve(taps_.size());
  std::erase_if(taps_, [&](const std::weak_ptr<MediaTap>& weak) {
    auto tap = weak.lock();
    if (!tap) return true;
    out.push_back(std::move(tap));
    return false;
  });
  return out;
}

void MediaTaps::media(PeerId peer, uint32_t media_id, const Bytes& datagram) {
  std::vector<std::shared_ptr<MediaTap>> taps;
  {
    std::lock_guard guard(lock_);
    // Skips building the live list when no tap was ever kept.
    if (taps_.empty()) return;
    taps = live();
  }
  for (const auto& tap : taps) tap->on_media(peer, media_id, datagram);
}

void MediaTaps::peer_left(PeerId peer) {
  std::vector<std::shared_ptr<MediaTap>> taps;
  {
    std::lock_guard guard(lock_);
    taps = live();
  }
  for (const auto& tap : taps) tap->on_peer_left(peer);
}

void MediaTaps::closed() {
  std::vector<std::shared_ptr<MediaTap>> taps;
  {
    std::lock_guard guard(lock_);
    // A second call returns here and notifies no one.
    if (closed_) return;
    closed_ = true;
    taps = live();
    taps_.clear();
  }
  for (const auto& tap : taps) tap->on_closed();
}

}  // namespace vorn::client
