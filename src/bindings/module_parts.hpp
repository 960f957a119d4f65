// Registration functions of the Python class families, called by the module
// entry in the order in which the classes appear in the module.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::bindings {

namespace py = pybind11;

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
void bind_crypto_peer_status(py::module_& m);

}  // namespace vorn::bindings
