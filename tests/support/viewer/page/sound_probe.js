// What the viewer plays, measured in stereo: each channel's power at two tones (so that a 440 Hz
// left / 660 Hz right source shows whether its channels stayed apart), and the wall-clock times
// at which 3 kHz bursts begin (a source that starts one whenever it plays at a multiple of its
// period gives the sound's delay as the time past that multiple).

// The power of one frequency over a block of samples (Goertzel).
function power(x, from, to, hz, rate) {
  const w = (2 * Math.PI * hz) / rate;
  const k = 2 * Math.cos(w);
  let s1 = 0;
  let s2 = 0;
  for (let i = from; i < to; i++) {
    const s0 = x[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const n = to - from;
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (n * n);
}

export function probeSound(context, source, { lowHz = 440, highHz = 660, burstHz = 3000 } = {}) {
  const rate = context.sampleRate;
  const slots = []; // { at, l: [low, high], r: [low, high] } per half second
  const bursts = []; // wall-clock ms at which a burst began
  let slot = null;
  let quietSince = -Infinity; // wall-clock ms since which no burst has been heard
  let inBurst = false;
  const node = context.createScriptProcessor(1024, 2, 1);
  node.channelCount = 2;
  node.channelCountMode = 'explicit';
  node.channelInterpretation = 'discrete';
  node.onaudioprocess = (e) => {
    const l = e.inputBuffer.getChannelData(0);
    const r = e.inputBuffer.numberOfChannels > 1 ? e.inputBuffer.getChannelData(1) : l;
    // The block plays at e.playbackTime on the context's clock; mapped to the wall clock through
    // the context's latest output timestamp.
    const ts = context.getOutputTimestamp();
    const blockAt = performance.timeOrigin + ts.performanceTime + (e.playbackTime - ts.contextTime) * 1000;
    if (!slot || blockAt - slot.at >= 500) {
      slot = { at: Math.round(blockAt), l: [0, 0], r: [0, 0] };
      slots.push(slot);
      if (slots.length > 1200) slots.shift();
    }
    slot.l[0] += power(l, 0, l.length, lowHz, rate);
    slot.l[1] += power(l, 0, l.length, highHz, rate);
    slot.r[0] += power(r, 0, r.length, lowHz, rate);
    slot.r[1] += power(r, 0, r.length, highHz, rate);
    // Bursts, in steps of 2.5 ms: 3 kHz far above its level in the tone.
    const step = Math.round(rate / 400);
    for (let at = 0; at + step <= l.length; at += step) {
      const mix = new Float32Array(step);
      for (let i = 0; i < step; i++) mix[i] = (l[at + i] + r[at + i]) / 2;
      const p = power(mix, 0, step, burstHz, rate);
      const when = blockAt + (at / rate) * 1000;
      if (p > 1e-3) {
        if (!inBurst && when - quietSince > 200) bursts.push(Math.round(when));
        inBurst = true;
      } else if (p < 1e-4) {
        if (inBurst) quietSince = when;
        inBurst = false;
      }
    }
  };
  const mute = context.createGain();
  mute.gain.value = 0;
  source.connect(node);
  node.connect(mute).connect(context.destination);
  return {
    node,
    report: () => ({ slots: slots.map((s) => ({ ...s, l: [...s.l], r: [...s.r] })), bursts: [...bursts] }),
  };
}
