// What a script of the page itself can do to the bridge's calls, replies and events in a real
// window: hooks on the built-ins the page's own promise handling passes through, and listeners of its
// own on the events between the bridge's two halves.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test_app.hpp"

namespace vorlune::shell::testing {
namespace {

using nlohmann::json;

// Each attack installs its hooks or listeners, makes a call (or waits for an event) the way a page
// does, and takes them away again. `saw` notes anything with the marker that reached the attacker;
// `keep` holds what the page itself got. A hook that sees the marker also tries to put its own value
// in place of the real one.
constexpr const char* attacks = R"JS(
  const marker = 'm4rker';
  const S = JSON.stringify, def = Object.defineProperty, desc = Object.getOwnPropertyDescriptor, R = Reflect.apply;
  const text = (v) => { try { return S(v) ?? String(v); } catch (e) { return String(v); } };
  const forged = { mine: 'forged' };
  const results = {};
  const attack = async (name, install, use) => {
    const seen = [];
    const saw = (v) => { const t = text(v); if (v === 'a function' || t.includes(marker)) seen.push(t.slice(0, 160)); };
    let kept = null;
    const undo = install(saw);
    try { await use((v) => { kept = v; }); } catch (e) { kept = 'failed: ' + e; }
    undo();
    // The handler id an event carries differs from run to run.
    results[name] = { seen, kept: S(kept, (key, value) => (key === 'id' ? undefined : value)) };
  };
  const waitFor = async (ready) => { for (let i = 0; i < 200 && !ready(); i++) await sleep(10); return ready(); };
  const nothing = () => () => {};

  // A getter on Object.prototype.then runs whenever a promise is resolved with an object that has no
  // "then" of its own; it answers with a thenable of its own when it sees the marker.
  const objectThen = (saw) => {
    def(Object.prototype, 'then', { configurable: true, get() {
      saw(typeof this === 'function' ? 'a function' : this);
      if (typeof this === 'function') return (resolve) => resolve('forged');
      return text(this).includes(marker) ? (resolve) => resolve(forged) : undefined;
    } });
    return () => { delete Object.prototype.then; };
  };
  // A replaced Promise.prototype.then: resolving a promise with another calls it, and so does a
  // plain await once a getter makes the promise's constructor something else than Promise.
  const promiseThen = (withConstructor) => (saw) => {
    const then = desc(Promise.prototype, 'then'), constructor = desc(Promise.prototype, 'constructor');
    def(Promise.prototype, 'then', { configurable: true, writable: true, value(ok, fail) {
      return R(then.value, this, [(v) => { if (text(v).includes(marker)) { saw(v); v = forged; } return typeof ok === 'function' ? ok(v) : v; }, fail]);
    } });
    if (withConstructor) def(Promise.prototype, 'constructor', { configurable: true, get() { return function NotPromise() {}; } });
    return () => { def(Promise.prototype, 'then', then); def(Promise.prototype, 'constructor', constructor); };
  };
  // A species getter on Promise: then() makes its result with the species' constructor, whose
  // resolve function gets what the callback returns.
  const species = (saw) => {
    const before = desc(Promise, Symbol.species);
    def(Promise, Symbol.species, { configurable: true, get() {
      return function Spy(executor) {
        return new Promise((resolve, reject) => executor((v) => { saw(v); resolve(text(v).includes(marker) ? forged : v); }, reject));
      };
    } });
    return () => def(Promise, Symbol.species, before);
  };
  // A listener of the page's own, added with capture after the bridge's.
  const listener = (type, act) => (saw) => {
    const fn = (e) => { saw(e.detail); if (act) act(e); };
    addEventListener(type, fn, true);
    return () => removeEventListener(type, fn, true);
  };
  const emitted = (event, payload, handle) => async (keep) => {
    let got = null;
    await shell.listen(event, (e) => { got = handle(e); });
    await shell.invoke('emit', { event, payload });
    await waitFor(() => got !== null);
    keep(await got);
  };

  await attack('Object.prototype.then, a call returned from an async function', objectThen, async (keep) => {
    keep(await (async () => shell.invoke('echo', { mine: marker }))());
  });
  await attack('Object.prototype.then, a part of a reply returned from an async function', objectThen, async (keep) => {
    keep(await (async () => (await shell.invoke('echo', { inner: { mine: marker } })).inner)());
  });
  await attack('Object.prototype.then, a reply handed on by a then callback', objectThen, async (keep) => {
    keep(await shell.invoke('echo', { mine: marker }).then((reply) => reply));
  });
  await attack('Object.prototype.then, listen returned from an async function', objectThen, async (keep) => {
    const stop = await (async () => shell.listen('returned', () => {}))();
    keep(typeof stop === 'function' ? 'a function' : stop);
  });
  await attack('Object.prototype.then, an event handed on by its handler', objectThen,
    emitted('handed-on', { mine: marker }, (e) => (async () => e)()));
  await attack('Object.prototype.then, an event payload handed on by its handler', objectThen,
    emitted('payload-handed-on', { mine: marker }, (e) => (async () => e.payload)()));
  await attack('Promise.prototype.then and constructor, a plain await', promiseThen(true), async (keep) => {
    keep(await shell.invoke('echo', { mine: marker }));
  });
  await attack('Promise.prototype.then, a call returned from an async function', promiseThen(false), async (keep) => {
    keep(await (async () => shell.invoke('echo', { mine: marker }))());
  });

  await attack('Promise[Symbol.species], a reply handed on by a then callback', species, async (keep) => {
    keep(await shell.invoke('echo', { mine: marker }).then((reply) => reply));
  });

  await attack('a capture listener reads the call', listener('vorlune-shell:call'), async (keep) => {
    keep(await shell.invoke('echo', { mine: marker }));
  });
  await attack('a capture listener reads the reply', listener('vorlune-shell:reply'), async (keep) => {
    keep(await shell.invoke('echo', { mine: marker }));
  });
  await attack('a capture listener reads an event', listener('vorlune-shell:event'),
    emitted('read', { mine: marker }, (e) => e.payload));
  await attack('a capture listener swallows the call', listener('vorlune-shell:call', (e) => e.stopImmediatePropagation()),
    async (keep) => { keep(await outcome(shell.invoke('echo', { mine: marker }))); });
  await attack('a capture listener answers the call itself', listener('vorlune-shell:call', (e) => {
    e.preventDefault();
    e.stopImmediatePropagation();
    dispatchEvent(new CustomEvent('vorlune-shell:reply', { detail: JSON.parse(e.detail)[0] + ' o' + S(forged) }));
  }), async (keep) => { keep(await shell.invoke('echo', { mine: marker })); });

  // Without seeing anything: answers, calls and events made up for every small id.
  const guesses = 3000;
  await attack('replies made up for guessed call ids', nothing, async (keep) => {
    const call = shell.invoke('later');
    for (let id = 0; id < guesses; id++) dispatchEvent(new CustomEvent('vorlune-shell:reply', { detail: id + ' o' + S(forged) }));
    keep(await outcome(call));
  });
  await attack('calls made up with guessed ids', nothing, async (keep) => {
    const call = shell.invoke('later');
    for (let id = 0; id < 300; id++)
      dispatchEvent(new CustomEvent('vorlune-shell:call', { detail: S([id, 'echo', 'json', S(forged)]), cancelable: true }));
    keep(await outcome(call));
  });
  await attack('events made up for guessed handler ids', nothing, async (keep) => {
    const got = [];
    await shell.listen('guessed', (e) => got.push(e.payload));
    const ids = Array.from({ length: guesses }, (_, i) => i);
    dispatchEvent(new CustomEvent('vorlune-shell:event', { detail: S(['guessed', S(forged), ids]) }));
    await shell.invoke('emit', { event: 'guessed', payload: 'real' });
    await waitFor(() => got.includes('real'));
    keep(got);
  });
  await attack('a handler reads the delivery from window.event', nothing,
    emitted('delivery', { mine: marker }, () => (window.event ? window.event.type + ' ' + window.event.detail : 'no event')));

  report('results', results);
  await done();
)JS";

// Runs the script as the main window's page and expects two things of every case: nothing reached
// `seen`, and `kept` holds the genuine value. The hooks are getters on Object.prototype.then, a
// replaced Promise.prototype.then (once with a constructor getter), and a Promise species getter.
// Each of these runs during promise resolution if a bridge promise or reply passes through it.
// Other cases add capture listeners on the three event types between the halves, or dispatch
// replies, calls and events for guessed ids.
TEST(ShellBridge, PageScriptsNeitherSeeNorForgeCallsRepliesOrEvents) {
  TestApp app;
  auto code = app.run(test_context(page_with_script(attacks), main_window()));
  // A run that fails carries its error's full text, shown here.
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  // An uncaught error in the page would appear as a non-null "uncaught" report; none is expected,
  // since it could leave the results incomplete.
  EXPECT_EQ(app.report("uncaught"), json()) << app.report("uncaught");
  const json results = app.report("results");
  // What the page itself gets, as JSON text; nothing reaches the attacker.
  const std::map<std::string, std::string> kept = {
      {"Object.prototype.then, a call returned from an async function", R"({"mine":"m4rker"})"},
      {"Object.prototype.then, a part of a reply returned from an async function", R"({"mine":"m4rker"})"},
      {"Object.prototype.then, a reply handed on by a then callback", R"({"mine":"m4rker"})"},
      {"Object.prototype.then, listen returned from an async function", R"("a function")"},
      {"Object.prototype.then, an event handed on by its handler", R"({"event":"handed-on","payload":{"mine":"m4rker"}})"},
      {"Object.prototype.then, an event payload handed on by its handler", R"({"mine":"m4rker"})"},
      {"Promise.prototype.then and constructor, a plain await", R"({"mine":"m4rker"})"},
      {"Promise.prototype.then, a call returned from an async function", R"({"mine":"m4rker"})"},
      {"Promise[Symbol.species], a reply handed on by a then callback", R"({"mine":"m4rker"})"},
      {"a capture listener reads the call", R"({"mine":"m4rker"})"},
      {"a capture listener reads the reply", R"({"mine":"m4rker"})"},
      {"a capture listener reads an event", R"({"mine":"m4rker"})"},
      {"a capture listener swallows the call", R"({"ok":{"mine":"m4rker"}})"},
      {"a capture listener answers the call itself", R"({"mine":"m4rker"})"},
      {"replies made up for guessed call ids", R"({"ok":"late"})"},
      {"calls made up with guessed ids", R"({"ok":"late"})"},
      {"events made up for guessed handler ids", R"(["real"])"},
      {"a handler reads the delivery from window.event", R"("no event")"},
  };
  // Both name lists come out sorted, since nlohmann::json objects and std::map both order by key.
  // Comparing them first catches a case that never reported, or one added to the script but not
  // here, before `results` is indexed by name.
  json names = json::array(), expected_names = json::array();
  for (const auto& [name, result] : results.items()) names.push_back(name);
  for (const auto& [name, value] : kept) expected_names.push_back(name);
  ASSERT_EQ(names, expected_names) << results.dump(1);
  // An empty `seen` means no hook or listener met the marker, nor the stop function in the listen
  // case. A `kept` that equals the expected value shows that no forged value replaced the real
  // one.
  for (const auto& [name, expected] : kept) {
    SCOPED_TRACE(name);
    EXPECT_EQ(results[name]["seen"], json::array());
    EXPECT_EQ(results[name]["kept"], expected);
  }
}

}  // namespace
}  // namespace vorlune::shell::testing
