#include "page_scripts.hpp"

#include "vorlune/json_writer.hpp"

namespace vorlune::shell {
namespace {

// References to built-ins are taken before any page script runs, so a page cannot intercept
// calls by replacing JSON or Promise.
constexpr std::string_view bridge_template = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__VORLUNE_SHELL__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.vorlune;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseCtor = Promise;
  const isView = ArrayBuffer.isView;
  const toBase64 = window.btoa.bind(window);
  const fromCharCode = String.fromCharCode;
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;
  const MapCtor = Map;
  const token = @TOKEN@;
  const label = @LABEL@;
  const origin = location.protocol + '//' + location.host;
  const top = window.top === window;
  const callbacks = new MapCtor();
  let nextCallback = 1;

  function message(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function encodeArgs(args) {
    if (args === undefined || args === null) return { kind: 'json', payload: '{}' };
    if (args instanceof ArrayBuffer || isView(args)) {
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      let binary = '';
      for (let i = 0; i < bytes.length; i += 0x8000) binary += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      return { kind: 'raw', payload: toBase64(binary) };
    }
    const payload = stringify(args);
    if (typeof payload !== 'string') throw new TypeError('invoke: the arguments cannot be sent as JSON');
    return { kind: 'json', payload };
  }

  function invoke(cmd, args) {
    return new PromiseCtor((resolve, reject) => {
      let body;
      try {
        if (typeof cmd !== 'string' || cmd.length === 0) throw new TypeError('invoke: the command must be a non-empty string');
        const encoded = encodeArgs(args);
        body = stringify({ token, origin, top, cmd, kind: encoded.kind, payload: encoded.payload });
      } catch (e) {
        reject(message(e));
        return;
      }
      post(body).then((reply) => {
        if (typeof reply !== 'string' || reply.length === 0) { reject('invalid reply from the shell'); return; }
        let value;
        try { value = parse(reply.slice(1)); } catch (e) { reject('invalid reply from the shell'); return; }
        if (reply[0] === 'o') resolve(value); else reject(value);
      }, (e) => reject(message(e)));
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return PromiseCtor.reject('listen: the handler must be a function');
    const id = nextCallback++;
    callbacks.set(id, handler);
    return invoke('plugin:event|listen', { event, handler: id }).then((eventId) => {
      let active = true;
      return () => {
        if (!active) return PromiseCtor.resolve();
        active = false;
        callbacks.delete(id);
        return invoke('plugin:event|unlisten', { event, eventId });
      };
    }, (e) => { callbacks.delete(id); throw e; });
  }

  function deliver(event, payloadText, ids) {
    let payload;
    try { payload = parse(payloadText); } catch (e) { return; }
    for (const id of ids) {
      const handler = callbacks.get(id);
      if (!handler) continue;
      try { handler({ event, payload, id }); } catch (e) { setTimeout(() => { throw e; }, 0); }
    }
  }

  defineProperty(window, '__VORLUNE_SHELL__', {
    value: freeze({ invoke, listen, label }), enumerable: true, writable: false, configurable: false,
  });
  defineProperty(window, '__VORLUNE_SHELL_DELIVER__', {
    value: deliver, enumerable: false, writable: false, configurable: false,
  });

  // Drag regions: a left press on an element that itself carries the attribute (empty value)
  // moves the window; the second press of a double click toggles maximisation.
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const target = e.target;
    if (!target || target.nodeType !== 1 || target.getAttribute('data-vorlune-drag-region') !== '') return;
    e.preventDefault();
    if (e.detail === 1) invoke('plugin:window|start_dragging', { label }).catch(() => {});
    else if (e.detail === 2) invoke('plugin:window|internal_toggle_maximize', { label }).catch(() => {});
  }, true);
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

}  // namespace

std::string bridge_script(std::string_view window_label, std::string_view token) {
  std::string script(bridge_template);
  std::string label_literal, token_literal;
  vorlune::json::append_string(label_literal, window_label);
  vorlune::json::append_string(token_literal, token);
  replace_all(script, "@TOKEN@", token_literal);
  replace_all(script, "@LABEL@", label_literal);
  return script;
}

std::string console_script() { return std::string(console_source); }

}  // namespace vorlune::shell
