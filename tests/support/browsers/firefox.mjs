// Debian's Firefox ESR driven by puppeteer-core over WebDriver BiDi, for tests that need a second
// engine. The caller passes the prefs its test needs (autoplay, capture, …); the ones every test
// browser on the stack needs are set here.
import puppeteer from 'puppeteer-core';

export const FIREFOX = process.env.VORLUNE_FIREFOX ?? '/usr/bin/firefox-esr';

// The stack's media server offers only loopback candidates, which Firefox leaves out by default.
const STACK_PREFS = {
  'media.peerconnection.ice.loopback': true,
  'media.peerconnection.ice.obfuscate_host_addresses': false,
  // The media transport gathers loopback addresses only when it runs in the content process.
  'media.peerconnection.mtransport_process': false,
  'network.process.enabled': false,
  // Headless pages count as hidden: keep their timers and media at full rate.
  'dom.min_background_timeout_value': 4,
  'browser.shell.checkDefaultBrowser': false,
  'datareporting.policy.dataSubmissionEnabled': false,
};

/**
 * Launches Firefox ESR and resolves with a puppeteer Browser.
 * options.prefs: extra prefs (override the stack's); options.headless: default true;
 * options.acceptInsecureCerts: default true (the stack's TLS terminator has a test CA that Firefox
 * does not know); options.env: the browser's environment (DISPLAY, PULSE_SERVER …).
 */
export async function launchFirefox({ prefs = {}, headless = true, acceptInsecureCerts = true, env = process.env, args = [] } = {}) {
  return puppeteer.launch({
    browser: 'firefox',
    executablePath: FIREFOX,
    headless,
    acceptInsecureCerts,
    extraPrefsFirefox: { ...STACK_PREFS, ...prefs },
    env,
    args,
  });
}
