/*
 * Decodes MessagePack bytes into a tree of Value nodes, totals the memory such a tree holds, and
 * writes it as compact JSON. Each of the three uses an explicit stack, so deeply nested input
 * cannot exhaust the call stack. read takes one marker at a time through read_item and hands each
 * result to place, which puts it into the innermost open container; a Frame stays on the stack
 * while its container still expects items. measure and to_json walk a finished tree depth first
 * with a stack of container and next-index pairs, visiting map keys and values in turn.
 */
#include "client_lib/room/msgpack_value.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/msgpack_io.hpp"
#include "common/utf8.hpp"

namespace vorn::msgpack_value {

// Only the unsigned alternative qualifies. Negatives are stored as int64_t, so they fail, as do
// non-integers, and in each failing case out is left untouched.
bool Value::as_uint(uint64_t max, uint64_t& out) const {
  const auto* u = get<uint64_t>();
  if (u == nullptr || *u > max) return false;
  out = *u;
  return true;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// Gives one fixed text per kind; the trailing return covers a kind value outside the enumerators.
std::string_view ReadError::message() const {
  switch (kind) {
    case Kind::Truncated: return "unexpected end of MessagePack data";
    case Kind::Invalid: return "invalid MessagePack marker 0xc1";
    case Kind::DepthLimit: return "MessagePack data nested too deeply";
    case Kind::ElementLimit: return "MessagePack data holds too many elements";
  }
  return "invalid MessagePack data";
}

// =====================================================================
// Reading
// =====================================================================

namespace {

// Reads forward through a borrowed span. Each reader checks the remaining length first, and a
// failed read leaves the position where it was.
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
  // Assembles n bytes big-endian, so the first byte read ends up most significant: bytes 01 02
  // give 258.
  bool be(size_t n, uint64_t& out) {
    if (remaining() < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) out = (out << 8) | bytes_[pos_ + i];
    pos_ += n;
    return true;
  }
  // n is compared with the remaining bytes before it is narrowed to size_t, so a 64-bit length
  // that cannot fit is refused rather than wrapped.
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
  // Points into the tree being built. It stays valid because reading is depth first: the parent
  // gains no further elements until this frame is popped.
  Value* container;
  uint64_t remaining;
};

// Widens a two's complement value of `bytes` bytes by shifting it to the top and arithmetically
// back, which copies its sign bit. Raw 0xff with one byte gives -1, and 0x8000 with two bytes
// gives -32768.
constexpr int64_t sign_extend(uint64_t raw, size_t bytes) {
  const unsigned shift = static_cast<unsigned>(64 - 8 * bytes);
  return static_cast<int64_t>(raw << shift) >> shift;
}

// Keeps the rule that a non-negative integer is stored unsigned even when it was written in a
// signed form: a signed 5 becomes uint64_t 5.
Value integer(int64_t v) {
  if (v >= 0) return Value(static_cast<uint64_t>(v));
  return Value(v);
}

// What one marker (with its length fields and inline data) reads as: a
// scalar, or a container header with the number of items that follow.
struct Item {
  Value value;
  // For a container, the number of items still to read, counting a map's keys and values
  // separately; zero for scalars and for empty containers.
  uint64_t children = 0;
};

// `room` bounds what a container header reserves: no more elements than the
// reader will still accept.
Result<Item, ReadError> read_item(Cursor& c, size_t room) {
  using msgpack_io::Family;
  // Every short read below returns this error.
  const auto truncated = fail(ReadError{ReadError::Kind::Truncated});
  uint8_t m = 0;
  if (!c.u8(m)) return truncated;
  const msgpack_io::MarkerInfo& info = msgpack_io::marker_info(m);
  // Fixed forms carry their length in the marker; otherwise a big-endian length field of
  // length_field bytes follows and replaces it.
  uint64_t length = info.inline_length;
  if (info.length_field > 0 && !c.be(info.length_field, length)) return truncated;
  std::span<const uint8_t> data;
  uint64_t raw = 0;
  switch (info.family) {
    case Family::Nil: return Item{Value(Nil{})};
    // Only the true marker yields true.
    case Family::Boolean: return Item{Value(m == 0xc3)};
    case Family::Integer:
      // Positive and negative fixints hold their value in the marker itself, so no data bytes
      // follow them.
      if (m <= 0x7f) return Item{Value(static_cast<uint64_t>(m))};
      if (m >= 0xe0) return Item{Value(static_cast<int64_t>(static_cast<int8_t>(m)))};
      if (!c.be(info.data, raw)) return truncated;
      if (info.is_signed) return Item{integer(sign_extend(raw, info.data))};
      return Item{Value(raw)};
    case Family::Float:
      if (!c.be(info.data, raw)) return truncated;
      // The raw bits are reinterpreted rather than converted, so signed zeros and NaN payloads
      // keep their bits.
      if (info.data == 4) return Item{Value(std::bit_cast<float>(static_cast<uint32_t>(raw)))};
      return Item{Value(std::bit_cast<double>(raw))};
    case Family::String:
      if (!c.take(length, data)) return truncated;
      // Copied as raw bytes without a UTF-8 check, so text keeps whatever bytes were sent.
      return Item{Value(std::string(data.begin(), data.end()))};
    case Family::Binary:
      if (!c.take(length, data)) return truncated;
      return Item{Value(Bin(data.begin(), data.end()))};
    case Family::Extension: {
      uint8_t type = 0;
      // The extension's type byte comes before its data and is read as signed.
      if (!c.u8(type) || !c.take(length, data)) return truncated;
      return Item{Value(Ext{static_cast<int8_t>(type), Bin(data.begin(), data.end())})};
    }
    case Family::Array: {
      Array items;
      // The reservation is capped by the bytes left, since each item needs at least one, and by
      // the element room. A forged huge count therefore cannot force a huge allocation before its
      // items are seen.
      items.reserve(static_cast<size_t>(std::min<uint64_t>({length, c.remaining(), room})));
      return Item{Value(std::move(items)), length};
    }
    case Family::Map: {
      Map entries;
      // Each entry needs at least one key byte and one value byte, hence half the remaining bytes;
      // children counts keys and values separately.
      entries.reserve(static_cast<size_t>(std::min<uint64_t>({length, c.remaining() / 2, room})));
      return Item{Value(std::move(entries)), 2 * length};
    }
    case Family::Unassigned: break;
  }
  // Reached only for the unassigned marker family.
  return fail(ReadError{ReadError::Kind::Invalid});  // 0xc1
}

// Puts `v` into the container of `top` and returns where it now lives.
Value* place(Frame& top, Value v) {
  // Array items simply append. The returned pointer becomes the new frame's container when the
  // item is itself a non-empty container.
  if (auto* a = top.container->get<Array>()) {
    a->push_back(std::move(v));
    --top.remaining;
    return &a->back();
  }
  // Frames are pushed only for arrays and maps, so a non-array container here is a map.
  auto& entries = *top.container->get<Map>();
  // Keys come when an even number of items is left.
  const bool is_key = top.remaining % 2 == 0;
  --top.remaining;
  if (is_key) {
    // A key opens a new entry whose nil value the next item overwrites. A one-entry map starts
    // with 2 remaining, so its first item (2, even) is the key and its second (1) is the value.
    entries.push_back(MapEntry{std::move(v), Value()});
    return &entries.back().key;
  }
  entries.back().value = std::move(v);
  return &entries.back().value;
}

}  // namespace

// The root is not counted as an element. Every later array item and every map key adds one, and
// the count is checked before that item is read. With an element limit of zero, a scalar or an
// empty container as root is still accepted, but a root array holding one item fails with
// ElementLimit.
Result<Value, ReadError> read(std::span<const uint8_t> bytes, size_t& consumed, size_t max_depth,
                              size_t max_elements) {
  // Zeroed first, so a failed read reports nothing consumed.
  consumed = 0;
  Cursor c(bytes);
  Value root;
  std::vector<Frame> stack;
  bool have_root = false;
  size_t elements = 0;
  while (!have_root || !stack.empty()) {
    // An array item, or the key that opens a map entry, is one more element.
    if (have_root && (stack.back().container->get<Array>() != nullptr || stack.back().remaining % 2 == 0)) {
      if (elements == max_elements) return fail(ReadError{ReadError::Kind::ElementLimit});
      ++elements;
    }
    // room is the number of elements still allowed, so no container reservation exceeds it.
    auto item = read_item(c, max_elements - elements);
    if (!item) return fail(item.error());
    const uint64_t children = item->children;
    const bool container = item->value.get<Array>() != nullptr || item->value.get<Map>() != nullptr;
    // The stack holds the containers open around this item, and empty containers are checked too.
    // With max_depth 1, a root array is accepted but an array inside it fails.
    if (container && stack.size() >= max_depth) return fail(ReadError{ReadError::Kind::DepthLimit});
    Value* placed = nullptr;
    if (!have_root) {
      root = std::move(item->value);
      placed = &root;
      have_root = true;
    } else {
      placed = place(stack.back(), std::move(item->value));
    }
    // Containers with no items are complete at once and never pushed. After placing, every
    // container whose last item just arrived is popped, which may close several levels at once.
    if (children > 0) stack.push_back(Frame{placed, children});
    while (!stack.empty() && stack.back().remaining == 0) stack.pop_back();
  }
  // Bytes after the first complete value are left for the caller.
  consumed = c.position();
  return root;
}

// =====================================================================
// Measuring
// =====================================================================

std::optional<KeyText> KeyText::of(const Value& key) {
  // A text key is borrowed, not copied: the result points at the key's own string and must not
  // outlive it. Integer keys are written into the inline buffer, so -42 gives the three characters
  // -42.
  KeyText out;
  if (const auto* s = key.text()) {
    // Text that is not valid UTF-8 has no text form, the same as keys of other types.
    if (!is_valid_utf8(*s)) return std::nullopt;
    out.text_ = s;
    return out;
  }
  std::to_chars_result written{};
  if (const auto* u = key.get<uint64_t>()) {
    written = std::to_chars(out.digits_, out.digits_ + sizeof out.digits_, *u);
  } else if (const auto* i = key.get<int64_t>()) {
    written = std::to_chars(out.digits_, out.digits_ + sizeof out.digits_, *i);
  } else {
    return std::nullopt;
  }
  // size_ is the number of characters to_chars wrote.
  out.size_ = static_cast<uint8_t>(written.ptr - out.digits_);
  return out;
}

// Counts sizeof(Value) once for the root, then adds each node's heap buffers. For a container,
// capacity rather than size times the element size counts reserved but unused slots and the child
// nodes themselves, so each child then adds only what it holds beyond its node.
Measure measure(const Value& value) {
  struct Open {
    const Value* container;
    size_t next = 0;
  };
  Measure out;
  out.bytes = sizeof(Value);
  std::vector<Open> stack;
  const Value* pending = &value;
  for (;;) {
    if (pending != nullptr) {
      // The node itself is counted by its parent's buffer (or above, for the
      // root); here only what it holds beyond it.
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) {
              out.bytes += x.capacity();
            } else if constexpr (std::is_same_v<T, Bin>) {
              out.bytes += x.capacity();
            } else if constexpr (std::is_same_v<T, Ext>) {
              out.bytes += x.data.capacity();
            } else if constexpr (std::is_same_v<T, Array>) {
              out.bytes += x.capacity() * sizeof(Value);
              stack.push_back(Open{pending});
            } else if constexpr (std::is_same_v<T, Map>) {
              out.bytes += x.capacity() * sizeof(MapEntry);
              stack.push_back(Open{pending});
            }
          },
          pending->storage());
      pending = nullptr;
    }
    if (stack.empty()) break;
    Open& top = stack.back();
    // next walks the items in order, and a finished container is popped before the walk resumes in
    // its parent.
    if (const auto* a = top.container->get<Array>()) {
      if (top.next == a->size()) {
        stack.pop_back();
        continue;
      }
      pending = &(*a)[top.next++];
    } else if (const auto* entries = top.container->get<Map>()) {
      // Keys and values take turns: 2i is the key of entry i, 2i + 1 its value.
      if (top.next == 2 * entries->size()) {
        stack.pop_back();
        continue;
      }
      const MapEntry& entry = (*entries)[top.next / 2];
      if (top.next % 2 == 0) {
        // A single key without a text form clears the flag for the whole value; the walk continues
        // so that the byte total is still complete.
        if (!KeyText::of(entry.key)) out.keys_have_text_form = false;
        pending = &entry.key;
      } else {
        pending = &entry.value;
      }
      ++top.next;
    }
  }
  return out;
}

// =====================================================================
// JSON writing
// =====================================================================

namespace {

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
          // High nibble, then low nibble: byte 0x1f gives 1f.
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
  // At most "255," per byte: one allocation rather than a doubling series
  // (a peer's megabyte of bytes is four megabytes of text).
  out.reserve(out.size() + 4 * bytes.size() + 2);
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Each byte as its decimal value, so bytes 0 and 255 give [0,255].
    out += std::to_string(bytes[i]);
  }
  out.push_back(']');
}

template <typename F>
void write_float(std::string& out, F v) {
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // to_chars without a format gives the shortest text that reads back as the same value of type F.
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
          // Signed and unsigned alike print as plain decimal.
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          write_float(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Text that is not valid UTF-8 is written as a byte array rather than escaped, which
          // keeps the output valid JSON.
          if (is_valid_utf8(x)) {
            write_string(out, x);
          } else {
            write_bytes(out, {reinterpret_cast<const uint8_t*>(x.data()), x.size()});
          }
        } else if constexpr (std::is_same_v<T, Bin>) {
          write_bytes(out, x);
        } else if constexpr (std::is_same_v<T, Ext>) {
          // Type 3 with bytes 1 and 2 gives [3,[1,2]].
          out += '[' + std::to_string(x.type) + ',';
          write_bytes(out, x.data);
          out += ']';
        }
      },
      v.storage());
}

// Writes the quoted key and a colon; when the key has no text form it writes nothing and returns
// false.
bool write_key(std::string& out, const Value& key) {
  const auto text = KeyText::of(key);
  if (!text) return false;
  write_string(out, text->view());
  out.push_back(':');
  return true;
}

// A container being written and the index of its next child.
struct WriteFrame {
  const Value* container;
  size_t next = 0;
};

}  // namespace

// A container writes its opening bracket when reached and its closing bracket once next reaches
// its size, with a comma before every child but the first. A map key is written directly, while
// its value goes through pending like any other node. On a key without a text form, the partial
// text is dropped and an error returned.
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
