// Debian's Chromium as the tests start it (playwright-core): headless with the stack's flags and a
// home of its own, removed once the browser is gone.
import { chromium } from 'playwright-core';

import { chromiumArgs } from '../viewer/lib.mjs';
import { ownHome } from './home.mjs';

export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

// chromium.launch with `args` after the stack's flags; other options as Playwright takes them.
export async function launchChromium({ args = [], ...options } = {}) {
  const home = ownHome('chromium');
  try {
    const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, ...options, args: [...chromiumArgs(), ...args], env: { ...home.env, ...options.env } });
    browser.on('disconnected', home.remove);
    return browser;
  } catch (err) {
    home.remove();
    throw err;
  }
}
