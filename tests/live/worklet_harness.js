// Runs the page's microphone worklet (examples/live/static/mic-worklet.js) outside a browser:
// a tone of FREQ Hz at RATE Hz, stereo, 128-frame blocks as an audio context delivers them,
// for SECONDS; prints the 16 kHz samples it posted, as JSON.
"use strict";
const fs = require("fs");
const vm = require("vm");
const [file, rate, freq, seconds] = process.argv.slice(2).map((a, i) => (i ? Number(a) : a));

const posted = [];
let Processor = null;
const scope = {
  sampleRate: rate,
  registerProcessor: (name, cls) => (Processor = cls),
  AudioWorkletProcessor: class {
    constructor() {
      this.port = { postMessage: (data) => posted.push(...data) };
    }
  },
};
vm.createContext(scope);
vm.runInContext(fs.readFileSync(file, "utf8"), scope);
const proc = new Processor();
const total = Math.round(rate * seconds);
for (let at = 0; at < total; at += 128) {
  const left = new Float32Array(128);
  const right = new Float32Array(128);
  for (let i = 0; i < 128; i++) {
    left[i] = 0.5 * Math.sin((2 * Math.PI * freq * (at + i)) / rate);
    right[i] = left[i];
  }
  proc.process([[left, right]]);
}
process.stdout.write(JSON.stringify(posted));
