// A home for the test host with the real engine and a tiny model (quillark-test-chat-home,
// QUILLARK_CHAT_HOME), for the page tests that chat with the real llama-server. `chatHome(root)`
// writes it under `root` and answers {skip, model, port}: `skip` is the reason the tests cannot run
// (no test host, no chat home program, no engine), which fails the run under CI=true. `engineHome`
// is the whole set-up of such a test file: the home, the page on it, the engine's routes.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { openPage, testhost } from './page.mjs';

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port: n } = s.address();
      s.close(() => resolve(n));
    });
  });
}

export async function chatHome(root) {
  const program = process.env.QUILLARK_CHAT_HOME;
  if (!testhost) return { skip: 'QUILLARK_TESTHOST is not set' };
  if (!program) return { skip: 'QUILLARK_CHAT_HOME is not set' };
  const port = await freePort();
  const made = spawnSync(program, [root, String(port)], { encoding: 'utf8' });
  const line = JSON.parse(made.stdout.trim() || '{}');
  if (line.missing || !line.model) {
    if (process.env.CI === 'true') throw new Error(line.missing || made.stderr);
    return { skip: line.missing || 'no chat home' };
  }
  return { skip: false, model: line.model, port };
}

// The test host's environment for that home.
export function homeEnv(root) {
  return {
    HOME: path.join(root, 'home'), XDG_DATA_HOME: path.join(root, 'data'), XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
  };
}

// The set-up of a page test file on the real engine, called at its top level: the home in a fresh
// folder named after `name`, made before the tests are declared so that a missing engine skips them;
// before the tests the test host on it (with `commands`, every dialog accepted), then `opened()`; after
// them the host closed and the folder removed. Answers {skip, model, port, root, host, page, engine}:
// `host` and `page` are set once the tests run; `engine(route, body)` posts `body` to a route of the
// engine. (The runner does not order a file's own `before` after this one: what needs the page goes in
// `opened`.)
export async function engineHome(name, { commands = {}, opened = async () => {} } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `quillark-${name}-`));
  const home = { ...(await chatHome(root)), root, host: null, page: null };
  home.engine = (route, body) => fetch(`http://127.0.0.1:${home.port}${route}`, { method: 'POST', body: JSON.stringify(body) });
  before(async () => {
    if (home.skip) return;
    home.host = await openPage({ viewport: { width: 1240, height: 800 }, commands, env: homeEnv(root) });
    home.page = home.host.page;
    home.page.on('dialog', (d) => d.accept());
    await opened();
  });
  after(async () => {
    if (home.host) await home.host.close();
    fs.rmSync(root, { recursive: true, force: true });
  });
  return home;
}

// `pageName` ("chat" or "agent") on a fresh page with `storage`, on the running tiny model of `home`
// (started when another model or none runs, or `restart` asks), answering with at most 8 tokens, every
// request body and its timings recorded (recordRequests). `prepare(arg)` runs in the page before the
// model is started and the page opened.
export async function pageOnModel(home, pageName, { storage = {}, restart = false, prepare = null, arg = null } = {}) {
  await home.host.reset({ storage: { chatCfg: JSON.stringify({ system: '', params: { max_tokens: 8 } }), ...storage } });
  if (prepare) await home.page.evaluate(prepare, arg);
  await home.page.evaluate(async ([m, again, name]) => {
    const now = await invoke('server_status', {});
    if (again || !now.ready || now.model_path !== m) S.run.actual = await invoke('start_model', { path: m, ctx: 4096, safe: null });
    S.run.path = m;
    S.server = await invoke('server_status', {});
    go(name);
  }, [home.model, restart, pageName]);
  await home.page.evaluate(recordRequests);
}

// Per page with a message box: its conversation's last message, copied, once its answer is finished
// and no answer runs; null until then (run in the page).
const FINISHED_REPLY = {
  chat: () => {
    const c = curChat();
    const last = c && c.messages[c.messages.length - 1];
    return !S.streaming && last && last.role === 'assistant' && last.done ? JSON.parse(JSON.stringify(last)) : null;
  },
  agent: () => {
    const task = curTask();
    const last = task && task.messages.at(-1);
    return S.ag.running === null && last && last.role === 'assistant' && last.done ? JSON.parse(JSON.stringify(last)) : null;
  },
};

// Sends `text` from the message box of `pageName` ("chat" or "agent") as a user does and answers the
// finished reply.
export async function sendAndWait(page, pageName, text) {
  await page.fill('#msgInput', text);
  await page.press('#msgInput', 'Enter');
  const reply = await page.waitForFunction(FINISHED_REPLY[pageName], null, { timeout: 120000 });
  return reply.jsonValue();
}

// The tokens of a request's system message and tool list alone, as the engine of `home` renders them.
export async function promptTokens(home, body) {
  const rendered = await (await home.engine('/apply-template', { messages: [body.messages[0]], tools: body.tools })).json();
  return (await (await home.engine('/tokenize', { content: rendered.prompt })).json()).tokens.length;
}

// Each request body, as the page sent it, replayed to the engine of `home` with a few tokens to answer:
// every one is answered with an event stream.
export async function replayToEngine(home, bodies) {
  for (const [i, body] of bodies.entries()) {
    const res = await home.engine('/v1/chat/completions', { ...body, max_tokens: 4 });
    const text = await res.text();
    assert.equal(res.status, 200, `body ${i}: ${text.slice(0, 300)}`);
    assert.match(text, /^data: /m, `body ${i}`);
  }
}

// Run in the page (`page.evaluate(recordRequests)`): every request body the page sends to the model goes
// to `window.bodies`, and the server's figures of each request (`timings`, as the last event line that
// has them gives them) to `window.timings`.
export function recordRequests() {
  window.bodies = [];
  window.timings = [];
  const fetchOrig = llmFetch;
  llmFetch = async (body, signal) => {
    window.bodies.push(JSON.parse(JSON.stringify(body)));
    const res = await fetchOrig(body, signal);
    const seen = { timings: null };
    window.timings.push(seen);
    res.clone().text().then((text) => {
      for (const line of text.split('\n')) {
        if (!line.startsWith('data:') || !line.includes('"timings"')) continue;
        const data = JSON.parse(line.slice(5));
        if (data.timings) seen.timings = data.timings;
      }
    });
    return res;
  };
}
