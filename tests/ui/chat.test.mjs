// The chat's rules as tables, in the served scripts (app.js, pages.js with the chat page, agent.js, chatmgr.js)
// loaded into one node context: the stored form of the chats and the reading of a damaged one, the
// history sent to the model, the compaction budget and cuts, the stream reader, the statistics, tags,
// titles and export files. The page itself, with the real engine, is tested in Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageContext, loadServed, evaluate } from './harness.mjs';

// The three scripts on a page without its frame. `stored` is the local storage; `full` makes every
// write to it fail from then on (storage full); toasts are recorded.
function chatContext({ stored = {} } = {}) {
  const page = pageContext({ stored });
  const toasts = [];
  const toastEl = { textContent: '', classList: { add() {}, remove() {}, contains: () => false } };
  Object.assign(page.ctx, {
    setTimeout: (fn) => {
      fn();
      return 0;
    },
    clearTimeout: () => {},
    setInterval: () => 0,
    requestAnimationFrame: () => 0,
    performance: { now: () => 0 },
    globalThis: page.ctx,
    TextDecoder,
    TextEncoder,
    ReadableStream,
  });
  Object.assign(page.ctx.document, {
    querySelector: (sel) => (sel === '#toast' ? toastEl : null),
    querySelectorAll: () => [],
    getElementById: () => null,
    body: { classList: { add() {}, remove() {} } },
  });
  page.ctx.document.documentElement.style = { setProperty() {} };
  for (const f of ['app.js', 'pages.js', 'agent.js', 'tools.js', 'chatmgr.js']) loadServed(page.ctx, f);
  evaluate(page.ctx, 'toast = (t) => { globalThis.__toasts.push(t); }');
  page.ctx.__toasts = toasts;
  const real = page.ctx.localStorage;
  let full = false;
  page.ctx.localStorage = {
    getItem: (k) => real.getItem(k),
    setItem: (k, v) => {
      if (full) throw new Error('QuotaExceededError');
      real.setItem(k, v);
    },
    removeItem: (k) => real.removeItem(k),
  };
  return { ctx: page.ctx, toasts, storage: real, setFull: (on) => { full = on; }, run: (src) => evaluate(page.ctx, src) };
}

const plain = (v) => JSON.parse(JSON.stringify(v));

test('stored chats: a damaged value is set aside and told, records that are not chats are skipped', () => {
  const cases = [
    // [stored value, chat ids loaded, set aside]
    [undefined, [], false],
    ['[{"id":"a","messages":[]},{"id":3,"messages":[]},{"id":"b"},null,"x",{"id":"c","messages":[{"role":"user","content":"q"},7]}]', ['a', 'c'], false],
    ['{"id":"a"}', [], true],
    ['[{"id":"a","messages":[', [], true],
  ];
  for (const [value, ids, aside] of cases) {
    const c = chatContext({ stored: value === undefined ? {} : { chats: value } });
    assert.deepEqual(plain(c.run('S.chat.chats.map((x) => x.id)')), ids, value);
    const keys = Object.keys(c.storage.dump()).filter((k) => k.startsWith('chats.unreadable.'));
    assert.equal(keys.length, aside ? 1 : 0, value);
    if (aside) {
      assert.equal(c.storage.getItem(keys[0]), value);
      assert.match(c.run('S.chat.notice'), new RegExp(keys[0].replace(/\./g, '\\.')));
      // The next save writes new chats without losing the text set aside.
      c.run("S.chat.chats.unshift({id: 'n', title: 't', messages: []}); saveChats()");
      assert.equal(c.storage.getItem(keys[0]), value);
      assert.equal(JSON.parse(c.storage.getItem('chats'))[0].id, 'n');
    }
  }
  assert.equal(chatContext({ stored: { chats: '[{"id":"c","messages":[{"role":"user","content":"q"},7]}]' } })
    .run('S.chat.chats[0].messages.length'), 1);
});

test('stored chats: a value that cannot be set aside is never overwritten', () => {
  const c = chatContext();
  const result = c.run("CHATS.loadChats({getItem: () => 'not json', setItem: () => { throw new Error('full'); }})");
  assert.equal(result.locked, true);
  assert.equal(result.chats.length, 0);
  c.run("S.chat.locked = true; S.chat.chats = [{id: 'n', title: 't', messages: []}]; saveChats()");
  assert.equal(c.storage.getItem('chats'), null);
});

test('the stored form: newest 100, no consents, picture data emptied, documents cut; memory unchanged', () => {
  const c = chatContext();
  c.run(`S.chat.chats = Array.from({length: 101}, (_, i) => ({id: 'c' + i, title: 't', messages: [], allow: {x: true}}));
    S.chat.chats[0].messages = [{role: 'user', content: 'q', attachments: [
      {name: 'p.png', kind: 'image', data: 'data:image/jpeg;base64,AAAA', thumb: 'data:image/jpeg;base64,TT', path: '/p.png'},
      {name: 'd.txt', kind: 'text', data: 'x'.repeat(30005), chars: 30005}]},
      {role: 'assistant', content: 'a', done: true}];
    saveChats();`);
  const stored = JSON.parse(c.storage.getItem('chats'));
  assert.equal(stored.length, 100);
  assert.equal(stored[99].id, 'c99');
  assert.ok(stored.every((x) => !('allow' in x)));
  const [pic, doc] = stored[0].messages[0].attachments;
  assert.deepEqual(pic, { name: 'p.png', kind: 'image', data: '', thumb: 'data:image/jpeg;base64,TT', path: '/p.png' });
  assert.equal(doc.data.length, 30000);
  assert.equal(doc.chars, 30005);
  assert.deepEqual(stored[0].messages[1], { role: 'assistant', content: 'a', done: true });
  // The chats in memory keep everything.
  assert.equal(c.run('S.chat.chats.length'), 101);
  assert.equal(c.run('S.chat.chats[0].messages[0].attachments[0].data'), 'data:image/jpeg;base64,AAAA');
  assert.equal(c.run('S.chat.chats[0].messages[0].attachments[1].data.length'), 30005);
  assert.equal(c.run('S.chat.chats[0].allow.x'), true);
});

test('a failed save is told once, until a save succeeds again', () => {
  const c = chatContext();
  c.run("S.chat.chats = [{id: 'a', title: 't', messages: []}]");
  c.setFull(true);
  c.run('saveChats(); saveChats()');
  assert.equal(c.toasts.length, 1);
  assert.match(c.toasts[0], /没能保存/);
  c.setFull(false);
  c.run('saveChats()');
  c.setFull(true);
  c.run('saveChats()');
  assert.equal(c.toasts.length, 2);
});

const picture = (name, data = 'data:image/jpeg;base64,QUJD') => ({ name, kind: 'image', data, thumb: 't' });
const doc = (name, data, extra = {}) => ({ name, kind: 'text', data, chars: data.length, ...extra });

test('userContent: documents and pictures in full only when recent, mentions otherwise', () => {
  const cases = [
    [{ content: '看看', attachments: [doc('a.pdf', 'PDF正文')] }, true, '【附件：a.pdf】\nPDF正文\n【附件结束】\n\n看看'],
    [{ content: '看看', attachments: [doc('a.pdf', 'PDF正文')] }, false, '【之前上传过的文件：a.pdf】\n\n看看'],
    [{ content: 'q', attachments: [doc('big.txt', 'abc', { truncated: true, chars: 200000 })] }, true,
      '【附件：big.txt（内容很长，只截取了前 3 字）】\nabc\n【附件结束】\n\nq'],
    [{ content: '', attachments: [doc('empty.txt', '')] }, true, '【之前上传过的文件：empty.txt】\n\n'],
    [{ content: '', attachments: [picture('p.png')] }, true,
      [{ type: 'text', text: '请看图片。' }, { type: 'image_url', image_url: { url: 'data:image/jpeg;base64,QUJD' } }]],
    [{ content: 'x', attachments: [picture('p.png'), picture('q.png')] }, false, '【之前发过 2 张图片】\nx'],
    [{ content: 'x', attachments: [picture('p.png'), picture('q.png', '')] }, true,
      [{ type: 'text', text: '【之前发过 1 张图片】\nx' }, { type: 'image_url', image_url: { url: 'data:image/jpeg;base64,QUJD' } }]],
    [{ content: 'q', steer: { label: '更简洁', text: '请把回答改得更简洁，只保留要点。' } }, true, 'q\n\n（补充要求：请把回答改得更简洁，只保留要点。）'],
  ];
  const c = chatContext();
  for (const [msg, recent, want] of cases) {
    c.ctx.__m = msg;
    assert.deepEqual(plain(c.run(`HISTORY.userContent(__m, ${recent})`)), want, JSON.stringify(msg));
  }
});

test('buildHistory: the 3 newest user messages carry files, a summary pair replaces what it covers', () => {
  const c = chatContext();
  c.run(`globalThis.chat = {id: 'h', messages: [
    {role: 'user', content: 'u0', attachments: [{name: 'old.pdf', kind: 'text', data: 'OLD'}]},
    {role: 'assistant', content: 'a1', reasoning: 'why', steps: [{name: 't'}], done: true},
    {role: 'user', content: 'u2'},
    {role: 'assistant', content: '', done: true},
    {role: 'user', content: 'u4', attachments: [{name: 'new.pdf', kind: 'text', data: 'NEW'}]},
    {role: 'assistant', content: '', media: {kind: 'image', prompt: '猫', status: 'done'}},
    {role: 'assistant', content: '', media: {kind: 'video', prompt: '海', status: 'failed'}},
    {role: 'user', content: 'u7'},
    {role: 'assistant', content: '', media: {kind: 'image', mode: 'edit', prompt: '换背景', status: 'done'}},
    {role: 'user', content: 'u9'},
  ]}`);
  assert.deepEqual(plain(c.run('HISTORY.buildHistory(chat, 10)')), [
    { role: 'user', content: '【之前上传过的文件：old.pdf】\n\nu0' },
    { role: 'assistant', content: 'a1' },
    { role: 'user', content: 'u2' },
    { role: 'user', content: '【附件：new.pdf】\nNEW\n【附件结束】\n\nu4' },
    { role: 'assistant', content: '（已在本机生成图片，提示词：猫）' },
    { role: 'user', content: 'u7' },
    { role: 'assistant', content: '（已在本机修改图片，修改指令：换背景）' },
    { role: 'user', content: 'u9' },
  ]);
  // Up to an earlier index the window of recent messages moves back with it.
  assert.equal(c.run('HISTORY.buildHistory(chat, 3)[0].content'), '【附件：old.pdf】\nOLD\n【附件结束】\n\nu0');
  c.run("chat.summary = {upto: 4, text: '之前聊了猫', at: 1}");
  assert.deepEqual(plain(c.run('HISTORY.buildHistory(chat, 6)')), [
    { role: 'user', content: '（这是我们之前对话的摘要，供你参考）\n之前聊了猫' },
    { role: 'assistant', content: '好的，我记住了之前聊过的内容。' },
    { role: 'user', content: '【附件：new.pdf】\nNEW\n【附件结束】\n\nu4' },
    { role: 'assistant', content: '（已在本机生成图片，提示词：猫）' },
  ]);
  assert.deepEqual(plain(c.run('HISTORY.buildHistoryRange(chat, 2, 5)')).map((m) => m.content), ['u2', '【附件：new.pdf】\nNEW\n【附件结束】\n\nu4']);
});

test('chatBudget: 120,000 for a provider, else the larger of 6,000 and 1.2 characters per token of context', () => {
  const cases = [
    // [launch reply ctx, plan ctx, provider, budget]
    [4096, null, false, 6000],
    [32768, 8192, false, 39321.6],
    [null, 8192, false, 9830.4],
    [null, null, false, 39321.6],
    [4096, null, true, 120000],
  ];
  const c = chatContext();
  for (const [actual, plan, api, want] of cases) {
    c.run(`S.run.actual = ${actual === null ? 'null' : `{ctx: ${actual}}`}; S.run.plan = ${plan === null ? 'null' : `{plan: {ctx: ${plan}}}`};
      globalThis.usingApi = () => ${api};`);
    assert.equal(c.run('HISTORY.chatBudget()'), want, `${actual} ${plan} ${api}`);
  }
});

test('compaction cuts: six kept at most, fewer when they outweigh 40 %, never fewer than one, kept part opens with a question', () => {
  const c = chatContext();
  // Messages of `sizes` characters, alternating user and assistant, with an optional summary.
  const cut = (sizes, budget, summary = null) => {
    c.ctx.__sizes = sizes;
    c.ctx.__summary = summary;
    return c.run(`HISTORY.compactionCut({messages: __sizes.map((n, i) => ({role: i % 2 ? 'assistant' : 'user', content: 'x'.repeat(n)})),
      summary: __summary}, __sizes.length, ${budget})`);
  };
  // The last message before the reply is the question being answered.
  assert.equal(cut([100, 100, 100], 6000), -1); // under budget
  assert.equal(cut([6000, 10, 10, 10, 10, 10, 10, 10, 10], 6000), 4); // six kept, then on to the question
  assert.equal(cut(Array(9).fill(700), 6000), 6); // six would outweigh 40 %: three kept
  assert.equal(cut(Array(9).fill(5000), 6000), 8); // even one outweighs it: one kept all the same
  assert.equal(cut([3000, 3000, 3000, 10, 10, 10, 10, 10, 10], 6000), 4);
  // With a summary up to 4 the range starts there, and a cut at its start summarises nothing.
  assert.equal(cut(Array(13).fill(800), 6000, { upto: 4, text: 's' }), 10);
  assert.equal(cut(Array(7).fill(3000), 6000, { upto: 4, text: 's' }), -1);
});

test('compactChat: the summary request, a new summary stored, a short answer discarded', async () => {
  const c = chatContext();
  c.run(`S.run.actual = {ctx: 4096}; globalThis.asked = [];
    globalThis.llmComplete = async (messages, opt) => { asked.push({messages, opt}); return globalThis.answer; };
    globalThis.chat = {id: 'k', messages: Array.from({length: 9}, (_, i) => ({role: i % 2 ? 'assistant' : 'user', content: (i % 2 ? 'A' : 'Q') + i + ' ' + 'y'.repeat(700)}))};
    chat.messages.push({role: 'assistant', content: ''});`);
  c.ctx.answer = '太短';
  await c.run('HISTORY.compactChat(chat, 9, chat.messages[9])');
  assert.equal(c.run('chat.summary'), undefined);
  c.ctx.answer = '用户在讨论 y 的很多很多很多很多很多很多很多很多很多很多内容';
  await c.run('HISTORY.compactChat(chat, 9, chat.messages[9])');
  const summary = plain(c.run('chat.summary'));
  assert.equal(summary.upto, 6);
  assert.equal(summary.text, c.ctx.answer);
  const req = plain(c.run('asked[1]'));
  assert.deepEqual(req.opt, { maxTokens: 1500, temperature: 0.3 });
  assert.match(req.messages[0].content, /^你是对话记录整理助手/);
  assert.ok(req.messages[1].content.startsWith('需要压缩的对话：\n\n用户：Q0 '));
  assert.ok(req.messages[1].content.includes('\n\n助手：A5 '));
  assert.ok(!req.messages[1].content.includes('Q6'));
  assert.equal(c.run('chat.messages[9].live'), null);
  assert.ok(c.storage.getItem('chats') !== null);
  // The next compaction summarises the old summary with the messages after it.
  c.run(`chat.messages.splice(9, 1, ...[9, 10, 11, 12].map((i) => ({role: i % 2 ? 'assistant' : 'user', content: 'z'.repeat(1000)})),
    {role: 'assistant', content: ''})`);
  await c.run('HISTORY.compactChat(chat, 13, chat.messages[13])');
  assert.equal(c.run('chat.summary.upto'), 12);
  const again = plain(c.run('asked[2]'));
  assert.ok(again.messages[1].content.startsWith(`之前的摘要：\n${c.ctx.answer}\n\n需要压缩的对话：\n\n用户：Q6 `));
});

// A response whose body delivers `chunks` (texts or byte arrays) one read at a time.
function streamResponse(c, chunks) {
  c.ctx.__chunks = chunks.map((x) => (typeof x === 'string' ? new TextEncoder().encode(x) : Uint8Array.from(x)));
  return c.run(`({ok: true, status: 200, body: new ReadableStream({start(ctl) { for (const b of __chunks) ctl.enqueue(b); ctl.close(); }})})`);
}

test('streamOnce: UTF-8 across chunks, reasoning, lines after [DONE], calls assembled by index, junk ignored', async () => {
  const c = chatContext();
  const line = (delta, extra = {}) => `data: ${JSON.stringify({ choices: [{ delta }], ...extra })}\n`;
  const bytes = Array.from(new TextEncoder().encode(line({ content: '你好' })));
  const chunks = [
    line({ reasoning_content: '想' }),
    bytes.slice(0, 25), bytes.slice(25), // "你" split inside its bytes
    'data: not json\n: comment\n\n',
    line({ tool_calls: [{ index: 1, id: 'b', function: { name: 'tw', arguments: '{"y"' } }] }),
    line({ tool_calls: [{ index: 0, function: { name: 'one', arguments: '{"x":' } }] }),
    line({ tool_calls: [{ index: 1, function: { arguments: ':2}' } }] }),
    line({ tool_calls: [{ index: 0, function: { arguments: '1}' } }] }),
    line({ tool_calls: [{ function: { arguments: 'nameless' } }] }),
    'data: [DONE]\n',
    line({ content: '!' }, { timings: { predicted_n: 9, predicted_per_second: 12.5 } }),
    'data: {"choices":[{"delta":{"content":"never: no line end"}}]}',
  ];
  c.ctx.__res = streamResponse(c, chunks);
  c.run(`globalThis.llmFetch = async (body) => { globalThis.sent = body; return __res; };
    S.thinking = false; store.set('chatCfg', {system: '', params: {temperature: 0.5, top_k: 20}});
    globalThis.ai = {role: 'assistant', content: 'earlier', reasoning: '', steps: [], done: false};
    globalThis.meter = SEND.speedMeter(ai, () => 0); globalThis.redraws = 0;`);
  const got = plain(await c.run('SEND.streamOnce([{role: "user", content: "q", screenshot: true}], [], ai, 1, meter, {update: () => redraws++})'));
  assert.deepEqual(got, {
    text: '你好!',
    calls: [{ id: '', name: 'one', args: '{"x":1}' }, { id: 'b', name: 'tw', args: '{"y":2}' }],
  });
  assert.equal(c.run('ai.content'), 'earlier\n\n你好!');
  assert.equal(c.run('ai.reasoning'), '想');
  assert.deepEqual(plain(c.run('meter.timings')), { predicted_n: 9, predicted_per_second: 12.5 });
  assert.equal(c.run('meter.tokens'), 8); // 1 reasoning, 2 content and 5 call deltas
  assert.deepEqual(plain(c.run('sent')), {
    messages: [{ role: 'user', content: 'q' }], stream: true, chat_template_kwargs: { enable_thinking: false }, temperature: 0.5, top_k: 20,
  });
});

test('streamOnce failures: a provider text as it is, tool trouble explained, else the status and body', async () => {
  const c = chatContext();
  const cases = [
    [{ ok: false, status: 0, provider: true }, 'API 返回错误 HTTP 401：bad key', true, 'API 返回错误 HTTP 401：bad key'],
    [{ ok: false, status: 500 }, 'tools param requires --jinja flag', true,
      '这个模型不支持工具调用，请在输入框下方关掉「工具」后再试。（tools param requires --jinja flag）'],
    [{ ok: false, status: 500 }, 'tools param requires --jinja flag', false, '模型返回错误：HTTP 500 tools param requires --jinja flag'],
    [{ ok: false, status: 400 }, 'x'.repeat(400), false, `模型返回错误：HTTP 400 ${'x'.repeat(300)}`],
  ];
  for (const [res, text, tools, want] of cases) {
    c.ctx.__res = { ...res, text: async () => text };
    c.run('globalThis.llmFetch = async () => __res');
    const err = await c.run(`SEND.streamOnce([], ${tools ? '[{type: "function"}]' : '[]'}, {content: ''}, 0, SEND.speedMeter({}), {update() {}}).then(() => null, (e) => e.message)`);
    assert.equal(err, want);
  }
});

test('statistics: speed from timings, else from the deltas; drafts shown; speed recorded only for a local, undrafted 32+ token reply', () => {
  const cases = [
    // [timings, ticks, seconds, local, stats, recorded]
    [{ predicted_n: 40, predicted_per_second: 80 }, 40, 0.5, true, '40 tokens · 0.5 秒 · 80.0 tok/s', true],
    [{ predicted_n: 31, predicted_per_second: 80 }, 31, 0.5, true, '31 tokens · 0.5 秒 · 80.0 tok/s', false],
    [{ predicted_n: 40, predicted_per_second: 80, draft_n: 20, draft_n_accepted: 13 }, 40, 0.5, true,
      '40 tokens · 0.5 秒 · 80.0 tok/s · 加速命中 65%', false],
    [null, 11, 2, true, '11 tokens · 2.0 秒 · 5.5 tok/s', false],
    [{ predicted_n: 40, predicted_per_second: 80 }, 40, 0.5, false, '40 tokens · 0.5 秒 · 80.0 tok/s', false],
    [null, 1, 0.2, true, '', false],
  ];
  const c = chatContext();
  c.run(`globalThis.recorded = []; invoke = async (cmd, args) => { recorded.push([cmd, args]); return null; };
    S.server = {ready: true, running: true, model_path: '/m.gguf', port: 1}; S.run.path = '/m.gguf'; S.run.plan = {plan: {ctx: 8192}};`);
  for (const [timings, ticks, seconds, local, stats, rec] of cases) {
    c.run('recorded.length = 0');
    c.ctx.__t = timings;
    c.run(`globalThis.ai = {liveTps: 3, liveTokens: 2, steps: []};
      globalThis.m = {first: 1000, tokens: ${ticks}, timings: __t, now: () => 1000 + ${seconds * 1000}};
      SEND.finishStats(ai, m, 0, ${local});`);
    assert.equal(c.run('ai.stats'), stats, JSON.stringify(timings));
    assert.equal(c.run('"liveTps" in ai || "liveTokens" in ai'), false);
    assert.deepEqual(plain(c.run('recorded')), rec ? [['record_tps', { path: '/m.gguf', tps: 80, ctx: 8192 }]] : []);
  }
  c.run("globalThis.ai = {steps: [{name: 'a'}, {name: '_note'}, {name: 'b'}]}; SEND.finishStats(ai, {first: 0, tokens: 5, timings: null, now: () => 1000}, 0, false)");
  assert.equal(c.run('ai.stats'), '5 tokens · 1.0 秒 · 5.0 tok/s · 2 次工具调用');
});

test('todayText: the local date and weekday, Sunday first', () => {
  const c = chatContext();
  assert.equal(c.run('HISTORY.todayText(new Date(2025, 2, 7))'), '2025-03-07（星期五）');
  assert.equal(c.run('HISTORY.todayText(new Date(2024, 11, 29))'), '2024-12-29（星期日）');
});

test('chat manager: tags, dialog fields, search and filter, export names and files', () => {
  const c = chatContext();
  assert.deepEqual(plain(c.run("CHATMGR.parseTags('#a，b、 a c')")), ['a', 'b', 'c']);
  assert.deepEqual(plain(c.run("CHATMGR.parseTags('1,2,3,4,5,6,7,8,9,10,11')")).length, 10);
  const changes = plain(c.run(`CHATMGR.chatMenuChanges({title: 'old'}, {title: '  ${'题'.repeat(70)} ', cat: ' ${'类'.repeat(25)} ', tags: '#x #x', star: 1})`));
  assert.deepEqual(changes, { title: '题'.repeat(60), cat: '类'.repeat(20), tags: ['x'], star: true });
  assert.equal(c.run("CHATMGR.chatMenuChanges({title: 'old'}, {title: '   '}).title"), 'old');

  c.run(`S.chat.chats = [
    {id: '1', title: 'Python 周报', cat: '工作', tags: ['py'], star: true, messages: []},
    {id: '2', title: '闲聊', cat: ' 生活 ', tags: [], messages: [{role: 'user', content: '讲讲 RUST'}]},
    {id: '3', title: '别的', messages: [{role: 'assistant', content: '', media: {prompt: 'rust'}}]}]`);
  const shown = (q, f) => c.run(`S.chat.q = ${JSON.stringify(q)}; S.chat.filter = ${JSON.stringify(f)}; S.chat.chats.filter(CHATMGR.chatMatches).map((x) => x.id)`);
  assert.deepEqual(plain(shown('', '')), ['1', '2', '3']);
  assert.deepEqual(plain(shown(' rust ', '')), ['2']);
  assert.deepEqual(plain(shown('', 'star')), ['1']);
  assert.deepEqual(plain(shown('', 'cat:生活')), ['2']);
  assert.deepEqual(plain(shown('周报', 'tag:py')), ['1']);
  assert.deepEqual(plain(c.run('CHATMGR.chatCats()')), ['工作', '生活']);

  const when = 'new Date(Date.UTC(2026, 0, 5, 9, 30, 12))';
  assert.equal(c.run(`CHATMGR.exportFileName('a/b:c', 'md', ${when})`), 'a_b_c-2026-01-05.md');
  assert.equal(c.run(`CHATMGR.exportFileName('', 'json', ${when})`), '对话-2026-01-05.json');
  assert.equal(c.run(`CHATMGR.exportFileName('${'长'.repeat(45)}"?', 'md', ${when})`), `${'长'.repeat(40)}-2026-01-05.md`);
  assert.equal(c.run(`CHAT.codeFileName('python', ${when})`), 'code-20260105093012.py');
  assert.equal(c.run(`CHAT.codeFileName('foo', ${when})`), 'code-20260105093012.txt');
  assert.equal(c.run(`CHAT.codeFileName('dockerfile', ${when})`), 'Dockerfile');
});

test('where the chat goes: the top note and the empty chat name a chosen provider, else say local', () => {
  const c = chatContext();
  c.ctx.tr = (t) => t; // i18n.js is not loaded: Simplified Chinese
  loadServed(c.ctx, 'apis.js');
  c.run(`S.apis = [{ id: 'api1', name: 'Scripted <x>', base_url: 'http://127.0.0.1:9/v1', key: 'k', models: [], model: 'm' }];
    S.chat.chats = [{ id: 'c1', title: '新对话', messages: [] }]; S.chat.id = 'c1';`);
  const cases = [
    // [source, texts shown, texts not shown]
    [{ type: 'local' }, ['本机运行 · 不联网', '模型完全在你的电脑上运行，对话内容不会上传。'], ['对话发送到']],
    [{ type: 'api', id: 'api1', model: '' }, ['对话发送到 Scripted &lt;x&gt; · 联网', '对话内容会发送到 Scripted &lt;x&gt;，由它的模型回答。'],
      ['不联网', '不会上传']],
    [{ type: 'api', id: 'gone', model: '' }, ['本机运行 · 不联网'], ['对话发送到']],
  ];
  for (const [src, shown, hidden] of cases) {
    c.ctx.__src = src;
    const html = c.run('S.src = __src; PAGES.chat.build()');
    for (const t of shown) assert.ok(html.includes(t), `${JSON.stringify(src)}: ${t}`);
    for (const t of hidden) assert.ok(!html.includes(t), `${JSON.stringify(src)}: not ${t}`);
  }
});
