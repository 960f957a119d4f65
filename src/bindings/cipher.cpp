// VornCipher: the room password, turned into a master key, and once the
// cipher is attached to a room, that room's cipher state.
#include "bindings/cipher.hpp"

#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

#include "bindings/arguments.hpp"
#include "bindings/enum_casters.hpp"
#include "bindings/errors.hpp"
#include "bindings/module_parts.hpp"
#include "bindings/signatures.hpp"
#include "client_lib/room/room_cipher.hpp"
#include "crypto/key_derivation.hpp"

namespace vorn::bindings {
namespace {

// One text for every refusal in password_bytes (a wrong container, a non-int element, an element
// out of range), so the TypeError never reveals which element failed or quotes any of the value.
constexpr const char* kPasswordType = "password must be str or bytes";

// The password's bytes: a str as UTF-8, bytes and bytearray as they are, any
// other sequence of integers 0..255 as those bytes; nothing for None.
std::optional<std::vector<uint8_t>> password_bytes(py::handle password) {
  // A null handle (argument not given) and None both give nothing, which master_key turns into a
  // null key, i.e. a cipher without a password.
  if (!password || password.is_none()) return std::nullopt;
  if (PyUnicode_Check(password.ptr())) {
    // A str with a lone surrogate raises VornError naming only "password" here, before any key
    // work starts.
    const std::string_view text = utf8_argument(password, "password");
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  if (PyBytes_Check(password.ptr())) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(password.ptr()));
    return std::vector<uint8_t>(data, data + PyBytes_GET_SIZE(password.ptr()));
  }
  if (PyByteArray_Check(password.ptr())) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(password.ptr()));
    return std::vector<uint8_t>(data, data + PyByteArray_GET_SIZE(password.ptr()));
  }
  // A str was handled above, so it never reaches this branch; dicts are excluded explicitly. Each
  // element must be an int in 0..255: [0, 255] gives two bytes, while [1, 256] or [1.0] raises at
  // that element. PyLong_Check also accepts bool, so True counts as 1.
  if (PySequence_Check(password.ptr()) && !PyDict_Check(password.ptr())) {
    std::vector<uint8_t> out;
    for (py::handle item : py::reinterpret_borrow<py::sequence>(password)) {
      if (!PyLong_Check(item.ptr())) throw py::type_error(kPasswordType);
      int overflow = 0;
      // The overflow flag catches ints beyond long without raising, so 2**100 gets the same
      // TypeError as 256 rather than an OverflowError.
      const long value = PyLong_AsLongAndOverflow(item.ptr(), &overflow);
      if (overflow != 0 || value < 0 || value > 255) throw py::type_error(kPasswordType);
      out.push_back(static_cast<uint8_t>(value));
    }
    return out;
  }
  throw py::type_error(kPasswordType);
}

// The master key of a password, derived without the interpreter lock (600000
// rounds take a good fraction of a second).
crypto::MasterKeyPtr master_key(py::handle password) {
  // No bytes means no derivation: the null key is returned at once, without releasing the lock.
  auto bytes = password_bytes(password);
  if (!bytes) return nullptr;
  crypto::MasterKeyPtr key;
  {
    // The derivation reads only the private copy in `bytes`, so it can run while other Python
    // threads hold the interpreter.
    py::gil_scoped_release unlocked;
    key = crypto::MasterKey::derive(*bytes);
  }
  // Only this copy is wiped; the caller's str or bytes object is not touched.
  std::fill(bytes->begin(), bytes->end(), uint8_t{0});
  return key;
}

class PyCipher {
 public:
  // A failing password conversion raises from the constructor, so no cipher object is ever made
  // with a half-converted password.
  explicit PyCipher(py::handle password) : cipher_(master_key(password)) {}

  void set_password(py::handle password) {
    // The key is derived before the cipher is touched: a bad password raises here and leaves the
    // current key in force.
    auto key = master_key(password);
    Result<void, crypto::CryptoError> changed;
    {
      py::gil_scoped_release unlocked;  // the cipher and state locks are never taken with it held
      changed = cipher_.set_master_key(std::move(key));
    }
    // Raised only after the lock is taken back, since building a Python exception needs the
    // interpreter.
    unwrap_void(changed);
  }

  crypto::PeerStatus peer_status(PeerId peer) const { return cipher_.peer_status(peer); }

  // unwrap raises VornError when the cipher already serves a room, so attach succeeds at most once
  // per instance.
  std::shared_ptr<client::CipherState> attach() { return unwrap(cipher_.attach()); }

  bool require_sealed() const { return cipher_.require_sealed(); }
  void set_require_sealed(bool require) { cipher_.set_require_sealed(require); }

 private:
  client::RoomCipher cipher_;
};

constexpr const char* kClassDoc = R"doc(Password-based end-to-end encryption for a room.

Encrypts voice datagrams, messages and peer user data so that the server
relays them without being able to read them. All peers of a room must use
the same password.

An instance serves one room: pass it to join_room(). Attaching it to a
second room raises an error.

Example:
    cipher = VornCipher("correct horse battery staple")
    room = pool.join_room(gateway, token=token, cipher=cipher)
)doc";

constexpr const char* kRequireSealedDoc = R"doc(Drop plain messages from every peer (default: False).

In a room with a cipher every MessageReceived event carries "sealed": True
for a message that arrived encrypted and False for one that arrived plain.
By default a plain message is delivered when its sender's user data came
plain (a peer without a password). When set, plain messages from peers are
dropped; messages from peer 0, the server itself, still arrive, marked
"sealed": False. May be set before or after the cipher joins a room.
)doc";

}  // namespace

// join_room checks its cipher argument with this before attach_cipher casts it, so the cast below
// never sees a foreign type.
bool is_cipher(py::handle value) { return py::isinstance<PyCipher>(value); }

std::shared_ptr<client::CipherState> attach_cipher(py::handle cipher) { return cipher.cast<PyCipher&>().attach(); }

void bind_cipher(py::module_& m) {
  py::class_<PyCipher> cls(m, "VornCipher", kClassDoc);
  define_later([cls]() mutable {
    cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
              // With `required` 0 the password may be omitted; v[0] is then a null handle and the
              // cipher starts without a key.
              auto v = bind_arguments("VornCipher", {"password"}, 0, args, kwargs);
              return std::make_unique<PyCipher>(v[0]);
            }),
            "__init__($self, password=None)\n--\n\n"
            "Create a cipher.\n\n"
            "Args:\n"
            "    password: The room password as string or bytes, or None to disable encryption\n\n"
            "Raises:\n"
            "    VornError: \"password is not valid UTF-8\" for a str without a UTF-8 form\n");
    cls.def(
        "set_password",
        [](PyCipher& self, const py::args& args, const py::kwargs& kwargs) {
          // Here `required` is 1, so the argument must be passed, but None is still accepted and
          // clears the key through master_key.
          auto v = bind_arguments("set_password", {"password"}, 1, args, kwargs);
          self.set_password(v[0]);
        },
        "set_password($self, password)\n--\n\n"
        "Change the encryption password.\n\n"
        "When the cipher is already in a room, the own user data is re-encrypted and\n"
        "re-sent so peers can pick up the new key.\n\n"
        "Args:\n"
        "    password: New password as string or bytes, or None to disable encryption\n\n"
        "Raises:\n"
        "    VornError: \"password is not valid UTF-8\" for a str without a UTF-8 form\n");
    cls.def(
        "peer_status",
        [](PyCipher& self, const py::args& args, const py::kwargs& kwargs) {
          auto v = bind_arguments("peer_status", {"peer_id"}, 1, args, kwargs);
          // A negative or over-32-bit peer_id raises OverflowError, a float TypeError, both naming
          // peer_id rather than quoting it.
          return self.peer_status(unsigned_argument<uint32_t>(v[0], "peer_id"));
        },
        "peer_status($self, peer_id)\n--\n\n"
        "Get the encryption status of a peer.\n\n"
        "Args:\n"
        "    peer_id: The peer's ID\n\n"
        "Returns:\n"
        "    The peer's VornCryptoPeerStatus (Unknown while the cipher is not in a room)\n");
    // The setter's value is converted as bool by property_value, so a wrong type raises TypeError
    // naming VornCipher.require_sealed.
    def_value_property<bool>(
        cls, "require_sealed", [](PyCipher& self) { return self.require_sealed(); },
        [](PyCipher& self, bool require) { self.set_require_sealed(require); }, kRequireSealedDoc);
    use_method_descriptors(cls);
  });
}

}  // namespace vorn::bindings
