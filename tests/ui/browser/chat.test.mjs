// The chat page in Chromium with the real native side and the real llama.cpp server: a tiny model
// started through `start_model` (home from quillark-test-chat-home, QUILLARK_CHAT_HOME), answers
// streaming with the live speed, the statistics and the speed record, stop, a model process killed
// mid-answer, regenerate, tone, edit and delete, attachments by picker (the test host's scripted dialogs), paste and
// drop, a picture for a text-only model, compaction at a small context, exports byte for byte, the
// draft across a redraw, and the scripted server for what a random model cannot show (reasoning,
// drafted timings). Without the engine the tests fail under CI=true and are skipped otherwise.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { engineHome } from './chat_home.mjs';
import { startScriptedServer, streamReply, deltaEvent, splitBytes, hostileTexts } from '../support/openai_server.mjs';

let host = null;
let p = null;
let recorded = [];
const canary = [];
const home = await engineHome('chat', {
  // A command hostile text would call if it ever ran: recorded here, it must never arrive.
  commands: { test_canary: async (args) => { canary.push(args); } },
  opened: async () => {
    ({ host, page: p } = home);
    await startModel();
  },
});
const { skip, model, port, root } = home;

// Starts the tiny model at a context of 4,096 tokens, as the run page would, and keeps its reply.
async function startModel() {
  const reply = await p.evaluate(async (m) => {
    S.run.actual = await invoke('start_model', { path: m, ctx: 4096, safe: null });
    S.run.path = m;
    S.server = await invoke('server_status', {});
    return S.run.actual;
  }, model);
  assert.equal(reply.ctx, 4096);
  return reply;
}

// The chat page on a fresh page (same native side and model server, started again when an earlier
// test left it stopped) with `storage`. The chat's tools are off here: requests with tools are the tool
// tests' (tools_engine.test.mjs).
async function chatPage(storage = {}) {
  await host.reset({ storage: { useTools: 'false', ...storage } });
  if (!(await p.evaluate(async () => (await invoke('server_status', {})).ready))) await startModel();
  await p.evaluate(async () => {
    S.server = await invoke('server_status', {});
    S.run.actual = { ctx: 4096, vision: false, vision_off: 'none', model_repo: null, safe_level: 0 };
    S.run.path = S.server.model_path;
    go('chat');
  });
}

async function send(text) {
  await p.fill('#msgInput', text);
  await p.press('#msgInput', 'Enter');
}

// Waits until the open chat has `n` messages and the last one is a finished answer.
async function answered(n, ms = 60000) {
  await p.waitForFunction((k) => {
    const c = curChat();
    return !S.streaming && c && c.messages.length === k && c.messages[k - 1].done === true;
  }, n, { timeout: ms });
  return p.evaluate(() => JSON.parse(JSON.stringify(curChat())));
}

const cfg = (params) => JSON.stringify({ system: '', params });

function serverPid() {
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    let cmd = '';
    try {
      cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      continue;
    }
    if (cmd.includes('llama-server') && cmd.split('\0').join(' ').includes(`--port ${port}`)) return Number(pid);
  }
  return null;
}

test('an answer streams, ends with its statistics, and is recorded from 32 tokens on', { skip }, async () => {
  await chatPage({ chatCfg: cfg({ max_tokens: 16 }) });
  await send('你好');
  const short = await answered(2);
  assert.equal(short.title, '你好');
  assert.match(short.messages[1].stats, /^16 tokens · \d+\.\d 秒 · \d+\.\d tok\/s$/);
  assert.equal(await p.evaluate(() => $('#msg-1 .meta').textContent), short.messages[1].stats);
  const records = async () => p.evaluate(async (m) => Object.keys((await invoke('get_settings', {})).tps_records).includes(m), model);
  assert.equal(await records(), false);

  // A long answer: the live line shows while it streams, the record arrives after it.
  await p.evaluate(() => store.set('chatCfg', { system: '', params: { max_tokens: 600 } }));
  await p.evaluate(() => {
    window.seen = { live: [], stop: false };
    new MutationObserver(() => {
      const meta = $('#msg-3 .meta');
      if (S.streaming && meta) window.seen.live.push(meta.textContent);
      if (S.streaming && $('button.send').getAttribute('aria-label') === '停止') window.seen.stop = true;
    }).observe($('#main'), { subtree: true, childList: true, characterData: true });
  });
  await send('再说一遍');
  const long = await answered(4);
  const seen = await p.evaluate(() => window.seen);
  assert.ok(seen.stop);
  // The live line, when a frame was drawn while the speed was known (the scripted server below shows it
  // for certain: a loaded machine may deliver the real model's tokens in one burst).
  assert.ok(seen.live.every((t) => /^\d+ tokens · \d+\.\d tok\/s$/.test(t)), seen.live.join(' | '));
  assert.match(long.messages[3].stats, /^\d+ tokens/);
  assert.ok(Number(long.messages[3].stats.split(' ')[0]) >= 32);
  assert.equal('liveTps' in long.messages[3], false);
  await p.waitForFunction(async (m) => Object.keys((await invoke('get_settings', {})).tps_records).includes(m), model, { timeout: 10000 });
  assert.ok(await p.evaluate(() => S.run.lastTps > 0));
  // Saved after the answer, in the stored form.
  const stored = await p.evaluate(() => JSON.parse(localStorage.getItem('chats')));
  assert.equal(stored[0].messages.length, 4);
  assert.equal(stored[0].messages[3].content, long.messages[3].content);
});

test('stop mid-answer: the text so far stays, no failure line', { skip }, async () => {
  await chatPage({ chatCfg: cfg({ max_tokens: 3000 }) });
  await send('写一篇长文');
  await p.waitForFunction(() => S.streaming && curChat().messages[1].content.length > 20, null, { timeout: 30000 });
  await p.click('button.send');
  const chat = await answered(2);
  assert.ok(chat.messages[1].content.length > 20);
  assert.ok(!chat.messages[1].content.includes('回答中断'));
  assert.equal(await p.evaluate(() => [S.streaming, S.abort]).then(JSON.stringify), '[false,null]');
  assert.equal(await p.evaluate(() => $('button.send').getAttribute('aria-label')), '发送');
});

test('the model process killed mid-answer: the crash line and the banner; only that answer is answered again', { skip }, async () => {
  await chatPage({ chatCfg: cfg({ max_tokens: 3000 }) });
  // The crash watcher looks every 0.8 s; on a loaded machine the record may come later than the 1 s.
  await p.evaluate(() => { SEND.TIMES.crashWait = 3000; });
  // Automatic restart off: the crash ends in the banner (the run page's recovery would restart it).
  await p.evaluate(() => { S.settings.auto_restart = false; });
  await send('讲个故事');
  await p.waitForFunction(() => S.streaming && curChat().messages[1].content.length > 20, null, { timeout: 30000 });
  const pid = serverPid();
  assert.ok(pid, 'the model server runs');
  process.kill(pid, 'SIGKILL');
  const chat = await answered(2);
  const text = chat.messages[1].content;
  assert.ok(text.includes('\n\n> 回答中断：模型进程意外退出了。'), text.slice(-200));
  const crash = await p.evaluate(() => S.run.crash);
  assert.ok(crash && /被信号 SIGKILL 终止/.test(crash.message), JSON.stringify(crash));
  assert.ok(text.endsWith(`回答中断：模型进程意外退出了。${crash.message.split('\n')[0]}`));
  assert.equal(await p.evaluate(() => S.server.running), false);
  assert.match(await p.evaluate(() => $('.crash').textContent), /模型进程意外退出/);

  // Back up: the broken answer is answered again once; a finished one never is.
  await startModel();
  await p.evaluate(() => { store.set('chatCfg', { system: '', params: { max_tokens: 8 } }); retryLast('another-chat'); });
  assert.equal(await p.evaluate(() => [S.streaming, curChat().messages[1].content.includes('回答中断')]).then(JSON.stringify), '[false,true]');
  await p.evaluate(() => retryLast(curChat().id));
  const again = await answered(2);
  assert.ok(!again.messages[1].content.includes('回答中断'));
  await p.evaluate(() => retryLast());
  assert.equal(await p.evaluate(() => S.streaming), false);
  await p.click('[data-act="dismissCrash"]');
  assert.equal(await p.evaluate(() => [S.run.crash, !!$('.crash')]).then(JSON.stringify), '[null,false]');
});

test('regenerate, a tone, edit-and-resend and delete on the real model', { skip }, async () => {
  await chatPage({ chatCfg: cfg({ max_tokens: 8 }) });
  await send('第一问');
  await answered(2);
  await p.evaluate(() => { curChat().messages[1].mark = 'old'; });
  await p.click('#msg-1 ~ .msg-acts [data-act="msgRegen"]');
  let chat = await answered(2);
  assert.equal(chat.messages[1].mark, undefined);

  await p.selectOption('#msg-1 ~ .msg-acts select.tone', '更简洁');
  chat = await answered(2);
  assert.deepEqual(chat.messages[0].steer, { label: '更简洁', text: '请把回答改得更简洁，只保留要点。' });
  assert.equal(await p.evaluate(() => HISTORY.buildHistory(curChat(), 1)[0].content), '第一问\n\n（补充要求：请把回答改得更简洁，只保留要点。）');
  assert.match(await p.evaluate(() => $('.msg-u .msg-acts').textContent), /要求：更简洁/);
  await p.click('#msg-1 ~ .msg-acts [data-act="msgRegen"]');
  chat = await answered(2);
  assert.equal(chat.messages[0].steer, undefined);

  await p.click('.msg-u [data-act="msgEdit"]');
  assert.equal(await p.evaluate(() => document.activeElement.id), 'msgEditBox');
  await p.fill('#msgEditBox', '改过的第一问，比二十四个字还要长很多很多很多很多很多');
  await p.click('[data-act="msgEditSave"][data-resend="1"]');
  chat = await answered(2);
  assert.equal(chat.messages[0].content, '改过的第一问，比二十四个字还要长很多很多很多很多很多');
  assert.equal(chat.messages[0].edited, true);
  assert.equal(chat.title, '改过的第一问，比二十四个字还要长很多很多很多很多很多'.slice(0, 24));

  await send('第二问');
  await answered(4);
  await p.click('#msg-3 ~ .msg-acts [data-act="msgDel"]'); // an answer alone
  assert.equal(await p.evaluate(() => curChat().messages.length), 3);
  await p.click('.msg-u >> nth=0 >> [data-act="msgDel"]'); // a question with its answer
  assert.deepEqual(await p.evaluate(() => curChat().messages.map((m) => m.content)), ['第二问']);
  assert.equal(await p.evaluate(() => JSON.parse(localStorage.getItem('chats'))[0].messages.length), 1);
});

// A small PNG and a text file on disk.
function files() {
  const png = path.join(root, 'dot.png');
  fs.writeFileSync(png, Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==', 'base64'));
  const txt = path.join(root, 'notes.txt');
  fs.writeFileSync(txt, '第一行笔记\nsecond line\n');
  return { png, txt };
}

test('attachments by picker, paste and drop; a picture for a text-only model opens the vision help and stays', { skip }, async () => {
  const { png, txt } = files();
  await chatPage({ chatCfg: cfg({ max_tokens: 8 }) });
  await host.dialogs([[txt, png]]);
  await p.click('[data-act="attach"]');
  await p.waitForFunction(() => S.pending.length === 2);
  assert.deepEqual(await p.evaluate(() => [$('#pendingBox').classList.contains('hidden'), $('#pendingBox .chip-doc .chip-name').textContent,
    S.pending[1].kind, S.pending[1].thumb.startsWith('data:image/jpeg')]), [false, 'notes.txt', 'image', true]);
  assert.match(await p.evaluate(() => $('#pendingBox .chip-doc .chip-meta').textContent), /^\d+ 字$/);

  // Pasting a picture into the message box adds it; pasting text does not.
  await p.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 3000;
    c.height = 1000;
    const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
    const dt = new DataTransfer();
    dt.items.add(new File([blob], '', { type: 'image/png' }));
    $('#msgInput').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await p.waitForFunction(() => S.pending.length === 3);
  const pasted = await p.evaluate(() => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve([S.pending[2].name, img.naturalWidth, img.naturalHeight]);
    img.src = S.pending[2].data;
  }));
  assert.deepEqual(pasted, ['粘贴的图片.png', 1568, 523]);

  // A picture for this text-only model: the vision help, and everything stays pending.
  await send('看看这张图');
  await p.waitForFunction(() => S.modal && S.modal.step === 'vision');
  assert.equal(await p.evaluate(() => $('.modal h3').textContent), '这个模型没带看图组件');
  assert.deepEqual(await p.evaluate(() => [S.pending.length, curChat().messages.length, $('#msgInput').value]), [3, 0, '看看这张图']);
  await p.click('.modal [data-act="closeModal"]');

  // Chips go one by one; a document alone is sent as text inside the message.
  await p.click('#pendingBox [data-act="removePending"][data-i="2"]');
  await p.click('#pendingBox [data-act="removePending"][data-i="1"]');
  await send('总结一下');
  const chat = await answered(2);
  assert.equal(chat.messages[0].attachments[0].name, 'notes.txt');
  assert.equal(await p.evaluate(() => S.pending.length), 0);

  // Dropping files: models get the import hint, other files are loaded and attached.
  host.emit('drop', { paths: [path.join(root, 'a.gguf'), path.join(root, 'B.GGUF')], position: { x: 10, y: 10 } });
  await p.waitForFunction(() => $('#toast').textContent === '导入模型请在「模型」页点「导入本地 GGUF」');
  await p.evaluate(() => go('overview'));
  host.emit('drop', { paths: [txt, path.join(root, 'missing.gguf')], position: { x: 10, y: 10 } });
  await p.waitForFunction(() => S.page === 'chat' && S.pending.length === 1);
  assert.match(await p.evaluate(() => $('#toast').textContent), /^missing\.gguf：/);
});

test('compaction at a small context: the summary is stored, the next request carries the pair, the bar shows', { skip }, async () => {
  const filler = (k) => `${'lorem ipsum dolor sit amet '.repeat(30)} ${k}`;
  const messages = [];
  for (let i = 0; i < 9; i++) messages.push(i % 2 ? { role: 'assistant', content: filler(i), done: true } : { role: 'user', content: filler(i) });
  messages.pop(); // ends with an answer; the new question follows
  await chatPage({ chatCfg: cfg({ max_tokens: 8 }), chats: JSON.stringify([{ id: 'long', title: '长对话', messages }]) });
  assert.equal(await p.evaluate(() => HISTORY.chatBudget()), 6000);
  await send('继续');
  const chat = await answered(10, 120000);
  assert.ok(chat.summary, 'a summary was written');
  assert.equal(chat.summary.upto, 6);
  assert.ok([...chat.summary.text].length > 20);
  const history = await p.evaluate(() => HISTORY.buildHistory(curChat(), 10));
  assert.equal(history[0].content, `（这是我们之前对话的摘要，供你参考）\n${chat.summary.text}`);
  assert.equal(history[1].content, '好的，我记住了之前聊过的内容。');
  assert.equal(history.length, 2 + 4);
  assert.match(await p.evaluate(() => $('.sum-bar summary').textContent), /^以上 6 条消息已压缩成摘要/);
  assert.equal(await p.evaluate(() => JSON.parse(localStorage.getItem('chats'))[0].summary.upto), 6);
});

test('exports are written byte for byte through the save dialog', { skip }, async () => {
  const chats = [{
    id: 'e', title: 'a/b:c', cat: '工作', tags: ['周报', 'py'], star: true,
    messages: [
      { role: 'user', content: '问题 "一"', attachments: [{ name: 'x.pdf', kind: 'text', data: 't', chars: 1 }] },
      { role: 'assistant', content: '回答\n```js\nlet a = 1;\n```', done: true },
    ],
  }];
  await chatPage({ chats: JSON.stringify(chats) });
  const out = path.join(root, 'export.md');
  await host.dialogs([out, path.join(root, 'export.json')]);
  await p.click('.chat-item [data-act="chatMenu"]');
  await p.click('[data-act="chatExport"][data-kind="md"]');
  await p.waitForFunction(() => /^已导出到 /.test($('#toast').textContent));
  assert.equal(fs.readFileSync(out, 'utf8'), [
    '# a/b:c', '', '> 分类：工作 · 标签：周报、py', '',
    '**我**：', '', '问题 "一"\n\n附件：x.pdf', '', '---', '',
    '**助手**：', '', '回答\n```js\nlet a = 1;\n```', '', '---', '',
  ].join('\n'));
  await p.click('[data-act="chatExport"][data-kind="json"]');
  await p.waitForFunction((f) => /export\.json$/.test($('#toast').textContent), null);
  const json = JSON.parse(fs.readFileSync(path.join(root, 'export.json'), 'utf8'));
  assert.ok(!Number.isNaN(Date.parse(json.exported)));
  delete json.exported;
  assert.deepEqual(json, {
    title: 'a/b:c', cat: '工作', tags: ['周报', 'py'], star: true,
    messages: [{ role: 'user', content: '问题 "一"', attachments: ['x.pdf'] }, { role: 'assistant', content: '回答\n```js\nlet a = 1;\n```', attachments: [] }],
  });
  assert.match(fs.readFileSync(path.join(root, 'export.json'), 'utf8'), /^\{\n {2}"title": "a\/b:c",\n/);
});

test('a redraw keeps the draft, its focus and the message list position', { skip }, async () => {
  const messages = Array.from({ length: 30 }, (_, i) => (i % 2 ? { role: 'assistant', content: `答 ${i}`, done: true } : { role: 'user', content: `问 ${i}` }));
  await chatPage({ chats: JSON.stringify([{ id: 'd', title: 't', messages }]) });
  await p.click('#msgInput');
  await p.keyboard.type('草稿');
  await p.evaluate(() => { $('#msgs').scrollTop = 200; });
  await p.evaluate(() => render());
  assert.deepEqual(await p.evaluate(() => [$('#msgInput').value, document.activeElement.id, $('#msgs').scrollTop]), ['草稿', 'msgInput', 200]);
});

test('a streaming redraw keeps the blocks that did not change and ends as a whole render draws it', { skip }, async () => {
  await host.reset();
  const faults = await p.evaluate(async () => {
    go('chat');
    const chat = curChat();
    const text = '# Title\n\nA paragraph with **bold** and `code`.\n\n```python\nprint("a")\nx = 1\n```\n\n' +
      '| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n\n- one\n- two\n\nThe end.';
    const msg = { role: 'assistant', content: '', done: false, reasoning: '先想一想' };
    chat.messages = [{ role: 'user', content: '问' }, msg];
    render();
    const el = document.getElementById('msg-1');
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const found = [];
    let title = null;
    for (let at = 1; ; at = Math.min(at + 5, text.length)) {
      msg.content = text.slice(0, at);
      updateStreamingMessage(chat, 1);
      await frame();
      const whole = document.createElement('div');
      whole.innerHTML = renderAiMessage(msg, 1);
      if (el.innerHTML !== whole.innerHTML) found.push(`differs from a whole render at ${at}`);
      if (at > 10) {
        title ||= el.querySelector('h1');
        if (el.querySelector('h1') !== title) found.push(`the heading was drawn again at ${at}`);
      }
      if (at === text.length) break;
    }
    return found;
  });
  assert.deepEqual(faults, []);
});

test('a streaming frame draws only the chat shown; frames of two replies at once each reach their own', { skip }, async () => {
  await host.reset();
  const got = await p.evaluate(async () => {
    go('chat');
    const shown = curChat();
    const other = { id: 'other', title: '另一个', messages: [{ role: 'user', content: '问' }, { role: 'assistant', content: '', done: false }] };
    S.chat.chats.push(other);
    shown.messages = [{ role: 'user', content: '问' }, { role: 'assistant', content: '第一段', done: false }];
    render();
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const body = () => document.querySelector('#msg-1 .md-body').textContent;
    const out = [body()];
    // The shown chat's answer grew, but the frame asked for is the other chat's: nothing is drawn.
    shown.messages[1].content = '第一段，第二段';
    other.messages[1].content = '别的对话的回答';
    updateStreamingMessage(other, 1);
    await frame();
    out.push(body());
    updateStreamingMessage(shown, 1);
    updateStreamingMessage(other, 1);
    await frame();
    out.push(body());
    return out;
  });
  assert.deepEqual(got, ['第一段', '第一段', '第一段，第二段']);
});

test('the scripted server: reasoning and the live speed while it streams, drafted timings give a hit rate and no record', { skip }, async () => {
  const srv = await startScriptedServer();
  try {
    await chatPage();
    recorded = [];
    await p.exposeFunction('__recordTps', (args) => recorded.push(args)).catch(() => {});
    await p.evaluate((port2) => {
      const real = invoke;
      invoke = (cmd, args) => (cmd === 'record_tps' ? (window.__recordTps(args), Promise.resolve(null)) : real(cmd, args));
      S.server = { running: true, ready: true, port: port2, model_path: '/scripted.gguf' };
    }, srv.port);
    srv.reply(streamReply({
      reasoning: ['先', '想'], content: ['答', '案', ...Array(12).fill('。')], pause: 100,
      timings: { predicted_n: 64, predicted_per_second: 40, draft_n: 20, draft_n_accepted: 15 },
    }));
    await send('问');
    await p.waitForFunction(() => ($('#msg-1 details.think summary') || {}).textContent === '正在思考…');
    // The live speed shows under the answer while it streams.
    await p.waitForFunction(() => S.streaming && /^\d+ tokens · \d+\.\d tok\/s$/.test(($('#msg-1 .meta') || {}).textContent || ''));
    const chat = await answered(2);
    assert.equal(chat.messages[1].reasoning, '先想');
    assert.equal(chat.messages[1].content, `答案${'。'.repeat(12)}`);
    assert.match(chat.messages[1].stats, /^64 tokens · \d+\.\d 秒 · 40\.0 tok\/s · 加速命中 75%$/);
    assert.equal(await p.evaluate(() => $('#msg-1 details.think summary').textContent), '思考过程');
    assert.deepEqual(recorded, []);
    const body = srv.chats()[0].body;
    assert.deepEqual(body.messages, [{ role: 'user', content: '问' }]);
    assert.deepEqual(body.chat_template_kwargs, { enable_thinking: true });
  } finally {
    await srv.close();
  }
});

// Everything on the page that could run: script-like elements, handlers, addresses other than http(s).
async function liveMarkup() {
  return p.evaluate(() => {
    const faults = [];
    for (const el of document.querySelectorAll('#main *, #modal-host *')) {
      if (['SCRIPT', 'IMG', 'SVG', 'IFRAME', 'STYLE', 'MATH'].includes(el.tagName.toUpperCase())) {
        if (!(el.tagName === 'IMG' && el.closest('.chip-img'))) faults.push(el.tagName);
      }
      for (const at of el.attributes) {
        if (/^on/i.test(at.name)) faults.push(`${el.tagName} ${at.name}`);
        if (/^(href|src|data-url)$/.test(at.name) && !/^(https?:\/\/|data:image\/)/.test(at.value)) faults.push(`${el.tagName} ${at.name}=${at.value}`);
      }
    }
    return faults;
  });
}

test('hostile text never runs: as streamed answer, reasoning, question, title, attachment name and summary, and after a restart', { skip }, async () => {
  const hook = "window.__pwned=1;window.quillark.invoke('test_canary',{})";
  const texts = hostileTexts(hook);
  const srv = await startScriptedServer();
  try {
    await chatPage();
    await p.evaluate((port2) => { S.server = { running: true, ready: true, port: port2, model_path: '/scripted.gguf' }; }, srv.port);
    for (const text of texts) {
      // The answer and its reasoning arrive in 7-byte pieces, split inside characters and tags.
      const reasoning = deltaEvent({ reasoning_content: text });
      const content = deltaEvent({ content: text });
      const cuts = (line) => Array.from({ length: Math.floor(Buffer.byteLength(line) / 7) }, (_, k) => (k + 1) * 7);
      srv.reply({ status: 200, steps: [...splitBytes(reasoning, cuts(reasoning), 1), ...splitBytes(content, cuts(content), 1), { data: 'data: [DONE]\n\n' }] });
      await p.evaluate((t) => { S.pending.push({ name: t, kind: 'text', data: 'x', chars: 1 }); }, text);
      const n = await p.evaluate(() => curChat().messages.length);
      await send(text);
      await answered(n + 2);
      assert.deepEqual(await liveMarkup(), [], text);
    }
    const chat = await p.evaluate(() => curChat());
    assert.equal(chat.title, [...texts[0]].slice(0, 24).join(''));
    assert.equal(chat.messages[1].content, texts[0]);
    await p.evaluate((t) => { const c = curChat(); c.summary = { upto: 2, text: t, at: 1 }; c.cat = t; saveChats(); render(); }, texts[1]);
    for (const el of await p.$$('details')) await el.evaluate((d) => { d.open = true; });
    await p.click('.chat-item [data-act="chatMenu"]');
    assert.deepEqual(await liveMarkup(), []);
    await p.evaluate(() => closeModal());
    // Every code block's preview runs sandboxed: the hostile script in it reaches nothing of the app.
    for (const b of await p.$$('[data-act="previewCode"]')) await b.click();
    await new Promise((r) => setTimeout(r, 300));

    // After a restart the stored chat is drawn again from storage.
    const stored = await p.evaluate(() => localStorage.getItem('chats'));
    await chatPage({ chats: stored });
    for (const el of await p.$$('details')) await el.evaluate((d) => { d.open = true; });
    assert.deepEqual(await liveMarkup(), []);
    assert.equal(await p.evaluate(() => $('.chat-item.on .t').textContent), [...texts[0]].slice(0, 24).join(''));
    assert.equal(await p.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(canary, []);
    assert.deepEqual(host.opened, []);
  } finally {
    await srv.close();
  }
});

test('the preview runs its script with its own storage, and reaches neither the app, its storage nor the opener', { skip }, async () => {
  const page = '<!doctype html><html><head><title>探针</title></head><body><script>' +
    'const r = {};' +
    'localStorage.setItem("k", "v"); r.own = localStorage.getItem("k") + localStorage.length;' +
    'try { r.parentS = typeof parent.S; } catch (e) { r.parentS = "blocked"; }' +
    'try { r.topBridge = typeof top.quillark; } catch (e) { r.topBridge = "blocked"; }' +
    'try { r.parentStorage = parent.localStorage.getItem("chats"); } catch (e) { r.parentStorage = "blocked"; }' +
    'r.bridge = typeof window.quillark; r.opener = window.opener === null;' +
    'parent.postMessage(JSON.stringify(r), "*");' +
    '</script></body></html>';
  const chats = [{ id: 'pv', title: 'p', messages: [{ role: 'user', content: 'q' }, { role: 'assistant', content: '```html\n' + page + '\n```', done: true }] }];
  await chatPage({ chats: JSON.stringify(chats) });
  const got = p.evaluate(() => new Promise((resolve) => window.addEventListener('message', (e) => resolve(JSON.parse(e.data)), { once: true })));
  await p.click('[data-act="previewCode"]');
  assert.deepEqual(await got, { own: 'v1', parentS: 'blocked', topBridge: 'blocked', parentStorage: 'blocked', bridge: 'undefined', opener: true });
  assert.deepEqual(await p.evaluate(() => [$('#sprev .sprev-title').textContent, $('#sprev iframe').getAttribute('sandbox'),
    S.chat.listCollapsed, $('[data-act="previewCode"]').textContent]),
  ['探针', 'allow-scripts allow-modals allow-forms allow-pointer-lock', true, '收起预览']);
  // Another chat closes the preview and unfolds the list again.
  await p.evaluate(() => { newChat(); render(); });
  assert.deepEqual(await p.evaluate(() => [!!$('#sprev'), S.chat.sidePrev, S.chat.listCollapsed]), [false, null, false]);
});

test('in English the interface is translated, but not a question or an answer', { skip }, async () => {
  const chats = [{ id: 'en', title: '翻译', messages: [{ role: 'user', content: '允许' },
    { role: 'assistant', content: '复制\n\n```js\nlet a = 1;\n```', done: true, stats: '9 tokens · 0.5 秒 · 18.0 tok/s' }] }];
  await host.reset({ languages: ['en-US'], storage: { chats: JSON.stringify(chats) } });
  await p.evaluate(() => go('chat'));
  await p.waitForFunction(() => $('[data-act="copyCode"]') && $('[data-act="copyCode"]').textContent === 'Copy');
  assert.deepEqual(await p.evaluate(() => [$('.m-user').textContent, $('.md-body p').textContent, $('[data-act="saveCode"]').textContent,
    $('#msg-1 .meta').textContent, $('[data-act="msgRegen"]').textContent]),
  ['允许', '复制', 'Download .js', '9 tokens · 0.5 s · 18.0 tok/s', 'Regenerate']);
});

test('at the storage quota the failed save is told once, and again only after a save succeeded', { skip }, async () => {
  await chatPage({ chats: JSON.stringify([{ id: 'q', title: 'q', messages: [{ role: 'user', content: 'x' }] }]) });
  const toastAfterSave = () => p.evaluate(() => {
    $('#toast').textContent = '';
    saveChats();
    return $('#toast').textContent;
  });
  // Fill the origin's storage until a write no longer fits.
  await p.evaluate(() => {
    const block = 'x'.repeat(256 * 1024);
    for (let i = 0; ; i++) {
      try {
        localStorage.setItem(`fill${i}`, block);
      } catch (e) {
        break;
      }
    }
    curChat().messages.push({ role: 'assistant', content: 'y'.repeat(300 * 1024), done: true });
  });
  assert.match(await toastAfterSave(), /^对话没能保存/);
  assert.equal(await toastAfterSave(), '');
  await p.evaluate(() => { localStorage.removeItem('fill0'); localStorage.removeItem('fill1'); localStorage.removeItem('fill2'); });
  assert.equal(await toastAfterSave(), '');
  assert.equal(await p.evaluate(() => JSON.parse(localStorage.getItem('chats'))[0].messages.length), 2);
  await p.evaluate(() => curChat().messages.push({ role: 'user', content: 'z'.repeat(1024 * 1024) }));
  assert.match(await toastAfterSave(), /^对话没能保存/);
  await p.evaluate(() => { for (let i = 0; i < 100; i++) localStorage.removeItem(`fill${i}`); });
});
