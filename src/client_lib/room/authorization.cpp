/*
 * Turns the authorization text of a join into the hello the join sends. A JSON string becomes the
 * token, a JSON object that reads as a hello is taken with its user data packed, and anything else
 * is the token exactly as given. join_hello builds on parse_authorization. It then strips the
 * internal parameter from an authorization the application gave, records a hint when the text was
 * taken whole, and appends the library and platform identifiers.
 */
#include "client_lib/room/authorization.hpp"

#include <nlohmann/json.hpp>

#include "client_lib/connect/policy.hpp"
#include "common/codec/json_reader.hpp"

namespace vorn::client {

namespace {

// The identifiers every hello carries after those of an authorization.
constexpr const char* kLibraryIdentifier = "zelp-2.0.0";
#if defined(__linux__)
#define VORN_OS_NAME "linux"
#elif defined(__APPLE__)
#define VORN_OS_NAME "macos"
#elif defined(_WIN32)
#define VORN_OS_NAME "windows"
#else
#define VORN_OS_NAME "unknown"
#endif
#if defined(__x86_64__)
#define VORN_ARCH_NAME "x86_64"
#elif defined(__aarch64__)
#define VORN_ARCH_NAME "aarch64"
#elif defined(__i386__)
#define VORN_ARCH_NAME "x86"
#elif defined(__arm__)
#define VORN_ARCH_NAME "arm"
#else
#define VORN_ARCH_NAME "unknown"
#endif
// Adjacent literals join at compile time; for example, "linux" "-" "x86_64" becomes
// "linux-x86_64".
constexpr const char* kPlatformIdentifier = VORN_OS_NAME "-" VORN_ARCH_NAME;

}  // namespace

Result<codec::HelloRoom, PackError> parse_authorization(std::string_view text) {
  codec::HelloRoom hello;
  // With exceptions off, text that does not parse yields a discarded value, which is neither a
  // string nor an object and so ends below as a bare token.
  const auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_string()) {
    hello.token = document.get<std::string>();
    return hello;
  }
  if (document.is_object()) {
    // An object that the hello reader refuses also falls through to the bare-token case.
    if (auto read = codec::hello_room_from_json(text)) {
      auto packed = pack_value(read->user_data);
      if (!packed) return fail(packed.error());
      read->user_data = codec::UserData::from_bytes(std::move(*packed));
      return std::move(read).value();
    }
  }
  hello.token = std::string(text);
  return hello;
}

Result<JoinHello, PackError> join_hello(std::string_view authorization, bool from_application) {
  auto hello = parse_authorization(authorization);
  if (!hello) return fail(hello.error());
  JoinHello out{std::move(hello).value(), {}};
  // An authorization that is neither a JSON string nor a hello object is
  // taken whole as the token: should it be no token either, the failure
  // says why.
  if (from_application && out.hello.token == authorization) {
    // Valid JSON here is neither a string nor a readable hello, for example 42; text such as
    // abc-def is not JSON at all.
    out.token_hint = nlohmann::json::accept(authorization) ? "the authorization holds no token"
                                                           : "the authorization is not JSON";
  }
  // This applies only to the application's own text; an authorization built from separate join
  // fields keeps the parameter.
  if (from_application) out.hello.parameters.erase(std::string(kInternalParameter));
  // These are appended after any identifiers the authorization already carried.
  out.hello.platform_identifiers.emplace_back(kLibraryIdentifier);
  out.hello.platform_identifiers.emplace_back(kPlatformIdentifier);
  return out;
}

}  // namespace vorn::client
