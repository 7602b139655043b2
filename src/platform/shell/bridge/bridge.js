// The page's bridge to the native side: defines `window.quillark` (invoke, listen, appVersion,
// isFullscreen, setFullscreen), the event entry `window.__quillarkEvents(batch)` that the shell calls
// with a JSON list of [event, payload] pairs, and the reply entry `window.__quillarkReply(id, reply)`.
//
// Each invoke carries a call number `id`. Its message's reply is the JSON envelope {ok} / {err}, or
// {later: true} when the command answers after the message was handled: the shell then calls the reply
// entry with the number and the envelope's JSON text (the window keeps no script object of the page
// across a long command). A host whose replies always carry the answer never calls it.
//
// This file is one function expression. The window (src/platform/shell) and the page host
// (tests/pagehost) inject it at document start, before any page script, followed by the call with its
// settings: `(<this file>)({token, handler, version, origin});`. It acts only in the top frame of
// `origin`. Messages go as JSON text to `window.webkit.messageHandlers[handler]`, each carrying the
// per-launch `token`, which the native side requires.
//
// The message handler is visible in every frame, so the token must never reach page script: it lives
// only in this closure; every message is a prototype-less object literal that holds it from the start
// (no setter or `toJSON` of a prototype sees the message), and `JSON.stringify`, `JSON.parse` and a
// bound `postMessage` are taken here, before the page can replace them.
(function quillarkBridge(config) {
  'use strict';
  if (window.top !== window || window.location.origin !== config.origin) return;
  if (Object.prototype.hasOwnProperty.call(window, 'quillark')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers[config.handler];
  if (!port) return;

  const TOKEN = String(config.token);
  const VERSION = String(config.version);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const post = port.postMessage.bind(port);
  const hasOwn = Object.prototype.hasOwnProperty;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const arrayFrom = Array.from;
  const logError = console.error;
  const NativePromise = Promise;

  // Resolves with the reply's `ok`, rejects with its `err`.
  const reply = (text) => {
    const r = parse(text);
    if (hasOwn.call(r, 'err')) throw r.err;
    return r.ok;
  };

  // Calls waiting for their answer, by call number: [resolve, reject].
  const calls = new Map();
  let nextCall = 1;
  const settle = (id, envelope) => {
    const waiting = calls.get(id);
    if (!waiting) return;
    calls.delete(id);
    if (hasOwn.call(envelope, 'err')) waiting[1](envelope.err);
    else waiting[0](envelope.ok);
  };
  const invoke = (cmd, args) => new NativePromise((resolve, reject) => {
    const id = nextCall++;
    calls.set(id, [resolve, reject]);
    post(stringify({
      __proto__: null, t: TOKEN, k: 'invoke', id, cmd: String(cmd), args: args === undefined ? {} : args,
    })).then((text) => {
      const envelope = parse(text);
      if (!hasOwn.call(envelope, 'later')) settle(id, envelope);
    }, (e) => {
      calls.delete(id);
      reject(e);
    });
  });
  const isFullscreen = () => post(stringify({__proto__: null, t: TOKEN, k: 'is_fullscreen'})).then(reply);
  const setFullscreen = (on) => post(stringify({__proto__: null, t: TOKEN, k: 'set_fullscreen', on: !!on})).then(reply);

  const listeners = new Map();
  let nextId = 1;
  const listen = (event, handler) => {
    const id = nextId++;
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => {
      const m = listeners.get(name);
      if (m) m.delete(id);
    });
  };
  const deliver = (batch) => {
    for (const [name, payload] of parse(batch)) {
      const m = listeners.get(name);
      if (!m) continue;
      for (const handler of arrayFrom(m.values())) {
        try {
          handler({event: name, payload});
        } catch (e) {
          logError(e);
        }
      }
    }
  };

  const api = freeze({
    invoke,
    listen,
    appVersion: () => Promise.resolve(VERSION),
    isFullscreen,
    setFullscreen,
  });
  defineProperty(window, 'quillark', {value: api, enumerable: true});
  defineProperty(window, '__quillarkEvents', {value: deliver});
  defineProperty(window, '__quillarkReply', {value: (id, text) => settle(id, parse(text))});
})
