// The page's audio worklets, run on the audio thread at 48 kHz.

const FRAME = 960; // 20 ms
const MAX_QUEUED = 48000 / 2; // per peer: half a second, beyond which the oldest goes
const TICK = 480; // the mixer tells the page every 10 ms of audio

// The microphone in 20 ms frames, posted to the page.
class CaptureProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.frame = new Float32Array(FRAME);
    this.filled = 0;
  }

  process(inputs) {
    const input = inputs[0];
    if (input.length === 0) return true;
    const mono = input[0];
    for (let i = 0; i < mono.length; i++) {
      let sum = 0;
      for (const channel of input) sum += channel[i];
      this.frame[this.filled++] = sum / input.length;
      if (this.filled === FRAME) {
        this.port.postMessage(this.frame, [this.frame.buffer]);
        this.frame = new Float32Array(FRAME);
        this.filled = 0;
      }
    }
    return true;
  }
}

// The peers' decoded voice, each from its own queue, mixed to the speakers.
// Messages: {peer, pcm} queues audio, {forget: peer} drops a peer's queue;
// it posts {tick: true} every 10 ms of audio played.
class MixerProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.queues = new Map(); // peer -> {frames: [Float32Array], offset, length}
    this.sinceTick = 0;
    this.port.onmessage = ({data}) => {
      if (data.pcm !== undefined) this.queue(data.peer, data.pcm);
      else if (data.forget !== undefined) this.queues.delete(data.forget);
    };
  }

  queue(peer, pcm) {
    let q = this.queues.get(peer);
    if (q === undefined) this.queues.set(peer, q = {frames: [], offset: 0, length: 0});
    q.frames.push(pcm);
    q.length += pcm.length;
    while (q.length - q.offset > MAX_QUEUED) {
      q.length -= q.frames.shift().length;
      q.offset = 0;
    }
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const n = out[0].length;
    const mix = out[0];
    mix.fill(0);
    for (const q of this.queues.values()) {
      let i = 0;
      while (i < n && q.frames.length > 0) {
        const frame = q.frames[0];
        const take = Math.min(n - i, frame.length - q.offset);
        for (let k = 0; k < take; k++) mix[i + k] += frame[q.offset + k];
        i += take;
        q.offset += take;
        if (q.offset === frame.length) {
          q.frames.shift();
          q.length -= frame.length;
          q.offset = 0;
        }
      }
    }
    for (let i = 0; i < n; i++) mix[i] = Math.max(-1, Math.min(1, mix[i]));
    for (let c = 1; c < out.length; c++) out[c].set(mix);
    this.sinceTick += n;
    if (this.sinceTick >= TICK) {
      this.sinceTick -= TICK;
      this.port.postMessage({tick: true});
    }
    return true;
  }
}

registerProcessor("vorn-capture", CaptureProcessor);
registerProcessor("vorn-mixer", MixerProcessor);
