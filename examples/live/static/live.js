// The live page: the microphone and typed text go to the server; the avatar's frames come
// back at 25 fps, each speech frame with the 40 ms of speech it shows. Speech is scheduled on
// the audio clock a little ahead (LEAD) and its frame is drawn when that speech is heard.
"use strict";

const HEAD = 16; // frame header: kind u8, flags u8, samples u16, seq i32, index u32, JPEG u32
const SPEECH = 1;
const RATE = 16000;
const LEAD = 0.12; // s of speech held ahead against network and render jitter
const QUEUE_MAX = 50; // frames waiting to be drawn (a hidden tab draws nothing)
const RECONNECT_MS = 2000; // after the connection dropped
const BUSY_RETRY_MS = 1000; // while another page has the avatar

const $ = (id) => document.getElementById(id);
const canvas = $("avatar");
const paint = canvas.getContext("2d");

// What the page saw, for the status line (and for anyone inspecting the page).
const live = (window.live = {
  connected: false,
  busy: false, // another page has the avatar: this one asks again until it gets it
  busyRetries: 0,
  frames: 0, // frames received
  kinds: [0, 0, 0], // received per kind: idle, speech, ramp
  drawn: 0,
  shownKind: -1, // kind of the frame on the canvas
  state: null, // the session's state, as the server last reported it
  states: [], // every state change: {state, t} (t in ms, performance clock)
  latencyMs: null,
  fps: 0, // frames drawn in the last second, as the status line shows it
  fpsAt: 0, // when fps was counted (performance clock, ms)
  serverFps: 0,
  starved: 0, // share of the server's last second of ticks the session had no frame for
  speechPieces: 0, // 40 ms pieces of speech received with speech frames
  loudPieces: 0, // ... of them not silent
  micOn: false,
  notice: "",
  stopped: null, // {t, speech}: when Stop was last pressed, and the speech frames until then
});

let ws = null;
let audio = null; // AudioContext, made on the first click (browsers start sound on a gesture)
let sound = null; // gain node all speech goes through
let nextAudio = 0; // audio-clock time where the next piece of speech starts
let lastShow = 0; // performance-clock time (ms) at which the latest queued frame shows
const queue = []; // {show, kind, bitmap, done, dropped}
const playing = new Set();
const drawnAt = []; // when the frames of the last second were drawn (performance clock, ms)
let mic = null; // {stream, source, node}
let noticeTimer = 0;

// ---- connection ------------------------------------------------------------------------

function connect() {
  ws = new WebSocket(`ws://${location.host}/ws`);
  ws.binaryType = "arraybuffer";
  ws.onopen = () => {
    live.connected = true;
    showStatus();
  };
  ws.onmessage = (e) => {
    if (typeof e.data === "string") onText(e.data);
    else onFrame(e.data);
  };
  ws.onclose = () => {
    live.connected = false;
    stopMic(false);
    if (live.busy) {
      live.busyRetries += 1;
      setTimeout(connect, BUSY_RETRY_MS);
      return;
    }
    showStatus("disconnected, reconnecting…");
    setTimeout(connect, RECONNECT_MS);
  };
}

function send(obj) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(obj));
}

function onText(data) {
  let msg;
  try {
    msg = JSON.parse(data);
  } catch (err) {
    return;
  }
  if (msg.type === "hello") {
    canvas.width = msg.width;
    canvas.height = msg.height;
    if (live.busy) takeOver();
  } else if (msg.type === "status") {
    if (msg.state !== live.state) {
      live.state = msg.state;
      live.states.push({ state: msg.state, t: performance.now() });
      if (live.states.length > 1000) live.states.splice(0, 500);
    }
    live.latencyMs = msg.latency_ms;
    live.serverFps = msg.fps;
    live.starved = msg.starved;
    showStatus();
  } else if (msg.type === "busy") {
    if (!live.busy) {
      live.busy = true;
      for (const b of document.querySelectorAll("button, input")) b.disabled = true;
      notice(`${msg.text} This page takes over when the other one closes.`, 0);
    }
    showStatus("busy, waiting for the other page to close…");
  } else if (msg.type === "error") {
    notice(msg.text, 4000);
  }
}

// The other page went and the server greeted this one: the avatar is ours.
function takeOver() {
  live.busy = false;
  for (const b of document.querySelectorAll("button, input")) b.disabled = false;
  clearTimeout(noticeTimer);
  $("notice").hidden = true;
  live.notice = "";
  showStatus();
}

// ---- frames and their speech -------------------------------------------------------------

function onFrame(buf) {
  if (buf.byteLength < HEAD) return;
  const dv = new DataView(buf);
  const kind = dv.getUint8(0);
  const n = dv.getUint16(2, true);
  const m = dv.getUint32(12, true);
  if (HEAD + 2 * n + m !== buf.byteLength) return;
  const now = performance.now();
  live.frames += 1;
  if (kind < 3) live.kinds[kind] += 1;

  let show;
  if (kind === SPEECH && n > 0) {
    const pcm = new Int16Array(buf, HEAD, n);
    live.speechPieces += 1;
    if (rms(pcm) > 100) live.loudPieces += 1;
    show = playSpeech(pcm, now);
  } else if (kind === SPEECH) {
    show = lastShow + 40;
  } else {
    show = lastShow + (kind === 0 ? 20 : 40); // idle frames catch up with the clock
  }
  show = Math.max(show, now, lastShow);
  lastShow = show;

  const entry = { show, kind, bitmap: null, done: false, dropped: false };
  queue.push(entry);
  createImageBitmap(new Blob([new Uint8Array(buf, HEAD + 2 * n, m)], { type: "image/jpeg" }))
    .then((bitmap) => {
      if (entry.dropped) bitmap.close();
      else entry.bitmap = bitmap;
    })
    .catch(() => {})
    .finally(() => {
      entry.done = true;
    });
  while (queue.length > QUEUE_MAX) drop(queue.shift());
}

function rms(pcm) {
  let sum = 0;
  for (let i = 0; i < pcm.length; i++) sum += pcm[i] * pcm[i];
  return Math.sqrt(sum / pcm.length);
}

// Schedules a piece of speech; returns when (performance clock, ms) it is heard.
function playSpeech(pcm, now) {
  if (!audio || audio.state !== "running") return Math.max(now + LEAD * 1000, lastShow + 40);
  const t = audio.currentTime;
  if (nextAudio < t + 0.02) nextAudio = t + LEAD; // start, or restart after a gap
  const buffer = audio.createBuffer(1, pcm.length, RATE);
  const ch = buffer.getChannelData(0);
  for (let i = 0; i < pcm.length; i++) ch[i] = pcm[i] / 32768;
  const src = audio.createBufferSource();
  src.buffer = buffer;
  src.connect(sound);
  src.onended = () => playing.delete(src);
  src.start(nextAudio);
  playing.add(src);
  const heard = now + (nextAudio - t + (audio.outputLatency || audio.baseLatency || 0)) * 1000;
  nextAudio += pcm.length / RATE;
  return heard;
}

function drop(entry) {
  entry.dropped = true;
  if (entry.bitmap) entry.bitmap.close();
  entry.bitmap = null;
}

function draw() {
  const now = performance.now();
  let pick = -1;
  for (let i = 0; i < queue.length && queue[i].show <= now; i++) if (queue[i].done) pick = i;
  if (pick >= 0) {
    const e = queue[pick];
    if (e.bitmap) {
      paint.drawImage(e.bitmap, 0, 0, canvas.width, canvas.height);
      live.drawn += 1;
      drawnAt.push(now);
      while (now - drawnAt[0] >= 1000) drawnAt.shift();
      live.shownKind = e.kind;
    }
    for (const old of queue.splice(0, pick + 1)) drop(old);
  }
  requestAnimationFrame(draw);
}

// Stops speech already scheduled and frames not shown yet (after an interrupt).
function silence() {
  for (const src of playing) {
    try {
      src.stop();
    } catch (err) {
      // already stopped
    }
  }
  playing.clear();
  nextAudio = 0;
  for (const e of queue.splice(0)) drop(e);
  lastShow = performance.now();
}

function ensureAudio() {
  if (!audio) {
    audio = new AudioContext();
    sound = audio.createGain();
    sound.connect(audio.destination);
  }
  return audio.resume().then(() => audio);
}

// ---- microphone --------------------------------------------------------------------------

async function startMic() {
  const ctx = await ensureAudio();
  const stream = await navigator.mediaDevices.getUserMedia({
    audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
  });
  if (!ctx.micReady) {
    await ctx.audioWorklet.addModule("/mic-worklet.js");
    ctx.micReady = true;
  }
  const source = ctx.createMediaStreamSource(stream);
  const node = new AudioWorkletNode(ctx, "mic-to-16k", { numberOfOutputs: 0 });
  node.port.onmessage = (e) => {
    if (mic && mic.node === node && ws && ws.readyState === WebSocket.OPEN) ws.send(e.data);
  };
  source.connect(node);
  mic = { stream, source, node };
  live.micOn = true;
  send({ type: "mic", on: true });
  $("mic").textContent = "Stop microphone";
  showStatus();
}

function stopMic(tell = true) {
  if (!mic) return;
  for (const track of mic.stream.getTracks()) track.stop();
  mic.source.disconnect();
  mic.node.port.onmessage = null;
  mic = null;
  live.micOn = false;
  if (tell) send({ type: "mic", on: false });
  $("mic").textContent = "Start microphone";
  showStatus();
}

// ---- controls and status -----------------------------------------------------------------

function notice(text, ms) {
  const el = $("notice");
  live.notice = text;
  el.textContent = text;
  el.hidden = false;
  clearTimeout(noticeTimer);
  if (ms > 0) noticeTimer = setTimeout(() => (el.hidden = true), ms);
}

// The frame rate: the frames drawn in the last second, counted (a count over a whole second
// holds steady where the span between the first and last of a few frames would not).
function framesPerSecond() {
  const now = performance.now();
  while (drawnAt.length && drawnAt[0] <= now - 1000) drawnAt.shift();
  live.fpsAt = now;
  return drawnAt.length;
}

function showStatus(override) {
  live.fps = framesPerSecond();
  if (override) {
    $("status").textContent = override;
    return;
  }
  const parts = [`${live.fps} fps`, live.state || "…"];
  parts.push(live.latencyMs == null ? "first frame –" : `first frame ${Math.round(live.latencyMs)} ms`);
  if (live.micOn) parts.push("mic on");
  $("status").textContent = parts.join(" · ");
}

$("mic").onclick = () => {
  if (mic) stopMic();
  else startMic().catch((err) => notice(`Microphone: ${err.message || err}`, 6000));
};

$("stop").onclick = () => {
  live.stopped = { t: performance.now(), speech: live.kinds[1] };
  send({ type: "stop" });
  stopMic(false);
  silence();
};

$("say").onsubmit = (e) => {
  e.preventDefault();
  const text = $("text").value.trim();
  if (!text) {
    notice("Nothing to say.", 4000);
    return;
  }
  ensureAudio().catch(() => {});
  send({ type: "say", text });
  $("text").value = "";
};

setInterval(() => {
  if (!live.busy && live.connected) showStatus();
}, 500);
requestAnimationFrame(draw);
connect();
