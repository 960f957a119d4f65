#pragma once

namespace vorn::client {

// Delivery guarantee of a peer socket.
enum class SocketType : int { Reliable = 0, Unreliable = 1 };

}  // namespace vorn::client
