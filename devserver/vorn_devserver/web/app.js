// The web peer: joins a room of this server over WebTransport, speaks the room
// protocol (hello, events, calls) and voice datagrams, and plays the peers.

import {decode, encode, MsgpackError, StreamReader} from "./msgpack.js";
import {audioDatagram, FRAME_SAMPLES, JitterBuffer, parseDatagram, startsWithEnvelope, TIME_POINT_STEP} from "./voice.js";

// as the library's encoder: mono at 32 kb/s, constant bitrate, in-band FEC
// tuned for 15 % loss, 20 ms frames
const ENCODER = {
  codec: "opus", sampleRate: 48000, numberOfChannels: 1, bitrate: 32000, bitrateMode: "constant",
  opus: {frameDuration: 20000, useinbandfec: true, packetlossperc: 15, complexity: 10, application: "voip", signal: "voice"},
};
// the library's encoder writes stereo Opus; the two channels are mixed down
const DECODER = {codec: "opus", sampleRate: 48000, numberOfChannels: 2};
const FRAME_SECONDS = FRAME_SAMPLES / 48000;
const LOOKAHEAD_SECONDS = 0.06; // decoded audio handed to the mixer ahead of playing
const SPEAKING_LEVEL = 0.01; // RMS of a decoded frame
const SPEAKING_HOLD_SECONDS = 0.3;
const MAX_CHAT_LINES = 200;
const MAX_PEERS = 256;
const ENCRYPTED_NOTICE = "This room is encrypted: its peers seal their voice and data, which this page cannot open, so it cannot take part here.";

const $ = (id) => document.getElementById(id);
const randomU32 = () => crypto.getRandomValues(new Uint32Array(1))[0];
const hexBytes = (hex) => new Uint8Array(hex.match(/../g).map((h) => parseInt(h, 16)));

function unpackValue(bytes) {
  // a payload packed from a value arrives as that value, anything else as bytes
  if (!(bytes instanceof Uint8Array)) return bytes;
  try { return decode(bytes); } catch { return bytes; }
}

function display(value) {
  if (typeof value === "string") return value;
  if (value instanceof Uint8Array) return `(${value.length} bytes)`;
  try { return JSON.stringify(value); } catch { return String(value); }
}

// One peer of the room as this page sees it.
class Peer {
  constructor(id, audio) {
    this.id = id;
    this.name = `peer ${id}`;
    this.userId = "";
    this.jitter = new JitterBuffer({delayFrames: 4});
    this.audio = audio;
    this.playing = false;
    this.clock = 0;
    this.slots = []; // frames in play order: {pcm} once decoded
    this.loudAt = -Infinity;
    this.decoder = null;
    this.timestamp = 0;
    this.lastFrame = null; // the last decoded frame, for concealment
    this.concealed = 0;
  }

  decoderFor() {
    if (this.decoder === null || this.decoder.state === "closed") {
      this.decoder = new AudioDecoder({
        output: (data) => this.decoded(data),
        // a packet it could not decode (a peer may send anything): what was
        // waiting for it is played as silence, and the next packet gets a new decoder
        error: () => {
          this.decoder = null;
          for (const slot of this.slots) if (slot.pcm === null) slot.pcm = new Float32Array(FRAME_SAMPLES);
          this.flush();
        },
      });
      this.decoder.configure(DECODER);
    }
    return this.decoder;
  }

  decoded(data) {
    const frames = data.numberOfFrames;
    const pcm = new Float32Array(frames);
    const plane = new Float32Array(frames);
    for (let c = 0; c < data.numberOfChannels; c++) {
      data.copyTo(plane, {planeIndex: c, format: "f32-planar"});
      for (let i = 0; i < frames; i++) pcm[i] += plane[i] / data.numberOfChannels;
    }
    data.close();
    const slot = this.slots.find((s) => s.pcm === null);
    if (slot !== undefined) slot.pcm = pcm;
    this.lastFrame = pcm.slice();
    this.concealed = 0;
    this.flush();
  }

  // hand the frames that are ready, in order, to the mixer
  flush() {
    while (this.slots.length > 0 && this.slots[0].pcm !== null) {
      const {pcm} = this.slots.shift();
      let sum = 0;
      for (const x of pcm) sum += x * x;
      if (Math.sqrt(sum / pcm.length) > SPEAKING_LEVEL) this.loudAt = this.audio.ctx.currentTime;
      const recording = this.audio.recording;
      if (recording !== null) {
        if (!recording.has(this.id)) recording.set(this.id, []);
        recording.get(this.id).push(pcm.slice());
      }
      this.audio.mixer.port.postMessage({peer: this.id, pcm}, [pcm.buffer]);
    }
  }

  // take the frames due until `now` plus the look-ahead from the jitter buffer
  pump(now) {
    if (!this.playing) {
      if (now < this.clock) return;
      this.clock = now + FRAME_SECONDS;
      const step = this.jitter.take();
      if (step === null) return;
      this.playing = true;
      this.clock = now;
      this.play(step);
      this.clock += FRAME_SECONDS;
    }
    while (this.clock < now + LOOKAHEAD_SECONDS) {
      const step = this.jitter.take();
      if (step === null) {
        this.playing = false;
        return;
      }
      this.play(step);
      this.clock += FRAME_SECONDS;
    }
  }

  play(step) {
    if (this.slots.length > 50) return; // the decoder is stuck: nothing more for it
    if (step.packet !== undefined) {
      this.slots.push({pcm: null});
      try {
        this.decoderFor().decode(new EncodedAudioChunk({type: "key", timestamp: this.timestamp, data: step.packet.payload}));
      } catch {
        this.slots[this.slots.length - 1].pcm = new Float32Array(FRAME_SAMPLES);
      }
    } else {
      // a lost packet: the last frame again, softer each time, in its place
      this.slots.push({pcm: this.concealment()});
    }
    this.timestamp += FRAME_SECONDS * 1e6;
    this.flush();
  }

  concealment() {
    const pcm = new Float32Array(FRAME_SAMPLES);
    const last = this.lastFrame;
    if (last !== null && this.concealed < 3) {
      const gain = 0.5 ** ++this.concealed;
      for (let i = 0; i < pcm.length; i++) pcm[i] = last[i] * gain;
    }
    return pcm;
  }

  speaking(now) {
    return now - this.loudAt < SPEAKING_HOLD_SECONDS;
  }

  close() {
    if (this.decoder !== null && this.decoder.state !== "closed") this.decoder.close();
    this.audio.mixer.port.postMessage({forget: this.id});
  }
}

// The audio graph: the microphone into the capture worklet, the mixer worklet
// to the speakers.
class Audio {
  static async start() {
    const ctx = new AudioContext({sampleRate: 48000, latencyHint: "interactive"});
    await ctx.audioWorklet.addModule("worklets.js");
    const mixer = new AudioWorkletNode(ctx, "vorn-mixer", {numberOfInputs: 0, outputChannelCount: [2]});
    mixer.connect(ctx.destination);
    return new Audio(ctx, mixer);
  }

  constructor(ctx, mixer) {
    this.ctx = ctx;
    this.mixer = mixer;
    this.capture = null;
    this.stream = null;
    this.recording = null; // peer id -> the frames played for it, while a test records
    this.onTick = () => {};
    this.mixer.port.onmessage = ({data}) => { if (data.tick) this.onTick(); };
  }

  // `processing`: the browser's echo cancellation, noise suppression and gain
  // control, which a page played through speakers needs
  async microphone(onFrame, processing) {
    const audio = {channelCount: 1, echoCancellation: processing, noiseSuppression: processing, autoGainControl: processing};
    this.stream = await navigator.mediaDevices.getUserMedia({audio});
    const source = this.ctx.createMediaStreamSource(this.stream);
    this.capture = new AudioWorkletNode(this.ctx, "vorn-capture", {numberOfOutputs: 0});
    this.capture.port.onmessage = ({data}) => onFrame(data);
    source.connect(this.capture);
  }

  async close() {
    if (this.stream !== null) for (const track of this.stream.getTracks()) track.stop();
    await this.ctx.close();
  }
}

// One visit to a room: the session, the room stream, voice both ways.
class RoomSession {
  constructor(page, audio) {
    this.page = page;
    this.audio = audio;
    this.wt = null;
    this.roomWriter = null;
    this.datagramWriter = null;
    this.ownId = null;
    this.peers = new Map();
    this.answered = false;
    this.closed = false;
    this.encrypted = false;
    this.sequence = randomU32();
    this.timePoint = randomU32();
    this.sending = []; // time point and end-of-spurt flag of each frame in the encoder
    this.encoderTime = 0;
    this.wasMuted = true;
    this.stats = {sent: 0, received: 0, malformed: 0, sealed: 0};
    this.encoder = new AudioEncoder({
      output: (chunk) => this.encoded(chunk),
      error: (e) => this.page.status(`voice encoder failed: ${e.message}`),
    });
    this.encoder.configure(ENCODER);
  }

  async join(room, name) {
    const answer = await fetch("token", {
      method: "POST",
      headers: {"content-type": "application/json"},
      body: JSON.stringify({room}),
    });
    if (!answer.ok) throw new Error(`the server refused a token: ${(await answer.json()).error}`);
    const {token, url, cert_hashes: hashes} = await answer.json();
    // the server's own short-lived certificate is trusted by its hash
    const trust = hashes.length ? {serverCertificateHashes: hashes.map((h) => ({algorithm: "sha-256", value: hexBytes(h)}))} : {};
    this.wt = new WebTransport(url, trust);
    await this.wt.ready;
    this.wt.closed.then(() => this.ended("the session closed"), (e) => this.ended(`the session failed: ${e.message}`));
    this.datagramWriter = this.wt.datagrams.writable.getWriter();
    const stream = await this.wt.createBidirectionalStream();
    this.roomWriter = stream.writable.getWriter();
    const hello = {Room: {token, room_id: room, user_data: encode({name}), platform_identifiers: ["web"]}};
    this.readRoom(stream.readable.getReader());
    this.readDatagrams(this.wt.datagrams.readable.getReader());
    await this.roomWriter.write(encode(hello));
  }

  async readRoom(reader) {
    const messages = new StreamReader();
    try {
      for (;;) {
        const {value, done} = await reader.read();
        if (done) break;
        for (const message of messages.feed(value)) this.message(message);
        if (this.closed) return;
      }
      this.ended("the server ended the room stream");
    } catch (e) {
      this.ended(e instanceof MsgpackError ? "the server sent what is not MessagePack" : `room stream: ${e.message}`);
    }
  }

  async readDatagrams(reader) {
    try {
      for (;;) {
        const {value, done} = await reader.read();
        if (done) return;
        this.datagram(value);
      }
    } catch {
      // the session's end is reported by its own promise
    }
  }

  send(call) {
    if (this.roomWriter === null || this.closed) return;
    this.roomWriter.write(encode(call)).catch(() => {});
  }

  message(message) {
    if (message === null || typeof message !== "object" || Array.isArray(message)) return;
    const [name] = Object.keys(message);
    const body = message[name];
    if (!this.answered) {
      this.answered = true;
      if (name === "Rejected") this.ended(`the server refused to join: ${display(body && body.message)}`);
      return;
    }
    if (body === null || typeof body !== "object") return;
    if (name === "Joined") {
      this.ownId = body.own_peer_id;
      this.page.joinedRoom(this);
    } else if (name === "PeerJoined" || name === "PeerChanged") {
      const peer = this.peer(body.peer_id);
      if (peer === null) return;
      if (typeof body.user_id === "string") peer.userId = body.user_id;
      if (body.user_data instanceof Uint8Array) {
        if (startsWithEnvelope(body.user_data)) this.sealed();
        const data = unpackValue(body.user_data);
        if (data !== null && typeof data === "object" && typeof data.name === "string") peer.name = data.name.slice(0, 64);
      }
      if (name === "PeerJoined") this.page.chatLine(`${peer.name} joined`);
    } else if (name === "PeerLeft") {
      const peer = this.peers.get(body.peer_id);
      if (peer === undefined) return;
      peer.close();
      this.peers.delete(body.peer_id);
      this.page.chatLine(`${peer.name} left`);
    } else if (name === "MessageReceived") {
      if (!(body.message instanceof Uint8Array)) return;
      if (startsWithEnvelope(body.message)) {
        this.sealed();
        return;
      }
      const peer = this.peers.get(body.sender_peer_id);
      const who = body.sender_peer_id === 0 ? "server" : peer ? peer.name : `peer ${body.sender_peer_id}`;
      this.page.chatLine(`${who}: ${display(unpackValue(body.message)).slice(0, 2000)}`);
    }
    this.page.render();
  }

  peer(id) {
    if (typeof id !== "number" || !Number.isInteger(id) || id < 0 || id > 0xffffffff || id === this.ownId) return null;
    let peer = this.peers.get(id);
    if (peer === undefined) {
      if (this.peers.size >= MAX_PEERS) return null;
      this.peers.set(id, peer = new Peer(id, this.audio));
    }
    return peer;
  }

  datagram(body) {
    let parsed;
    try {
      parsed = parseDatagram(body);
    } catch {
      this.stats.malformed++;
      return;
    }
    if (parsed.sealed) {
      this.stats.sealed++;
      this.sealed();
      return;
    }
    if (parsed.kind !== 1 || !this.peers.has(parsed.sender)) return;
    this.stats.received++;
    this.peers.get(parsed.sender).jitter.push(parsed);
  }

  sealed() {
    if (this.encrypted) return;
    this.encrypted = true;
    this.page.render();
  }

  // the microphone's next 20 ms
  frame(pcm, muted) {
    const timePoint = this.timePoint;
    this.timePoint = (this.timePoint + TIME_POINT_STEP) >>> 0;
    if (this.closed || this.ownId === null || this.encoder.state !== "configured") return;
    if (muted && this.wasMuted) return;
    // the first frame after unmuting starts a spurt; the one at muting ends it
    this.wasMuted = muted;
    this.sending.push({timePoint, endOfSpurt: muted});
    this.encoder.encode(new AudioData({
      format: "f32", sampleRate: 48000, numberOfFrames: pcm.length, numberOfChannels: 1,
      timestamp: this.encoderTime, data: pcm,
    }));
    this.encoderTime += FRAME_SECONDS * 1e6;
  }

  encoded(chunk) {
    const meta = this.sending.shift();
    if (meta === undefined || this.closed || this.datagramWriter === null) return;
    const payload = new Uint8Array(chunk.byteLength);
    chunk.copyTo(payload);
    const body = audioDatagram({sender: this.ownId, sequence: this.sequence, ...meta, payload});
    this.sequence = (this.sequence + 1) >>> 0;
    this.stats.sent++;
    this.datagramWriter.write(body).catch(() => {});
  }

  pump() {
    const now = this.audio.ctx.currentTime;
    for (const peer of this.peers.values()) peer.pump(now);
  }

  ended(reason) {
    if (this.closed) return;
    this.closed = true;
    this.page.roomEnded(this, reason);
  }

  async leave() {
    if (this.closed) return;
    this.closed = true;
    try {
      if (this.roomWriter !== null) await this.roomWriter.close();
    } catch {
      // the session may already be gone
    }
    this.close();
  }

  close() {
    this.closed = true;
    try {
      this.wt?.close({closeCode: 0, reason: "left"});
    } catch {
      // already closed
    }
    if (this.encoder.state !== "closed") this.encoder.close();
    for (const peer of this.peers.values()) peer.close();
    this.peers.clear();
  }
}

// The page: the form, the room's view and its buttons.
class Page {
  constructor() {
    this.audio = null;
    this.session = null;
    this.muted = false;
    this.lines = [];
    this.lastStatus = "";
    const params = new URLSearchParams(location.search);
    // ?processing=off: the microphone as it is (with headphones, or a test's file)
    this.processing = params.get("processing") !== "off";
    $("room").value = params.get("room") || "";
    $("name").value = params.get("name") || "";
    $("join-form").onsubmit = (e) => { e.preventDefault(); this.join(); };
    $("leave").onclick = () => this.leave();
    $("rejoin").onclick = () => this.join();
    $("mute").onclick = () => { this.muted = !this.muted; this.render(); };
    $("chat").onsubmit = (e) => { e.preventDefault(); this.say(); };
    setInterval(() => this.render(), 200);
    this.render();
    if (params.get("room") && params.get("name")) this.join();
  }

  async join() {
    const room = $("room").value.trim();
    const name = $("name").value.trim();
    if (!room || !name) {
      this.status("a room and a name, please");
      return;
    }
    if (this.session !== null) await this.leave();
    try {
      if (this.audio === null) {
        this.audio = await Audio.start();
        await this.audio.microphone((pcm) => this.session?.frame(pcm, this.muted), this.processing);
        // the audio clock drives playout (a timer would be slowed in a tab in the background)
        this.audio.onTick = () => this.session?.pump();
      }
      await this.audio.ctx.resume();
      this.status(`joining ${room} as ${name}…`);
      this.session = new RoomSession(this, this.audio);
      await this.session.join(room, name);
    } catch (e) {
      this.status(`could not join: ${e.message}`);
      this.session?.close();
      this.session = null;
    }
    this.render();
  }

  async leave() {
    const session = this.session;
    this.session = null;
    if (session !== null) await session.leave();
    this.status("left the room");
    this.render();
  }

  say() {
    const text = $("say").value;
    if (!text || this.session === null || this.session.ownId === null) return;
    this.session.send({SendMessage: {peer_ids: [], message: encode(text)}});
    this.chatLine(`${$("name").value.trim()} (you): ${text}`);
    $("say").value = "";
  }

  joinedRoom(session) {
    if (session !== this.session) return;
    this.status(`in room ${$("room").value.trim()} as peer ${session.ownId}`);
    // the address joins this room again: a link to share, or to reload
    const params = new URLSearchParams(location.search);
    params.set("room", $("room").value.trim());
    params.set("name", $("name").value.trim());
    history.replaceState(null, "", `?${params}`);
  }

  roomEnded(session, reason) {
    if (session !== this.session) return;
    session.close();
    this.status(`out of the room: ${reason}`);
    this.render();
  }

  status(text) {
    this.lastStatus = text;
    $("status").textContent = text;
  }

  chatLine(text) {
    this.lines.push(text);
    if (this.lines.length > MAX_CHAT_LINES) this.lines.shift();
    const log = $("log");
    const line = document.createElement("div");
    line.textContent = text;
    log.append(line);
    while (log.childElementCount > MAX_CHAT_LINES) log.firstElementChild.remove();
    log.scrollTop = log.scrollHeight;
  }

  render() {
    const s = this.session;
    const inRoom = s !== null && !s.closed && s.ownId !== null;
    $("join-form").hidden = inRoom;
    $("room-view").hidden = !inRoom && (s === null || s.ownId === null);
    $("leave").disabled = !inRoom;
    $("rejoin").hidden = inRoom;
    $("mute").textContent = this.muted ? "Unmute" : "Mute";
    $("mute").setAttribute("aria-pressed", String(this.muted));
    $("notice").hidden = !(s !== null && s.encrypted);
    $("notice").textContent = ENCRYPTED_NOTICE;
    const list = $("peers");
    const now = this.audio ? this.audio.ctx.currentTime : 0;
    const items = s === null ? [] : [...s.peers.values()].map((p) => {
      const li = document.createElement("li");
      li.className = p.speaking(now) ? "speaking" : "";
      li.textContent = p.name;
      li.title = `peer ${p.id}${p.userId ? `, user ${p.userId}` : ""}`;
      return li;
    });
    list.replaceChildren(...items);
  }

  // what the tests read
  state() {
    const s = this.session;
    const now = this.audio ? this.audio.ctx.currentTime : 0;
    return {
      status: this.lastStatus,
      joined: s !== null && !s.closed && s.ownId !== null,
      ownId: s?.ownId ?? null,
      encrypted: s?.encrypted ?? false,
      muted: this.muted,
      peers: s === null ? [] : [...s.peers.values()].map((p) => ({id: p.id, name: p.name, speaking: p.speaking(now), jitter: {...p.jitter.stats}})),
      chat: [...this.lines],
      stats: s === null ? null : {...s.stats},
    };
  }
}

const page = new Page();

// Hooks for the tests: the page's state, and what it plays for each peer
// (its decoded voice, concealment included, as handed to the mixer).
window.vornWebPeer = {
  state: () => page.state(),
  record() { if (page.audio) page.audio.recording = new Map(); },
  // what was played for `peer` since record(), as 16-bit PCM at 48 kHz in Base64
  takePlayed(peer) {
    const chunks = page.audio?.recording?.get(peer) ?? [];
    if (page.audio) page.audio.recording = null;
    const total = chunks.reduce((n, c) => n + c.length, 0);
    const pcm = new Int16Array(total);
    let at = 0;
    for (const c of chunks) for (const x of c) pcm[at++] = Math.round(Math.max(-1, Math.min(1, x)) * 32767);
    let text = "";
    const bytes = new Uint8Array(pcm.buffer);
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  },
};
