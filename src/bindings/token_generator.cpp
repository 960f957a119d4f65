// VornTokenGenerator: signs access tokens with the key pair of an access key.
//
// The access key is a secret. It is never part of a repr or an error text;
// `from_access_key` and `sign` parse their own arguments so that a wrong call
// cannot echo the key or the payload back in a TypeError either.
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "bindings/arguments.hpp"
#include "bindings/errors.hpp"
#include "bindings/module_parts.hpp"
#include "bindings/signatures.hpp"
#include "common/access_key.hpp"

namespace vorn::bindings {
namespace {

[[noreturn]] void raise_key_error(const token::KeyError& error) {
  if (error.kind == token::KeyError::Kind::InvalidKey) raise("invalid access key: " + error.message());
  throw InternalFailure(error.message());
}

// The one argument `name` of `function`, given by position or by keyword.
// Parsed here rather than by pybind11, whose errors quote every argument in
// full (the access key, the payload).
py::handle single_argument(const char* function, const char* name, const py::args& args, const py::kwargs& kwargs) {
  py::handle value;
  if (args.size() > 1) {
    throw py::type_error(fmt::format("{} takes exactly 1 argument ({} given)", function, args.size() + kwargs.size()));
  }
  if (args.size() == 1) value = args[0];
  for (auto item : kwargs) {
    const std::string key = py::str(item.first);
    if (key != name) throw py::type_error(fmt::format("{} got an unexpected keyword argument '{}'", function, key));
    if (value) throw py::type_error(fmt::format("{} got multiple values for argument '{}'", function, name));
    value = item.second;
  }
  if (!value) throw py::type_error(fmt::format("{} missing required argument '{}' (pos 1)", function, name));
  if (!PyUnicode_Check(value.ptr())) {
    throw py::type_error(
        fmt::format("{} argument '{}' must be str, not {}", function, name, Py_TYPE(value.ptr())->tp_name));
  }
  return value;
}

// The UTF-8 form of a `str` (owned by that object); nothing, with the Python
// error set, when it holds lone surrogates.
std::optional<std::string_view> utf8_of(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<size_t>(size));
}

class PyTokenGenerator {
 public:
  explicit PyTokenGenerator(token::AccessKey key) : key_(std::move(key)) {}

  static PyTokenGenerator from_text(const py::args& args, const py::kwargs& kwargs) {
    const auto text = utf8_of(single_argument("from_access_key()", "access_key", args, kwargs));
    if (!text) {
      // Not encodable (lone surrogates): not Base64 either. Replace the
      // codec's error, whose text would quote the key.
      PyErr_Clear();
      raise("invalid access key: " +
            token::TokenError{token::TokenError::Kind::Base64, "invalid character"}.message());
    }
    auto key = token::AccessKey::parse(*text);
    if (!key) raise_key_error(key.error());
    return PyTokenGenerator(std::move(key).value());
  }

  static PyTokenGenerator generate() {
    auto key = token::AccessKey::generate();
    // A failing random source (or library) is the system's failure, not an
    // invariant of ours: an ordinary VornError the caller can handle.
    if (!key) raise(key.error().message());
    return PyTokenGenerator(std::move(key).value());
  }

  std::string sign(const py::args& args, const py::kwargs& kwargs) const {
    const auto payload = utf8_argument(single_argument("sign()", "payload", args, kwargs), "payload");
    auto token = key_.sign(payload);
    if (!token) raise_key_error(token.error());
    return std::move(token).value();
  }

  const std::string& access_key() const { return key_.text(); }
  const std::string& key_id() const { return key_.key_id(); }
  const std::string& public_key() const { return key_.public_key(); }
  std::string repr() const { return fmt::format("VornTokenGenerator(key_id='{}')", key_.key_id()); }

 private:
  token::AccessKey key_;
};

constexpr const char* kClassDoc = R"doc(Token generator for creating signed access tokens.

Turns an access key (a 44-character Base64 secret) into an Ed25519 key pair
and signs token payloads with it. Meant for a trusted server: whoever holds
the access key can admit anyone to the customer's rooms.

Example:
    generator = VornTokenGenerator.from_access_key(ACCESS_KEY)
    claims = {"rid": "test", "uid": "user1", "aud": "gateway", "exp": int(time.time()) + 3600}
    token = generator.sign(json.dumps(claims))
)doc";

}  // namespace

void bind_token_generator(py::module_& m) {
  py::class_<PyTokenGenerator> cls(m, "VornTokenGenerator", kClassDoc);
  cls.def_static("from_access_key", &PyTokenGenerator::from_text,
                 "from_access_key(access_key)\n--\n\n"
                 "Create a token generator from an access key.\n\n"
                 "Args:\n"
                 "    access_key: The 44-character Base64 access key\n\n"
                 "Returns:\n"
                 "    A VornTokenGenerator signing with the key pair of that access key\n\n"
                 "Raises:\n"
                 "    VornError: If the access key is not valid\n");
  cls.def_static("generate", &PyTokenGenerator::generate,
                 "generate()\n--\n\n"
                 "Create a token generator with a new, random access key.\n\n"
                 "Store its access_key safely to sign more tokens later, and give its\n"
                 "public_key to the service so that it can verify them.\n\n"
                 "Returns:\n"
                 "    A VornTokenGenerator with a freshly generated access key\n\n"
                 "Raises:\n"
                 "    VornError: If the operating system's random source fails\n");
  cls.def("sign", &PyTokenGenerator::sign,
          "sign($self, payload)\n--\n\n"
          "Sign a token payload and return the complete JWT.\n\n"
          "The payload is signed exactly as given: nothing is added to it.\n\n"
          "Args:\n"
          "    payload: The token claims, usually a JSON object as a string\n\n"
          "Returns:\n"
          "    The signed token (header, payload and signature, URL-safe Base64)\n\n"
          "Example:\n"
          "    token = generator.sign('{\"rid\": \"test\", \"uid\": \"user1\", \"aud\": \"gateway\", \"exp\": 1767225600}')\n");
  cls.def("__repr__", &PyTokenGenerator::repr);
  cls.def_property_readonly("access_key", &PyTokenGenerator::access_key,
                            "The access key: a 44-character Base64 string. It must stay secret.");
  cls.def_property_readonly("key_id", &PyTokenGenerator::key_id,
                            "The key ID: embedded in generated tokens, it tells a verifier which public key to use.");
  cls.def_property_readonly("public_key", &PyTokenGenerator::public_key,
                            "The public key (URL-safe Base64 without padding): what the service needs in order to\n"
                            "verify this generator's tokens.");
  use_method_descriptors(cls);
}

}  // namespace vorn::bindings
