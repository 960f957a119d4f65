#include "client_lib/room/msgpack_value.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vorn::msgpack_value {

bool Value::as_uint(uint64_t max, uint64_t& out) const {
  const auto* u = get<uint64_t>();
  if (u == nullptr || *u > max) return false;
  out = *u;
  return true;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

std::string_view ReadError::message() const {
  switch (kind) {
    case Kind::Truncated: return "unexpected end of MessagePack data";
    case Kind::Invalid: return "invalid MessagePack marker 0xc1";
    case Kind::DepthLimit: return "MessagePack data nested too deeply";
  }
  return "invalid MessagePack data";
}

// =====================================================================
// Reading
// =====================================================================

namespace {

class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }

  bool u8(uint8_t& out) {
    if (remaining() < 1) return false;
    out = bytes_[pos_++];
    return true;
  }
  bool be(size_t n, uint64_t& out) {
    if (remaining() < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) out = (out << 8) | bytes_[pos_ + i];
    pos_ += n;
    return true;
  }
  bool take(uint64_t n, std::span<const uint8_t>& out) {
    if (n > remaining()) return false;
    out = bytes_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// A container still being filled: how many items (map keys and values count
// one each) it still expects.
struct Frame {
  Value* container;
  uint64_t remaining;
};

constexpr int64_t sign_extend(uint64_t raw, size_t bytes) {
  const unsigned shift = static_cast<unsigned>(64 - 8 * bytes);
  return static_cast<int64_t>(raw << shift) >> shift;
}

Value integer(int64_t v) {
  if (v >= 0) return Value(static_cast<uint64_t>(v));
  return Value(v);
}

// What one marker (with its length fields and inline data) reads as: a
// scalar, or a container header with the number of items that follow.
struct Item {
  Value value;
  uint64_t children = 0;
};

Result<Item, ReadError> read_item(Cursor& c) {
  const auto truncated = fail(ReadError{ReadError::Kind::Truncated});
  uint8_t m = 0;
  if (!c.u8(m)) return truncated;
  uint64_t raw = 0;
  std::span<const uint8_t> data;

  auto text = [&](uint64_t len) -> Result<Item, ReadError> {
    if (!c.take(len, data)) return fail(ReadError{ReadError::Kind::Truncated});
    return Item{Value(std::string(data.begin(), data.end()))};
  };
  auto bin = [&](uint64_t len) -> Result<Item, ReadError> {
    if (!c.take(len, data)) return fail(ReadError{ReadError::Kind::Truncated});
    return Item{Value(Bin(data.begin(), data.end()))};
  };
  auto ext = [&](uint64_t len) -> Result<Item, ReadError> {
    uint8_t type = 0;
    if (!c.u8(type) || !c.take(len, data)) return fail(ReadError{ReadError::Kind::Truncated});
    return Item{Value(Ext{static_cast<int8_t>(type), Bin(data.begin(), data.end())})};
  };
  auto array = [&](uint64_t n) -> Result<Item, ReadError> {
    Array a;
    a.reserve(static_cast<size_t>(std::min<uint64_t>(n, c.remaining())));
    return Item{Value(std::move(a)), n};
  };
  auto map = [&](uint64_t n) -> Result<Item, ReadError> {
    Map entries;
    entries.reserve(static_cast<size_t>(std::min<uint64_t>(n, c.remaining() / 2)));
    return Item{Value(std::move(entries)), 2 * n};
  };
  auto len = [&](size_t n) -> bool { return c.be(n, raw); };

  if (m <= 0x7f) return Item{Value(static_cast<uint64_t>(m))};
  if (m >= 0xe0) return Item{Value(static_cast<int64_t>(static_cast<int8_t>(m)))};
  if ((m & 0xf0) == 0x80) return map(m & 0x0f);
  if ((m & 0xf0) == 0x90) return array(m & 0x0f);
  if ((m & 0xe0) == 0xa0) return text(m & 0x1f);
  switch (m) {
    case 0xc0: return Item{Value(Nil{})};
    case 0xc2: return Item{Value(false)};
    case 0xc3: return Item{Value(true)};
    case 0xc4: if (!len(1)) return truncated; return bin(raw);
    case 0xc5: if (!len(2)) return truncated; return bin(raw);
    case 0xc6: if (!len(4)) return truncated; return bin(raw);
    case 0xc7: if (!len(1)) return truncated; return ext(raw);
    case 0xc8: if (!len(2)) return truncated; return ext(raw);
    case 0xc9: if (!len(4)) return truncated; return ext(raw);
    case 0xca: {
      if (!len(4)) return truncated;
      return Item{Value(std::bit_cast<float>(static_cast<uint32_t>(raw)))};
    }
    case 0xcb: if (!len(8)) return truncated; return Item{Value(std::bit_cast<double>(raw))};
    case 0xcc: if (!len(1)) return truncated; return Item{Value(raw)};
    case 0xcd: if (!len(2)) return truncated; return Item{Value(raw)};
    case 0xce: if (!len(4)) return truncated; return Item{Value(raw)};
    case 0xcf: if (!len(8)) return truncated; return Item{Value(raw)};
    case 0xd0: if (!len(1)) return truncated; return Item{integer(sign_extend(raw, 1))};
    case 0xd1: if (!len(2)) return truncated; return Item{integer(sign_extend(raw, 2))};
    case 0xd2: if (!len(4)) return truncated; return Item{integer(sign_extend(raw, 4))};
    case 0xd3: if (!len(8)) return truncated; return Item{integer(static_cast<int64_t>(raw))};
    case 0xd4: return ext(1);
    case 0xd5: return ext(2);
    case 0xd6: return ext(4);
    case 0xd7: return ext(8);
    case 0xd8: return ext(16);
    case 0xd9: if (!len(1)) return truncated; return text(raw);
    case 0xda: if (!len(2)) return truncated; return text(raw);
    case 0xdb: if (!len(4)) return truncated; return text(raw);
    case 0xdc: if (!len(2)) return truncated; return array(raw);
    case 0xdd: if (!len(4)) return truncated; return array(raw);
    case 0xde: if (!len(2)) return truncated; return map(raw);
    case 0xdf: if (!len(4)) return truncated; return map(raw);
    default: return fail(ReadError{ReadError::Kind::Invalid});  // 0xc1
  }
}

// Puts `v` into the container of `top` and returns where it now lives.
Value* place(Frame& top, Value v) {
  if (auto* a = top.container->get<Array>()) {
    a->push_back(std::move(v));
    --top.remaining;
    return &a->back();
  }
  auto& entries = *top.container->get<Map>();
  // Keys come when an even number of items is left.
  const bool is_key = top.remaining % 2 == 0;
  --top.remaining;
  if (is_key) {
    entries.push_back(MapEntry{std::move(v), Value()});
    return &entries.back().key;
  }
  entries.back().value = std::move(v);
  return &entries.back().value;
}

}  // namespace

Result<Value, ReadError> read(std::span<const uint8_t> bytes, size_t& consumed, size_t max_depth) {
  consumed = 0;
  Cursor c(bytes);
  Value root;
  std::vector<Frame> stack;
  bool have_root = false;
  while (!have_root || !stack.empty()) {
    auto item = read_item(c);
    if (!item) return fail(item.error());
    const uint64_t children = item->children;
    const bool container = item->value.get<Array>() != nullptr || item->value.get<Map>() != nullptr;
    if (container && stack.size() >= max_depth) return fail(ReadError{ReadError::Kind::DepthLimit});
    Value* placed = nullptr;
    if (!have_root) {
      root = std::move(item->value);
      placed = &root;
      have_root = true;
    } else {
      placed = place(stack.back(), std::move(item->value));
    }
    if (children > 0) stack.push_back(Frame{placed, children});
    while (!stack.empty() && stack.back().remaining == 0) stack.pop_back();
  }
  consumed = c.position();
  return root;
}

// =====================================================================
// JSON writing
// =====================================================================

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xe0) == 0xc0) {
      len = 2;
      cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3;
      cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cb = static_cast<uint8_t>(s[i + k]);
      if ((cb & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cb & 0x3f);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto b = static_cast<uint8_t>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_bytes(std::string& out, std::span<const uint8_t> bytes) {
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(bytes[i]);
  }
  out.push_back(']');
}

template <typename F>
void write_float(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  out += text;
  // Keep it a float for the reader: 1.0 must not come back as the integer 1.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

// Writes a scalar; containers are handled by the caller's stack.
void write_scalar(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Nil>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          write_float(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (valid_utf8(x)) {
            write_string(out, x);
          } else {
            write_bytes(out, {reinterpret_cast<const uint8_t*>(x.data()), x.size()});
          }
        } else if constexpr (std::is_same_v<T, Bin>) {
          write_bytes(out, x);
        } else if constexpr (std::is_same_v<T, Ext>) {
          out += '[' + std::to_string(x.type) + ',';
          write_bytes(out, x.data);
          out += ']';
        }
      },
      v.storage());
}

bool write_key(std::string& out, const Value& key) {
  if (const auto* s = key.text(); s != nullptr && valid_utf8(*s)) {
    write_string(out, *s);
  } else if (const auto* u = key.get<uint64_t>()) {
    out += '"' + std::to_string(*u) + '"';
  } else if (const auto* i = key.get<int64_t>()) {
    out += '"' + std::to_string(*i) + '"';
  } else {
    return false;
  }
  out.push_back(':');
  return true;
}

struct WriteFrame {
  const Value* container;
  size_t next = 0;
};

}  // namespace

Result<std::string, JsonWriteError> to_json(const Value& value) {
  std::string out;
  std::vector<WriteFrame> stack;
  const Value* pending = &value;
  for (;;) {
    if (pending != nullptr) {
      if (pending->get<Array>() != nullptr) {
        out.push_back('[');
        stack.push_back(WriteFrame{pending});
      } else if (pending->get<Map>() != nullptr) {
        out.push_back('{');
        stack.push_back(WriteFrame{pending});
      } else {
        write_scalar(out, *pending);
      }
      pending = nullptr;
    }
    if (stack.empty()) break;
    WriteFrame& top = stack.back();
    if (const auto* a = top.container->get<Array>()) {
      if (top.next == a->size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (top.next > 0) out.push_back(',');
      pending = &(*a)[top.next++];
    } else if (const auto* entries = top.container->get<Map>()) {
      if (top.next == entries->size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (top.next > 0) out.push_back(',');
      const MapEntry& entry = (*entries)[top.next++];
      if (!write_key(out, entry.key)) return fail(JsonWriteError{});
      pending = &entry.value;
    }
  }
  return out;
}

}  // namespace vorn::msgpack_value
