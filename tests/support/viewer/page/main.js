// The test viewer page: joins a LiveKit room, measures what it receives (picture size, frames,
// frame counter, sound level and pitch), or publishes a synthetic picture and tone. Driven from
// Node through window.vorlune (see ../lib.mjs).
import { Room, RoomEvent, Track, VideoPresets } from 'livekit-client';

import { drawCounter, readFrameCounter } from './counter.js';
import { probeSound } from './sound_probe.js';

const media = document.getElementById('media');
const errors = [];
const tracks = [];
let room = null;

function noteError(where, err) {
  errors.push(`${where}: ${err?.message ?? err}`);
}

window.addEventListener('error', (e) => noteError('page', e.error ?? e.message));
window.addEventListener('unhandledrejection', (e) => noteError('page', e.reason));

// ---- receiving

const video = { width: null, height: null, frames: 0, firstAt: null, lastAt: null, recent: [] };
const counters = [];
const audio = { readings: [], context: null, analyser: null, timer: null, gaps: { samples: 0, dropouts: 0, silentSamples: 0 } };
let lastCounter = null;

function watchVideo(track, readCounters) {
  const el = track.attach();
  el.muted = true;
  media.appendChild(el);
  const canvas = document.createElement('canvas');
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const onFrame = (now, meta) => {
    // A presentation time more than a second from the callback's own is not this frame's (a
    // still window's lone frame showed one ten minutes off).
    const presented = meta.presentationTime != null && Math.abs(meta.presentationTime - now) < 1000 ? meta.presentationTime : now;
    const at = performance.timeOrigin + presented;
    video.frames += 1;
    video.width = meta.width;
    video.height = meta.height;
    video.firstAt ??= at;
    video.lastAt = at;
    video.recent.push(at);
    while (video.recent.length && video.recent[0] < at - 2000) video.recent.shift();
    if (readCounters) {
      const value = readFrameCounter(canvas, ctx, el, meta);
      if (value !== null && value !== lastCounter) {
        counters.push({ value, receivedAtMs: Math.round(at) });
        lastCounter = value;
      }
    }
    el.requestVideoFrameCallback(onFrame);
  };
  el.requestVideoFrameCallback(onFrame);
}

function watchAudio(track) {
  // Chromium feeds a remote track into Web Audio only while a media element plays it.
  const el = track.attach();
  el.muted = true;
  media.appendChild(el);
  const context = new AudioContext({ sampleRate: 48000 });
  const source = context.createMediaStreamSource(new MediaStream([track.mediaStreamTrack]));
  const analyser = context.createAnalyser();
  analyser.fftSize = 8192;
  analyser.smoothingTimeConstant = 0;
  source.connect(analyser);
  watchGaps(context, source);
  audio.probe = probeSound(context, source);
  const samples = new Float32Array(analyser.fftSize);
  const spectrum = new Float32Array(analyser.frequencyBinCount);
  audio.context = context;
  audio.timer = setInterval(() => {
    analyser.getFloatTimeDomainData(samples);
    let sum = 0;
    for (const s of samples) sum += s * s;
    const rms = Math.sqrt(sum / samples.length);
    analyser.getFloatFrequencyData(spectrum);
    const binHz = context.sampleRate / analyser.fftSize;
    let best = -1;
    for (let i = Math.ceil(20 / binHz); i < spectrum.length; i++) if (best < 0 || spectrum[i] > spectrum[best]) best = i;
    // Parabolic interpolation between the neighbouring bins (values in dB).
    let hz = best * binHz;
    if (best > 0 && best < spectrum.length - 1) {
      const [a, b, c] = [spectrum[best - 1], spectrum[best], spectrum[best + 1]];
      const d = a - 2 * b + c;
      if (d !== 0 && Number.isFinite(d)) hz = (best + (0.5 * (a - c)) / d) * binHz;
    }
    audio.readings.push({ rms, hz });
  }, 200);
  context.resume().catch((err) => noteError('audio', err));
}

// Counts dropouts in the sound as played: runs of at least 2 ms where the first channel stays
// within 0.5 % of full scale. A tone never does (it passes zero in microseconds); a gap a sender
// filled with silence, or one the receiver could not conceal, does. Counted only once sound has
// been heard, so the start before the first sound is not one.
function watchGaps(context, source) {
  const minRun = Math.round(context.sampleRate * 0.002);
  const quiet = 0.005;
  const gaps = audio.gaps;
  let run = 0;
  let heard = false;
  const node = context.createScriptProcessor(1024, 1, 1);
  node.onaudioprocess = (e) => {
    const x = e.inputBuffer.getChannelData(0);
    for (let i = 0; i < x.length; i++) {
      if (Math.abs(x[i]) < quiet) {
        run++;
        if (heard && run === minRun) gaps.dropouts++;
      } else {
        if (heard && run >= minRun) gaps.silentSamples += run;
        run = 0;
        heard = true;
      }
    }
    if (heard) gaps.samples += x.length;
  };
  const mute = context.createGain();
  mute.gain.value = 0;
  source.connect(node);
  node.connect(mute).connect(context.destination);
  audio.gapNode = node;
}

function median(values) {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function videoReport() {
  if (!video.frames) return null;
  const spanS = video.recent.length > 1 ? (video.recent.at(-1) - video.recent[0]) / 1000 : 0;
  const totalS = (video.lastAt - video.firstAt) / 1000;
  return {
    width: video.width,
    height: video.height,
    frames: video.frames,
    fps: spanS > 0 ? round2((video.recent.length - 1) / spanS) : 0,
    fpsAverage: totalS > 0 ? round2((video.frames - 1) / totalS) : 0,
  };
}

function audioReport() {
  if (!audio.readings.length) return null;
  const rms = audio.readings.reduce((s, r) => s + r.rms, 0) / audio.readings.length;
  const voiced = audio.readings.filter((r) => r.rms > 0.001).map((r) => r.hz);
  return { rms: round4(rms), dominantHz: voiced.length ? round2(median(voiced)) : null, readings: audio.readings.length, sound: audio.probe?.report() ?? null };
}

const round2 = (x) => Math.round(x * 100) / 100;
const round4 = (x) => Math.round(x * 10000) / 10000;

// How far a join or publication got, for the message of one that does not finish.
let joinStep = 'not started';

async function join({ url, token, readCounter: readCounters = false }) {
  joinStep = 'connecting';
  room = new Room({ adaptiveStream: false, dynacast: false });
  room.on(RoomEvent.TrackSubscribed, (track, publication, participant) => {
    tracks.push({ event: 'subscribed', source: track.source, kind: track.kind, name: publication.trackName, participant: participant.identity, atMs: Date.now() });
    try {
      if (track.source === Track.Source.ScreenShare && track.kind === Track.Kind.Video) watchVideo(track, readCounters);
      else if (track.source === Track.Source.ScreenShareAudio) watchAudio(track);
    } catch (err) {
      noteError('track', err);
    }
  });
  room.on(RoomEvent.TrackUnsubscribed, (track, publication, participant) => {
    tracks.push({ event: 'unsubscribed', source: track.source, kind: track.kind, name: publication.trackName, participant: participant.identity, atMs: Date.now() });
  });
  room.on(RoomEvent.Disconnected, (reason) => tracks.push({ event: 'disconnected', reason, atMs: Date.now() }));
  room.on(RoomEvent.Reconnecting, () => tracks.push({ event: 'reconnecting', atMs: Date.now() }));
  room.on(RoomEvent.Reconnected, () => tracks.push({ event: 'reconnected', atMs: Date.now() }));
  try {
    await room.connect(url, token);
    joinStep = 'starting audio';
    await room.startAudio().catch(() => {});
    joinStep = 'joined';
    return true;
  } catch (err) {
    noteError('connect', err);
    return false;
  }
}

// ---- publishing a synthetic picture and tone

const published = { frames: 0, value: 0, startedAt: null, timer: null, tone: null };

async function publishSynthetic({ url, token, width, height, fps, counter = 'frames', codec = 'h264', toneHz = 440, maxBitrate = 6_000_000, block = 16 }) {
  joinStep = 'connecting';
  room = new Room({ adaptiveStream: false, dynacast: false });
  room.on(RoomEvent.Disconnected, (reason) => tracks.push({ event: 'disconnected', reason, atMs: Date.now() }));
  try {
    await room.connect(url, token);
  } catch (err) {
    noteError('connect', err);
    return false;
  }
  joinStep = 'publishing the picture';
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  media.appendChild(canvas);
  const ctx = canvas.getContext('2d');
  const draw = () => {
    const t = published.frames;
    ctx.fillStyle = `hsl(${(t * 3) % 360} 40% 30%)`;
    ctx.fillRect(0, 0, width, height);
    // Moving content, so that the encoder has work like a real screen would give it.
    ctx.fillStyle = '#e0e0e0';
    const box = Math.max(16, Math.floor(height / 6));
    ctx.fillRect((t * 7) % Math.max(1, width - box), Math.floor(height / 2), box, box);
    ctx.font = `${Math.max(12, Math.floor(height / 20))}px monospace`;
    ctx.fillText(`frame ${t}`, block, block * 4);
    published.value = counter === 'clock' ? Date.now() % 2 ** 32 : t;
    drawCounter(ctx, published.value, block);
    published.frames += 1;
    // One captured frame per drawn frame, at the drawing loop's pace.
    videoTrack.requestFrame();
  };
  const stream = canvas.captureStream(0);
  const [videoTrack] = stream.getVideoTracks();
  videoTrack.contentHint = 'detail';
  draw();
  published.startedAt = performance.now();
  const period = 1000 / fps;
  const tick = () => {
    draw();
    const next = published.startedAt + published.frames * period;
    published.timer = setTimeout(tick, Math.max(0, next - performance.now()));
  };
  published.timer = setTimeout(tick, period);
  try {
    await room.localParticipant.publishTrack(videoTrack, {
      name: 'screen',
      source: Track.Source.ScreenShare,
      videoCodec: codec,
      simulcast: false,
      screenShareEncoding: { maxBitrate, maxFramerate: fps },
      videoEncoding: { maxBitrate, maxFramerate: fps },
      degradationPreference: 'maintain-resolution',
    });
    if (toneHz > 0) {
      joinStep = 'starting the tone';
      const context = new AudioContext({ sampleRate: 48000 });
      const osc = context.createOscillator();
      osc.frequency.value = toneHz;
      const gain = context.createGain();
      gain.gain.value = 0.5;
      const dest = context.createMediaStreamDestination();
      osc.connect(gain).connect(dest);
      osc.start();
      await context.resume();
      published.tone = context;
      joinStep = 'publishing the tone';
      await room.localParticipant.publishTrack(dest.stream.getAudioTracks()[0], {
        name: 'screen_audio',
        source: Track.Source.ScreenShareAudio,
        dtx: false,
        red: false,
      });
    }
    joinStep = 'published';
    return true;
  } catch (err) {
    noteError('publish', err);
    return false;
  }
}

async function publishReport() {
  const out = { frames: published.frames, lastValue: published.value };
  for (const pub of room?.localParticipant.trackPublications.values() ?? []) {
    if (pub.kind !== Track.Kind.Video || !pub.track) continue;
    const report = await pub.track.getRTCStatsReport?.();
    report?.forEach((s) => {
      if (s.type !== 'outbound-rtp') return;
      Object.assign(out, {
        width: s.frameWidth ?? null,
        height: s.frameHeight ?? null,
        framesSent: s.framesSent ?? null,
        framesEncoded: s.framesEncoded ?? null,
        fps: s.framesPerSecond ?? null,
        bytesSent: s.bytesSent ?? null,
        totalEncodeTimeS: s.totalEncodeTime ?? null,
        encoder: s.encoderImplementation ?? null,
        qualityLimitationReason: s.qualityLimitationReason ?? null,
        codec: report.get(s.codecId)?.mimeType ?? null,
      });
    });
  }
  return out;
}

// What the viewer's connection received and decoded (its inbound-rtp entries), per track kind:
// the receiver's own count, independent of what the page gets to present.
async function receiveReport() {
  const out = {};
  for (const participant of room?.remoteParticipants.values() ?? []) {
    for (const pub of participant.trackPublications.values()) {
      const report = await pub.track?.getRTCStatsReport?.();
      report?.forEach((s) => {
        if (s.type !== 'inbound-rtp') return;
        out[s.kind] = {
          framesReceived: s.framesReceived ?? null,
          framesDecoded: s.framesDecoded ?? null,
          framesDropped: s.framesDropped ?? null,
          bytesReceived: s.bytesReceived ?? null,
          jitterBufferDelayS: s.jitterBufferDelay ?? null,
          jitterBufferEmitted: s.jitterBufferEmittedCount ?? null,
          // The wait the receiver aimed at, and the least it would aim at without outside
          // demands (keeping sound and picture in step): their gap is what those demands added.
          jitterBufferTargetDelayS: s.jitterBufferTargetDelay ?? null,
          jitterBufferMinimumDelayS: s.jitterBufferMinimumDelay ?? null,
          packetsLost: s.packetsLost ?? null,
          packetsReceived: s.packetsReceived ?? null,
          freezeCount: s.freezeCount ?? null,
          totalFreezesDuration: s.totalFreezesDuration ?? null,
          nackCount: s.nackCount ?? null,
          pliCount: s.pliCount ?? null,
          frameWidth: s.frameWidth ?? null,
          frameHeight: s.frameHeight ?? null,
          // Sound: samples the receiver played, those it made up for missing ones (of them the
          // silent ones), how often it began to, and how far it stretched or squeezed the sound.
          totalSamplesReceived: s.totalSamplesReceived ?? null,
          concealedSamples: s.concealedSamples ?? null,
          silentConcealedSamples: s.silentConcealedSamples ?? null,
          concealmentEvents: s.concealmentEvents ?? null,
          insertedSamplesForDeceleration: s.insertedSamplesForDeceleration ?? null,
          removedSamplesForAcceleration: s.removedSamplesForAcceleration ?? null,
          ...(s.kind === 'audio' ? { played: { ...audio.gaps } } : {}),
          atMs: Date.now(),
        };
      });
    }
  }
  return out;
}

// ---- the Node side's handle

window.vorlune = {
  join,
  publishSynthetic,
  report: () => ({ video: videoReport(), audio: audioReport(), counters: [...counters], tracks: [...tracks], errors: [...errors] }),
  publishReport,
  receiveReport,
  joinState: () => ({ step: joinStep, room: room?.state ?? null }),
  async leave() {
    clearTimeout(published.timer);
    clearInterval(audio.timer);
    await room?.disconnect().catch(() => {});
    await audio.context?.close().catch(() => {});
    await published.tone?.close().catch(() => {});
  },
};
window.vorluneReady = true;
