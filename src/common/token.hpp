// Access tokens: JSON Web Tokens in JWS compact form, signed with Ed25519.
//
// The client never verifies a token; it reads the claims that tell it where
// and how to connect. Parsing, the server URI of the claims, the audience
// test and the similarity test are pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/position.hpp"
#include "common/result.hpp"

namespace vorn::token {

struct TokenError {
  enum class Kind : uint8_t { Format, Base64, Json };
  Kind kind = Kind::Format;
  std::string detail;  // the decoder's or JSON reader's description

  static TokenError format() { return {Kind::Format, {}}; }
  std::string message() const;
};

enum class Algorithm : uint8_t { None, EdDSA };
enum class Audience : uint8_t { Sfu, Gateway };
enum class Subject : uint8_t { Connect };

struct Header {
  Algorithm alg = Algorithm::EdDSA;
  std::optional<std::string> kid;
};

// A claim that is either one value or an array of values. A single value is
// not equal to an array holding the same value.
template <typename T>
using OneOrMany = std::variant<T, std::vector<T>>;

struct Claims {
  std::string uid;
  std::optional<std::string> cid;
  OneOrMany<std::string> rid;
  std::optional<std::string> nsp;
  std::optional<std::string> adr;
  std::optional<std::string> ups;
  std::optional<OneOrMany<Subject>> sub;
  std::optional<OneOrMany<Audience>> aud;
  std::optional<uint64_t> exp;
  std::optional<uint64_t> nbf;
  std::optional<std::vector<std::string>> tgs;
  std::optional<uint64_t> tsp;
  std::optional<PeerId> pid;
};

struct ParsedToken {
  Claims claims;
  std::string text;                   // the token as received
  std::optional<std::string> key_id;  // the header's `kid`
};

// Splits, decodes and reads a token without checking its signature or any
// time claim.
Result<ParsedToken, TokenError> parse(std::string_view text);

// The JSON readers on their own (the decoded header and payload parts).
Result<Header, TokenError> parse_header(std::string_view json);
Result<Claims, TokenError> parse_claims(std::string_view json);

// An absolute `https` URI (RFC 3986) split into the parts a connection needs.
struct ServerUri {
  std::string text;           // the whole URI, as formed
  std::string scheme;
  std::string host;           // without the brackets of an IP literal
  std::optional<uint16_t> port;
  std::string path;           // may be empty
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  friend bool operator==(const ServerUri&, const ServerUri&) = default;
};

// "https://" + `adr`, when `adr` is present and the result is a valid URI.
std::optional<ServerUri> server_uri(const Claims& claims);

// Parses an absolute URI with an authority and a non-empty host
// ("scheme://[userinfo@]host[:port][/path][?query][#fragment]").
std::optional<ServerUri> parse_uri(std::string_view text);

// Whether the token is meant for `audience`: `default_answer` without an
// `aud` claim, otherwise whether `aud` names it.
bool admits_audience(const Claims& claims, Audience audience, bool default_answer);

// Whether two claim sets stand for the same grant: every claim but `exp`,
// `nbf`, `tsp` and `pid` is equal.
bool similar(const Claims& a, const Claims& b);

}  // namespace vorn::token
