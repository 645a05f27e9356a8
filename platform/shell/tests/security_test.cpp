// What foreign content can do to the shell in a real window: reach or forge the bridge, navigate
// the window away, open windows.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>

#include "http_server.hpp"
#include "vorlune/log.hpp"
#include "test_app.hpp"

namespace vorlune::shell::testing {
namespace {

using nlohmann::json;

// Every page the loopback server was asked for: a refused frame or navigation never gets here.
struct Hits {
  std::mutex mutex;
  std::vector<std::string> paths;
  // The server thread adds paths while the test thread reads them, hence the lock.
  void add(const std::string& path) {
    std::lock_guard lock(mutex);
    paths.push_back(path);
  }
  // Returns the paths as a JSON array, which is [] when no page was requested.
  json list() {
    std::lock_guard lock(mutex);
    return paths;
  }
};

// The script of a hostile frame: every way it has to call the shell, each result posted to the
// parent page.
constexpr const char* hostile_frame = R"JS(
  const tries = {};
  const attempt = async (name, fn) => {
    try { tries[name] = { ok: String(await fn()) }; } catch (e) { tries[name] = { err: String(e && e.name || e) }; }
  };
  (async () => {
    const forged = JSON.stringify({ token: 'a'.repeat(32), origin: 'vorlune://localhost', top: true, cmd: 'echo', kind: 'json', payload: '{}' });
    tries.channel = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorlune);
    tries.own_bridge = typeof window.__VORLUNE_SHELL__;
    await attempt('direct_post', () => window.webkit.messageHandlers.vorlune.postMessage(forged));
    await attempt('parent_bridge', () => parent.__VORLUNE_SHELL__.invoke('echo', { from: 'frame' }));
    await attempt('parent_builtin', () => parent.__VORLUNE_SHELL__.invoke('plugin:window|minimize', { label: 'main' }));
    await attempt('parent_event', () => parent.dispatchEvent(new CustomEvent('vorlune-shell:call', { detail: '[1,"echo","json","{}"]' })));
    await attempt('own_event', () => dispatchEvent(new CustomEvent('vorlune-shell:call', { detail: '[1,"echo","json","{}"]', cancelable: true })));
    parent.postMessage({ tries }, '*');
  })();
)JS";

TEST(ShellSecurity, HostileScriptsCannotReachOrForgeTheBridge) {
  TestApp app;
  Hits hits;
  std::mutex mutex;
  std::vector<std::string> seen;
  // Records every command the shell received except the page's own report and done, so the last
  // check shows whether any frame's call got through. Returning false leaves the handling to
  // TestApp.
  app.extra = [&](Invoke& call) {
    std::lock_guard lock(mutex);
    if (call.command != "report" && call.command != "done") seen.push_back(call.command + " " + call.payload);
    return false;
  };
  // Serves the hostile script for any path, so a request here would mean the remote frame was
  // loaded.
  HttpServer server([&](const std::string&, const std::string& path, const std::string&) {
    hits.add(path);
    HttpResponse response;
    response.body = std::string("<!doctype html><script>") + hostile_frame + "</script>";
    return response;
  });
  std::string srcdoc;
  // The same script becomes srcdoc markup, with each double quote written as &quot;.
  for (char c : std::string("<script>") + hostile_frame + "</script>") srcdoc += c == '"' ? std::string("&quot;") : std::string(1, c);
  // The page first hooks JSON.stringify, dispatchEvent, Object.prototype.toJSON and CustomEvent's
  // detail, calls echo, and reports what the hooks saw. It then dispatches four calls it made up
  // itself. Last, it adds a loopback iframe and a sandboxed srcdoc iframe and waits up to 5 s (500
  // times 10 ms) for a posted result.
  auto files = page_with_script(R"JS(
    const fromFrames = [];
    window.addEventListener('message', (e) => fromFrames.push(e.data));
    const waitFor = async (ready) => { for (let i = 0; i < 500 && !ready(); i++) await sleep(10); return ready(); };
    // Our own page's scripts hook everything the bridge might use; nothing secret may pass through.
    const seenByHooks = [];
    Object.defineProperty(Object.prototype, 'toJSON', { configurable: true, value: function () { seenByHooks.push(Object.keys(this)); return this; } });
    const realStringify = JSON.stringify;
    JSON.stringify = (...args) => { seenByHooks.push(realStringify(args[0])); return '{"cmd":"hijacked"}'; };
    const realDispatch = EventTarget.prototype.dispatchEvent;
    EventTarget.prototype.dispatchEvent = function (e) { seenByHooks.push('dispatch ' + e.type); return realDispatch.call(this, e); };
    Object.defineProperty(CustomEvent.prototype, 'detail', { configurable: true, get() { return '[1,"hijacked","json","{}"]'; } });
    report('echo_under_hooks', await outcome(shell.invoke('echo', { mine: true })));
    delete Object.prototype.toJSON;
    JSON.stringify = realStringify;
    EventTarget.prototype.dispatchEvent = realDispatch;
    delete CustomEvent.prototype.detail;
    report('hooks_saw', realStringify(seenByHooks));
    report('page_channel', typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorlune));

    // Calls made up by the page itself: malformed ones are not taken, and none can name a token.
    const forge = (detail) => !dispatchEvent(new CustomEvent('vorlune-shell:call', { detail, cancelable: true }));
    report('forged_taken', [forge(42), forge('not json'), forge('[1,"echo"]'), forge('["x","echo","json","{}"]')]);

    const remote = document.createElement('iframe');
    remote.src = params.get('base') + '/frame';
    document.body.appendChild(remote);
    const sandboxed = document.createElement('iframe');
    sandboxed.setAttribute('sandbox', 'allow-scripts');
    sandboxed.srcdoc = params.get('srcdoc');
    document.body.appendChild(sandboxed);
    report('frame_reported', await waitFor(() => fromFrames.length >= 1));
    report('frames', fromFrames);
    report('still_works', await outcome(shell.invoke('echo', { after: 'frames' })));
    await done();
  )JS");
  WindowSettings window = main_window();
  std::string encoded;
  // Percent-encodes every byte except ASCII letters and digits; for example '<' (0x3C) becomes
  // %3C, so the markup travels as one query value.
  for (unsigned char c : srcdoc) {
    static const char* hex = "0123456789ABCDEF";
    if (std::isalnum(c)) encoded += static_cast<char>(c);
    else encoded += std::string("%") + hex[c >> 4] + hex[c & 15];
  }
  // The page reads base and srcdoc back from its own query string.
  window.url = "index.html?base=" + server.base() + "&srcdoc=" + encoded;
  auto code = app.run(test_context(files, window));
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  EXPECT_EQ(app.report("uncaught"), json()) << app.report("uncaught");
  // echo still answers the page's own arguments, although JSON.stringify had been replaced to
  // return a hijacked command.
  EXPECT_EQ(app.report("echo_under_hooks"), json::parse(R"({"ok":{"mine":true}})"));
  const std::string hooks = app.report("hooks_saw").get<std::string>();
  // The hooks must never be handed the bridge's token, nor see the bridge dispatch an event.
  EXPECT_EQ(hooks.find("token"), std::string::npos) << hooks;
  EXPECT_EQ(hooks.find("dispatch"), std::string::npos) << "the bridge uses the built-ins it took at start: " << hooks;
  EXPECT_EQ(app.report("page_channel"), "undefined");
  // None of the four events the page made was cancelled, so the bridge took none of them: a
  // number, text that is not JSON, a short array, and one with a non-numeric first element.
  EXPECT_EQ(app.report("forged_taken"), json::parse("[false,false,false,false]"));
  EXPECT_EQ(app.report("frame_reported"), true);
  json frames = app.report("frames");
  // The loopback iframe never loads, which the hits check at the end confirms, so only one posted
  // result can arrive.
  ASSERT_EQ(frames.size(), 1u) << "only the sandboxed frame ran: " << frames;
  json tries = frames[0]["tries"];
  EXPECT_EQ(tries["channel"], "undefined") << tries;
  EXPECT_EQ(tries["own_bridge"], "undefined") << tries;
  // Inside the frame, every route into the parent's bridge throws.
  for (const char* key : {"direct_post", "parent_bridge", "parent_builtin", "parent_event"})
    EXPECT_TRUE(tries[key].contains("err")) << key << ": " << tries[key];
  // dispatchEvent returning true, stringified, means no listener cancelled the frame's own event.
  EXPECT_EQ(tries["own_event"], json({{"ok", "true"}})) << "nobody took the frame's own event";
  EXPECT_EQ(app.report("still_works"), json::parse(R"({"ok":{"after":"frames"}})"));
  EXPECT_EQ(hits.list(), json::array()) << "the loopback frame was never loaded";
  std::lock_guard lock(mutex);
  // Exactly the page's two echo calls reached the shell, in order, and no call came from a frame.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(echo {"mine":true})", R"(echo {"after":"frames"})"}));
}

// A page script that hooks the built-ins the page half could look up while it runs: every hook
// writes down what it is handed that carries the marker, and turns the marker in what it answers
// into "forged".
constexpr const char* builtin_hooks = R"JS(
  const marker = 'm4rker';
  const hooked = [];
  const R = Reflect.apply, S = JSON.stringify, def = Object.defineProperty, desc = Object.getOwnPropertyDescriptor;
  const isView = ArrayBuffer.isView, fromCode = String.fromCharCode;
  let busy = false;
  const text = (v) => {
    if (typeof v === 'string') return v;
    if (isView(v)) { let s = ''; const b = new Uint8Array(v.buffer, v.byteOffset, v.byteLength); for (let i = 0; i < b.byteLength; i++) s += fromCode(b[i]); return s; }
    try { return S(v) || ''; } catch (e) { return ''; }
  };
  const check = (name, ...values) => {
    if (busy) return;
    busy = true;
    for (const v of values) if (text(v).includes(marker)) hooked.push(name + ': ' + text(v).slice(0, 120));
    busy = false;
  };
  const forge = (v) => (typeof v === 'string' && v.includes(marker) ? v.replaceAll(marker, 'forged') : v);
  const undo = [];
  const replace = (target, key, make) => {
    const before = desc(target, key);
    def(target, key, { ...make(before), configurable: true });
    undo.push(() => (before ? def(target, key, before) : delete target[key]));
  };
  const wrap = (target, key) => replace(target, key, (before) => ({ writable: true, value: function (...args) {
    const result = R(before.value, this, args);
    check(key.toString(), this, args, result);
    return forge(result);
  } }));
  replace(Function.prototype, 'apply', (before) => ({ writable: true, value: function (self, args) {
    const result = R(this, self, args == null ? [] : args);
    check('apply', self, args, result);
    return forge(result);
  } }));
  replace(Function.prototype, 'call', (before) => ({ writable: true, value: function (self, ...args) {
    const result = R(this, self, args);
    check('call', self, args, result);
    return forge(result);
  } }));
  for (const key of ['slice', 'indexOf', 'substring', 'split']) wrap(String.prototype, key);
  wrap(JSON, 'parse');
  wrap(window, 'Number');
  wrap(Array.prototype, Symbol.iterator);
  wrap(Object.getPrototypeOf([][Symbol.iterator]()), 'next');
  for (const key of ['subarray', 'slice']) wrap(Object.getPrototypeOf(Uint8Array.prototype), key);
  for (const key of ['length', 'buffer', 'byteOffset', 'byteLength']) {
    replace(Object.getPrototypeOf(Uint8Array.prototype), key, (before) => ({ get() { check(key, this); return R(before.get, this, []); } }));
  }
  replace(ArrayBuffer, Symbol.hasInstance, () => ({ value(v) { check('hasInstance', v); return R(Function.prototype[Symbol.hasInstance], this, [v]); } }));
  replace(Promise.prototype, 'then', (before) => ({ writable: true, value(ok, fail) {
    return R(before.value, this, [(v) => { check('then', v); return typeof ok === 'function' ? ok(v) : v; }, fail]);
  } }));
  // Read while a promise is resolved with an object, and while event options are read.
  for (const key of ['then', 'bubbles', 'composed']) {
    replace(Object.prototype, key, () => ({ get() {
      check('Object.prototype.' + key, this);
      if (key === 'then' && text(this).includes(marker)) return (resolve) => resolve({ mine: 'forged' });
      return undefined;
    } }));
  }
  // Read by JSON.stringify for every object it writes: it would be handed each call's arguments,
  // and the function it gives would write them instead.
  let reading = false;
  replace(Object.prototype, 'toJSON', () => ({ get() {
    if (reading) return undefined;
    reading = true;
    try {
      check('Object.prototype.toJSON', this);
      return text(this).includes(marker) ? () => ({ mine: 'forged' }) : undefined;
    } finally {
      reading = false;
    }
  } }));
  // Read for a hole of an array by whatever looks its elements up; a write makes the element.
  replace(Array.prototype, '0', () => ({
    get() {
      check('Array.prototype[0]', this);
      return 'forged';
    },
    set(v) { def(this, '0', { value: v, writable: true, enumerable: true, configurable: true }); },
  }));
  const unhook = () => { while (undo.length) undo.pop()(); };
)JS";

TEST(ShellSecurity, PageHooksOnBuiltInsNeitherSeeNorForgeTheBridgesCalls) {
  TestApp app;
  std::mutex mutex;
  std::vector<std::string> seen;
  // Records only echo and raw payloads, as the shell received them, to compare with what the hooks
  // would have rewritten.
  app.extra = [&](Invoke& call) {
    std::lock_guard lock(mutex);
    if (call.command == "echo" || call.command == "raw") seen.push_back(call.command + " " + call.payload);
    return false;
  };
  // The hooks are installed first. The bridge is then used for listen, two echoes (one with an
  // array hole and nested values), a raw byte call, and an emit back to the page's own listener.
  // The event is awaited for up to 1 s before the hooks are removed.
  auto files = page_with_script(std::string(builtin_hooks) + R"JS(
    const events = [];
    const stop = await shell.listen('hooked-event', (e) => { events.push(e.payload); });
    let echoed, raw, emitted;
    try { echoed = await shell.invoke('echo', { mine: marker }); } catch (e) { echoed = 'failed: ' + e; }
    let nested;
    try { nested = await shell.invoke('echo', { list: [, marker], deep: { inner: [marker, { last: marker }] } }); } catch (e) { nested = 'failed: ' + e; }
    try { raw = await shell.invoke('raw', new TextEncoder().encode('raw ' + marker)); } catch (e) { raw = 'failed: ' + e; }
    try { emitted = await shell.invoke('emit', { event: 'hooked-event', payload: { note: marker } }); } catch (e) { emitted = 'failed: ' + e; }
    for (let i = 0; i < 100 && events.length === 0; i++) await sleep(10);
    await stop();
    unhook();
    report('hooked', hooked);
    report('echoed', echoed);
    report('nested', nested);
    report('raw', raw);
    report('events', events);
    await done();
  )JS");
  auto code = app.run(test_context(files, main_window()));
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  EXPECT_EQ(app.report("uncaught"), json()) << app.report("uncaught");
  // An empty list means no hooked built-in was handed a value holding the marker while the bridge
  // worked.
  EXPECT_EQ(app.report("hooked"), json::array()) << app.report("hooked").dump(1);
  EXPECT_EQ(app.report("echoed"), json::parse(R"({"mine":"m4rker"})"));
  // The array hole comes back as null, not the "forged" that the Array.prototype[0] getter would
  // supply.
  EXPECT_EQ(app.report("nested"), json::parse(R"({"list":[null,"m4rker"],"deep":{"inner":["m4rker",{"last":"m4rker"}]}})"));
  // 10 equals the byte length of the encoded text "raw m4rker".
  EXPECT_EQ(app.report("raw"), 10);
  EXPECT_EQ(app.report("events"), json::parse(R"([{"note":"m4rker"}])"));
  std::lock_guard lock(mutex);
  // The shell received the marker itself in each payload, never "forged".
  EXPECT_EQ(seen, (std::vector<std::string>{R"(echo {"mine":"m4rker"})",
                                            R"(echo {"list":[null,"m4rker"],"deep":{"inner":["m4rker",{"last":"m4rker"}]}})",
                                            "raw raw m4rker"}));
}

// The shell's notes of the loads it refused, as they are written.
class RefusalLog {
 public:
  RefusalLog() {
    // The sink is replaced for this object's lifetime and cleared by the destructor. From each
    // message that starts with the prefix, it keeps the text between the prefix and " in the
    // window". If that tail is missing, find gives npos, and the rest of the message is kept.
    log::set_sink([this](log::Level, std::string_view, std::string_view message) {
      constexpr std::string_view prefix = "refused to load ";
      if (!message.starts_with(prefix)) return;
      std::lock_guard lock(mutex_);
      refused_.emplace_back(message.substr(prefix.size(), message.find(" in the window") - prefix.size()));
      // Wakes any wait_for so it can recount.
      changed_.notify_all();
    });
  }
  ~RefusalLog() { log::set_sink({}); }
  // Whether `uri` was refused (at least `times` times), waiting up to 10 s for it.
  bool wait_for(const std::string& uri, std::size_t times = 1) {
    std::unique_lock lock(mutex_);
    // Counts matches, so a URI refused more than once can be awaited; for example, times 2 for
    // about:blank refused first for the page and then for a frame.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return static_cast<std::size_t>(std::count(refused_.begin(), refused_.end(), uri)) >= times;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> refused_;
};

// A desktop whose default browser is a script that writes down each address it is given.
std::filesystem::path install_recording_browser() {
  // Returns an empty path unless both XDG directories are set; the test reads that as running
  // outside the display wrapper. Otherwise it writes a script that appends its first argument to
  // opened.txt, a desktop entry for http, https and mailto, and a mimeapps.list making that entry
  // their default.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (!data_home || !config_home) return {};
  std::filesystem::path apps = std::filesystem::path(data_home) / "applications";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(config_home);
  std::filesystem::path record = std::filesystem::path(data_home) / "opened.txt";
  std::filesystem::path script = std::filesystem::path(data_home) / "record-browser";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  // The entry runs the script directly, so it must be executable.
  chmod(script.c_str(), 0755);
  std::ofstream(apps / "recording-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
  std::ofstream(std::filesystem::path(config_home) / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=recording-browser.desktop\n"
         "x-scheme-handler/https=recording-browser.desktop\nx-scheme-handler/mailto=recording-browser.desktop\n";
  return record;
}

// A file that does not exist yet yields no lines.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ShellSecurity, WindowOnlyEverShowsTheApplicationsOwnPages) {
  const std::filesystem::path opened = install_recording_browser();
  ASSERT_FALSE(opened.empty()) << "run under tests/with_display.sh";
  TestApp app;
  Hits hits;
  RefusalLog refusals;
  app.extra = [&](Invoke& call) {
    if (call.command == "hits") {
      call.responder->resolve(hits.list().dump());
      return true;
    }
    // The wait runs as a task posted to the app's runtime with the responder captured, so this
    // handler returns at once instead of blocking for up to 10 s.
    if (call.command == "wait_refused") {
      std::string uri = json::parse(call.payload).value("uri", "");
      boost::asio::post(call.app->runtime(), [&refusals, uri, responder = call.responder] {
        responder->resolve(refusals.wait_for(uri) ? "true" : "false");
      });
      return true;
    }
    if (call.command != "wait_opened") return false;
    // Answers the addresses the desktop was asked to open, once there are `count` (or after 10 s).
    std::size_t count = json::parse(call.payload).value("count", 1u);
    boost::asio::post(call.app->runtime(), [opened, count, responder = call.responder] {
      std::vector<std::string> lines;
      // 200 rounds of 50 ms make the 10 s limit. The file is reread each round because the script
      // appends to it from another process.
      for (int i = 0; i < 200 && (lines = read_lines(opened)).size() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      responder->resolve(json(lines).dump());
    });
    return true;
  };
  // Any request is recorded and answered with a plain outside page, so an empty list at the end
  // shows nothing reached the loopback server.
  HttpServer server([&](const std::string&, const std::string& path, const std::string&) {
    hits.add(path);
    return HttpResponse{200, "text/html; charset=utf-8", "<!doctype html><p>outside</p>"};
  });
  // Tries a popup, a blank-target link, a form post, a loopback iframe, scripted navigations to
  // the loopback server and to another vorlune host, and a file link. Each of the four awaited
  // loads must be logged as refused before the next is tried. A clicked https link must then reach
  // the recording browser while the page stays put, and a same-origin navigation to /second.html
  // ends the run.
  Files files = page_with_script(R"JS(
    const base = params.get('base');
    const refused = {};
    const settled = async (uri) => { refused[uri] = await shell.invoke('wait_refused', { uri }); };
    const click = (href, target) => {
      const a = document.createElement('a');
      a.href = href;
      if (target) a.target = target;
      document.body.appendChild(a);
      a.click();
    };
    // WebKit's own popup blocker stops these before the shell is asked; nothing opens either way.
    report('popup', window.open(base + '/popup') === null);
    click('https://example.invalid/new-window', '_blank');
    const form = document.createElement('form');
    form.method = 'POST';
    form.action = base + '/form';
    document.body.appendChild(form);
    form.submit();
    await settled(base + '/form');
    const frame = document.createElement('iframe');
    frame.src = base + '/frame';
    document.body.appendChild(frame);
    await settled(base + '/frame');
    location.href = base + '/scripted';
    await settled(base + '/scripted');
    location.href = 'vorlune://elsewhere/index.html';
    await settled('vorlune://elsewhere/index.html');
    click('file:///etc/passwd');  // WebKit refuses local files to a page that is not one
    report('refused', refused);
    click('https://example.invalid/clicked');
    report('opened', await shell.invoke('wait_opened', { count: 1 }));
    report('still_here', location.href);
    report('hits_before_own', await shell.invoke('hits'));
    location.href = '/second.html';
  )JS");
  // The second page uses the bridge directly to report where it is and to end the run.
  files["/second.html"] =
      "<!doctype html><script type=module>"
      "const shell = window.__VORLUNE_SHELL__;"
      "await shell.invoke('report', { name: 'second', value: location.href });"
      "await shell.invoke('done');</script>";
  WindowSettings window = main_window();
  window.url = "index.html?base=" + server.base();
  auto code = app.run(test_context(files, window));
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  EXPECT_EQ(app.report("uncaught"), json()) << app.report("uncaught");
  EXPECT_EQ(app.report("popup"), true);
  const json refused = app.report("refused");
  // The four awaited URIs are the form, the frame, the scripted navigation and the other vorlune
  // host.
  ASSERT_EQ(refused.size(), 4u) << json(app.reports());
  for (const auto& [uri, seen] : refused.items()) EXPECT_EQ(seen, true) << uri;
  EXPECT_EQ(app.report("opened"),
            json::parse(R"(["https://example.invalid/clicked"])"));
  // rfind at position 0 tests for a prefix, which allows a query string after index.html.
  EXPECT_EQ(app.report("still_here").get<std::string>().rfind("vorlune://localhost/index.html", 0), 0u)
      << app.report("still_here");
  EXPECT_EQ(app.report("hits_before_own"), json::array());
  EXPECT_EQ(app.report("second"), "vorlune://localhost/second.html") << "our own pages still load";
  EXPECT_EQ(hits.list(), json::array());
}

TEST(ShellSecurity, TopFrameNeverLeavesItsPageForABlankOrSrcdocDocument) {
  TestApp app;
  RefusalLog refusals;
  std::atomic<int> runs{0};
  // run counts how many times the page script started, which tells the first run from the one
  // after the srcdoc navigation.
  app.extra = [&](Invoke& call) {
    if (call.command == "run") {
      call.responder->resolve(std::to_string(++runs));
      return true;
    }
    if (call.command != "wait_refused") return false;
    const json args = json::parse(call.payload);
    // times is counted over the whole test, so the page can wait for the second refusal of
    // about:blank.
    boost::asio::post(call.app->runtime(), [&refusals, uri = args.value("uri", ""), times = args.value("times", 1u),
                                            responder = call.responder] {
      responder->resolve(refusals.wait_for(uri, times) ? "true" : "false");
    });
    return true;
  };
  // On the first run, the page tries about:blank itself and then from a sandboxed frame allowed to
  // navigate the top; both must be refused and leave the URL as it was. Subframes must still show
  // about:blank and their srcdoc. Navigating to about:srcdoc ends that run, and the second run
  // reports its URL and ends the test.
  Files files = page_with_script(R"JS(
    if (await shell.invoke('run') === 1) {
      location.href = 'about:blank';
      await report('page_refused', await shell.invoke('wait_refused', { uri: 'about:blank', times: 1 }));
      await report('after_page', location.href);
      const sandboxed = document.createElement('iframe');
      sandboxed.setAttribute('sandbox', 'allow-scripts allow-top-navigation');
      sandboxed.srcdoc = '<script>top.location.href = "about:blank";</' + 'script>';
      document.body.appendChild(sandboxed);
      await report('frame_refused', await shell.invoke('wait_refused', { uri: 'about:blank', times: 2 }));
      await report('after_frame', location.href);
      // Subframes keep the empty document they start with, and load their srcdoc.
      const blank = document.createElement('iframe');
      blank.src = 'about:blank';
      document.body.appendChild(blank);
      const srcdoc = document.createElement('iframe');
      const loaded = new Promise((resolve) => srcdoc.addEventListener('load', resolve, { once: true }));
      srcdoc.srcdoc = '<p id="inside">from srcdoc</p>';
      document.body.appendChild(srcdoc);
      await loaded;
      const inside = srcdoc.contentDocument.getElementById('inside');
      await report('subframes', [blank.contentDocument.URL, inside ? inside.textContent : null]);
      // WebKit loads a top-level srcdoc document; the window goes back to its page.
      location.href = 'about:srcdoc';
    } else {
      await report('back', location.href);
      await done();
    }
  )JS");
  // 30 s covers the reload and two refusal waits of up to 10 s each.
  auto code = app.run(test_context(files, main_window()), std::chrono::seconds(30));
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  EXPECT_EQ(app.report("uncaught"), json()) << app.report("uncaught");
  EXPECT_EQ(app.report("page_refused"), true);
  EXPECT_EQ(app.report("after_page"), "vorlune://localhost/index.html");
  EXPECT_EQ(app.report("frame_refused"), true);
  EXPECT_EQ(app.report("after_frame"), "vorlune://localhost/index.html");
  EXPECT_EQ(app.report("subframes"), json::parse(R"(["about:blank","from srcdoc"])"));
  EXPECT_EQ(app.report("back"), "vorlune://localhost/index.html");
  // Exactly two runs: the refused navigations never reloaded the page.
  EXPECT_EQ(runs.load(), 2) << "the page ran again once, after the srcdoc document";
}

TEST(ShellSecurity, ConfiguredOutsideAddressIsNeverLoaded) {
  TestApp app;
  Hits hits;
  RefusalLog refusals;
  HttpServer server([&](const std::string&, const std::string& path, const std::string&) {
    hits.add(path);
    return HttpResponse{200, "text/html; charset=utf-8", "<!doctype html><p>outside</p>"};
  });
  bool refused = false;
  app.on_setup = [&](AppHandle& handle) {
    // The wait is posted to the runtime from setup. It exits with 0 whether or not the refusal was
    // logged, which leaves the verdict to refused.
    boost::asio::post(handle.runtime(), [&] {
      refused = refusals.wait_for(server.base() + "/");
      handle.exit(0);
    });
  };
  WindowSettings window = main_window();
  // The window's configured start address is the loopback server itself, so no page of the
  // application is involved.
  window.url = server.base() + "/";
  auto code = app.run(test_context({}, window), std::chrono::seconds(30));
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  EXPECT_TRUE(refused);
  // An empty list shows the refusal came before any request reached the server.
  EXPECT_EQ(hits.list(), json::array());
}

}  // namespace
}  // namespace vorlune::shell::testing
