// The chat's tool requests against the real llama.cpp server (a tiny model started through
// `start_model`, home from quillark-test-chat-home): a reply with tools on, the request shapes of the
// tool rounds replayed, the prompt cache across two messages, a server without its template engine,
// and tools off. Without the engine the tests fail under CI=true and are skipped otherwise.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage } from './page.mjs';
import { chatHome, homeEnv, recordRequests } from './chat_home.mjs';
import { startScriptedServer, obedientModel } from '../support/openai_server.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-tools-engine-'));
// Set up once, before the tests are declared, so that a missing engine skips them.
const { skip, model, port } = await chatHome(root);
let host = null;
let p = null;

before(async () => {
  if (skip) return;
  host = await openPage({
    viewport: { width: 1240, height: 800 },
    env: homeEnv(root),
  });
  p = host.page;
  p.on('dialog', (d) => d.accept());
});

after(async () => {
  if (host) await host.close();
  fs.rmSync(root, { recursive: true, force: true });
});

// The chat page on the running tiny model (started with `args` as custom arguments), every request
// body and every request's timings recorded in the page.
async function chatOnModel(args = '') {
  await host.reset({ storage: { chatCfg: JSON.stringify({ system: '', params: { max_tokens: 8 } }) } });
  await p.evaluate(async ([m, a]) => {
    await invoke('set_custom_args', { path: m, args: a });
    const status = await invoke('server_status', {});
    if (a !== '' || !status.ready || status.model_path !== m) S.run.actual = await invoke('start_model', { path: m, ctx: 4096, safe: null });
    S.run.path = m;
    S.server = await invoke('server_status', {});
    go('chat');
  }, [model, args]);
  await p.evaluate(recordRequests);
}

async function send(text) {
  await p.fill('#msgInput', text);
  await p.press('#msgInput', 'Enter');
  await p.waitForFunction(() => {
    const c = curChat();
    const last = c && c.messages[c.messages.length - 1];
    return !S.streaming && last && last.role === 'assistant' && last.done;
  }, null, { timeout: 120000 });
  return p.evaluate(() => JSON.parse(JSON.stringify(curChat().messages.at(-1))));
}

const engine = (route, body) => fetch(`http://127.0.0.1:${port}${route}`, { method: 'POST', body: JSON.stringify(body) });

test('tools on: one request with the page\'s tool list, an answer without steps', { skip }, async () => {
  await chatOnModel();
  const reply = await send('你好');
  const bodies = await p.evaluate(() => window.bodies);
  assert.equal(bodies.length, 1);
  assert.deepEqual(bodies[0].tools.map((x) => x.function.name),
    ['get_current_time', 'calculator', 'web_search', 'web_fetch', 'read_file', 'list_dir', 'write_file', 'run_command']);
  assert.deepEqual(reply.steps, []);
  assert.match(reply.stats, /^\d+ tokens · /);
  assert.ok(!/回答中断/.test(reply.content));
});

test('the requests of tool rounds, as the page sends them, are each answered by the real server', { skip }, async () => {
  // The page's rounds against the scripted server, recorded; then every body replayed to the engine.
  const srv = await startScriptedServer({ answer: obedientModel() });
  try {
    await host.reset();
    await p.evaluate((sp) => {
      S.server = { running: true, ready: true, port: sp, model_path: '/scripted.gguf' };
      S.vision = { [sp]: false };
      go('chat');
    }, srv.port);
    await p.fill('#msgInput', ['call: get_current_time ;; calculator {"expression":"2^10"}', 'call: calculator not json', 'call: nosuch {}',
      'call: web_search {"query":"x"} ;; calculator {"expression":"1/0"}'].join('\n'));
    await p.press('#msgInput', 'Enter');
    await p.waitForFunction(() => !S.streaming && curChat().messages.at(-1).done, null, { timeout: 60000 });
    const bodies = srv.chats().map((r) => r.body);
    assert.equal(bodies.length, 5);
    assert.ok(bodies.every((b) => !JSON.stringify(b).includes('image_url')));
    for (const [i, body] of bodies.entries()) {
      const res = await engine('/v1/chat/completions', { ...body, max_tokens: 4 });
      const text = await res.text();
      assert.equal(res.status, 200, `body ${i}: ${text.slice(0, 300)}`);
      assert.match(text, /^data: /m, `body ${i}`);
    }
  } finally {
    await srv.close();
  }
});

test('the second message of a chat reuses the cached system prompt and tools', { skip }, async () => {
  await chatOnModel();
  const replies = [await send('第一句'), await send('第二句')];
  const [bodies, timings] = await p.evaluate(() => [window.bodies, window.timings.map((m) => m.timings)]);
  assert.equal(bodies.length, 2);
  // The tokens of the system message and the tool list alone, as the server renders them.
  const rendered = await (await engine('/apply-template', { messages: [bodies[1].messages[0]], tools: bodies[1].tools })).json();
  const tokens = await (await engine('/tokenize', { content: rendered.prompt })).json();
  assert.ok(tokens.tokens.length > 50);
  assert.ok(timings[1] && timings[1].cache_n >= tokens.tokens.length - 4, `cache_n of ${tokens.tokens.length}: ${JSON.stringify(timings)} ${JSON.stringify(replies.map((r) => r.content))}`);
});

test('a server without its template engine refuses tools, and the reply says how to go on; tools off answers', { skip }, async () => {
  await chatOnModel('--no-jinja');
  const refused = await send('你好');
  assert.match(refused.content, /^\n\n> 回答中断：这个模型不支持工具调用，请在输入框下方关掉「工具」后再试。（.*jinja.*）$/s);
  await p.evaluate(() => { S.useTools = false; });
  const plain = await send('你好');
  assert.ok(!/回答中断/.test(plain.content));
  assert.equal((await p.evaluate(() => window.bodies.at(-1))).tools, undefined);
  await p.evaluate(async (m) => { await invoke('set_custom_args', { path: m, args: '' }); }, model);
});
