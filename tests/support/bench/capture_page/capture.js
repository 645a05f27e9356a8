// Publishes a real window through getDisplayMedia and livekit-client, the way a browser user would
// share it. The browser is started with --auto-select-desktop-capture-source, so the picker answers
// itself. Driven from Node through window.benchCapture.
import { Room, RoomEvent, Track } from 'livekit-client';

const errors = [];
const status = document.getElementById('status');
let room = null;
let track = null;

window.addEventListener('error', (e) => errors.push(`page: ${e.message}`));
window.addEventListener('unhandledrejection', (e) => errors.push(`page: ${e.reason?.message ?? e.reason}`));

let tone = null;
let captured = null;

async function publish({ url, token, width, height, fps, codec = 'h264', maxBitrate = 8_000_000, toneHz = 0, soundFromServer = false, degradation = 'maintain-resolution' }) {
  try {
    const stream = await navigator.mediaDevices.getDisplayMedia({
      video: { width: { ideal: width }, height: { ideal: height }, frameRate: { ideal: fps, max: fps } },
      audio: false,
    });
    [track] = stream.getVideoTracks();
  } catch (err) {
    errors.push(`getDisplayMedia: ${err?.name}: ${err?.message}`);
    return { ok: false, errors };
  }
  room = new Room({ adaptiveStream: false, dynacast: false });
  room.on(RoomEvent.Disconnected, (reason) => errors.push(`disconnected: ${reason}`));
  try {
    await room.connect(url, token);
    await room.localParticipant.publishTrack(track, {
      name: 'screen',
      source: Track.Source.ScreenShare,
      videoCodec: codec,
      simulcast: false,
      screenShareEncoding: { maxBitrate, maxFramerate: fps },
      videoEncoding: { maxBitrate, maxFramerate: fps },
      degradationPreference: degradation,
    });
    // Chromium shares no sound with a window on Linux: a Web Audio tone goes through its own
    // sending path instead, Opus without DTX or RED, as the native program sends.
    if (soundFromServer) {
      // What the sound server plays, from its default source (the null output's monitor), as
      // the native program captures it: through PulseAudio, in stereo, with no voice processing.
      captured = await navigator.mediaDevices.getUserMedia({
        audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: 2 },
      });
      await room.localParticipant.publishTrack(captured.getAudioTracks()[0], {
        name: 'screen_audio',
        source: Track.Source.ScreenShareAudio,
        dtx: false,
        red: false,
        forceStereo: true,
      });
    } else if (toneHz > 0) {
      tone = new AudioContext({ sampleRate: 48000 });
      const osc = tone.createOscillator();
      osc.frequency.value = toneHz;
      const gain = tone.createGain();
      gain.gain.value = 0.37;
      const dest = tone.createMediaStreamDestination();
      osc.connect(gain).connect(dest);
      osc.start();
      await tone.resume();
      await room.localParticipant.publishTrack(dest.stream.getAudioTracks()[0], {
        name: 'screen_audio',
        source: Track.Source.ScreenShareAudio,
        dtx: false,
        red: false,
      });
    }
  } catch (err) {
    errors.push(`publish: ${err?.message ?? err}`);
    return { ok: false, errors };
  }
  status.textContent = `publishing ${track.label}`;
  return { ok: true, label: track.label, settings: track.getSettings() };
}

async function report() {
  const out = { label: track?.label ?? null, settings: track?.getSettings() ?? null, errors: [...errors] };
  for (const pub of room?.localParticipant.trackPublications.values() ?? []) {
    if (pub.kind !== Track.Kind.Video || !pub.track) continue;
    const stats = await pub.track.getRTCStatsReport?.();
    stats?.forEach((s) => {
      // What the server reported lost before repair.
      if (s.type === 'remote-inbound-rtp') out.remotePacketsLost = s.packetsLost ?? null;
      if (s.type !== 'outbound-rtp') return;
      Object.assign(out, {
        width: s.frameWidth ?? null,
        height: s.frameHeight ?? null,
        framesSent: s.framesSent ?? null,
        framesEncoded: s.framesEncoded ?? null,
        totalEncodeTime: s.totalEncodeTime ?? null,
        packetsSent: s.packetsSent ?? null,
        totalPacketSendDelay: s.totalPacketSendDelay ?? null,
        bytesSent: s.bytesSent ?? null,
        headerBytesSent: s.headerBytesSent ?? null,
        retransmittedBytesSent: s.retransmittedBytesSent ?? null,
        retransmittedPacketsSent: s.retransmittedPacketsSent ?? null,
        targetBitrate: s.targetBitrate ?? null,
        nackCount: s.nackCount ?? null,
        pliCount: s.pliCount ?? null,
        qpSum: s.qpSum ?? null,
        encoder: s.encoderImplementation ?? null,
        qualityLimitationReason: s.qualityLimitationReason ?? null,
      });
    });
  }
  return out;
}

window.benchCapture = {
  publish,
  report,
  async leave() {
    track?.stop();
    await room?.disconnect().catch(() => {});
    await tone?.close().catch(() => {});
    for (const t of captured?.getTracks() ?? []) t.stop();
  },
};
window.benchCaptureReady = true;
