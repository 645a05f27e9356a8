#!/usr/bin/env node
// Joins a LiveKit room in headless Chromium for some seconds and prints one JSON line:
//   VORLUNE_VIEWER_TOKEN=<jwt> node cli.mjs --url <wss or ws url> --seconds <n> [--read-counter] [--identity <id>]
//   VORLUNE_VIEWER_TOKEN=<jwt> node cli.mjs --url … --seconds <n> --publish-synthetic 1280x720@30 [--counter frames|clock] [--codec h264]
// The token comes by the environment only: a command line is readable by every local user
// (/proc/<pid>/cmdline), so --token is refused. Set the variable for the child (an exec's
// environment), not with `env VAR=… node …`, whose own command line would show it.
// Viewer output: {"video": {"width","height","frames","fps","fpsAverage"} | null,
//   "audio": {"rms","dominantHz","readings"} | null, "counters": [{"value","receivedAtMs"}…],
//   "tracks": [...], "errors": [...]}. Publisher output adds "publish": {outbound statistics}.
// --identity is a label copied into the report (the token fixes the room identity).
// The counter encoding is described in page/counter.js. Exit code 0 when the room was joined.
import { parseArgs } from 'node:util';

import { parseSynthetic, startSyntheticPublisher, startViewer } from './lib.mjs';

function fail(message) {
  process.stdout.write(JSON.stringify({ video: null, audio: null, counters: [], tracks: [], errors: [message] }) + '\n');
  process.exit(2);
}

let values;
try {
  ({ values } = parseArgs({
    options: {
      url: { type: 'string' },
      seconds: { type: 'string', default: '5' },
      'read-counter': { type: 'boolean', default: false },
      identity: { type: 'string' },
      'publish-synthetic': { type: 'string' },
      counter: { type: 'string', default: 'frames' },
      codec: { type: 'string', default: 'h264' },
      'tone-hz': { type: 'string', default: '440' },
    },
  }));
} catch (err) {
  fail(err.code === 'ERR_PARSE_ARGS_UNKNOWN_OPTION' && /'--token'/.test(err.message)
    ? '--token is not taken (every local user can read a command line): put the token in VORLUNE_VIEWER_TOKEN'
    : err.message);
}
const token = process.env.VORLUNE_VIEWER_TOKEN;
// Not handed on to the browser and its helpers.
delete process.env.VORLUNE_VIEWER_TOKEN;
if (!values.url || !token) fail('--url and the token in VORLUNE_VIEWER_TOKEN are required');
const seconds = Number(values.seconds);
if (!(seconds > 0)) fail('--seconds must be a positive number');

let handle;
try {
  if (values['publish-synthetic']) {
    const { width, height, fps } = parseSynthetic(values['publish-synthetic']);
    handle = await startSyntheticPublisher({
      url: values.url,
      token,
      width,
      height,
      fps,
      counter: values.counter,
      codec: values.codec,
      toneHz: Number(values['tone-hz']),
    });
  } else {
    handle = await startViewer({ url: values.url, token, readCounter: values['read-counter'] });
  }
} catch (err) {
  fail(`browser: ${err.message}`);
}
await new Promise((r) => setTimeout(r, seconds * 1000));
const report = await handle.leave();
if (values.identity) report.identity = values.identity;
process.stdout.write(JSON.stringify(report) + '\n');
process.exit(report.errors.some((e) => e.startsWith('connect:')) ? 1 : 0);
