// HTTP/3 and WebTransport numbers used by the client: error codes, stream
// types, frame types and setting identifiers.
#pragma once

#include <cstdint>

namespace vorn::h3 {

// Error codes (RFC 9114, section 8.1).
inline constexpr uint64_t kH3NoError = 0x100;
inline constexpr uint64_t kH3InternalError = 0x102;
inline constexpr uint64_t kH3StreamCreationError = 0x103;
inline constexpr uint64_t kH3ClosedCriticalStream = 0x104;
inline constexpr uint64_t kH3FrameUnexpected = 0x105;
inline constexpr uint64_t kH3FrameError = 0x106;
inline constexpr uint64_t kH3ExcessiveLoad = 0x107;
inline constexpr uint64_t kH3SettingsError = 0x109;
inline constexpr uint64_t kH3MissingSettings = 0x10a;
inline constexpr uint64_t kH3RequestRejected = 0x10b;
inline constexpr uint64_t kH3RequestIncomplete = 0x10d;

// Unidirectional stream types.
inline constexpr uint64_t kStreamTypeControl = 0x00;
inline constexpr uint64_t kStreamTypePush = 0x01;
inline constexpr uint64_t kStreamTypeQpackEncoder = 0x02;
inline constexpr uint64_t kStreamTypeQpackDecoder = 0x03;
inline constexpr uint64_t kStreamTypeWebTransport = 0x54;

}  // namespace vorn::h3
