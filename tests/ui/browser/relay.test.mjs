// The streamed chat relay as a page meets it in Chromium: a blank page of the app's origin calls
// `window.quillark` itself (no front-end file is loaded), the page host relays to the real native side
// (quillark-testhost), which posts to a scripted OpenAI-compatible provider on 127.0.0.1 and sends the
// reply back as "api-stream" events; `api_abort` stops a stream mid-way.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage } from '../../pagehost/pagehost.mjs';
import { startScriptedServer, streamReply, deltaEvent } from '../support/openai_server.mjs';

const testhost = process.env.QUILLARK_TESTHOST;
const skip = !testhost && 'QUILLARK_TESTHOST is not set';
const KEY = 'sk-relay-canary-7f3a';

// Collects every "api-stream" payload the page receives, in order, in `window.got`.
const BLANK = `<!doctype html><meta charset="utf-8"><title>relay</title>
<script>
window.got = [];
window.quillark.listen('api-stream', (e) => window.got.push(e.payload));
</script>`;

let shared = null;
async function setUp() {
  if (shared) return shared;
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-relay-page-'));
  fs.writeFileSync(path.join(root, 'index.html'), BLANK);
  const server = await startScriptedServer({ key: KEY, models: ['m-chat'] });
  const host = await openPage({ testhost, root });
  const provider = { id: 'p1', name: '本地测试', base_url: `${server.url}/v1/`, key: KEY, models: ['m-chat'], model: 'm-chat' };
  await host.page.evaluate((list) => window.quillark.invoke('api_save', { list }), [provider]);
  shared = { root, server, host, page: host.page };
  return shared;
}
after(async () => {
  if (!shared) return;
  await shared.host.close();
  await shared.server.close();
  fs.rmSync(shared.root, { recursive: true, force: true });
});

async function until(check, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`waited in vain for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const eventsOf = (page, id) => page.evaluate((reqId) => window.got.filter((e) => e.id === reqId), id);
const start = (page, reqId, body) =>
  page.evaluate(([r, b]) => window.quillark.invoke('api_stream', { reqId: r, provider: 'p1', model: '', body: b }), [reqId, body]);

test('a streamed reply reaches the page as data events, then one end', { skip }, async () => {
  const { server, page } = await setUp();
  server.reply(streamReply({ content: ['你好', '，', '世界'], pause: 15 }));
  const body = { messages: [{ role: 'user', content: '问候' }] };
  assert.equal(await start(page, 'r-flow', body), null);
  const events = await until(async () => {
    const e = await eventsOf(page, 'r-flow');
    return e.some((x) => x.kind !== 'data') && e;
  }, 'the end of r-flow');
  assert.deepEqual(events.at(-1), { id: 'r-flow', kind: 'end', text: '' });
  assert.equal(events.filter((e) => e.kind !== 'data').length, 1, JSON.stringify(events));
  const joined = events.filter((e) => e.kind === 'data').map((e) => e.text).join('');
  const deltas = joined.split('\n').filter((l) => l.startsWith('data: {')).map((l) => JSON.parse(l.slice(6)).choices[0].delta.content);
  assert.deepEqual(deltas, ['你好', '，', '世界']);
  assert.ok(joined.trimEnd().endsWith('data: [DONE]'), joined);

  const chat = server.chats().at(-1);
  assert.equal(chat.path, '/v1/chat/completions');
  assert.equal(chat.headers.authorization, `Bearer ${KEY}`);
  assert.equal(chat.body.model, 'm-chat');
  assert.equal(chat.body.stream, true);
  assert.deepEqual(chat.body.messages, body.messages);
  assert.ok(!JSON.stringify(await page.evaluate(() => window.got)).includes(KEY), 'the key reached the page');
});

test('api_abort mid-stream: nothing more reaches the page and the provider sees the request go', { skip }, async () => {
  const { server, page } = await setUp();
  server.reply({
    status: 200,
    steps: [{ data: deltaEvent({ content: '第一段' }) }, { hold: 'after-first' }, { data: deltaEvent({ content: '第二段' }) },
      { data: 'data: [DONE]\n\n' }],
  });
  const before = server.chats().length;
  assert.equal(await start(page, 'r-abort', { messages: [{ role: 'user', content: '长一点' }] }), null);
  await until(async () => (await eventsOf(page, 'r-abort')).length > 0, 'the first piece of r-abort');
  const record = await server.waitChats(before + 1);
  assert.equal(await page.evaluate(() => window.quillark.invoke('api_abort', { reqId: 'r-abort' })), null);
  // The native side drops the request: the provider's connection closes while its reply is held.
  await until(() => record.closed, 'the provider to see the request go');
  server.release('after-first');

  // A later stream on the same native side runs to its end; by then any stray event of the aborted
  // one would have arrived too.
  server.reply(streamReply({ content: ['再来'] }));
  await start(page, 'r-next', { messages: [{ role: 'user', content: '再来' }] });
  await until(async () => (await eventsOf(page, 'r-next')).some((e) => e.kind === 'end'), 'the end of r-next');
  const aborted = await eventsOf(page, 'r-abort');
  assert.ok(aborted.every((e) => e.kind === 'data'), JSON.stringify(aborted));
  assert.ok(!aborted.map((e) => e.text).join('').includes('第二段'), JSON.stringify(aborted));
});
