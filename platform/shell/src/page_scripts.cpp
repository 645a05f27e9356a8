#include "page_scripts.hpp"

#include "vorlune/json_writer.hpp"

namespace vorlune::shell {
namespace {

// Both halves only act in the top frame of the application's origin; the user-script allow list
// says the same, this is the second lock. The DOM events between them carry strings only, so no
// object of one world is ever handed to the other.
//
// Call:  "vorlune-shell:call"  detail = JSON [id, cmd, kind, payload]
// Reply: "vorlune-shell:reply" detail = id + " " + ("o" | "e") + JSON
// Event: "vorlune-shell:event" detail = JSON [event, payload JSON text, [handler ids]]
constexpr std::string_view channel_template = R"JS((() => {
  'use strict';
  if (location.protocol !== 'vorlune:' || location.host !== 'localhost' || window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.vorlune;
  if (!channel) return;
  const token = @TOKEN@;
  const origin = location.protocol + '//' + location.host;
  const answer = (id, text) => window.dispatchEvent(new CustomEvent('vorlune-shell:reply', { detail: id + ' ' + text }));
  const failure = (e) => 'e' + JSON.stringify(e && typeof e.message === 'string' ? e.message : String(e));

  window.addEventListener('vorlune-shell:call', (e) => {
    const text = e.detail;
    if (typeof text !== 'string') return;
    let call;
    try { call = JSON.parse(text); } catch (x) { return; }
    if (!Array.isArray(call) || call.length !== 4 || !Number.isSafeInteger(call[0])) return;
    e.preventDefault();
    const [id, cmd, kind, payload] = call;
    if (typeof cmd !== 'string' || typeof kind !== 'string' || typeof payload !== 'string') {
      answer(id, failure('invoke: malformed call'));
      return;
    }
    const body = JSON.stringify({ token, origin, top: true, cmd, kind, payload });
    channel.postMessage(body).then((reply) => answer(id, typeof reply === 'string' ? reply : failure('invalid reply from the shell')),
      (x) => answer(id, failure(x)));
  });

  window.@ENTRY@ = (event, payload, ids) =>
    window.dispatchEvent(new CustomEvent('vorlune-shell:event', { detail: JSON.stringify([event, payload, ids]) }));

  const post = (cmd, args) => channel.postMessage(JSON.stringify({ token, origin, top: true, cmd, kind: 'json', payload: JSON.stringify(args) })).catch(() => {});
  // Drag regions: a left press on an element that itself carries the attribute (empty value)
  // moves the window; the second press of a double click toggles maximisation.
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const target = e.target;
    if (!target || target.nodeType !== 1 || target.getAttribute('data-vorlune-drag-region') !== '') return;
    e.preventDefault();
    if (e.detail === 1) post('plugin:window|start_dragging', { label: @LABEL@ });
    else if (e.detail === 2) post('plugin:window|internal_toggle_maximize', { label: @LABEL@ });
  }, true);
})();
)JS";

// References to built-ins are taken before any page script runs, so that a page script replacing
// JSON, Promise or the event functions later does not break the calls.
constexpr std::string_view page_template = R"JS((() => {
  'use strict';
  if (location.protocol !== 'vorlune:' || location.host !== 'localhost' || window.top !== window) return;
  if (Object.prototype.hasOwnProperty.call(window, '__VORLUNE_SHELL__')) return;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseCtor = Promise;
  const MapCtor = Map;
  const CustomEventCtor = CustomEvent;
  const detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const addListener = EventTarget.prototype.addEventListener;
  const call = Function.prototype.call;
  const apply = (fn, self, ...args) => call.apply(fn, [self, ...args]);
  const isView = ArrayBuffer.isView;
  const toBase64 = window.btoa.bind(window);
  const fromCharCode = String.fromCharCode;
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;
  const mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapDelete = Map.prototype.delete;
  const label = @LABEL@;
  const pending = new MapCtor();
  const callbacks = new MapCtor();
  let nextCall = 1;
  let nextCallback = 1;

  function message(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function encodeArgs(args) {
    if (args === undefined || args === null) return ['json', '{}'];
    if (args instanceof ArrayBuffer || isView(args)) {
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      let binary = '';
      for (let i = 0; i < bytes.length; i += 0x8000) binary += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      return ['raw', toBase64(binary)];
    }
    const payload = stringify(args);
    if (typeof payload !== 'string') throw new TypeError('invoke: the arguments cannot be sent as JSON');
    return ['json', payload];
  }

  apply(addListener, window, 'vorlune-shell:reply', (e) => {
    const text = apply(detailOf, e);
    if (typeof text !== 'string') return;
    const space = text.indexOf(' ');
    const id = Number(text.slice(0, space));
    const settle = apply(mapGet, pending, id);
    if (!settle) return;
    apply(mapDelete, pending, id);
    const reply = text.slice(space + 1);
    let value;
    try { value = parse(reply.slice(1)); } catch (x) { settle.reject('invalid reply from the shell'); return; }
    if (reply[0] === 'o') settle.resolve(value); else settle.reject(value);
  });

  function invoke(cmd, args) {
    return new PromiseCtor((resolve, reject) => {
      let text;
      const id = nextCall++;
      try {
        if (typeof cmd !== 'string' || cmd.length === 0) throw new TypeError('invoke: the command must be a non-empty string');
        const [kind, payload] = encodeArgs(args);
        text = stringify([id, cmd, kind, payload]);
      } catch (e) {
        reject(message(e));
        return;
      }
      apply(mapSet, pending, id, { resolve, reject });
      // The shell's half cancels the calls it takes; an uncancelled one reached nobody.
      if (apply(dispatch, window, new CustomEventCtor('vorlune-shell:call', { detail: text, cancelable: true }))) {
        apply(mapDelete, pending, id);
        reject('the shell cannot be reached from this page');
      }
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return PromiseCtor.reject('listen: the handler must be a function');
    const id = nextCallback++;
    apply(mapSet, callbacks, id, handler);
    return invoke('plugin:event|listen', { event, handler: id }).then((eventId) => {
      let active = true;
      return () => {
        if (!active) return PromiseCtor.resolve();
        active = false;
        apply(mapDelete, callbacks, id);
        return invoke('plugin:event|unlisten', { event, eventId });
      };
    }, (e) => { apply(mapDelete, callbacks, id); throw e; });
  }

  apply(addListener, window, 'vorlune-shell:event', (e) => {
    const text = apply(detailOf, e);
    if (typeof text !== 'string') return;
    let event, payload, ids;
    try { [event, payload, ids] = parse(text); payload = parse(payload); } catch (x) { return; }
    for (const id of ids) {
      const handler = apply(mapGet, callbacks, id);
      if (!handler) continue;
      try { handler({ event, payload, id }); } catch (x) { setTimeout(() => { throw x; }, 0); }
    }
  });

  defineProperty(window, '__VORLUNE_SHELL__', {
    value: freeze({ invoke, listen, label }), enumerable: true, writable: false, configurable: false,
  });
})();
)JS";

constexpr std::string_view console_source = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.vorlune_console;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const where = location.href;
  const text = (args) => args.map((a) => {
    if (typeof a === 'string') return a;
    if (a instanceof Error) return a.stack ? a.message + '\n' + a.stack : a.message;
    try { return stringify(a); } catch (e) { return String(a); }
  }).join(' ');
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level];
    console[level] = function (...args) {
      try { post(level + ': ' + text(args)); } catch (e) {}
      return original.apply(this, args);
    };
  }
  window.addEventListener('error', (e) => {
    try { post('error: uncaught ' + e.message + ' at ' + (e.filename || where) + ':' + e.lineno); } catch (x) {}
  });
  window.addEventListener('unhandledrejection', (e) => {
    try { post('error: unhandled rejection: ' + text([e.reason])); } catch (x) {}
  });
})();
)JS";

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

std::string json_literal(std::string_view text) {
  std::string literal;
  vorlune::json::append_string(literal, text);
  return literal;
}

}  // namespace

std::string bridge_channel_script(std::string_view window_label, std::string_view token) {
  std::string script(channel_template);
  replace_all(script, "@LABEL@", json_literal(window_label));
  replace_all(script, "@TOKEN@", json_literal(token));
  replace_all(script, "@ENTRY@", event_entry);
  return script;
}

std::string bridge_page_script(std::string_view window_label) {
  std::string script(page_template);
  replace_all(script, "@LABEL@", json_literal(window_label));
  return script;
}

std::string console_script() { return std::string(console_source); }

}  // namespace vorlune::shell
