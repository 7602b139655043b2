// The agent page's scripts in one node context (app.js, agent.js, apis.js, mcp.js, agentpage.js) with
// a page that has no elements: `invoke` answers from `commands` (name → function, may be async) and
// records every call; `askConfirm` answers from `answers` (a list taken in order, "deny" when empty)
// and records every question.
import { pageContext, loadServed, evaluate } from './harness.mjs';

export const AGENT_FILES = ['app.js', 'agent.js', 'apis.js', 'mcp.js', 'agentpage.js'];

export function agentContext({ stored = {}, commands = {}, answers = [], brokenStorage = false } = {}) {
  const page = pageContext({ stored, brokenStorage });
  const calls = [];
  const asked = [];
  const toasts = [];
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
  for (const f of AGENT_FILES) loadServed(page.ctx, f);
  const queue = [...answers];
  page.ctx.askConfirm = async (q) => {
    asked.push(JSON.parse(JSON.stringify(q)));
    return queue.length ? queue.shift() : 'deny';
  };
  page.ctx.toast = (text) => toasts.push(text);
  return { ctx: page.ctx, calls, asked, toasts, answers: queue, run: (src) => evaluate(page.ctx, src) };
}

export const plain = (v) => JSON.parse(JSON.stringify(v));
