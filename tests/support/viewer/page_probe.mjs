// Watches the viewer page ("/s/<slug>") from inside without giving it user activation: a script
// injected before the page's own reports what the page shows on the console, and the test reads the
// console. Drivers' evaluate calls grant activation, which would lift an autoplay block before the
// page met it; console messages do not.

import { until } from '../test/bounded.mjs';

const PREFIX = 'vorlune-probe ';

// Runs in the page; keep it self-contained.
export function probeScript(prefix) {
  // Every jitter-buffer target the page sets on a receiver, whether or not the engine has one.
  const targets = [];
  window.__vorluneJitterTargets = targets;
  const proto = globalThis.RTCRtpReceiver?.prototype;
  if (proto) {
    const own = Object.getOwnPropertyDescriptor(proto, 'jitterBufferTarget');
    const stored = new WeakMap();
    Object.defineProperty(proto, 'jitterBufferTarget', {
      configurable: true,
      enumerable: true,
      get() {
        return own?.get ? own.get.call(this) : (stored.get(this) ?? null);
      },
      set(value) {
        targets.push(value);
        if (own?.set) own.set.call(this, value);
        else stored.set(this, value);
      },
    });
  }
  // Every stage the page went through, however briefly: a panel's title, "player", or
  // "reconnecting" while the player shows "Reconectando…".
  const seen = [];
  const text = (sel) => document.querySelector(sel)?.textContent?.trim() ?? null;
  const stageNow = () => (document.querySelector('.stage .player') ? (document.querySelector('.reconnect') ? 'reconnecting' : 'player') : text('.stage h2'));
  const note = () => {
    const stage = stageNow();
    if (stage && seen.at(-1) !== stage) seen.push(stage);
  };
  new MutationObserver(note).observe(document, { subtree: true, childList: true, characterData: true });
  const report = () => {
    note();
    const video = document.querySelector('.player video');
    const stream = video?.srcObject ?? null;
    const stage = document.querySelector('.stage .player') ? 'player' : text('.stage h2');
    const rows = [...document.querySelectorAll('.player dl.panel > div')].map((d) => [d.querySelector('dt')?.textContent, d.querySelector('dd')?.textContent]);
    const state = {
      stage,
      seen,
      detail: text('.stage .status .detail'),
      glyph: text('.stage .status .glyph'),
      docTitle: document.title,
      titleText: text('.v-title .title-text'),
      badge: text('.v-title .live'),
      cta: text('.audio-cta button'),
      reconnecting: text('.reconnect'),
      jitterTargets: targets,
      statsPressed: document.querySelector('.ctrl[aria-label="Informações técnicas"]')?.getAttribute('aria-pressed') ?? null,
      stats: rows.length ? Object.fromEntries(rows) : null,
      video: video
        ? {
            width: video.videoWidth,
            height: video.videoHeight,
            currentTime: video.currentTime,
            paused: video.paused,
            muted: video.muted,
            volume: video.volume,
            videoTracks: stream?.getVideoTracks?.().length ?? 0,
            audioTracks: stream?.getAudioTracks?.().length ?? 0,
          }
        : null,
      at: Date.now(),
    };
    console.debug(prefix + JSON.stringify(state));
  };
  setInterval(report, 150);
}

// Keeps the latest report of a page (playwright's or puppeteer's: both emit 'console' with text()).
export function watchProbe(page) {
  let latest = null;
  page.on('console', (msg) => {
    const text = typeof msg.text === 'function' ? msg.text() : String(msg.text);
    if (!text.startsWith(PREFIX)) return;
    try {
      latest = JSON.parse(text.slice(PREFIX.length));
    } catch {}
  });
  return {
    get latest() {
      return latest;
    },
    // Resolves with the first report that satisfies the predicate; fails naming `what` and the
    // last report.
    waitFor(predicate, timeoutMs = 20_000, what = `a report where ${predicate}`) {
      return until(`the viewer page to show ${what}`, async () => latest, { timeoutMs, intervalMs: 100, accept: (r) => r && predicate(r) });
    },
  };
}

// Runs in the page after a click (activation no longer matters): the sound level of the player's
// own stream over `ms`, by an analyser on it (RMS of samples in [-1, 1]).
export async function measureLevel(ms) {
  const video = document.querySelector('.player video');
  const stream = video?.srcObject;
  if (!stream || !stream.getAudioTracks().length) return { rms: 0, audioTracks: 0 };
  const context = new AudioContext();
  await context.resume();
  const stateAtStart = context.state;
  const source = context.createMediaStreamSource(stream);
  const analyser = context.createAnalyser();
  analyser.fftSize = 2048;
  source.connect(analyser);
  const buffer = new Float32Array(analyser.fftSize);
  let peak = 0;
  const started = performance.now();
  while (performance.now() - started < ms) {
    await new Promise((r) => setTimeout(r, 100));
    analyser.getFloatTimeDomainData(buffer);
    let sum = 0;
    for (const v of buffer) sum += v * v;
    peak = Math.max(peak, Math.sqrt(sum / buffer.length));
  }
  await context.close();
  const track = stream.getAudioTracks()[0];
  return { rms: peak, audioTracks: stream.getAudioTracks().length, contextState: stateAtStart, trackState: track.readyState, trackMuted: track.muted };
}
