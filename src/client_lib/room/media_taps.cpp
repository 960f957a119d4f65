#include "client_lib/room/media_taps.hpp"

#include <nlohmann/json.hpp>

#include "client_lib/room/event_name.hpp"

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
    if (closed_) return;
    closed_ = true;
    taps = live();
    taps_.clear();
  }
  for (const auto& tap : taps) tap->on_closed();
}

std::optional<PeerId> peer_left_from(std::string_view json) {
  // Only a "PeerLeft" event is read whole; any other may be a peer's megabyte.
  if (auto name = event_name(json); !name || name->name != "PeerLeft" || name->keys != 1) return std::nullopt;
  auto document = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  const auto found = document.find("PeerLeft");
  if (found == document.end() || !found->is_object()) return std::nullopt;
  const auto peer = found->find("peer_id");
  if (peer == found->end() || !peer->is_number_integer()) return std::nullopt;
  if (peer->is_number_unsigned()) {
    const auto id = peer->get<uint64_t>();
    if (id > UINT32_MAX) return std::nullopt;
    return static_cast<PeerId>(id);
  }
  const auto id = peer->get<int64_t>();
  if (id < 0 || id > INT64_C(0xffffffff)) return std::nullopt;
  return static_cast<PeerId>(id);
}

}  // namespace vorn::client
