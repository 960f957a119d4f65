// VornCipher's side of joining a room: recognising a cipher argument and
// binding the cipher to the new room.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "client_lib/room/cipher_state.hpp"

namespace vorn::bindings {

namespace py = pybind11;

bool is_cipher(py::handle value);

// Binds the cipher to a new room for good and returns the room's cipher
// state. VornError "cipher is already bound to another room" when it serves
// a room already (also one that has closed).
std::shared_ptr<client::CipherState> attach_cipher(py::handle cipher);

}  // namespace vorn::bindings
