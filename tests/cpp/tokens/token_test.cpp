/*
 * Tests token parsing. A token is built by base64url-encoding a JSON header and a claims payload
 * and joining them with a signature part by dots. parse must then read the key id and every claim,
 * or report an exact error text. Further tests cover server_uri, which forms an https URI from the
 * adr claim, the generic parse_uri, admits_audience with its fallback answer, and similar, which
 * compares only the grant claims. The shared helpers make_token and claims_of build the inputs for
 * all of these tests.
 */
#include "common/token.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/base64.hpp"

namespace vorn::token {
namespace {

// Header with both alg and kid; ReadsHeaderAndEveryClaim checks the kid value verbatim against
// key_id.
constexpr std::string_view kHeader = R"({"alg":"EdDSA","kid":"AeOybGAz08Hw"})";

// Only the header and payload are encoded. The signature is appended raw, so tests can put invalid
// base64 or extra dots into it.
std::string make_token(std::string_view header, std::string_view payload, std::string_view signature = "c2ln") {
  return base64::encode_url(header) + "." + base64::encode_url(payload) + "." + std::string(signature);
}

// Parses a payload directly, with no header or base64 step. The streamed error() call runs only
// when EXPECT_TRUE fails, so it is never reached on success. On failure, default Claims come back
// so that loops over cases keep running.
Claims claims_of(std::string_view payload) {
  auto claims = parse_claims(payload);
  EXPECT_TRUE(claims) << payload << ": " << claims.error().message();
  return claims ? *claims : Claims{};
}

// Sets every known claim at least once: rid and sub as arrays, aud as a single string, nbf as
// null, pid at the 32-bit maximum. It also includes an unknown nested field, which must be skipped
// without error.
TEST(TokenParse, ReadsHeaderAndEveryClaim) {
  const std::string payload =
      R"({"uid":"u1","cid":"c1","rid":["r1","r2"],"nsp":"n","adr":"media.example:4433","ups":"up",)"
      R"("sub":["connect"],"aud":"sfu","exp":1700000000,"nbf":null,"tgs":["a","b"],"tsp":5,"pid":4294967295,)"
      R"("extra":{"ignored":[1,2,3]}})";
  // An empty signature still leaves both dots in place, so the three-part split succeeds.
  const std::string text = make_token(kHeader, payload, "");
  auto parsed = parse(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // text keeps the whole input, the signature part included.
  EXPECT_EQ(parsed->text, text);
  EXPECT_EQ(parsed->key_id, "AeOybGAz08Hw");
  const Claims& c = parsed->claims;
  EXPECT_EQ(c.uid, "u1");
  EXPECT_EQ(c.cid, "c1");
  // rid given as an array must stay in array form; similar, further down, treats a one-element
  // array and a plain string as different.
  EXPECT_EQ(c.rid, (OneOrMany<std::string>{std::vector<std::string>{"r1", "r2"}}));
  EXPECT_EQ(c.nsp, "n");
  EXPECT_EQ(c.adr, "media.example:4433");
  EXPECT_EQ(c.ups, "up");
  EXPECT_EQ(c.sub, (OneOrMany<Subject>{std::vector<Subject>{Subject::Connect}}));
  EXPECT_EQ(c.aud, OneOrMany<Audience>{Audience::Sfu});
  EXPECT_EQ(c.exp, 1700000000u);
  // An explicit null for an optional claim parses as absent, not as an error.
  EXPECT_FALSE(c.nbf);
  EXPECT_EQ(c.tgs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.tsp, 5u);
  // 4294967295 is the largest uint32 value, the top of the range accepted for pid.
  EXPECT_EQ(c.pid, 4294967295u);
}

// Any bytes may follow the last dot, since parse never decodes the signature part. The header
// needs only alg; without kid, key_id stays empty.
TEST(TokenParse, MinimalTokenAndSignaturePartIsNeverRead) {
  const std::string payload = R"({"uid":"u","rid":"r"})";
  for (std::string_view signature : {"", "c2ln", "!!not base64 at all==", "a.b"}) {
    // A `.` in the signature part moves the split: only the first and last
    // `.` count, so "a.b" makes the payload part invalid instead.
    auto parsed = parse(make_token(R"({"alg":"none"})", payload, signature));
    if (signature == "a.b") {
      ASSERT_FALSE(parsed);
      // With "a.b" the middle part becomes the encoded payload, a dot and "a", and the dot is not
      // a base64url character.
      EXPECT_EQ(parsed.error().kind, TokenError::Kind::Base64);
      continue;
    }
    ASSERT_TRUE(parsed) << signature;
    EXPECT_FALSE(parsed->key_id);
    EXPECT_EQ(parsed->claims.rid, OneOrMany<std::string>{"r"});
    // Optional claims that are not given all stay empty.
    EXPECT_FALSE(parsed->claims.aud || parsed->claims.cid || parsed->claims.exp || parsed->claims.pid);
  }
}

// Each case must fail with exactly this message, which pins down the text of every error category.
TEST(TokenParse, ErrorTexts) {
  const std::string claims = R"({"uid":"u","rid":"r"})";
  const std::string good_header = base64::encode_url(kHeader);
  const std::string good_payload = base64::encode_url(claims);
  struct Case {
    std::string text;
    std::string message;
  };
  // Cases run from structure (fewer than two dots), through base64 (an '=' inside a part is bad
  // padding, a one-character part is a bad length, and the offset counts from the start of the
  // part, so '+' in "a+b" is at 1), to JSON syntax, header fields and claim types. alg matches
  // case-sensitively, negative numbers are out of range, and pid rejects 4294967296, one past its
  // maximum.
  const Case cases[] = {
      {"", "token is not formatted correctly"},
      {"nodots", "token is not formatted correctly"},
      {good_header + "." + good_payload, "token is not formatted correctly"},
      {good_header + "=." + good_payload + ".sig", "token contains invalid base64 encoding (invalid padding)"},
      {good_header + "." + good_payload + "==.sig", "token contains invalid base64 encoding (invalid padding)"},
      {good_header + "." + "a+b." + ".sig", "token contains invalid base64 encoding (invalid character at offset 1)"},
      {good_header + ".x.sig", "token contains invalid base64 encoding (invalid length)"},
      {make_token("{", claims),
       "token contains invalid json (parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; "
       "expected string literal)"},
      {make_token("[]", claims), "token contains invalid json (header: expected a JSON object)"},
      {make_token("{}", claims), "token contains invalid json (missing field alg)"},
      {make_token(R"({"alg":"HS256"})", claims), R"(token contains invalid json (field alg: unknown value "HS256"))"},
      {make_token(R"({"alg":"eddsa"})", claims), R"(token contains invalid json (field alg: unknown value "eddsa"))"},
      {make_token(R"({"alg":"EdDSA","kid":7})", claims), "token contains invalid json (field kid: expected a string)"},
      {make_token(kHeader, "not json"), "token contains invalid json (parse error at line 1, column 2: syntax error while parsing value - "
       "invalid literal)"},
      {make_token(kHeader, R"({"rid":"r"})"), "token contains invalid json (missing field uid)"},
      {make_token(kHeader, R"({"uid":"u"})"), "token contains invalid json (missing field rid)"},
      {make_token(kHeader, R"({"uid":"u","rid":7})"),
       "token contains invalid json (field rid: expected a string or an array of strings)"},
      {make_token(kHeader, R"({"uid":"u","rid":["a",1]})"),
       "token contains invalid json (field rid: expected a string or an array of strings)"},
      {make_token(kHeader, R"({"uid":"u","rid":"r","aud":"client"})"),
       R"(token contains invalid json (field aud: unknown value "client"))"},
      {make_token(kHeader, R"({"uid":"u","rid":"r","aud":["sfu","x"]})"),
       R"(token contains invalid json (field aud: unknown value "x"))"},
      {make_token(kHeader, R"({"uid":"u","rid":"r","sub":"listen"})"),
       R"(token contains invalid json (field sub: unknown value "listen"))"},
      {make_token(kHeader, R"({"uid":"u","rid":"r","exp":1.5})"),
       "token contains invalid json (field exp: expected an integer in range 0..=18446744073709551615)"},
      {make_token(kHeader, R"({"uid":"u","rid":"r","nbf":-1})"),
       "token contains invalid json (field nbf: expected an integer in range 0..=18446744073709551615)"},
      {make_token(kHeader, R"({"uid":"u","rid":"r","pid":4294967296})"),
       "token contains invalid json (field pid: expected an integer in range 0..=4294967295)"},
      {make_token(kHeader, R"({"uid":"u","rid":"r","tgs":"t"})"),
       "token contains invalid json (field tgs: expected an array of strings)"},
      {make_token(kHeader, R"(["uid","rid"])"), "token contains invalid json (claims: expected a JSON object)"},
      // beyond a double: nlohmann throws out_of_range, not a parse error
      {make_token(kHeader, R"({"uid":"u","rid":"r","exp":17.02E8000})"), "token contains invalid json (number out of range)"},
  };
  // ASSERT_FALSE stops the test on a case that unexpectedly parsed, before error() is read.
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

TEST(TokenParse, JsonErrorsDoNotEchoTokenBytes) {
  // Invalid UTF-8 and the token's own text stay out of the description.
  auto parsed = parse(make_token(kHeader, "{\"uid\":\"secret\xff\"}"));
  ASSERT_FALSE(parsed);
  const std::string message = parsed.error().message();
  EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  EXPECT_EQ(message.find('\xff'), std::string::npos);
  // rfind starting at position 0 can only match there, so this is a prefix check.
  EXPECT_EQ(message.rfind("token contains invalid json (", 0), 0u) << message;
}

// Null is treated as absent for string, audience, list and integer claims alike.
TEST(TokenParse, NullOptionalClaimsAreAbsent) {
  Claims c = claims_of(R"({"uid":"u","rid":"r","cid":null,"aud":null,"tgs":null,"pid":null})");
  EXPECT_FALSE(c.cid || c.aud || c.tgs || c.pid);
}

TEST(ServerUri, FormedFromAddressClaim) {
  // An empty host means server_uri must return nothing. The other fields default to the common
  // expectation: no port, an empty path and no query.
  struct Case {
    std::optional<std::string> adr;
    std::optional<std::string> host;
    std::optional<uint16_t> port = std::nullopt;
    std::string path = "";
    std::optional<std::string> query = std::nullopt;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"media.example.com", "media.example.com"},
      {"media.example.com:4433", "media.example.com", 4433},
      {"10.0.0.1:443/room/path?x=1&y=%20", "10.0.0.1", 443, "/room/path", "x=1&y=%20"},
      {"[::1]:4433", "::1", 4433},
      {"[2001:db8::7]", "2001:db8::7"},
      {"user:pw@host:1", "host", 1},
      {"host:", "host"},
      {"host?q", "host", std::nullopt, "", "q"},
      {"host:65535", "host", 65535},
      {"", std::nullopt},
      {":4433", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:44a", std::nullopt},
      {"host:-1", std::nullopt},
      {"ho st", std::nullopt},
      {"host/pa th", std::nullopt},
      {"host/%zz", std::nullopt},
      {"host%2", std::nullopt},
      {"[::1", std::nullopt},
      {"[::g]", std::nullopt},
      {"[::1]x", std::nullopt},
      {"a:b:c", std::nullopt},
      {"host\"", std::nullopt},
      {"ho\xc3\xa9st", std::nullopt},
  };
  for (const auto& c : cases) {
    // Claims are rebuilt each round with only adr replaced, so every case starts from the same
    // minimal claims.
    Claims claims = claims_of(R"({"uid":"u","rid":"r"})");
    claims.adr = c.adr;
    auto uri = server_uri(claims);
    const std::string label = c.adr.value_or("<absent>");
    ASSERT_EQ(uri.has_value(), c.host.has_value()) << label;
    if (!uri) continue;
    // text is the input with the scheme prepended; the query likewise keeps %20 undecoded.
    EXPECT_EQ(uri->text, "https://" + *c.adr);
    EXPECT_EQ(uri->scheme, "https");
    EXPECT_EQ(uri->host, *c.host) << label;
    EXPECT_EQ(uri->port, c.port) << label;
    EXPECT_EQ(uri->path, c.path) << label;
    EXPECT_EQ(uri->query, c.query) << label;
  }
}

// Schemes may contain '+'. A bracketed host need not be IPv6, so "v1.fe:80" is the host with its
// colon. Everything after '#' is the fragment, even '/' and '?'. A scheme must not start with a
// digit, must be followed by "://", and needs a non-empty authority.
TEST(ServerUri, GenericSchemesAndFragments) {
  auto uri = parse_uri("wss+x://[v1.fe:80]/p#frag/?");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->scheme, "wss+x");
  EXPECT_EQ(uri->host, "v1.fe:80");
  EXPECT_EQ(uri->fragment, "frag/?");
  for (std::string_view bad : {"host", "1https://host", "https:host", "https:/host", "ht tp://host", "https://"}) {
    EXPECT_FALSE(parse_uri(bad)) << bad;
  }
}

// admits_audience returns default_answer only when aud is absent. An explicit aud, even an empty
// array, is searched for the audience, so [] admits nothing.
TEST(Audience, ClaimOrDefault) {
  struct Case {
    std::string payload;
    Audience audience;
    bool default_answer;
    bool expected;
  };
  const Case cases[] = {
      {R"({"uid":"u","rid":"r"})", Audience::Gateway, true, true},
      {R"({"uid":"u","rid":"r"})", Audience::Sfu, false, false},
      {R"({"uid":"u","rid":"r","aud":"gateway"})", Audience::Gateway, false, true},
      {R"({"uid":"u","rid":"r","aud":"gateway"})", Audience::Sfu, true, false},
      {R"({"uid":"u","rid":"r","aud":["sfu","gateway"]})", Audience::Gateway, false, true},
      {R"({"uid":"u","rid":"r","aud":["sfu"]})", Audience::Gateway, true, false},
      {R"({"uid":"u","rid":"r","aud":[]})", Audience::Sfu, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admits_audience(claims_of(c.payload), c.audience, c.default_answer), c.expected) << c.payload;
  }
}

// A token for the gateway is admitted there even with a false default and refused by the SFU even
// with a true default. Without adr it gives no server URI.
TEST(Audience, GatewayTokenWithoutAddress) {
  Claims c = claims_of(R"({"uid":"u","rid":"r","aud":"gateway"})");
  EXPECT_TRUE(admits_audience(c, Audience::Gateway, false));
  EXPECT_FALSE(admits_audience(c, Audience::Sfu, true));
  EXPECT_FALSE(server_uri(c));
}

// similar ignores exp, nbf, tsp and pid but compares every grant claim in its exact form. Absent
// versus empty, and a single value versus a one-element array, therefore count as different.
TEST(Similarity, ComparesGrantClaimsOnly) {
  const Claims base = claims_of(
      R"({"uid":"u","cid":"c","rid":"r","nsp":"n","adr":"a","ups":"p","sub":"connect","aud":"sfu","tgs":["t"],)"
      R"("exp":1,"nbf":2,"tsp":3,"pid":4})");
  EXPECT_TRUE(similar(base, base));

  const std::pair<const char*, std::function<void(Claims&)>> ignored[] = {
      {"exp", [](Claims& c) { c.exp = 99; }},
      {"nbf", [](Claims& c) { c.nbf.reset(); }},
      {"tsp", [](Claims& c) { c.tsp = 0; }},
      {"pid", [](Claims& c) { c.pid = 7; }},
  };
  // Each change is applied to a fresh copy of base, so only one claim differs per round.
  for (const auto& [name, change] : ignored) {
    Claims other = base;
    change(other);
    EXPECT_TRUE(similar(base, other)) << name;
  }

  const std::pair<const char*, std::function<void(Claims&)>> compared[] = {
      {"uid", [](Claims& c) { c.uid = "v"; }},
      {"cid absent", [](Claims& c) { c.cid.reset(); }},
      {"cid empty", [](Claims& c) { c.cid = ""; }},
      {"rid as array", [](Claims& c) { c.rid = std::vector<std::string>{"r"}; }},
      {"nsp", [](Claims& c) { c.nsp.reset(); }},
      {"adr", [](Claims& c) { c.adr = "b"; }},
      {"ups", [](Claims& c) { c.ups = "q"; }},
      {"sub as array", [](Claims& c) { c.sub = std::vector<Subject>{Subject::Connect}; }},
      {"aud", [](Claims& c) { c.aud = Audience::Gateway; }},
      {"aud absent", [](Claims& c) { c.aud.reset(); }},
      {"tgs", [](Claims& c) { c.tgs->push_back("u"); }},
      {"tgs absent", [](Claims& c) { c.tgs.reset(); }},
  };
  // Both argument orders are checked, so each listed difference must be detected symmetrically.
  for (const auto& [name, change] : compared) {
    Claims other = base;
    change(other);
    EXPECT_FALSE(similar(base, other)) << name;
    EXPECT_FALSE(similar(other, base)) << name;
  }
}

}  // namespace
}  // namespace vorn::token
