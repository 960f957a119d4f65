/*
 * Parses compact three-part tokens and the server URI found in their claims. parse splits the text
 * at its first and last dots, base64url-decodes the header and claims parts, parses each as JSON,
 * and fills Header and Claims field by field. The field readers return a plain string naming the
 * first bad field, which parse_header and parse_claims wrap as a Json TokenError. parse_uri is a
 * standalone RFC 3986 style check that splits scheme, authority, path, query and fragment and
 * validates each.
 */
#include "common/token.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"

namespace vorn::token {
namespace {

using json = nlohmann::json;
using FieldResult = Result<void, std::string>;

// nlohmann's parse errors read "[json.exception.parse_error.101] parse error
// at line 1, column 2: ...; last read: '<input>'". Keep the description, drop
// the identifier and the echoed input (token bytes do not belong in error
// texts, and need not be valid UTF-8).
std::string describe_parse_error(const json::parse_error& e) {
  std::string_view text = e.what();
  // The "[id] " prefix is removed only when the text starts with '[', so
  // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ...".
  if (auto close = text.find("] "); !text.empty() && text.front() == '[' && close != std::string_view::npos) {
    text.remove_prefix(close + 2);
  }
  const size_t last_read = text.find("; last read: '");
  // With no echoed input there is nothing to remove, so the rest of the text is returned as is.
  if (last_read == std::string_view::npos) return std::string(text);
  std::string description(text.substr(0, last_read));
  // What the reader expected comes after the echoed input.
  const size_t expected = text.rfind("'; expected ");
  // rfind takes the last "'; expected ", which lies after the echoed input, and the tail is
  // appended only when it is printable ASCII; starting one past the quote makes it read ";
  // expected ...".
  if (expected != std::string_view::npos && expected > last_read) {
    const std::string_view tail = text.substr(expected + 1);
    if (std::all_of(tail.begin(), tail.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) description += tail;
  }
  return description;
}

Result<json, TokenError> parse_json(std::string_view text) {
  try {
    // Only parse_error and out_of_range are turned into TokenError; any other exception propagates
    // to the caller.
    return json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    return fail(TokenError{TokenError::Kind::Json, describe_parse_error(e)});
  } catch (const json::out_of_range&) {
    // A number beyond a double's range ("1E400"); nlohmann's text echoes it.
    return fail(TokenError{TokenError::Kind::Json, "number out of range"});
  }
}

TokenError json_error(std::string detail) { return TokenError{TokenError::Kind::Json, std::move(detail)}; }

// The member `key` of `object`, or null when it is absent or JSON null.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  // Treating JSON null as absent means {"kid": null} leaves an optional field unset and makes a
  // required field "missing".
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

FieldResult read_string(const json& v, const char* key, std::string& out) {
  // Only JSON strings pass; a number such as 5 is not converted to "5".
  if (!v.is_string()) return fail(fmt::format("field {}: expected a string", key));
  out = v.get<std::string>();
  return {};
}

FieldResult read_string_array(const json& v, const char* key, std::vector<std::string>& out) {
  if (!v.is_array()) return fail(fmt::format("field {}: expected an array of strings", key));
  // out is cleared first, so on success it holds exactly the array's strings.
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return fail(fmt::format("field {}: expected an array of strings", key));
    out.push_back(item.get<std::string>());
  }
  return {};
}

FieldResult read_optional_string(const json& object, const char* key, std::optional<std::string>& out) {
  const json* v = member(object, key);
  if (!v) return {};
  // out is set before the type check, so on a wrong type it holds an empty string; the error
  // return makes parse_claims discard the whole result.
  out.emplace();
  return read_string(*v, key, *out);
}

FieldResult read_optional_unsigned(const json& object, const char* key, uint64_t max, std::optional<uint64_t>& out) {
  const json* v = member(object, key);
  if (!v) return {};
  // is_number_unsigned rejects negative numbers and floats such as 1.0, and max bounds the rest;
  // with max 255, the value 300 fails and 255 passes.
  if (!v->is_number_unsigned() || v->get<uint64_t>() > max) {
    return fail(fmt::format("field {}: expected an integer in range 0..={}", key, max));
  }
  out = v->get<uint64_t>();
  return {};
}

// A claim whose values come from a fixed list of names, alone or in an array.
template <typename T, size_t N>
FieldResult read_names(const json& v, const char* key, const std::pair<const char*, T> (&names)[N],
                       std::optional<OneOrMany<T>>& out) {
  // Maps one JSON string to its enum value by exact, case-sensitive comparison, so "SFU" is an
  // unknown value; dump() puts quotes around it in the message.
  auto one = [&](const json& item) -> Result<T, std::string> {
    if (!item.is_string()) return fail(fmt::format("field {}: expected a string or an array of strings", key));
    const auto& s = item.get_ref<const std::string&>();
    for (const auto& [name, value] : names) {
      if (s == name) return value;
    }
    return fail(fmt::format("field {}: unknown value {}", key, item.dump()));
  };
  // An array yields a vector even for one element, so ["sfu"] and "sfu" are stored as different
  // alternatives and compare unequal in similar(); an empty array yields an empty vector.
  if (v.is_array()) {
    std::vector<T> values;
    values.reserve(v.size());
    for (const auto& item : v) {
      auto value = one(item);
      if (!value) return fail(std::move(value).error());
      values.push_back(*value);
    }
    out = std::move(values);
    return {};
  }
  auto value = one(v);
  if (!value) return fail(std::move(value).error());
  out = *value;
  return {};
}

constexpr std::pair<const char*, Audience> kAudiences[] = {{"sfu", Audience::Sfu}, {"gateway", Audience::Gateway}};
constexpr std::pair<const char*, Subject> kSubjects[] = {{"connect", Subject::Connect}};

FieldResult read_claims(const json& j, Claims& c) {
  if (!j.is_object()) return fail(std::string("claims: expected a JSON object"));
  const json* uid = member(j, "uid");
  if (!uid) return fail(std::string("missing field uid"));
  if (auto r = read_string(*uid, "uid", c.uid); !r) return r;

  const json* rid = member(j, "rid");
  if (!rid) return fail(std::string("missing field rid"));
  // rid may be one string or an array of strings; either kind of failure gets the same combined
  // message instead of the reader's own.
  if (rid->is_array()) {
    std::vector<std::string> rooms;
    if (auto r = read_string_array(*rid, "rid", rooms); !r) {
      return fail(std::string("field rid: expected a string or an array of strings"));
    }
    c.rid = std::move(rooms);
  } else {
    std::string room;
    if (auto r = read_string(*rid, "rid", room); !r) {
      return fail(std::string("field rid: expected a string or an array of strings"));
    }
    c.rid = std::move(room);
  }

  // Optional string claims; an absent or null member leaves the field untouched, a wrong type
  // fails the whole parse.
  for (auto [key, field] : {std::pair{"cid", &c.cid}, std::pair{"nsp", &c.nsp}, std::pair{"adr", &c.adr},
                            std::pair{"ups", &c.ups}}) {
    if (auto r = read_optional_string(j, key, *field); !r) return r;
  }
  if (const json* sub = member(j, "sub")) {
    if (auto r = read_names(*sub, "sub", kSubjects, c.sub); !r) return r;
  }
  if (const json* aud = member(j, "aud")) {
    if (auto r = read_names(*aud, "aud", kAudiences, c.aud); !r) return r;
  }
  // kAny disables the upper bound, so these time claims take any unsigned 64-bit integer.
  constexpr uint64_t kAny = std::numeric_limits<uint64_t>::max();
  for (auto [key, field] : {std::pair{"exp", &c.exp}, std::pair{"nbf", &c.nbf}, std::pair{"tsp", &c.tsp}}) {
    if (auto r = read_optional_unsigned(j, key, kAny, *field); !r) return r;
  }
  // Unlike rid, tgs must be an array; a single string is rejected.
  if (const json* tgs = member(j, "tgs")) {
    c.tgs.emplace();
    if (auto r = read_string_array(*tgs, "tgs", *c.tgs); !r) return r;
  }
  // pid is read into a 64-bit temporary bounded by PeerId's maximum, so the narrowing cast below
  // cannot truncate.
  std::optional<uint64_t> pid;
  if (auto r = read_optional_unsigned(j, "pid", std::numeric_limits<PeerId>::max(), pid); !r) return r;
  if (pid) c.pid = static_cast<PeerId>(*pid);
  return {};
}

FieldResult read_header(const json& j, Header& h) {
  if (!j.is_object()) return fail(std::string("header: expected a JSON object"));
  const json* alg = member(j, "alg");
  if (!alg) return fail(std::string("missing field alg"));
  if (!alg->is_string()) return fail(std::string("field alg: expected a string"));
  const auto& name = alg->get_ref<const std::string&>();
  // The algorithm name is matched exactly; any other spelling, including a different case of
  // "none", is refused.
  if (name == "EdDSA") {
    h.alg = Algorithm::EdDSA;
  } else if (name == "none") {
    h.alg = Algorithm::None;
  } else {
    return fail(fmt::format("field alg: unknown value {}", alg->dump()));
  }
  // kid is optional, and its read decides the header's result.
  return read_optional_string(j, "kid", h.kid);
}

Result<std::string, TokenError> decode_part(std::string_view part) {
  // The decoded bytes become a string with no UTF-8 check here; the JSON parser sees them as they
  // are.
  auto bytes = base64::decode_url(part);
  if (!bytes) return fail(TokenError{TokenError::Kind::Base64, bytes.error().message()});
  return std::string(bytes->begin(), bytes->end());
}

// --- URI syntax (RFC 3986) ---

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character is unreserved, a sub-delimiter, in `extra`, or part of a
// percent-encoded octet.
bool all_of_set(std::string_view s, std::string_view extra) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // A '%' needs two hex digits inside the string: "%41" is skipped as one unit, while "%4" at
      // the end or "%G1" fails.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_ip_future(std::string_view s) {
  // "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  size_t i = 1;
  while (i < s.size() && is_hex(s[i])) ++i;
  // At least one hex digit must follow the v, then a dot, then at least one character: "v1.x"
  // passes, "v.x" and "v1." fail.
  if (i == 1 || i >= s.size() || s[i] != '.' || i + 1 == s.size()) return false;
  for (char c : s.substr(i + 1)) {
    if (!is_unreserved(c) && !is_sub_delim(c) && c != ':') return false;
  }
  return true;
}

bool is_ipv6(std::string_view s) {
  // 45 characters bounds a textual IPv6 address, including one with an IPv4 tail; the copy gives
  // inet_pton the NUL-terminated string it needs.
  if (s.size() > 45) return false;
  std::string copy(s);
  in6_addr addr{};
  return inet_pton(AF_INET6, copy.c_str(), &addr) == 1;
}

}  // namespace

std::string TokenError::message() const {
  switch (kind) {
    case Kind::Format:
      return "token is not formatted correctly";
    case Kind::Base64:
      return "token contains invalid base64 encoding (" + detail + ")";
    case Kind::Json:
      return "token contains invalid json (" + detail + ")";
  }
  // Reached only for a kind value outside the enumerators.
  return "token is not formatted correctly";
}

Result<Header, TokenError> parse_header(std::string_view text) {
  auto j = parse_json(text);
  if (!j) return fail(std::move(j).error());
  Header header;
  if (auto r = read_header(*j, header); !r) return fail(json_error(std::move(r).error()));
  return header;
}

Result<Claims, TokenError> parse_claims(std::string_view text) {
  auto j = parse_json(text);
  if (!j) return fail(std::move(j).error());
  Claims claims;
  if (auto r = read_claims(*j, claims); !r) return fail(json_error(std::move(r).error()));
  return claims;
}

Result<ParsedToken, TokenError> parse(std::string_view text) {
  // The claims part lies between the first and last dots: "h.c.s" gives first 1 and last 3, and
  // "a.b" fails because no dot precedes the last. The part after the last dot is not inspected
  // here and may be empty.
  const size_t last = text.rfind('.');
  if (last == std::string_view::npos) return fail(TokenError::format());
  const size_t first = text.substr(0, last).find('.');
  if (first == std::string_view::npos) return fail(TokenError::format());

  // The header is checked before the claims, so a token bad in both parts reports the header's
  // error.
  auto header_json = decode_part(text.substr(0, first));
  if (!header_json) return fail(std::move(header_json).error());
  auto header = parse_header(*header_json);
  if (!header) return fail(std::move(header).error());

  auto claims_json = decode_part(text.substr(first + 1, last - first - 1));
  if (!claims_json) return fail(std::move(claims_json).error());
  auto claims = parse_claims(*claims_json);
  if (!claims) return fail(std::move(claims).error());

  // Keeps the claims, the whole input text and the header's kid.
  return ParsedToken{std::move(claims).value(), std::string(text), std::move(header->kid)};
}

std::optional<ServerUri> parse_uri(std::string_view text) {
  ServerUri uri;
  uri.text = std::string(text);

  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(),
                   [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }
  uri.scheme = std::string(scheme);
  std::string_view rest = text.substr(colon + 1);
  // Only URIs with an authority are accepted; "mailto:x" fails here.
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  // The authority ends at the first '/', '?' or '#', and rest keeps that delimiter, so a path
  // starts with '/'.
  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  // Userinfo is split off at the last '@', checked and then dropped; ':' is allowed in it.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!all_of_set(authority.substr(0, at), ":")) return std::nullopt;
    authority.remove_prefix(at + 1);
  }

  std::string_view port;
  bool has_port = false;
  // Bracketed hosts must be IPv6 or IPvFuture literals; uri.host keeps them without brackets, and
  // only a ':' port may follow the ']'.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view literal = authority.substr(1, close - 1);
    if (!is_ipv6(literal) && !is_ip_future(literal)) return std::nullopt;
    uri.host = std::string(literal);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
  } else {
    // An unbracketed host cannot contain ':', so the first colon starts the port; percent-encoded
    // octets are accepted and kept encoded in uri.host.
    const size_t port_colon = authority.find(':');
    const std::string_view host = authority.substr(0, port_colon);
    if (host.empty() || !all_of_set(host, "")) return std::nullopt;
    uri.host = std::string(host);
    if (port_colon != std::string_view::npos) {
      port = authority.substr(port_colon + 1);
      has_port = true;
    }
  }
  // An empty port ("host:") is allowed and means no port.
  if (has_port && !port.empty()) {
    // Five digits at most keeps stoul well within range and it cannot throw on this all-digit
    // text; "65536" fails the next check, "123456" this one.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    const unsigned long value = std::stoul(std::string(port));
    if (value > 65535) return std::nullopt;
    uri.port = static_cast<uint16_t>(value);
  }

  // The fragment is cut off first because '?' is legal inside it: "/p#a?b" gives path "/p" and
  // fragment "a?b".
  const size_t fragment_start = rest.find('#');
  if (fragment_start != std::string_view::npos) {
    const std::string_view fragment = rest.substr(fragment_start + 1);
    if (!all_of_set(fragment, ":@/?")) return std::nullopt;
    uri.fragment = std::string(fragment);
    rest = rest.substr(0, fragment_start);
  }
  const size_t query_start = rest.find('?');
  if (query_start != std::string_view::npos) {
    const std::string_view query = rest.substr(query_start + 1);
    if (!all_of_set(query, ":@/?")) return std::nullopt;
    uri.query = std::string(query);
    rest = rest.substr(0, query_start);
  }
  // The path is what remains and may be empty.
  if (!all_of_set(rest, ":@/")) return std::nullopt;
  uri.path = std::string(rest);
  return uri;
}

std::optional<ServerUri> server_uri(const Claims& claims) {
  if (!claims.adr) return std::nullopt;
  return parse_uri("https://" + *claims.adr);
}

bool admits_audience(const Claims& claims, Audience audience, bool default_answer) {
  // Without an aud claim the caller's default decides; with one, the audience must be listed, so
  // an empty array admits none.
  if (!claims.aud) return default_answer;
  if (const auto* one = std::get_if<Audience>(&*claims.aud)) return *one == audience;
  const auto& many = std::get<std::vector<Audience>>(*claims.aud);
  return std::find(many.begin(), many.end(), audience) != many.end();
}

bool similar(const Claims& a, const Claims& b) {
  // Compares uid, cid, rid, nsp, adr, ups, sub, aud and tgs, leaving out exp, nbf, tsp and pid;
  // aud and sub compare by stored form, so "sfu" differs from ["sfu"].
  return a.uid == b.uid && a.cid == b.cid && a.rid == b.rid && a.nsp == b.nsp && a.adr == b.adr &&
         a.ups == b.ups && a.sub == b.sub && a.aud == b.aud && a.tgs == b.tgs;
}

}  // namespace vorn::token
