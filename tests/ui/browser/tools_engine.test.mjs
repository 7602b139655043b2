// The chat's tool requests against the real llama.cpp server (a tiny model started through
// `start_model`, home from quillark-test-chat-home): a reply with tools on, the request shapes of the
// tool rounds replayed, the prompt cache across two messages, a server without its template engine,
// and tools off. Without the engine the tests fail under CI=true and are skipped otherwise.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { engineHome, pageOnModel, promptTokens, replayToEngine, sendAndWait } from './chat_home.mjs';
import { startScriptedServer, obedientModel } from '../support/openai_server.mjs';

const home = await engineHome('tools-engine');
const { skip, model } = home;

// The chat page on the running tiny model (started again with `args` as custom arguments), every request
// body and every request's timings recorded in the page.
const chatOnModel = (args = '') => pageOnModel(home, 'chat', { restart: args !== '',
  prepare: async ([m, a]) => { await invoke('set_custom_args', { path: m, args: a }); }, arg: [model, args] });

const send = (text) => sendAndWait(home.page, 'chat', text);

test('tools on: one request with the page\'s tool list, an answer without steps', { skip }, async () => {
  await chatOnModel();
  const reply = await send('你好');
  const bodies = await home.page.evaluate(() => window.bodies);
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
    const p = home.page;
    await home.host.reset();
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
    await replayToEngine(home, bodies);
  } finally {
    await srv.close();
  }
});

test('the second message of a chat reuses the cached system prompt and tools', { skip }, async () => {
  await chatOnModel();
  const replies = [await send('第一句'), await send('第二句')];
  const [bodies, timings] = await home.page.evaluate(() => [window.bodies, window.timings.map((m) => m.timings)]);
  assert.equal(bodies.length, 2);
  // The tokens of the system message and the tool list alone, as the server renders them.
  const tokens = await promptTokens(home, bodies[1]);
  assert.ok(tokens > 50);
  assert.ok(timings[1] && timings[1].cache_n >= tokens - 4, `cache_n of ${tokens}: ${JSON.stringify(timings)} ${JSON.stringify(replies.map((r) => r.content))}`);
});

test('a server without its template engine refuses tools, and the reply says how to go on; tools off answers', { skip }, async () => {
  await chatOnModel('--no-jinja');
  const p = home.page;
  const refused = await send('你好');
  assert.match(refused.content, /^\n\n> 回答中断：这个模型不支持工具调用，请在输入框下方关掉「工具」后再试。（.*jinja.*）$/s);
  await p.evaluate(() => { S.useTools = false; });
  const plain = await send('你好');
  assert.ok(!/回答中断/.test(plain.content));
  assert.equal((await p.evaluate(() => window.bodies.at(-1))).tools, undefined);
  await p.evaluate(async (m) => { await invoke('set_custom_args', { path: m, args: '' }); }, model);
});
