// Registration functions of the Python class families, called by the module
// entry in the order in which the classes appear in the module.
//
// Registration runs in two passes, so that every signature (in argument
// errors and docstrings) names the Python classes rather than C++ types: a
// `bind_*` function creates its classes at once and hands the definition of
// their members to `define_later`; the module entry runs those definitions,
// in order, once every class exists.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace vorn::bindings {

namespace py = pybind11;

void define_later(std::function<void()> members);

void bind_connection_pool(py::module_& m);
void bind_room(py::module_& m);
void bind_connection_stats(py::module_& m);
void bind_datagram(py::module_& m);
void bind_datagram_stream(py::module_& m);
void bind_rpc_stream(py::module_& m);
void bind_receiver(py::module_& m);
void bind_sockets(py::module_& m);
void bind_socket_type(py::module_& m);
void bind_encoder(py::module_& m);
void bind_decoder(py::module_& m);
void bind_encoder_config(py::module_& m);
void bind_decoder_config(py::module_& m);
void bind_position(py::module_& m);
void bind_pipeline(py::module_& m);
void bind_vad_config(py::module_& m);
void bind_vad_sensitivity(py::module_& m);
void bind_apm_config(py::module_& m);
void bind_noise_suppression_level(py::module_& m);
void bind_gain_controller_version(py::module_& m);
void bind_vi_config(py::module_& m);
void bind_effect_type(py::module_& m);
void bind_token_generator(py::module_& m);
void bind_cipher(py::module_& m);
void bind_crypto_peer_status(py::module_& m);
// Module functions, after the classes.
void bind_logging(py::module_& m);

}  // namespace vorn::bindings
