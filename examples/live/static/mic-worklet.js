// The microphone as 16 kHz mono 16-bit samples, posted to the page in 20 ms pieces.
// The input (the audio context's rate, any channel count) is averaged to mono, low-passed
// below 8 kHz by a windowed-sinc filter and resampled by linear interpolation.
const OUT_RATE = 16000;
const PIECE = 320;

function lowPass(step) {
  if (step <= 1) return new Float32Array([1]);
  const n = 8 * Math.ceil(step) + 1;
  const fc = (0.45 * OUT_RATE) / sampleRate; // cycles per input sample
  const taps = new Float32Array(n);
  let sum = 0;
  for (let i = 0; i < n; i++) {
    const x = i - (n - 1) / 2;
    const sinc = x === 0 ? 2 * fc : Math.sin(2 * Math.PI * fc * x) / (Math.PI * x);
    const hann = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1));
    taps[i] = sinc * hann;
    sum += taps[i];
  }
  for (let i = 0; i < n; i++) taps[i] /= sum;
  return taps;
}

class MicTo16k extends AudioWorkletProcessor {
  constructor() {
    super();
    this.step = sampleRate / OUT_RATE; // input samples per output sample
    this.taps = lowPass(this.step);
    this.ring = new Float32Array(this.taps.length); // latest inputs, newest at this.at
    this.at = 0;
    this.n = -1; // index of the latest filtered sample
    this.prev = 0; // the filtered sample before it
    this.pos = 0; // input position of the next output sample
    this.out = new Int16Array(PIECE);
    this.fill = 0;
  }

  push(x) {
    const ring = this.ring, taps = this.taps, len = ring.length;
    this.at = (this.at + 1) % len;
    ring[this.at] = x;
    let y = 0;
    for (let k = 0, j = this.at; k < len; k++, j = j === 0 ? len - 1 : j - 1) y += taps[k] * ring[j];
    this.n += 1;
    while (this.pos <= this.n) {
      const t = this.pos - (this.n - 1);
      const v = this.n === 0 ? y : this.prev + (y - this.prev) * t;
      this.out[this.fill++] = Math.max(-32768, Math.min(32767, Math.round(v * 32767)));
      if (this.fill === PIECE) {
        this.port.postMessage(this.out, [this.out.buffer]);
        this.out = new Int16Array(PIECE);
        this.fill = 0;
      }
      this.pos += this.step;
    }
    this.prev = y;
  }

  process(inputs) {
    const chans = inputs[0];
    if (chans && chans.length) {
      const frames = chans[0].length, c = chans.length;
      for (let i = 0; i < frames; i++) {
        let x = 0;
        for (let ch = 0; ch < c; ch++) x += chans[ch][i];
        this.push(x / c);
      }
    }
    return true;
  }
}

registerProcessor("mic-to-16k", MicTo16k);
