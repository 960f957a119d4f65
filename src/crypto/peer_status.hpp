#pragma once

namespace vorn::crypto {

// Encryption status of a remote peer as seen by the local cipher.
enum class PeerStatus : int { PasswordMismatch = -1, Unknown = 0, Unencrypted = 1, Encrypted = 2 };

}  // namespace vorn::crypto
