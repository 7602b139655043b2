// Served scripts in one node context with a page that has no elements (`scriptsContext`): `invoke`
// answers from `commands` (name → function, may be async) and records every call. `agentContext`: the
// agent page's scripts (app.js, pages.js, agent.js, apis.js, mcp.js, agentpage.js), with `askConfirm` answering
// from `answers` (a list taken in order, "deny" when empty) and recording every question, and `toast`
// recording its texts.
import { pageContext, loadServed, evaluate } from './harness.mjs';

export const AGENT_FILES = ['app.js', 'pages.js', 'agent.js', 'apis.js', 'mcp.js', 'agentpage.js'];

export function scriptsContext(files, { stored = {}, commands = {}, brokenStorage = false } = {}) {
  const page = pageContext({ stored, brokenStorage });
  const calls = [];
  Object.assign(page.ctx, {
    setTimeout: () => 0,
    clearTimeout: () => {},
    setInterval: () => 0,
    clearInterval: () => {},
    requestAnimationFrame: () => 0,
    performance: { now: () => 0 },
    globalThis: page.ctx,
    TextDecoder,
    TextEncoder,
    ReadableStream,
    AbortController,
    Intl,
  });
  page.ctx.quillark = {
    invoke: (cmd, args) => {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      if (!Object.hasOwn(commands, cmd)) return Promise.reject(`no command ${cmd}`);
      return Promise.resolve().then(() => commands[cmd](args));
    },
    listen: () => Promise.resolve(() => {}),
  };
  Object.assign(page.ctx.document, {
    querySelector: () => null,
    querySelectorAll: () => [],
    getElementById: () => null,
    body: { classList: { add() {}, remove() {} } },
  });
  page.ctx.document.documentElement.style = { setProperty() {} };
  for (const f of files) loadServed(page.ctx, f);
  return { ctx: page.ctx, calls, run: (src) => evaluate(page.ctx, src) };
}

export function agentContext({ answers = [], ...options } = {}) {
  const c = scriptsContext(AGENT_FILES, options);
  const asked = [];
  const toasts = [];
  const queue = [...answers];
  c.ctx.askConfirm = async (q) => {
    asked.push(JSON.parse(JSON.stringify(q)));
    return queue.length ? queue.shift() : 'deny';
  };
  c.ctx.toast = (text) => toasts.push(text);
  return { ...c, asked, toasts };
}

export const plain = (v) => JSON.parse(JSON.stringify(v));
