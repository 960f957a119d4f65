/*
 * Builds a room and everything the application needs from it in one call. Without a cipher a
 * pass-all filter stands in. The sink's downstream is handed to the room, which then keeps the
 * sink alive. With a cipher, a context holding the room and the sink is registered under the
 * cipher's key.
 */
#include "client_lib/room/room_assembly.hpp"

#include <utility>

#include "client_lib/room/hooks.hpp"
#include "client_lib/room/runner.hpp"

namespace vorn::client {

AssembledRoom assemble_room(const std::shared_ptr<ConnectionPool>& pool, RoomSetup setup) {
  std::shared_ptr<RpcFilter> filter = setup.cipher;
  if (!filter) filter = std::make_shared<NoFilter>();
  // The sink gets setup.cipher itself, possibly null, not the fallback filter, so without
  // encryption its datagrams pass unchanged.
  auto [sink, receivers] = RoomSink::create(pool, setup.cipher);
  auto room = Room::create(pool, std::move(setup.gateway), std::move(setup.hello), std::move(filter),
                           RoomSink::into_downstream(sink), TieredBackoff::system_random, kJoinLimit,
                           std::move(setup.token_hint));
  room->enable_sockets();
  std::shared_ptr<CipherRegistration> registration;
  if (setup.cipher) {
    auto context = std::make_shared<RoomCipherContext>(room, sink);
    registration = std::make_shared<CipherRegistration>(setup.cipher->context_key(), std::move(context));
  }
  return AssembledRoom{std::move(room), std::move(sink), std::move(receivers), std::move(setup.cipher),
                       std::move(registration)};
}

}  // namespace vorn::client
