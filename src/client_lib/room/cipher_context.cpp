/*
 * Connects a room's cipher state to its room without owning either. A process-wide map from
 * context key to a weak reference lets crypto code find a room's context. CipherRegistration adds
 * the entry, holds the context strongly for its own lifetime, and removes the entry on
 * destruction. The context in turn reaches the room and its event sink only through weak pointers,
 * so user data that opened late updates the roster and raises a "PeerChanged" event only while
 * they exist.
 */
#include "client_lib/room/cipher_context.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "client_lib/room/filter.hpp"
#include "client_lib/room/msgpack_value.hpp"
#include "client_lib/room/room.hpp"

namespace vorn::client {

msgpack_value::Value peer_changed_event(PeerId peer, std::span<const uint8_t> user_data) {
  using msgpack_value::MapEntry;
  using msgpack_value::Value;
  Value value = unpack_value(user_data);
  // If any map key in the value has no text form, the raw bytes are sent as binary instead.
  if (!msgpack_value::measure(value).keys_have_text_form) {
    value = Value(msgpack_value::Bin(user_data.begin(), user_data.end()));
  }
  msgpack_value::Map fields;
  fields.push_back(MapEntry{Value("peer_id"), Value(uint64_t{peer})});
  fields.push_back(MapEntry{Value("user_data"), std::move(value)});
  msgpack_value::Map event;
  // The resulting shape is {"PeerChanged": {"peer_id": peer, "user_data": value}}.
  event.push_back(MapEntry{Value("PeerChanged"), Value(std::move(fields))});
  return Value(std::move(event));
}

void RoomCipherContext::set_user_data(PeerId peer_id, std::span<const uint8_t> user_data) {
  auto sink = sink_.lock();
  // Without a live sink nothing happens, not even the roster update.
  if (!sink) return;
  if (auto room = room_.lock()) {
    // As the event shows it: the unpacked value, or the bytes when that has
    // no JSON form.
    auto value = unpack_value(user_data);
    // The roster's copy is tested with to_json, while the event's copy is tested inside
    // peer_changed_event, so the two can take different forms.
    if (!msgpack_value::to_json(value)) value = msgpack_value::Bin(user_data.begin(), user_data.end());
    room->roster().set_user_data(peer_id, std::move(value));
  }
  sink->deliver_event(RoomEvent::of(peer_changed_event(peer_id, user_data)));
}

void RoomCipherContext::resend_user_data() {
  if (auto room = room_.lock()) room->resend_user_data();
}

namespace cipher_registry {
namespace {

struct Registry {
  std::shared_mutex lock;
  std::unordered_map<uint64_t, std::weak_ptr<RoomCallbacks>> contexts;
};

Registry& registry() {
  // The registry is never deleted, so it is not destroyed at exit, and lookups from any thread
  // stay valid until the process ends.
  static auto* instance = new Registry();  // lives to the end of the process
  return *instance;
}

std::atomic<uint64_t> g_next_key{0};

}  // namespace

// Keys start at 1, so 0 is never handed out.
uint64_t next_key() { return g_next_key.fetch_add(1, std::memory_order_relaxed) + 1; }

void add(uint64_t key, std::weak_ptr<RoomCallbacks> context) {
  auto& r = registry();
  std::unique_lock guard(r.lock);
  r.contexts[key] = std::move(context);
}

void remove(uint64_t key) {
  auto& r = registry();
  std::unique_lock guard(r.lock);
  r.contexts.erase(key);
}

std::shared_ptr<RoomCallbacks> find(uint64_t key) {
  auto& r = registry();
  // A shared lock lets lookups run concurrently; add and remove take the lock exclusively.
  std::shared_lock guard(r.lock);
  auto it = r.contexts.find(key);
  // An expired weak reference gives null, just as an absent key does.
  return it == r.contexts.end() ? nullptr : it->second.lock();
}

}  // namespace cipher_registry

CipherRegistration::CipherRegistration(uint64_t key, std::shared_ptr<RoomCallbacks> context)
    : key_(key), context_(std::move(context)) {
  cipher_registry::add(key_, context_);
}

CipherRegistration::~CipherRegistration() { cipher_registry::remove(key_); }

}  // namespace vorn::client
