// What keeps the test browsers on loopback: the stack is all on this machine, and every lookup
// of an outside name costs a start its resolver's time-out where no DNS server answers (12 s on a
// machine without a network, longer on a busy one).

// Chromium resolves no name but loopback's. Its background traffic is off by flag as well, but
// some of it (the account list, the on-device model's update check) has no switch of its own;
// a name it does not resolve costs nothing.
export const LOOPBACK_ONLY_CHROMIUM_ARGS = Object.freeze([
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-domain-reliability',
  '--no-pings',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1, EXCLUDE ::1',
]);

// Firefox refuses connections beyond loopback, as Mozilla's own test harnesses run it; that also
// lets the remote-settings server preference (the driver points it at nowhere) take effect on a
// release build, whose start otherwise fetches from that server.
export const LOOPBACK_ONLY_FIREFOX_ENV = Object.freeze({ MOZ_DISABLE_NONLOCAL_CONNECTIONS: '1' });

// The services Firefox reaches for at start or later in a session, off from its first start.
export const LOOPBACK_ONLY_FIREFOX_PREFS = Object.freeze({
  'app.normandy.enabled': false,
  'app.shield.optoutstudies.enabled': false,
  'app.update.auto': false,
  'browser.region.network.url': '',
  'browser.region.update.enabled': false,
  'browser.safebrowsing.provider.google4.updateURL': '',
  'browser.safebrowsing.provider.google.updateURL': '',
  'browser.safebrowsing.provider.mozilla.updateURL': '',
  'browser.topsites.contile.enabled': false,
  'datareporting.healthreport.uploadEnabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'dom.push.connection.enabled': false,
  'extensions.blocklist.enabled': false,
  'extensions.getAddons.cache.enabled': false,
  'extensions.systemAddon.update.enabled': false,
  'extensions.update.enabled': false,
  'geo.provider.network.url': '',
  'media.gmp-manager.updateEnabled': false,
  'messaging-system.rsexperimentloader.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'network.dns.disablePrefetch': true,
  'network.predictor.enabled': false,
  'network.prefetch-next': false,
  // DNS over HTTPS off by choice: names go to the system's resolver only.
  'network.trr.mode': 5,
  'toolkit.telemetry.enabled': false,
  'toolkit.telemetry.server': '',
});
