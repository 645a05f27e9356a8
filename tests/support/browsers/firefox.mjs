// Debian's Firefox ESR driven by puppeteer-core over WebDriver BiDi, with a fresh profile whose
// preferences the caller passes in (`prefs`). Headed on DISPLAY unless `headless` is true.
import puppeteer from 'puppeteer-core';

export const FIREFOX = process.env.VORLUNE_FIREFOX ?? '/usr/bin/firefox-esr';

// The stack's media server offers only loopback candidates: Firefox must gather and show them.
export const LOOPBACK_ICE_PREFS = Object.freeze({
  'media.peerconnection.ice.loopback': true,
  'media.peerconnection.ice.obfuscate_host_addresses': false,
});

export async function launchFirefox({ prefs = {}, headless = false, args = [], executablePath = FIREFOX, ...rest } = {}) {
  return puppeteer.launch({
    browser: 'firefox',
    executablePath,
    headless,
    // The stack's server certificate comes from the test CA, which Firefox's own store lacks.
    acceptInsecureCerts: true,
    extraPrefsFirefox: prefs,
    args,
    env: { ...process.env },
    ...rest,
  });
}
