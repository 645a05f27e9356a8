#include "page_scripts.hpp"

#include "vorlune/json_writer.hpp"

namespace vorlune::shell {
namespace {

// Both halves only act in the top frame of the application's origin; the user-script allow list
// says the same, this is the second lock. The DOM events between them carry strings only, so no
// object of one world is ever handed to the other. Each half listens with capture from document
// start, before any page script, and stops the event there: the page's own listeners never see
// one. Call and handler ids are random, so an event the page makes up names no real call or handler.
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

  // Registered before any page script runs and with capture, so it runs first; no later listener
  // of the page sees a call or can take it away.
  window.addEventListener('vorlune-shell:call', (e) => {
    e.stopImmediatePropagation();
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
  }, true);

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

// Every built-in the page half uses is taken here, before any page script runs, and called
// through Reflect.apply; the arguments are written out by the half's own serializer, which reads
// no prototype. A page script that later replaces JSON, Promise, the event functions, or hooks
// Function.prototype.apply or call, a string method, an iterator, or a getter on Object.prototype
// (toJSON and then included) gets no hold on the bridge's calls or replies through them and cannot
// forge them; nor can a listener of its own on the events between the halves (see above).
//
// What the bridge hands the page carries no lookup that reaches a shared prototype: its promises
// have their own "then" (Promise.prototype.then as it was) and "constructor" (naming Promise as
// the species), so an await, an async function's return or a then() on them reads neither
// Promise.prototype, Promise's species nor Object.prototype; every object and array of a reply or
// an event, the event record and listen's stop function have an own "then" that is undefined, so
// resolving a promise with one looks no further. Handlers run in a microtask after the event's
// dispatch, so window.event shows them nothing.
//
// Not held: a page script can call invoke and listen itself, and gets the replies of its own calls;
// what the page does with a value once it has it (a promise it makes from one, Promise.all, array
// methods) runs through the page's built-ins as they are then.
constexpr std::string_view page_template = R"JS((() => {
  'use strict';
  if (location.protocol !== 'vorlune:' || location.host !== 'localhost' || window.top !== window) return;
  if (Object.prototype.hasOwnProperty.call(window, '__VORLUNE_SHELL__')) return;
  const win = window;
  const reflectApply = Reflect.apply;
  // Rest parameters make a fresh array without the iterator protocol.
  const apply = (fn, self, ...args) => reflectApply(fn, self, args);
  const getter = (proto, name) => Object.getOwnPropertyDescriptor(proto, name).get;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const NumberFn = Number;
  const StringFn = String;
  const hasOwn = Object.prototype.hasOwnProperty;
  const isArray = Array.isArray;
  const TypeErrorCtor = TypeError;
  const PromiseCtor = Promise;
  const MapCtor = Map;
  const mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapDelete = Map.prototype.delete;
  const CustomEventCtor = CustomEvent;
  const detailOf = getter(CustomEvent.prototype, 'detail');
  const dispatch = EventTarget.prototype.dispatchEvent;
  const addListener = EventTarget.prototype.addEventListener;
  const indexOf = String.prototype.indexOf;
  const slice = String.prototype.slice;
  const fromCharCode = String.fromCharCode;
  const isView = ArrayBuffer.isView;
  const bufferByteLength = getter(ArrayBuffer.prototype, 'byteLength');
  const TypedArray = Object.getPrototypeOf(Uint8Array.prototype);
  const typedBuffer = getter(TypedArray, 'buffer');
  const typedOffset = getter(TypedArray, 'byteOffset');
  const typedLength = getter(TypedArray, 'byteLength');
  const viewBuffer = getter(DataView.prototype, 'buffer');
  const viewOffset = getter(DataView.prototype, 'byteOffset');
  const viewLength = getter(DataView.prototype, 'byteLength');
  const Uint8ArrayCtor = Uint8Array;
  const toBase64 = win.btoa.bind(win);
  const later = win.setTimeout.bind(win);
  const defineProperty = Object.defineProperty;
  const promiseThen = Promise.prototype.then;
  const stopImmediate = Event.prototype.stopImmediatePropagation;
  const Uint32ArrayCtor = Uint32Array;
  const randomFill = Crypto.prototype.getRandomValues;
  const cryptoObject = win.crypto;
  const soon = win.queueMicrotask.bind(win);
  const freeze = Object.freeze;
  const keysOf = Object.keys;
  const ownDescriptor = Object.getOwnPropertyDescriptor;
  const prototypeOf = Object.getPrototypeOf;
  const objectPrototype = Object.prototype;
  const SetCtor = Set;
  const setHas = Set.prototype.has, setAdd = Set.prototype.add, setDelete = Set.prototype.delete;
  const label = @LABEL@;
  const pending = new MapCtor();
  const callbacks = new MapCtor();

  // A random safe integer (53 bits) that `taken` does not hold yet.
  const words = new Uint32ArrayCtor(2);
  function freshId(taken) {
    for (;;) {
      apply(randomFill, cryptoObject, words);
      const id = (words[0] & 0x1fffff) * 0x100000000 + words[1];
      if (id !== 0 && !apply(mapGet, taken, id)) return id;
    }
  }

  // An own "then" that is undefined: resolving a promise with the value stops there.
  const inertThen = { __proto__: null, value: undefined };
  function inert(value) {
    if (value !== null && (typeof value === 'object' || typeof value === 'function') && !apply(hasOwn, value, 'then'))
      defineProperty(value, 'then', inertThen);
    return value;
  }
  // JSON.parse's reviver: every object and array of the value gets its own "then".
  const reviveInert = (key, value) => inert(value);

  // A promise whose await, resolution and then read only its own properties: its "then" is the
  // original, and its "constructor" names Promise as its species without asking Promise.
  const ownConstructor = { __proto__: null, value: freeze({ __proto__: null, [Symbol.species]: PromiseCtor }) };
  const ownThen = { __proto__: null, value: promiseThen };
  function bridged(promise) {
    defineProperty(promise, 'constructor', ownConstructor);
    defineProperty(promise, 'then', ownThen);
    return promise;
  }

  function message(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return StringFn(e);
  }

  // The bytes of an ArrayBuffer or a view, by the built-in getters (brand checks, no lookups).
  function bytesOf(args) {
    if (isView(args)) {
      try {
        return new Uint8ArrayCtor(apply(typedBuffer, args), apply(typedOffset, args), apply(typedLength, args));
      } catch (x) {
        return new Uint8ArrayCtor(apply(viewBuffer, args), apply(viewOffset, args), apply(viewLength, args));
      }
    }
    try { apply(bufferByteLength, args); } catch (x) { return null; }
    return new Uint8ArrayCtor(args);
  }

  const unsendable = () => new TypeErrorCtor('invoke: the arguments cannot be sent as JSON');

  // An own data property's value, or `absent`; an accessor is refused, so no getter runs. The
  // descriptor's "value" is read only when it is its own.
  const absent = { __proto__: null };
  function ownData(object, key) {
    const descriptor = ownDescriptor(object, key);
    if (descriptor === undefined) return absent;
    if (!apply(hasOwn, descriptor, 'value')) throw unsendable();
    return descriptor.value;
  }

  // JSON text as JSON.stringify writes it for plain data (undefined, functions and symbols left out
  // of objects and null in arrays), read without any prototype: no toJSON, no getter. Only arrays
  // and objects whose prototype is Object.prototype or none are walked; any other object, a bigint
  // or a cycle refuses the call. `open` holds the objects being written.
  function toJson(value, open) {
    if (value === null) return 'null';
    const type = typeof value;
    if (type === 'string' || type === 'number' || type === 'boolean') return stringify(value);
    if (type === 'undefined' || type === 'function' || type === 'symbol') return undefined;
    if (type !== 'object' || apply(setHas, open, value)) throw unsendable();
    apply(setAdd, open, value);
    let text;
    if (isArray(value)) {
      const length = ownData(value, 'length');
      text = '[';
      for (let i = 0; i < length; i++) {
        const item = ownData(value, StringFn(i));
        const written = item === absent ? undefined : toJson(item, open);
        text += (i ? ',' : '') + (written === undefined ? 'null' : written);
      }
      text += ']';
    } else {
      const proto = prototypeOf(value);
      if (proto !== objectPrototype && proto !== null) throw unsendable();
      const keys = keysOf(value);
      text = '{';
      let first = true;
      for (let i = 0; i < keys.length; i++) {
        const item = ownData(value, keys[i]);
        const written = item === absent ? undefined : toJson(item, open);
        if (written === undefined) continue;
        text += (first ? '' : ',') + stringify(keys[i]) + ':' + written;
        first = false;
      }
      text += '}';
    }
    apply(setDelete, open, value);
    return text;
  }

  // [kind, payload]
  function encodeArgs(args) {
    if (args === undefined || args === null) return ['json', '{}'];
    const bytes = typeof args === 'object' ? bytesOf(args) : null;
    if (bytes) {
      const buffer = apply(typedBuffer, bytes), offset = apply(typedOffset, bytes), length = apply(typedLength, bytes);
      let binary = '';
      for (let i = 0; i < length; i += 0x8000) {
        const n = length - i < 0x8000 ? length - i : 0x8000;
        // An own length: the argument list is read without the prototype's getter.
        const chunk = new Uint8ArrayCtor(buffer, offset + i, n);
        defineProperty(chunk, 'length', { __proto__: null, value: n });
        binary += reflectApply(fromCharCode, null, chunk);
      }
      return ['raw', toBase64(binary)];
    }
    const payload = toJson(args, new SetCtor());
    if (typeof payload !== 'string') throw unsendable();
    return ['json', payload];
  }

  apply(addListener, win, 'vorlune-shell:reply', (e) => {
    apply(stopImmediate, e);
    const text = apply(detailOf, e);
    if (typeof text !== 'string') return;
    const space = apply(indexOf, text, ' ');
    const id = NumberFn(apply(slice, text, 0, space));
    const settle = apply(mapGet, pending, id);
    if (!settle) return;
    apply(mapDelete, pending, id);
    const reply = apply(slice, text, space + 1);
    let value;
    try { value = parse(apply(slice, reply, 1), reviveInert); } catch (x) { settle.reject('invalid reply from the shell'); return; }
    (reply[0] === 'o' ? settle.resolve : settle.reject)(value);
  }, true);

  // Sends one call; `resolve` or `reject` gets its answer.
  function send(cmd, args, resolve, reject) {
    let text;
    const id = freshId(pending);
    try {
      if (typeof cmd !== 'string' || cmd.length === 0) throw new TypeErrorCtor('invoke: the command must be a non-empty string');
      const encoded = encodeArgs(args);
      // Strings only: an array would pass through a toJSON on its prototypes.
      text = '[' + id + ',' + stringify(cmd) + ',' + stringify(encoded[0]) + ',' + stringify(encoded[1]) + ']';
    } catch (e) {
      reject(message(e));
      return;
    }
    apply(mapSet, pending, id, { __proto__: null, resolve, reject });
    // The shell's half cancels the calls it takes; an uncancelled one reached nobody. The event's
    // options have no prototype, so that no getter on Object.prototype reads them.
    const event = new CustomEventCtor('vorlune-shell:call', { __proto__: null, detail: text, cancelable: true });
    if (apply(dispatch, win, event)) {
      apply(mapDelete, pending, id);
      reject('the shell cannot be reached from this page');
    }
  }

  function invoke(cmd, args) {
    return bridged(new PromiseCtor((resolve, reject) => send(cmd, args, resolve, reject)));
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return bridged(new PromiseCtor((_, reject) => reject('listen: the handler must be a function')));
    const id = freshId(callbacks);
    apply(mapSet, callbacks, id, handler);
    // No then() of a promise: its constructor lookup would let a page hook make the result.
    return bridged(new PromiseCtor((resolve, reject) => send('plugin:event|listen', { __proto__: null, event, handler: id }, (eventId) => {
      let active = true;
      resolve(inert(() => {
        if (!active) return bridged(new PromiseCtor((done) => done()));
        active = false;
        apply(mapDelete, callbacks, id);
        return invoke('plugin:event|unlisten', { __proto__: null, event, eventId });
      }));
    }, (e) => { apply(mapDelete, callbacks, id); reject(e); })));
  }

  apply(addListener, win, 'vorlune-shell:event', (e) => {
    apply(stopImmediate, e);
    const text = apply(detailOf, e);
    if (typeof text !== 'string') return;
    let event, payload, ids;
    try {
      const parts = parse(text);
      if (!isArray(parts)) return;
      event = parts[0];
      payload = parse(parts[1], reviveInert);
      ids = parts[2];
    } catch (x) { return; }
    if (!isArray(ids)) return;
    soon(() => {
      for (let i = 0; i < ids.length; i++) {
        const handler = apply(mapGet, callbacks, ids[i]);
        if (!handler) continue;
        try { handler(inert({ event, payload, id: ids[i] })); } catch (x) { later(() => { throw x; }, 0); }
      }
    });
  }, true);

  defineProperty(win, '__VORLUNE_SHELL__', {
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
