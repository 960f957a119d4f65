// Room events as Python objects, built once, straight from the room's
// MessagePack values, by whoever hands them to Python (interpreter lock
// held). No intermediate form: the only allocations besides the Python
// objects are a stack of the open containers and the sorted keys of the open
// maps.
#pragma once

#include <pybind11/pybind11.h>

#include "client_lib/room/msgpack_value.hpp"

namespace vorn::bindings {

namespace py = pybind11;

// The dict of one room event. Maps become dicts with their keys in ascending
// code-point order, text keys as they are and integer keys as their decimal
// text (a repeated key keeps its last value); arrays become lists, text str,
// integers int, nil None, booleans bool, floats float (a 32-bit float as the
// shortest decimal that reads back as it); byte strings and text that is not
// valid UTF-8 become lists of byte values, non-finite floats None, extension
// values [type, [bytes]]. Iterative: any depth.
// Raises VornError "invalid rpc format: ..." for a map key without a text
// form, and "failed to pythonize rpc: ..." when Python fails to make an
// object (memory).
py::object event_to_python(const msgpack_value::Value& event);

}  // namespace vorn::bindings
