// Voice datagrams (the body after the session prefix, which the browser's
// WebTransport adds and strips) and a jitter buffer per peer.

import {decodeAt, MsgpackError} from "./msgpack.js";

export const KIND_HEADER_ONLY = 0;
export const KIND_AUDIO = 1;
export const FRAME_SAMPLES = 960; // 20 ms at 48 kHz
export const TIME_POINT_STEP = 1800; // 20 ms of a 90 kHz clock
export const MAX_PAYLOAD = 1270;
// "VORN" 0x01 "Zub": the start of every sealed message and user data
export const ENVELOPE_MAGIC = new Uint8Array([0x56, 0x4f, 0x52, 0x4e, 0x01, 0x5a, 0x75, 0x62]);

function uintBytes(v) {
  if (v < 0x80) return [v];
  if (v < 0x100) return [0xcc, v];
  if (v < 0x10000) return [0xcd, v >> 8, v & 0xff];
  return [0xce, (v >>> 24) & 0xff, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff];
}

function u32Bytes(v) {
  return [0xce, (v >>> 24) & 0xff, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff];
}

// An audio datagram from `sender` on channel 0 at the origin.
export function audioDatagram({sender, sequence, timePoint, endOfSpurt, payload}) {
  if (payload.length > MAX_PAYLOAD) throw new RangeError("Opus packet too large");
  const head = [KIND_AUDIO, ...uintBytes(sender), 0x91, 0x90, endOfSpurt ? 0x84 : 0x83,
    0x01, ...u32Bytes(sequence >>> 0), 0x02, ...u32Bytes(timePoint >>> 0)];
  if (endOfSpurt) head.push(0x03, 0xc3);
  head.push(0x04);
  if (payload.length < 0x100) head.push(0xc4, payload.length);
  else head.push(0xc5, payload.length >> 8, payload.length & 0xff);
  const out = new Uint8Array(head.length + payload.length);
  out.set(head);
  out.set(payload, head.length);
  return out;
}

const isUint = (v) => typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= 0xffffffff;

// A received datagram body: {kind, sender, sealed} for every kind the room
// carries, with {sequence, timePoint, endOfSpurt, payload} for audio. Throws
// MsgpackError on a malformed one. `sealed` is true for an encrypted datagram
// (its audio content is the one-entry map with key 6), which this page cannot open.
export function parseDatagram(body) {
  let at = 0;
  const next = () => {
    const {value, end} = decodeAt(body, at);
    at = end;
    return value;
  };
  const kind = next();
  if (!Number.isInteger(kind) || kind < 0 || kind > 0x7f) throw new MsgpackError("bad kind");
  if (kind === 2) return {kind, sender: null, sealed: false};
  const sender = next();
  if (!isUint(sender)) throw new MsgpackError("bad sender");
  const positions = next();
  if (!Array.isArray(positions) || positions.length > 12) throw new MsgpackError("bad positions");
  const out = {kind, sender, sealed: false};
  if (kind !== KIND_AUDIO) return out;
  const content = next();
  if (at !== body.length) throw new MsgpackError("trailing bytes");
  if (content === null || typeof content !== "object" || Array.isArray(content)) throw new MsgpackError("bad content");
  if ("6" in content) return {...out, sealed: true};
  const {1: sequence = 0, 2: timePoint = 0, 3: endOfSpurt = false, 4: payload = new Uint8Array(0)} = content;
  if (!isUint(sequence) || !isUint(timePoint) || typeof endOfSpurt !== "boolean" || !(payload instanceof Uint8Array)) {
    throw new MsgpackError("bad audio content");
  }
  return {...out, sequence, timePoint, endOfSpurt, payload};
}

export function startsWithEnvelope(bytes) {
  return bytes instanceof Uint8Array && bytes.length >= ENVELOPE_MAGIC.length &&
    ENVELOPE_MAGIC.every((b, i) => bytes[i] === b);
}

// signed distance from b to a of two 32-bit sequence numbers
const ahead = (a, b) => (a - b) | 0;

// The packets of one peer, taken out once every 20 ms in sequence order.
// `take()` answers {packet} for the next packet, {missing: true} for a frame
// the caller conceals, or null while idle (nothing to play). It starts
// playing once the first packet has waited `delayFrames` takes. A packet
// missing while later ones are there is lost and passed over; when nothing
// is there yet, it is waited for, and the delay it keeps grows by a frame (up
// to `maxDelayFrames`; it shrinks again by one every 10 s without such a
// wait). A backlog of more than the delay + 3 packets is worked off one frame
// a take. It goes idle after the end of a talk spurt, or when it stays dry
// for `idleAfter` takes.
export class JitterBuffer {
  constructor({delayFrames = 3, maxDelayFrames = 12, maxPackets = 50, idleAfter = 5} = {}) {
    this.baseDelay = delayFrames;
    this.maxDelayFrames = maxDelayFrames;
    this.delayFrames = delayFrames;
    this.calm = 0; // takes since the last wait
    this.maxPackets = maxPackets;
    this.idleAfter = idleAfter;
    this.packets = new Map(); // sequence -> packet
    this.next = null; // sequence to take next; null while idle
    this.waited = 0;
    this.dry = 0;
    this.stats = {received: 0, late: 0, missing: 0, dropped: 0};
  }

  push(packet) {
    this.stats.received++;
    if (this.next !== null && ahead(packet.sequence, this.next) < 0) {
      this.stats.late++;
      return;
    }
    if (this.packets.size >= this.maxPackets) {
      // far behind the sender: start again from the newest
      this.stats.dropped += this.packets.size;
      this.packets.clear();
      this.next = null;
      this.waited = 0;
    }
    this.packets.set(packet.sequence >>> 0, packet);
  }

  take() {
    if (this.next === null) {
      if (this.packets.size === 0) return null;
      if (++this.waited < this.delayFrames) return null;
      let first = null;
      for (const seq of this.packets.keys()) if (first === null || ahead(seq, first) < 0) first = seq;
      this.next = first;
      this.dry = 0;
    } else if (this.packets.size > this.delayFrames + 3) {
      if (this.packets.delete(this.next)) this.stats.dropped++;
      this.next = (this.next + 1) >>> 0;
    }
    if (++this.calm >= 500 && this.delayFrames > this.baseDelay) {
      this.delayFrames--;
      this.calm = 0;
    }
    const packet = this.packets.get(this.next);
    if (packet !== undefined) {
      this.packets.delete(this.next);
      this.next = (this.next + 1) >>> 0;
      this.dry = 0;
      if (packet.endOfSpurt && this.packets.size === 0) this.idle();
      return {packet};
    }
    if (this.packets.size > 0) {
      this.next = (this.next + 1) >>> 0;
    } else if (++this.dry >= this.idleAfter) {
      this.idle();
      return null;
    } else if (this.dry === 1) {
      // late rather than lost: keep more in hand from now on
      this.delayFrames = Math.min(this.maxDelayFrames, this.delayFrames + 1);
      this.calm = 0;
    }
    this.stats.missing++;
    return {missing: true};
  }

  idle() {
    this.next = null;
    this.waited = 0;
  }
}
