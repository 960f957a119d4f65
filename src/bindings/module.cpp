// The extension module's entry: the exception type, the classes in their
// documented order, and the version.
#include <pybind11/pybind11.h>

#include "bindings/errors.hpp"
#include "bindings/module_parts.hpp"

#include <functional>
#include <vector>

namespace py = pybind11;

namespace {

constexpr const char* kModuleDoc = R"doc(VORN Python module.

Provides Python bindings for VORN voice chat SDK, including:
- Room connections and networking
- Audio encoding/decoding with Opus codec
- Audio processing pipeline (VAD, APM, VI, custom effects)
- Token generation for authentication

Example:
    import asyncio
    import json
    import time
    import vorn_voice

    async def main():
        generator = vorn_voice.VornTokenGenerator.from_access_key(ACCESS_KEY)
        claims = {"rid": "lobby", "uid": "alice", "aud": "gateway", "exp": int(time.time()) + 3600}
        token = generator.sign(json.dumps(claims))

        async with vorn_voice.VornConnectionPool() as pool:
            room = pool.join_room("gateway.example.com", token=token, room_name="lobby")
            own_peer_id, room_id, customer = await room.joined()

            encoder = vorn_voice.VornEncoder(vorn_voice.VornAudioEncoderConfig.voice_mono(48000))
            decoders = {}

            async for rpc in room.rpcs():
                if "PeerJoined" in rpc:
                    peer_id = rpc["PeerJoined"]["peer_id"]
                    decoders[peer_id] = vorn_voice.VornDecoder(vorn_voice.VornAudioDecoderConfig())
                elif "PeerLeft" in rpc:
                    decoders.pop(rpc["PeerLeft"]["peer_id"], None)

    asyncio.run(main())
)doc";

// Non-null only while the module entry runs its bind_* calls, pointing at that function's local
// vector; define_later pushes through it, so it may be called only from inside those calls.
std::vector<std::function<void()>>* g_deferred = nullptr;  // during module initialisation

}  // namespace

// Appends, so the deferred member definitions later run in the same order as the bind_* calls
// queued them.
void vorn::bindings::define_later(std::function<void()> members) { g_deferred->push_back(std::move(members)); }

PYBIND11_MODULE(vorn_voice, m) {
  using namespace vorn::bindings;
  // The options object restores pybind11's defaults when it goes out of scope at the end of the
  // module entry.
  py::options options;
  // Docstrings carry their own "name($self, ...)\n--\n\n" text signature, so pybind11's generated
  // signature line is turned off.
  options.disable_function_signatures();
  options.disable_enum_members_docstring();

  m.doc() = kModuleDoc;
  std::vector<std::function<void()>> deferred;
  // Set before any bind_* call, since each one hands its members to define_later.
  g_deferred = &deferred;
  // Registered before any class, so the exception type exists when members are defined.
  register_errors(m);
  // Classes, in their documented order.
  bind_connection_pool(m);
  bind_room(m);
  bind_connection_stats(m);
  bind_datagram(m);
  bind_datagram_stream(m);
  bind_rpc_stream(m);
  bind_receiver(m);
  bind_sockets(m);
  bind_socket_type(m);
  bind_encoder(m);
  bind_decoder(m);
  bind_encoder_config(m);
  bind_decoder_config(m);
  bind_position(m);
  bind_pipeline(m);
  bind_vad_config(m);
  bind_vad_sensitivity(m);
  bind_apm_config(m);
  bind_noise_suppression_level(m);
  bind_gain_controller_version(m);
  bind_vi_config(m);
  bind_effect_type(m);
  bind_token_generator(m);
  bind_cipher(m);
  bind_crypto_peer_status(m);
  // Members, now that every class exists.
  for (auto& members : deferred) members();
  // Cleared while the interpreter lock is still held, releasing the class handles the closures
  // captured.
  deferred.clear();
  // Reset because the vector it points at goes out of scope when the module entry returns.
  g_deferred = nullptr;
  // Module functions come after the classes and need no deferred pass.
  bind_logging(m);
  m.attr("__version__") = "2.0.0";
}
