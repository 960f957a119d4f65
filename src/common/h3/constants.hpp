// The HTTP/3 numbers this client uses (RFC 9114, RFC 9297 and the
// WebTransport over HTTP/3 drafts): error codes, stream types, frame types
// and setting identifiers.
#pragma once

#include <cstdint>

namespace vorn::h3 {

// ---- Error codes ----

inline constexpr uint64_t kH3NoError = 0x100;
inline constexpr uint64_t kH3InternalError = 0x102;
inline constexpr uint64_t kH3StreamCreationError = 0x103;
inline constexpr uint64_t kH3ClosedCriticalStream = 0x104;
inline constexpr uint64_t kH3FrameUnexpected = 0x105;
inline constexpr uint64_t kH3FrameError = 0x106;
inline constexpr uint64_t kH3ExcessiveLoad = 0x107;  // a frame beyond its stream's limit
inline constexpr uint64_t kH3SettingsError = 0x109;
inline constexpr uint64_t kH3MissingSettings = 0x10a;
inline constexpr uint64_t kH3RequestRejected = 0x10b;
inline constexpr uint64_t kH3RequestIncomplete = 0x10d;

// ---- Unidirectional stream types ----

inline constexpr uint64_t kStreamTypeControl = 0x00;
inline constexpr uint64_t kStreamTypePush = 0x01;
inline constexpr uint64_t kStreamTypeQpackEncoder = 0x02;
inline constexpr uint64_t kStreamTypeQpackDecoder = 0x03;
inline constexpr uint64_t kStreamTypeWebTransport = 0x54;

// ---- Frame types ----

inline constexpr uint64_t kFrameData = 0x00;
inline constexpr uint64_t kFrameHeaders = 0x01;
inline constexpr uint64_t kFrameSettings = 0x04;
// Opens a WebTransport bidirectional stream; followed by the session
// identifier, with no length field.
inline constexpr uint64_t kFrameWebTransportBidiStream = 0x41;

// Reserved (grease) frame types: 0x21 + 0x1f * N.
constexpr bool is_reserved_frame_type(uint64_t type) { return type >= 0x21 && (type - 0x21) % 0x1f == 0; }

// ---- Setting identifiers ----

inline constexpr uint64_t kSettingQpackMaxTableCapacity = 0x01;
inline constexpr uint64_t kSettingMaxFieldSectionSize = 0x06;
inline constexpr uint64_t kSettingQpackBlockedStreams = 0x07;
inline constexpr uint64_t kSettingEnableConnectProtocol = 0x08;
inline constexpr uint64_t kSettingH3Datagram = 0x33;
inline constexpr uint64_t kSettingH3DatagramDraft4 = 0xffd277;
inline constexpr uint64_t kSettingEnableWebTransportDraft4 = 0x2b603742;
inline constexpr uint64_t kSettingWebTransportMaxSessions = 0xc671706a;

}  // namespace vorn::h3
