// The five enumeration classes.
#include "bindings/enum_casters.hpp"
#include "bindings/module_parts.hpp"

namespace vorn::bindings {

// Creates the Python class and its two shared member objects. The SocketType caster returns these
// objects, so this must run before any binding hands a SocketType to Python.
void bind_socket_type(py::module_& m) {
  using client::SocketType;
  bind_enum<SocketType>(m, "VornSocketType", "Delivery guarantee of a socket.",
                        {{"Reliable", SocketType::Reliable}, {"Unreliable", SocketType::Unreliable}});
}

// Each listed value gets one shared member object. repr() joins the class name and member name,
// for example "VornNoiseSuppressionLevel.Moderate", and int() gives the enumerator's underlying
// value.
void bind_noise_suppression_level(py::module_& m) {
  using audio::NoiseSuppressionLevel;
  bind_enum<NoiseSuppressionLevel>(m, "VornNoiseSuppressionLevel",
                                   "Noise suppression level for APM. `None` disables noise suppression.",
                                   {{"None", NoiseSuppressionLevel::None},
                                    {"Low", NoiseSuppressionLevel::Low},
                                    {"Moderate", NoiseSuppressionLevel::Moderate},
                                    {"High", NoiseSuppressionLevel::High},
                                    {"VeryHigh", NoiseSuppressionLevel::VeryHigh}});
}

// Only the three listed enumerators have members. Returning any other GainControllerVersion value
// to Python makes object_of throw out_of_range.
void bind_gain_controller_version(py::module_& m) {
  using audio::GainControllerVersion;
  bind_enum<GainControllerVersion>(m, "VornGainControllerVersion",
                                   "Gain controller version for APM. `None` disables automatic gain control.",
                                   {{"None", GainControllerVersion::None},
                                    {"V1", GainControllerVersion::V1},
                                    {"V2", GainControllerVersion::V2}});
}

// Each value needs its own pair. If two names shared one value, the later one would replace the
// earlier in the member map and in repr, though both names would remain class attributes.
void bind_effect_type(py::module_& m) {
  using audio::EffectType;
  bind_enum<EffectType>(m, "VornEffectType", "Type of an effect in the pipeline.",
                        {{"Vad", EffectType::Vad}, {"Apm", EffectType::Apm}, {"Vi", EffectType::Vi},
                         {"Custom", EffectType::Custom}});
}

// The two adjacent string literals join into one docstring, with a newline between the sentences.
void bind_crypto_peer_status(py::module_& m) {
  using crypto::PeerStatus;
  bind_enum<PeerStatus>(m, "VornCryptoPeerStatus",
                        "Encryption status of a peer in an encrypted room.\n"
                        "Use this to determine whether communication with a specific peer is secure.",
                        {{"Unknown", PeerStatus::Unknown},
                         {"Unencrypted", PeerStatus::Unencrypted},
                         {"Encrypted", PeerStatus::Encrypted},
                         {"PasswordMismatch", PeerStatus::PasswordMismatch}});
}

}  // namespace vorn::bindings
