// Type casters for the enumerations exposed to Python: every binding that
// takes or returns one of these includes this header.
#pragma once

#include "audio/apm_levels.hpp"
#include "audio/pipeline/effect_type.hpp"
#include "bindings/enums.hpp"
#include "client_lib/socket/socket_type.hpp"
#include "crypto/peer_status.hpp"

VORN_ENUM_CASTER(vorn::audio::EffectType, "VornEffectType")
VORN_ENUM_CASTER(vorn::audio::NoiseSuppressionLevel, "VornNoiseSuppressionLevel")
VORN_ENUM_CASTER(vorn::audio::GainControllerVersion, "VornGainControllerVersion")
VORN_ENUM_CASTER(vorn::client::SocketType, "VornSocketType")
VORN_ENUM_CASTER(vorn::crypto::PeerStatus, "VornCryptoPeerStatus")
