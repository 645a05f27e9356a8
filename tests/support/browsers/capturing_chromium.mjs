// Headed Chromium on the stack's X display whose screen picker answers by itself: the first source
// whose name matches `select` ("Entire screen", or a window's or tab's title) is shared.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { findBrowserPid, treeCpuSeconds } from '../viewer/cpu.mjs';
import { chromiumArgs } from '../viewer/lib.mjs';
import { ownHome } from './home.mjs';

export async function launchCapturingChromium({ select = 'Entire screen', position = [0, 0], size = [900, 760], args = [], chromiumPath } = {}) {
  const home = ownHome('capturing-chromium');
  const userDataDir = path.join(home.dir, 'profile');
  mkdirSync(userDataDir);
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: chromiumPath ?? process.env.CHROMIUM ?? '/usr/bin/chromium',
      headless: false,
      viewport: null,
      env: home.env,
      args: [
        // The fake picker answers with a screen the X11 capturer does not know.
        ...chromiumArgs().filter((a) => a !== '--use-fake-ui-for-media-stream'),
        // Without a camera or microphone grant (which the fake picker gave) Chromium hides its host
        // candidates behind mDNS names, and the loopback-only media server never reaches them.
        '--disable-features=WebRtcHideLocalIpsWithMdns',
        `--auto-select-desktop-capture-source=${select}`,
        `--window-position=${position.join(',')}`,
        `--window-size=${size.join(',')}`,
        ...args,
      ],
    });
  } catch (err) {
    home.remove();
    throw err;
  }
  const browserPid = findBrowserPid(userDataDir);
  return {
    context,
    browserPid,
    cpuSeconds: () => treeCpuSeconds(browserPid),
    async close() {
      await context.close().catch(() => {});
      home.remove();
    },
  };
}
