/*
 * A QPACK field-section codec that uses only the static table: encoding emits indexed or literal
 * lines without Huffman coding, and decoding refuses dynamic table references as NotSupported.
 * decode_field_section reads the two prefix integers, then decodes field lines until the cursor is
 * empty, each through read_int, read_string and the static table. add_field checks every line
 * before it enters the HeaderSection and routes pseudo-headers into their slots. Huffman literals
 * are decoded by walking a tree built once, on first use, from the canonical code lengths. Table
 * and header lookups are linear scans that return the first match.
 */
#include "common/h3/qpack.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "common/utf8.hpp"

namespace vorn::h3 {

namespace {

// Views of string literals, so the whole table can be constexpr.
struct StaticEntry {
  std::string_view name;
  std::string_view value;
};

// RFC 9204 Appendix A.
constexpr std::array<StaticEntry, kStaticTableSize> kStaticTable{{
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
}};

// Code lengths of the RFC 7541 Appendix B Huffman code, symbols 0 to 255 and
// EOS (256). The code is canonical: codes are assigned in order of (length,
// symbol), so the lengths determine it.
constexpr std::array<uint8_t, 257> kHuffmanLengths{
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  // 0
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  // 16
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   // 32
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  // 48
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   // 64
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,   // 80
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   // 96
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  // 112
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  // 128
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  // 144
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  // 160
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  // 176
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  // 192
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  // 208
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  // 224
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,  // 240
    30,                                                              // EOS
};
// The end-of-string symbol; huffman_decode rejects it wherever it appears in a string.
constexpr uint16_t kEos = 256;

// Binary decoding tree: 256 internal nodes (the code is complete) and 257
// leaves. A child value below 0x8000 is a node index, otherwise a leaf with
// the symbol in the low bits.
struct HuffmanTree {
  // Marks a child as a leaf; huffman_decode masks the symbol out with 0x1ff.
  static constexpr uint16_t kLeaf = 0x8000;
  // An unassigned child, seen only while the tree is being built.
  static constexpr uint16_t kNone = 0xffff;
  // nodes[0] is the root; each entry holds the children for bit 0 and bit 1.
  std::vector<std::array<uint16_t, 2>> nodes;

  // Assigns canonical codes: symbols are stably sorted by length, so equal lengths keep symbol
  // order, and each code is the previous one plus one, shifted left by any growth in length. For
  // lengths 2, 2 and 3 this gives 00, 01 and 100.
  HuffmanTree() {
    std::array<uint16_t, 257> order{};
    for (uint16_t s = 0; s < 257; ++s) order[s] = s;
    std::stable_sort(order.begin(), order.end(),
                     [](uint16_t a, uint16_t b) { return kHuffmanLengths[a] < kHuffmanLengths[b]; });
    nodes.push_back({kNone, kNone});
    uint32_t code = 0;
    uint8_t prev_len = kHuffmanLengths[order[0]];
    for (uint16_t sym : order) {
      const uint8_t len = kHuffmanLengths[sym];
      // The shift is never negative, as the sort makes lengths non-decreasing.
      code <<= (len - prev_len);
      prev_len = len;
      size_t node = 0;
      // Walks every bit but the last from the root, most significant first, creating nodes on the
      // way; the last bit then places the leaf.
      for (int bit = len - 1; bit > 0; --bit) {
        const size_t dir = (code >> bit) & 1;
        if (nodes[node][dir] == kNone) {
          nodes[node][dir] = static_cast<uint16_t>(nodes.size());
          nodes.push_back({kNone, kNone});
        }
        node = nodes[node][dir];
      }
      nodes[node][code & 1] = static_cast<uint16_t>(kLeaf | sym);
      ++code;
    }
  }
};

const HuffmanTree& huffman_tree() {
  // C++ runs this initialization once, even if the first calls are concurrent.
  static const HuffmanTree tree;
  return tree;
}

// An error with no detail text.
QpackError err(QpackError::Kind kind) { return QpackError{kind, {}}; }

// RFC 9204 section 4.1.1 prefixed integer; up to 64 bits.
Result<uint64_t, QpackError> read_int(ChainCursor& c, unsigned prefix_bits) {
  // Example with a 5-bit prefix: 1f 9a 0a gives 31 + 26 + (10 << 7) = 1337. Bits above the prefix
  // are masked off, so flag bits never enter the value.
  auto first = c.read_u8();
  if (!first) return fail(err(QpackError::Kind::UnexpectedEnd));
  const uint64_t mask = (uint64_t{1} << prefix_bits) - 1;
  uint64_t value = *first & mask;
  // A prefix with all bits set means continuation bytes follow, so a value equal to the mask needs
  // a trailing zero byte.
  if (value < mask) return value;
  unsigned shift = 0;
  for (;;) {
    auto b = c.read_u8();
    if (!b) return fail(err(QpackError::Kind::UnexpectedEnd));
    const uint64_t add = *b & 0x7f;
    // Rejects a group that would lose bits when shifted, and below it a sum that would wrap, so
    // any value past 64 bits is Malformed rather than truncated.
    if (shift > 63 || add > (std::numeric_limits<uint64_t>::max() >> shift)) {
      return fail(err(QpackError::Kind::Malformed));
    }
    const uint64_t shifted = add << shift;
    if (value > std::numeric_limits<uint64_t>::max() - shifted) return fail(err(QpackError::Kind::Malformed));
    value += shifted;
    shift += 7;
    if ((*b & 0x80) == 0) return value;
  }
}

// A string literal whose length has `prefix_bits` bits and whose Huffman
// flag is the bit just above them.
Result<std::string, QpackError> read_string(ChainCursor& c, unsigned prefix_bits) {
  // The Huffman flag is peeked before read_int consumes that byte; with a 7-bit prefix, 0x83 means
  // a Huffman string of 3 bytes.
  auto first = c.peek_u8();
  if (!first) return fail(err(QpackError::Kind::UnexpectedEnd));
  const bool huffman = (*first >> prefix_bits) & 1;
  auto len = read_int(c, prefix_bits);
  if (!len) return fail(len.error());
  // Checked before allocating, so an oversized announced length fails as UnexpectedEnd without a
  // large allocation.
  if (*len > c.remaining()) return fail(err(QpackError::Kind::UnexpectedEnd));
  std::vector<uint8_t> raw(static_cast<size_t>(*len));
  c.read_into(raw);
  if (!huffman) return std::string(raw.begin(), raw.end());
  auto decoded = huffman_decode(raw);
  // Any Huffman failure, including bad padding or an EOS symbol, surfaces as Malformed.
  if (!decoded) return fail(err(QpackError::Kind::Malformed));
  return std::move(*decoded);
}

// Mirror of read_int. With flags 0xc0 and a 6-bit prefix, 10 becomes the single byte 0xca, and 63
// becomes 0xff followed by 0x00.
void write_int(std::vector<uint8_t>& out, uint8_t flags, unsigned prefix_bits, uint64_t value) {
  const uint64_t mask = (uint64_t{1} << prefix_bits) - 1;
  if (value < mask) {
    out.push_back(static_cast<uint8_t>(flags | value));
    return;
  }
  out.push_back(static_cast<uint8_t>(flags | mask));
  value -= mask;
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// Always writes the raw form: callers pass flags whose Huffman bit, just above the prefix, is
// clear.
void write_string(std::vector<uint8_t>& out, uint8_t flags, unsigned prefix_bits, std::string_view s) {
  write_int(out, flags, prefix_bits, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Picks the shortest of three forms. ":method" with "CONNECT" matches row 15, so it is written as
// the single byte 0xcf; a known name with another value references the first row of that name and
// carries the value as a literal.
void encode_field(std::string_view name, std::string_view value, std::vector<uint8_t>& out) {
  if (auto i = static_find(name, value)) {
    write_int(out, 0xc0, 6, *i);  // indexed, static
  } else if (auto n = static_find_name(name)) {
    write_int(out, 0x50, 4, *n);  // literal with static name reference
    write_string(out, 0x00, 7, value);
  } else {
    write_string(out, 0x20, 3, name);  // literal with literal name
    write_string(out, 0x00, 7, value);
  }
}

// Uppercase letters are refused, so header names must be lowercase.
bool is_lower_tchar(uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_lower_tchar(static_cast<uint8_t>(c)); });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<uint8_t>(ch);
    // Control bytes other than tab, and DEL, are refused; bytes from 0x80 up pass.
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// nullptr for a pseudo-header name that has no slot.
std::optional<std::string>* pseudo_slot(PseudoHeaders& p, std::string_view name) {
  if (name == ":method") return &p.method;
  if (name == ":scheme") return &p.scheme;
  if (name == ":authority") return &p.authority;
  if (name == ":path") return &p.path;
  if (name == ":protocol") return &p.protocol;
  if (name == ":status") return &p.status;
  return nullptr;
}

// Pseudo-headers skip the name and value checks but must be known, appear once and be valid UTF-8.
// Other fields are checked and appended in order, keeping duplicates. An empty name takes the
// second path and fails as InvalidHeaderName.
Result<void, QpackError> add_field(HeaderSection& section, std::string name, std::string value) {
  if (!name.empty() && name[0] == ':') {
    auto* slot = pseudo_slot(section.pseudo, name);
    if (!slot) return fail(err(QpackError::Kind::Malformed));
    if (slot->has_value()) return fail(err(QpackError::Kind::RepeatedPseudoHeader));
    const auto* p = reinterpret_cast<const uint8_t*>(value.data());
    if (auto e = utf8_error({p, value.size()})) return fail(QpackError{QpackError::Kind::InvalidEncoding, *e});
    *slot = std::move(value);
    return {};
  }
  if (!valid_header_name(name)) return fail(err(QpackError::Kind::InvalidHeaderName));
  if (!valid_header_value(value)) return fail(err(QpackError::Kind::InvalidHeaderValue));
  section.fields.append(std::move(name), std::move(value));
  return {};
}

Result<void, QpackError> decode_field_line(ChainCursor& c, HeaderSection& section) {
  // Not checked: the only caller loops while bytes remain, so the first byte exists.
  const uint8_t first = *c.peek_u8();
  if (first & 0x80) {  // indexed field line: 1Txxxxxx
    auto index = read_int(c, 6);
    if (!index) return fail(index.error());
    // A clear T bit means a dynamic table reference.
    if ((first & 0x40) == 0) return fail(err(QpackError::Kind::NotSupported));
    if (*index >= kStaticTableSize) return fail(err(QpackError::Kind::Malformed));
    const auto& e = kStaticTable[*index];
    return add_field(section, std::string(e.name), std::string(e.value));
  }
  if (first & 0x40) {  // literal with name reference: 01NTxxxx
    auto index = read_int(c, 4);
    if (!index) return fail(index.error());
    // The 0x10 bit is T in this form; the N bit is not examined.
    if ((first & 0x10) == 0) return fail(err(QpackError::Kind::NotSupported));
    if (*index >= kStaticTableSize) return fail(err(QpackError::Kind::Malformed));
    auto value = read_string(c, 7);
    if (!value) return fail(value.error());
    return add_field(section, std::string(kStaticTable[*index].name), std::move(*value));
  }
  // read_string with 3 prefix bits takes its Huffman flag from 0x08, the H bit of this form.
  if (first & 0x20) {  // literal with literal name: 001NHxxx
    auto name = read_string(c, 3);
    if (!name) return fail(name.error());
    auto value = read_string(c, 7);
    if (!value) return fail(value.error());
    return add_field(section, std::move(*name), std::move(*value));
  }
  // Post-base forms refer to the dynamic table.
  return fail(err(QpackError::Kind::NotSupported));
}

}  // namespace

std::string QpackError::message() const {
  switch (kind) {
    case Kind::Malformed: return "malformed";
    case Kind::UnexpectedEnd: return "unexpected end";
    case Kind::NotSupported: return "not supported";
    case Kind::RepeatedPseudoHeader: return "repeated pseudo-header";
    // Carries utf8_error's text, which add_field stored in detail.
    case Kind::InvalidEncoding: return detail;
    case Kind::InvalidHeaderName: return "invalid HTTP header name";
    case Kind::InvalidHeaderValue: return "failed to parse header value";
  }
  return "malformed";
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

// Every value for the name, in the order the fields were added.
std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (n == name) out.emplace_back(v);
  }
  return out;
}

std::optional<size_t> static_find(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < kStaticTable.size(); ++i) {
    if (kStaticTable[i].name == name && kStaticTable[i].value == value) return i;
  }
  return std::nullopt;
}

std::optional<size_t> static_find_name(std::string_view name) {
  for (size_t i = 0; i < kStaticTable.size(); ++i) {
    if (kStaticTable[i].name == name) return i;
  }
  return std::nullopt;
}

// Writes a zero Required Insert Count and Delta Base, so the section depends on no dynamic table.
// Pseudo-headers come first in a fixed order, as HTTP/3 requires them before regular fields.
void encode_field_section(const HeaderSection& section, std::vector<uint8_t>& out) {
  out.push_back(0x00);  // Required Insert Count
  out.push_back(0x00);  // Delta Base
  const auto& p = section.pseudo;
  const std::pair<std::string_view, const std::optional<std::string>*> pseudo[] = {
      {":method", &p.method}, {":scheme", &p.scheme},     {":authority", &p.authority},
      {":path", &p.path},     {":protocol", &p.protocol}, {":status", &p.status},
  };
  for (const auto& [name, value] : pseudo) {
    if (value->has_value()) encode_field(name, **value, out);
  }
  for (const auto& [name, value] : section.fields) encode_field(name, value, out);
}

Result<HeaderSection, QpackError> decode_field_section(ChainCursor& cursor) {
  // The two prefix bytes are the least a section can have; two bytes with no field lines decode to
  // an empty section.
  if (cursor.remaining() < 2) return fail(err(QpackError::Kind::UnexpectedEnd));
  auto required_insert_count = read_int(cursor, 8);
  if (!required_insert_count) return fail(required_insert_count.error());
  // Any nonzero count would reference dynamic table entries.
  if (*required_insert_count != 0) return fail(err(QpackError::Kind::NotSupported));
  auto delta_base = read_int(cursor, 7);  // meaningless without a dynamic table
  if (!delta_base) return fail(delta_base.error());
  HeaderSection section;
  // Decodes until the cursor is empty, so the cursor must be limited to this section;
  // decode_payload passes a limited one.
  while (cursor.remaining() > 0) {
    auto r = decode_field_line(cursor, section);
    if (!r) return fail(r.error());
  }
  return section;
}

// Copies the bytes into a one-buffer chain to reuse the cursor decoder.
Result<HeaderSection, QpackError> decode_field_section(std::span<const uint8_t> bytes) {
  BufferChain chain;
  chain.push(Bytes::copy_from(bytes));
  ChainCursor cursor = chain.cursor();
  return decode_field_section(cursor);
}

std::optional<std::string> huffman_decode(std::span<const uint8_t> bytes) {
  const auto& nodes = huffman_tree().nodes;
  std::string out;
  out.reserve(bytes.size() * 8 / 5);
  size_t node = 0;
  unsigned pending_bits = 0;  // bits read since the last complete symbol
  bool pending_all_ones = true;
  // Walks the tree one bit at a time, most significant first; each leaf emits its symbol and
  // restarts at the root.
  for (uint8_t byte : bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      const unsigned dir = (byte >> bit) & 1;
      const uint16_t next = nodes[node][dir];
      ++pending_bits;
      // These feed the padding check after the loop: leftover bits must be fewer than eight and
      // all ones, so three trailing 1 bits are accepted, while 101 or a full extra byte of ones is
      // rejected.
      pending_all_ones = pending_all_ones && dir == 1;
      if (next & HuffmanTree::kLeaf) {
        const uint16_t sym = next & 0x1ff;
        if (sym == kEos) return std::nullopt;
        out.push_back(static_cast<char>(sym));
        node = 0;
        pending_bits = 0;
        pending_all_ones = true;
      } else {
        node = next;
      }
    }
  }
  // Padding: a prefix of EOS (all ones), shorter than 8 bits.
  if (pending_bits > 7 || !pending_all_ones) return std::nullopt;
  return out;
}

}  // namespace vorn::h3
