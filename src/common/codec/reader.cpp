/*
 * Decodes the two room messages a server sends from MessagePack bytes. Each public decoder builds
 * a Reader over the bytes and calls read_variant to consume the one-entry map and its key. It then
 * calls read_record on the variant's content, passing a lambda that fills the message field by
 * field index. read_key and match_key resolve keys given as strings, byte strings or integer
 * indices against a NameTable's names. Reader failures become Read errors; type mismatches, bad
 * UTF-8, and duplicate, missing or unknown entries become Value errors whose text names what was
 * expected.
 */
#include "common/codec/reader.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/codec/fields.hpp"
#include "common/msgpack_io.hpp"
#include "common/utf8.hpp"

namespace vorn::codec {

namespace {

using msgpack_io::Family;
using msgpack_io::marker_info;
using msgpack_io::Reader;
using msgpack_io::ReadError;

DecodeError read_error(ReadError e) { return DecodeError{DecodeError::Kind::Read, std::string(msgpack_io::message(e))}; }
DecodeError value_error(std::string text) { return DecodeError{DecodeError::Kind::Value, std::move(text)}; }

// Extension and unassigned markers both fall through to the word "extension".
std::string_view describe_marker(uint8_t m) {
  switch (marker_info(m).family) {
    case Family::Integer: return "integer";
    case Family::Map: return "map";
    case Family::Array: return "sequence";
    case Family::String: return "string";
    case Family::Binary: return "byte array";
    case Family::Nil: return "unit value";
    case Family::Boolean: return "boolean";
    case Family::Float: return "floating point";
    case Family::Extension:
    case Family::Unassigned: break;
  }
  return "extension";
}

// For example, a map marker where "a string" was expected gives "invalid type: map, expected a
// string".
DecodeError invalid_type(uint8_t marker, std::string_view expected) {
  return value_error(fmt::format("invalid type: {}, expected {}", describe_marker(marker), expected));
}

// Copies the bytes as they are, with no UTF-8 check, so names read from keys may hold any bytes.
std::string to_text(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// A key or variant name: text or bytes by name, or an integer index.
struct Key {
  std::optional<std::string> name;
  uint64_t index = 0;
};

// Peeks first so a failure can name the marker. Strings and byte arrays become names; anything
// else must read as an unsigned integer. Every read_uint failure, including a negative integer or
// a cut-off buffer, is reported as invalid type "identifier" rather than as a read error.
Result<Key, DecodeError> read_key(Reader& r) {
  auto m = r.peek_marker();
  if (!m) return fail(read_error(m.error()));
  const Family family = marker_info(*m).family;
  if (family == Family::String) {
    auto s = r.read_str();
    if (!s) return fail(read_error(s.error()));
    return Key{to_text(*s), 0};
  }
  if (family == Family::Binary) {
    auto b = r.read_bin();
    if (!b) return fail(read_error(b.error()));
    return Key{to_text(*b), 0};
  }
  auto i = r.read_uint(std::numeric_limits<uint64_t>::max());
  if (!i) return fail(invalid_type(*m, "identifier"));
  return Key{std::nullopt, *i};
}

// Which of `names` the key designates, or nothing for an unknown key.
std::optional<size_t> match_key(const Key& key, std::span<const std::string_view> names) {
  // A named key only matches equal text and an index key only matches its position, so a name "0"
  // never matches index 0. With names {"message"}, index 0 gives 0 and index 1 gives nothing.
  for (size_t i = 0; i < names.size(); ++i) {
    if (key.name ? *key.name == names[i] : key.index == i) return i;
  }
  return std::nullopt;
}

// A record as a map (keys by name or index; unknown keys skipped) or as an
// array in declaration order (extra elements skipped). `field` reads the
// value of each field; missing fields are reported by name.
template <typename Index, size_t N, typename F>
Result<void, DecodeError> read_record(Reader& r, const NameTable<Index, N>& fields, F&& field) {
  auto m = r.peek_marker();
  if (!m) return fail(read_error(m.error()));
  // One flag per field. Every flag left unset fails as missing below, so all fields are required
  // in both forms.
  std::vector<bool> seen(N, false);
  const Family family = marker_info(*m).family;
  // Array form: element i is field i. Elements past N are skipped, and fewer than N leave the
  // later fields missing; with N = 1 and three elements, field 0 is read and two values are
  // skipped.
  if (family == Family::Array) {
    auto len = r.read_array_len();
    if (!len) return fail(read_error(len.error()));
    for (uint32_t i = 0; i < *len; ++i) {
      if (i < seen.size()) {
        // The callback must consume exactly one value, because the next key or element is read
        // from wherever it leaves the reader.
        if (auto f = field(static_cast<Index>(i), r); !f) return f;
        seen[i] = true;
      } else if (auto s = r.skip_value(); !s) {
        return fail(read_error(s.error()));
      }
    }
  } else if (family == Family::Map) {
    auto len = r.read_map_len();
    if (!len) return fail(read_error(len.error()));
    // Map form: a key naming no field has its value skipped. A field seen twice fails before its
    // second value is read.
    for (uint32_t i = 0; i < *len; ++i) {
      auto key = read_key(r);
      if (!key) return fail(key.error());
      auto which = match_key(*key, fields.all());
      if (!which) {
        if (auto s = r.skip_value(); !s) return fail(read_error(s.error()));
        continue;
      }
      if (seen[*which]) return fail(value_error(fmt::format("duplicate field `{}`", fields.names[*which])));
      if (auto f = field(static_cast<Index>(*which), r); !f) return f;
      seen[*which] = true;
    }
  } else {
    return fail(invalid_type(*m, fields.what));
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) return fail(value_error(fmt::format("missing field `{}`", fields.names[i])));
  }
  return {};
}

// The one-entry map of a choice whose variants carry data; returns the
// variant and leaves the reader at its content.
template <typename Index, size_t N>
Result<Index, DecodeError> read_variant(Reader& r, const NameTable<Index, N>& variants) {
  // Only a map of exactly one entry is accepted. On success the reader sits at that entry's value,
  // which the caller must read next. An unknown index reports the bound: with N = 2, key 5 gives
  // "expected variant index 0 <= i < 2".
  auto m = r.peek_marker();
  if (!m) return fail(read_error(m.error()));
  if (marker_info(*m).family != Family::Map) return fail(invalid_type(*m, variants.what));
  auto len = r.read_map_len();
  if (!len) return fail(read_error(len.error()));
  if (*len != 1) return fail(value_error(fmt::format("invalid length {}, expected map with a single key", *len)));
  auto key = read_key(r);
  if (!key) return fail(key.error());
  if (auto which = match_key(*key, variants.all())) return static_cast<Index>(*which);
  if (key->name) return fail(value_error(unknown_variant_text(*key->name, variants.all())));
  return fail(value_error(
      fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", key->index, N)));
}

Result<std::string, DecodeError> read_text(Reader& r) {
  auto m = r.peek_marker();
  if (!m) return fail(read_error(m.error()));
  auto s = r.read_str();
  // Only a type mismatch is reworded as invalid type; other reader errors, such as truncation,
  // pass through as read errors.
  if (!s) return fail(s.error() == ReadError::TypeMismatch ? invalid_type(*m, "a string") : read_error(s.error()));
  // UTF-8 is checked before the copy, so an invalid string never reaches the message.
  if (auto e = utf8_error(*s)) return fail(value_error(*e));
  return to_text(*s);
}

template <typename T>
Result<void, DecodeError> read_signed(Reader& r, T& out, std::string_view what) {
  auto m = r.peek_marker();
  if (!m) return fail(read_error(m.error()));
  // T's own limits are the bounds, so for int32_t a value of 2^31 fails inside read_int. Only
  // TypeMismatch becomes invalid type `what`.
  auto v = r.read_int(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  if (!v) {
    if (v.error() == ReadError::TypeMismatch) return fail(invalid_type(*m, what));
    return fail(read_error(v.error()));
  }
  out = static_cast<T>(*v);
  return {};
}

Result<void, DecodeError> read_u64(Reader& r, uint64_t& out) {
  auto m = r.peek_marker();
  if (!m) return fail(read_error(m.error()));
  // The full 64-bit unsigned range is accepted; negative integers and other types fail in
  // read_uint.
  auto v = r.read_uint(std::numeric_limits<uint64_t>::max());
  if (!v) {
    if (v.error() == ReadError::TypeMismatch) return fail(invalid_type(*m, "u64"));
    return fail(read_error(v.error()));
  }
  out = *v;
  return {};
}

}  // namespace

// Any variant other than Ok is read as Rejected. Its callback ignores which field it gets and
// reads every field's value as text into message.
Result<BidiHelloResponse, DecodeError> decode_bidi_hello_response(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  auto which = read_variant(r, kBidiHelloResponseVariants);
  if (!which) return fail(which.error());
  if (*which == BidiHelloResponseVariant::Ok) {
    // The Ok content must still be a valid, complete record; its callback reads nothing.
    auto ok = read_record(r, kOkFields, [](OkField, Reader&) -> Result<void, DecodeError> { return {}; });
    if (!ok) return fail(ok.error());
    return BidiHelloResponse{BidiHelloResponse::Ok{}};
  }
  BidiHelloResponse::Rejected rejected;
  auto rec = read_record(r, kRejectedFields, [&](RejectedField, Reader& in) -> Result<void, DecodeError> {
    auto text = read_text(in);
    if (!text) return fail(text.error());
    rejected.message = std::move(*text);
    return {};
  });
  if (!rec) return fail(rec.error());
  return BidiHelloResponse{std::move(rejected)};
}

Result<UniHello, DecodeError> decode_uni_hello(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  // The variant index is not examined after a successful read: every variant's content is read as
  // a socket record.
  auto which = read_variant(r, kUniHelloVariants);
  if (!which) return fail(which.error());
  UniHello hello;
  auto rec = read_record(r, kHelloSocketFields, [&](HelloSocketField f, Reader& in) -> Result<void, DecodeError> {
    switch (f) {
      case HelloSocketField::address: return read_u64(in, hello.socket.address);
      case HelloSocketField::priority: return read_signed(in, hello.socket.priority, "i32");
      case HelloSocketField::label: return read_signed(in, hello.socket.label, "i32");
    }
    // Reached only for a value outside the enum's cases; no value is read then.
    return {};
  });
  if (!rec) return fail(rec.error());
  return hello;
}

}  // namespace vorn::codec
