// MessagePack, as much as the room protocol needs: a writer and a reader of
// one value, and a stream reader that cuts complete values off a byte stream.
//
// Values map as: null <-> nil, booleans, numbers (integers in their smallest
// form, other numbers as float64; integers beyond 2^53 read as BigInt), BigInt
// -> 64-bit integers, strings <-> str, Uint8Array <-> bin, arrays, and maps:
// a Map or a plain object is written as a map; a map is read as a plain
// object whose keys are the keys as text. Ext values read as {ext, data}.

export const MAX_DEPTH = 64;

export class MsgpackError extends Error {}
// the bytes end inside a value: more may come
export class Incomplete extends MsgpackError {}

const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder("utf-8", {fatal: true});

class Writer {
  constructor() {
    this.buf = new Uint8Array(64);
    this.view = new DataView(this.buf.buffer);
    this.len = 0;
  }
  room(n) {
    if (this.len + n <= this.buf.length) return;
    let size = this.buf.length * 2;
    while (size < this.len + n) size *= 2;
    const bigger = new Uint8Array(size);
    bigger.set(this.buf.subarray(0, this.len));
    this.buf = bigger;
    this.view = new DataView(bigger.buffer);
  }
  u8(v) { this.room(1); this.buf[this.len++] = v; }
  u16(v) { this.room(2); this.view.setUint16(this.len, v); this.len += 2; }
  u32(v) { this.room(4); this.view.setUint32(this.len, v); this.len += 4; }
  bytes(b) { this.room(b.length); this.buf.set(b, this.len); this.len += b.length; }
  result() { return this.buf.slice(0, this.len); }
}

function writeInt(w, v) {
  if (v >= 0) {
    if (v < 0x80) w.u8(v);
    else if (v < 0x100) { w.u8(0xcc); w.u8(v); }
    else if (v < 0x10000) { w.u8(0xcd); w.u16(v); }
    else if (v < 0x100000000) { w.u8(0xce); w.u32(v); }
    else { w.u8(0xcf); w.room(8); w.view.setBigUint64(w.len, BigInt(v)); w.len += 8; }
  } else {
    if (v >= -32) w.u8(v & 0xff);
    else if (v >= -128) { w.u8(0xd0); w.u8(v & 0xff); }
    else if (v >= -32768) { w.u8(0xd1); w.u16(v & 0xffff); }
    else if (v >= -2147483648) { w.u8(0xd2); w.u32(v >>> 0); }
    else { w.u8(0xd3); w.room(8); w.view.setBigInt64(w.len, BigInt(v)); w.len += 8; }
  }
}

function writeHeader(w, n, small, smallMax, m16, m32) {
  if (n <= smallMax && small !== null) w.u8(small | n);
  else if (n < 0x10000) { w.u8(m16); w.u16(n); }
  else { w.u8(m32); w.u32(n); }
}

function writeValue(w, v, depth) {
  if (depth > MAX_DEPTH) throw new MsgpackError("value nested too deeply");
  if (v === null || v === undefined) w.u8(0xc0);
  else if (v === false) w.u8(0xc2);
  else if (v === true) w.u8(0xc3);
  else if (typeof v === "number") {
    if (Number.isSafeInteger(v)) writeInt(w, v);
    else { w.u8(0xcb); w.room(8); w.view.setFloat64(w.len, v); w.len += 8; }
  } else if (typeof v === "bigint") {
    if (v >= -(1n << 63n) && v < (1n << 64n)) {
      if (v >= -(1n << 53n) + 1n && v <= (1n << 53n) - 1n) writeInt(w, Number(v));
      else if (v >= 0n) { w.u8(0xcf); w.room(8); w.view.setBigUint64(w.len, v); w.len += 8; }
      else { w.u8(0xd3); w.room(8); w.view.setBigInt64(w.len, v); w.len += 8; }
    } else throw new MsgpackError("integer out of range");
  } else if (typeof v === "string") {
    const b = utf8.encode(v);
    if (b.length < 32) w.u8(0xa0 | b.length);
    else if (b.length < 0x100) { w.u8(0xd9); w.u8(b.length); }
    else writeHeader(w, b.length, null, 0, 0xda, 0xdb);
    w.bytes(b);
  } else if (v instanceof Uint8Array) {
    if (v.length < 0x100) { w.u8(0xc4); w.u8(v.length); }
    else writeHeader(w, v.length, null, 0, 0xc5, 0xc6);
    w.bytes(v);
  } else if (Array.isArray(v)) {
    writeHeader(w, v.length, 0x90, 15, 0xdc, 0xdd);
    for (const item of v) writeValue(w, item, depth + 1);
  } else if (typeof v === "object") {
    const entries = v instanceof Map ? [...v.entries()] : Object.entries(v);
    writeHeader(w, entries.length, 0x80, 15, 0xde, 0xdf);
    for (const [key, value] of entries) {
      writeValue(w, key, depth + 1);
      writeValue(w, value, depth + 1);
    }
  } else throw new MsgpackError(`cannot write a ${typeof v}`);
}

export function encode(value) {
  const w = new Writer();
  writeValue(w, value, 0);
  return w.result();
}

class Reader {
  constructor(bytes) {
    this.b = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.pos = 0;
  }
  need(n) { if (this.pos + n > this.b.length) throw new Incomplete("value is cut short"); }
  u8() { this.need(1); return this.b[this.pos++]; }
  u16() { this.need(2); const v = this.view.getUint16(this.pos); this.pos += 2; return v; }
  u32() { this.need(4); const v = this.view.getUint32(this.pos); this.pos += 4; return v; }
  take(n) { this.need(n); const v = this.b.slice(this.pos, this.pos + n); this.pos += n; return v; }
  big(signed) {
    this.need(8);
    const v = signed ? this.view.getBigInt64(this.pos) : this.view.getBigUint64(this.pos);
    this.pos += 8;
    return v >= -(1n << 53n) + 1n && v <= (1n << 53n) - 1n ? Number(v) : v;
  }
}

function readStr(r, n) {
  try {
    return fromUtf8.decode(r.take(n));
  } catch (e) {
    if (e instanceof MsgpackError) throw e;
    throw new MsgpackError("text is not UTF-8");
  }
}

function readArray(r, n, depth) {
  // every element takes at least one byte: a count beyond the bytes is cut short
  r.need(n);
  const out = new Array(n);
  for (let i = 0; i < n; i++) out[i] = readValue(r, depth + 1);
  return out;
}

function readMap(r, n, depth) {
  r.need(2 * n);
  const out = {};
  for (let i = 0; i < n; i++) {
    const key = readValue(r, depth + 1);
    if (key !== null && typeof key === "object") throw new MsgpackError("map key is not a scalar");
    const value = readValue(r, depth + 1);
    Object.defineProperty(out, String(key), {value, enumerable: true, writable: true, configurable: true});
  }
  return out;
}

function readValue(r, depth) {
  if (depth > MAX_DEPTH) throw new MsgpackError("value nested too deeply");
  const m = r.u8();
  if (m < 0x80) return m;
  if (m >= 0xe0) return m - 0x100;
  if (m >= 0xa0 && m <= 0xbf) return readStr(r, m & 0x1f);
  if (m >= 0x90 && m <= 0x9f) return readArray(r, m & 0x0f, depth);
  if (m >= 0x80 && m <= 0x8f) return readMap(r, m & 0x0f, depth);
  switch (m) {
    case 0xc0: return null;
    case 0xc2: return false;
    case 0xc3: return true;
    case 0xc4: return r.take(r.u8());
    case 0xc5: return r.take(r.u16());
    case 0xc6: return r.take(r.u32());
    case 0xc7: { const n = r.u8(); return {ext: signedByte(r.u8()), data: r.take(n)}; }
    case 0xc8: { const n = r.u16(); return {ext: signedByte(r.u8()), data: r.take(n)}; }
    case 0xc9: { const n = r.u32(); return {ext: signedByte(r.u8()), data: r.take(n)}; }
    case 0xca: { r.need(4); const v = r.view.getFloat32(r.pos); r.pos += 4; return v; }
    case 0xcb: { r.need(8); const v = r.view.getFloat64(r.pos); r.pos += 8; return v; }
    case 0xcc: return r.u8();
    case 0xcd: return r.u16();
    case 0xce: return r.u32();
    case 0xcf: return r.big(false);
    case 0xd0: return signedByte(r.u8());
    case 0xd1: { const v = r.u16(); return v >= 0x8000 ? v - 0x10000 : v; }
    case 0xd2: { const v = r.u32(); return v | 0; }
    case 0xd3: return r.big(true);
    case 0xd4: return {ext: signedByte(r.u8()), data: r.take(1)};
    case 0xd5: return {ext: signedByte(r.u8()), data: r.take(2)};
    case 0xd6: return {ext: signedByte(r.u8()), data: r.take(4)};
    case 0xd7: return {ext: signedByte(r.u8()), data: r.take(8)};
    case 0xd8: return {ext: signedByte(r.u8()), data: r.take(16)};
    case 0xd9: return readStr(r, r.u8());
    case 0xda: return readStr(r, r.u16());
    case 0xdb: return readStr(r, r.u32());
    case 0xdc: return readArray(r, r.u16(), depth);
    case 0xdd: return readArray(r, r.u32(), depth);
    case 0xde: return readMap(r, r.u16(), depth);
    case 0xdf: return readMap(r, r.u32(), depth);
    default: throw new MsgpackError("0xc1 is not a MessagePack marker");
  }
}

function signedByte(v) { return v >= 0x80 ? v - 0x100 : v; }

// One value that fills `bytes` exactly.
export function decode(bytes) {
  const r = new Reader(bytes);
  const value = readValue(r, 0);
  if (r.pos !== bytes.length) throw new MsgpackError("bytes after the value");
  return value;
}

// Reads values one after another from a cursor: {value, end} for the value
// starting at `offset`. Throws Incomplete when the bytes end inside it.
export function decodeAt(bytes, offset) {
  const r = new Reader(bytes);
  r.pos = offset;
  const value = readValue(r, 0);
  return {value, end: r.pos};
}

// Cuts the values of a byte stream (the room stream) as they complete; holds
// at most `limit` bytes of an unfinished value.
export class StreamReader {
  constructor(limit = 1 << 20) {
    this.limit = limit;
    this.pending = new Uint8Array(0);
  }
  // The values completed by `chunk`, in order.
  feed(chunk) {
    const joined = new Uint8Array(this.pending.length + chunk.length);
    joined.set(this.pending);
    joined.set(chunk, this.pending.length);
    const values = [];
    let pos = 0;
    for (;;) {
      if (pos === joined.length) break;
      try {
        const {value, end} = decodeAt(joined, pos);
        values.push(value);
        pos = end;
      } catch (e) {
        if (!(e instanceof Incomplete)) throw e;
        break;
      }
    }
    this.pending = joined.slice(pos);
    if (this.pending.length > this.limit) throw new MsgpackError("message too large");
    return values;
  }
}
