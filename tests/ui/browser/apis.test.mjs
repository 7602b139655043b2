// Remote providers, the model source and the request layer (ui/apis.js) in Chromium, with the real
// native side: `api_models`, `api_save`, `api_stream` and `api_abort` of quillark-testhost talk to the
// scripted OpenAI-compatible server on the loopback, which also plays the local model server. Then
// hostile model output through the Markdown renderer, the highlighter and the DOMPurify gate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, testhost } from './page.mjs';
import { startScriptedServer, streamReply, errorReply, splitBytes, deltaEvent, hostileTexts } from '../support/openai_server.mjs';

const skip = !testhost && 'QUILLARK_TESTHOST is not set';
const KEY = 'sk-good-key';
const MODELS = ['zeta-base', 'alpha-instruct', 'beta-chat', 'gamma'];

let host = null;
let page = null;
let srv = null;
let lan = null;
const canary = [];
const opened = [];

before(async () => {
  if (skip) return;
  srv = await startScriptedServer({ key: KEY, models: MODELS, unscripted: ['aborted-at-once'] });
  lan = await startScriptedServer({ key: 'lan-secret' });
  host = await openPage({ commands: {
    test_canary: async (args) => { canary.push(args); },
    open_url: async (args) => { opened.push(args.url); },
  } });
  page = host.page;
  page.on('dialog', (d) => d.accept());
});

after(async () => {
  if (host) await host.close();
  if (srv) await srv.close();
  if (lan) await lan.close();
});

// Waits until `check()` holds in the page.
const until = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 10000 });

// Shows the providers' section where the settings page places it.
async function showSection() {
  await page.evaluate(() => {
    S.page = 'settings';
    document.querySelector('#main').innerHTML = SETTINGS_SECTIONS.list().find((s) => s.id === 'apis').html();
  });
}

// Adds a provider through the dialog, fetching its model list; answers the dialog's result lines.
async function addProvider(name, key) {
  await showSection();
  await page.click('.api-head [data-act="editApi"]');
  await page.selectOption('#api-preset', String(7));
  await page.fill('#api-name', name);
  await page.fill('#api-url', `${srv.url}/v1/`);
  await page.fill('#api-key', key);
  await page.click('[data-act="fetchApiModels"]');
  await until(() => S.modal && !S.modal.busy);
  const lines = await page.evaluate(() => ({
    ok: S.modal.ok, error: S.modal.error, model: document.querySelector('#api-model').value,
    options: [...document.querySelectorAll('#api-models option')].map((o) => o.value),
    help: [...document.querySelectorAll('.api-help')].at(-1).textContent,
  }));
  return lines;
}

// Runs `llmFetch` in the page with `body` and reads the answer's SSE data; `abortAt` aborts after that
// many data lines (0: before the response). Answers {status, ok, text, data, error}.
function pageFetch(body, { abortAt = -1 } = {}) {
  return page.evaluate(async ([b, at]) => {
    const ctl = new AbortController();
    const out = { data: [], error: null };
    try {
      const p = llmFetch(b, ctl.signal);
      if (at === 0) ctl.abort();
      const res = await p;
      out.ok = res.ok;
      out.status = res.status;
      if (!res.ok) {
        out.text = await res.text();
        return out;
      }
      await readSseData(res.body, (d) => {
        out.data.push(d);
        if (out.data.length === at) ctl.abort();
      });
    } catch (e) {
      out.error = { name: e && e.name, message: String(e && e.message) };
    }
    return out;
  }, [body, abortAt]);
}

const contentOf = (data) => data.filter((d) => d !== '[DONE]').map((d) => JSON.parse(d).choices[0].delta.content || '').join('');

test('a provider added in the dialog, with its model list from the real api_models, becomes the source', { skip }, async () => {
  // The settings page shows the section.
  await page.evaluate(() => go('settings'));
  assert.equal(await page.textContent('#main .api-card h3'), '第三方 API');
  // Presets fill name (without the parenthesised part), address and default model; an address that is
  // not http(s) is refused.
  await showSection();
  await page.click('.api-head [data-act="editApi"]');
  const fresh = await page.evaluate(() => [document.querySelector('#api-name').value, document.querySelector('#api-url').value,
    document.querySelector('#api-model').value, !!document.querySelector('.api-help a[data-act="extLink"]')]);
  assert.deepEqual(fresh, ['DeepSeek', 'https://api.deepseek.com/v1', 'deepseek-chat', true]);
  await page.fill('#api-key', 'sk-typed');
  await page.selectOption('#api-preset', '2');
  const kimi = await page.evaluate(() => [document.querySelector('#api-name').value, document.querySelector('#api-url').value,
    document.querySelector('#api-model').value, document.querySelector('#api-key').value]);
  assert.deepEqual(kimi, ['Kimi', 'https://api.moonshot.cn/v1', '', 'sk-typed']);
  await page.fill('#api-url', 'ftp://x.test/v1');
  await page.click('[data-act="saveApi"]');
  assert.equal(await page.textContent('.api-error'), '请填写名称和以 http(s):// 开头的接口地址');
  await page.click('.api-btns [data-act="closeModal"]');

  // Wrong key: the provider's 401 in the dialog's error line.
  const bad = await addProvider('Scripted', 'sk-wrong');
  assert.match(bad.error, /^API 返回错误 HTTP 401（Key 不对或没有权限，请检查 API Key）：Incorrect API key provided/);
  await page.click('.api-btns [data-act="closeModal"]');

  const got = await addProvider('Scripted', KEY);
  assert.equal(got.ok, '连接成功，获取到 4 个模型');
  assert.deepEqual(got.options, ['alpha-instruct', 'beta-chat', 'gamma', 'zeta-base']);
  assert.equal(got.model, 'alpha-instruct', 'the first fetched model named like a chat model');
  assert.equal(got.help, '已获取 4 个模型，可以在输入框里下拉选择。');
  const models = srv.requests.filter((r) => r.path === '/v1/models');
  assert.equal(models.at(-1).headers.authorization, `Bearer ${KEY}`);

  await page.fill('#api-model', 'beta-chat');
  await page.click('[data-act="saveApi"]');
  await until(() => S.modal === null);
  const state = await page.evaluate(async () => ({
    src: S.src, stored: JSON.parse(localStorage.getItem('modelSrc')), saved: await invoke('api_list', {}),
    toast: document.querySelector('#toast').textContent, ready: srcReady(), name: srcName(),
  }));
  const id = state.saved[0].id;
  assert.match(id, /^api[0-9a-z]+$/);
  assert.deepEqual(state.saved.map((a) => [a.name, a.base_url, a.key, a.model, a.models]),
    [['Scripted', `${srv.url}/v1/`, KEY, 'beta-chat', ['alpha-instruct', 'beta-chat', 'gamma', 'zeta-base']]]);
  assert.deepEqual(state.src, { type: 'api', id, model: 'beta-chat' });
  assert.deepEqual(state.stored, state.src);
  assert.equal(state.toast, '已添加，对话和 Agent 现在用 Scripted · beta-chat（顶部可以随时切回本地模型）');
  assert.deepEqual([state.ready, state.name], [true, 'Scripted · beta-chat']);

  // The source menu: the provider's models with the default first; choosing one switches the source.
  await page.evaluate(() => {
    S.page = 'chat';
    PAGES.chat = PAGES.chat || { build: () => `<div class="page">${srcButton()}</div>` };
    render();
  });
  await page.click('.src-btn');
  await until(() => document.querySelectorAll('.src-item[data-act="pickSrc"]').length === 4);
  const items = await page.evaluate(() => [...document.querySelectorAll('.src-item[data-act="pickSrc"]')]
    .map((b) => [b.dataset.model, b.classList.contains('on')]));
  assert.deepEqual(items, [['beta-chat', true], ['alpha-instruct', false], ['gamma', false], ['zeta-base', false]]);
  await page.click('.src-item[data-model="gamma"]');
  const after = await page.evaluate(() => [S.src.model, S.srcMenu, document.querySelector('.src-lbl').textContent,
    document.querySelector('#toast').textContent]);
  assert.deepEqual(after, ['gamma', false, 'Scripted · gamma', '已切换到 Scripted · gamma']);
});

test('a stream through the real api_stream: UTF-8 split across chunks, only the standard fields sent', { skip }, async () => {
  const text = '你好，世界 🌏 done';
  const line = deltaEvent({ content: text });
  const cut = Buffer.from(line).indexOf(Buffer.from('好')) + 1;
  srv.reply({ status: 200, steps: [...splitBytes(line, [cut, cut + 1, cut + 12]), { data: 'data: [DONE]\n\n' }] });
  const n = srv.chats().length;
  const tools = [{ type: 'function', function: { name: 'get_time', parameters: { type: 'object' } } }];
  const out = await pageFetch({
    messages: [{ role: 'user', content: 'hi' }], stream: true, temperature: 0.3, top_p: 0.9, max_tokens: 99, seed: 7, stop: ['x'],
    top_k: 40, min_p: 0.05, repeat_penalty: 1.1, chat_template_kwargs: { enable_thinking: true }, tools,
  });
  assert.equal(out.error, null);
  assert.equal(contentOf(out.data), text);
  const sent = srv.chats()[n];
  assert.equal(sent.path, '/v1/chat/completions');
  assert.equal(sent.headers.authorization, `Bearer ${KEY}`);
  assert.deepEqual(Object.keys(sent.body).sort(), ['max_tokens', 'messages', 'model', 'seed', 'stop', 'stream', 'temperature', 'tools', 'top_p']);
  assert.deepEqual([sent.body.model, sent.body.stream, sent.body.temperature], ['gamma', true, 0.3]);
});

test('remote failures and aborts: before and after data', { skip }, async () => {
  // An error status before any data: a failed provider response carrying the whole message.
  srv.reply(errorReply(429, { error: { message: 'slow down' } }));
  let out = await pageFetch({ messages: [] });
  assert.deepEqual([out.ok, out.status, out.text], [false, 0, 'API 返回错误 HTTP 429（请求太频繁或额度用完了，稍后再试）：slow down']);

  // The connection breaks after data: the reader fails with the relay's text; the data stays read.
  srv.reply({ status: 200, steps: [{ data: deltaEvent({ content: 'part' }) }, { pause: 20 }, { close: true }] });
  out = await pageFetch({ messages: [] });
  assert.equal(contentOf(out.data), 'part');
  assert.match(out.error.message, /^连接中断：/);

  // Abort before the first event (the signal fires before any event can arrive): a stop. The relay may
  // drop the request before or after it reaches the provider, which answers it from outside the queue.
  out = await page.evaluate(async (id) => {
    const ctl = new AbortController();
    const p = APIS.apiFetch(id, 'aborted-at-once', { messages: [] }, ctl.signal);
    ctl.abort();
    return p.then(() => 'answered', (e) => e.name);
  }, await page.evaluate(() => S.src.id));
  assert.equal(out, 'AbortError');
  assert.equal(await page.evaluate(() => APIS.streams.size), 0);

  // Abort after data: the reader fails with a stop; the relay drops the provider's connection.
  srv.reply({ tag: 'held', status: 200, steps: [{ data: deltaEvent({ content: 'a' }) }, { hold: 'later' }, { data: deltaEvent({ content: 'b' }) }] });
  out = await pageFetch({ messages: [] }, { abortAt: 1 });
  assert.equal(out.error.name, 'AbortError');
  assert.equal(contentOf(out.data), 'a');
  const rec = srv.chats().find((r) => r.tag === 'held');
  await Promise.race([rec.gone, new Promise((r) => setTimeout(r, 10000))]);
  assert.equal(rec.closed, true);
  assert.equal(await page.evaluate(() => APIS.streams.size), 0);

  // A provider id that no longer exists: refused at once by the native side.
  const refused = await page.evaluate(async () => {
    const res = await APIS.apiFetch('api-gone', '', { messages: [] });
    return [res.ok, await res.text()];
  });
  assert.deepEqual(refused, [false, '找不到这个 API 配置，可能已经删除']);
});

test('llmComplete strips think blocks; locally with the LAN key and without thinking, remotely without local fields', { skip }, async () => {
  const answer = '<think>plan\nmore</think>Hello <think>x</think>world\n';
  const reply = () => ({ tag: 'complete', ...streamReply({ content: [answer.slice(0, 9), answer.slice(9, 30), answer.slice(30)], pause: 3 }) });
  srv.reply(reply());
  assert.equal(await page.evaluate(() => llmComplete([{ role: 'user', content: 'q' }])), 'Hello world');
  const remote = srv.chats().find((r) => r.tag === 'complete').body;
  assert.equal(remote.chat_template_kwargs, undefined, 'a provider gets no local fields');
  assert.deepEqual([remote.max_tokens, remote.temperature], [400, 0.6]);

  // The local source: the page posts straight to the server, with its LAN key as bearer.
  lan.reply(reply());
  const got = await page.evaluate(async (port) => {
    const keep = S.src;
    S.src = { type: 'local' };
    S.server = { running: true, ready: true, port, api_key: 'lan-secret' };
    try {
      return await llmComplete([{ role: 'user', content: 'q' }], { maxTokens: 12, temperature: 0 });
    } finally {
      S.src = keep;
      S.server = { running: false, ready: false };
    }
  }, lan.port);
  assert.equal(got, 'Hello world');
  const local = lan.chats()[0];
  assert.equal(local.headers.authorization, 'Bearer lan-secret');
  assert.deepEqual(local.body, { messages: [{ role: 'user', content: 'q' }], stream: true, max_tokens: 12, temperature: 0,
    chat_template_kwargs: { enable_thinking: false } });

  // A failed response fails with its text.
  srv.reply(errorReply(404, { error: { message: 'no such model' } }));
  const err = await page.evaluate(() => llmComplete([]).then(() => null, (e) => e.message));
  assert.equal(err, 'API 返回错误 HTTP 404（接口地址或模型名不对）：no such model');
});

// Each hostile text is streamed by the provider in small pieces; after every piece the answer so far
// is drawn as the chat draws it (Markdown, code blocks highlighted, through the gate), and links are
// clicked. The canary is a command call the page host records: it must never arrive.
test('hostile model output never runs: Markdown, highlighter and DOMPurify on a split stream', { skip }, async () => {
  const hook = "window.quillark.invoke('test_canary',{})";
  for (const text of hostileTexts(hook)) {
    const line = deltaEvent({ content: text });
    const bytes = Buffer.byteLength(line);
    const cuts = [];
    for (let at = 7; at < bytes; at += 7) cuts.push(at);
    srv.reply({ status: 200, steps: [...splitBytes(line, cuts, 1), { data: 'data: [DONE]\n\n' }] });
    const html = await page.evaluate(async () => {
      const box = document.createElement('div');
      box.className = 'm-ai';
      document.querySelector('#main').replaceChildren(box);
      const res = await llmFetch({ messages: [] });
      let text = '';
      await readSseData(res.body, (d) => {
        if (d === '[DONE]') return;
        text += JSON.parse(d).choices[0].delta.content;
        const out = MD.render(text, (b) => `<div class="code"><div class="code-bar"><span class="lang">${MD.esc(b.lang || 'text')}</span>` +
          `<button type="button" data-act="copyCode" data-key="0:${b.index}">复制</button></div><pre><code>${HL.highlight(b.text, b.lang)}</code></pre></div>`);
        box.innerHTML = `<div class="md-body">${out.html}</div>`;
      });
      for (const a of box.querySelectorAll('a')) a.click();
      await new Promise((r) => setTimeout(r, 50));
      const faults = [];
      for (const el of box.querySelectorAll('*')) {
        if (['SCRIPT', 'IMG', 'SVG', 'IFRAME', 'STYLE', 'MATH'].includes(el.tagName.toUpperCase())) faults.push(el.tagName);
        for (const at of el.attributes) {
          if (/^on/i.test(at.name)) faults.push(`${el.tagName} ${at.name}`);
          if (/^(href|src|data-url)$/.test(at.name) && !/^https?:\/\//.test(at.value)) faults.push(`${el.tagName} ${at.name}=${at.value}`);
        }
      }
      return faults;
    });
    assert.deepEqual(html, [], text);
  }
  assert.deepEqual(canary, []);
  // The links that became links open in the system browser with their http(s) address.
  assert.ok(opened.length > 0);
  assert.ok(opened.every((u) => /^https:\/\/(example\.com|a\.test)\//.test(u)), opened.join(' '));
  assert.deepEqual(host.opened, []);
});

// The same texts as reasoning and answer of a local reply in the real chat page: the scripted server
// plays the local model server (with its LAN key) and streams both in 5-byte pieces; the page draws them
// as they arrive.
test('hostile reasoning and answers in the chat page never run', { skip }, async () => {
  const hook = "window.quillark.invoke('test_canary',{})";
  const texts = hostileTexts(hook);
  const stream = texts.map((t) => deltaEvent({ reasoning_content: `${t}\n` })).join('') + texts.map((t) => deltaEvent({ content: `${t}\n\n` })).join('');
  const cuts = [];
  for (let at = 5; at < Buffer.byteLength(stream); at += 5) cuts.push(at);
  lan.reply({ status: 200, steps: [...splitBytes(stream, cuts, 0), { data: 'data: [DONE]\n\n' }] });
  const faults = await page.evaluate(async (port) => {
    const keepSrc = S.src;
    setSrc({ type: 'local' });
    S.server = { running: true, ready: true, port, api_key: 'lan-secret', model_path: '/m/x.gguf', model_name: 'x' };
    go('chat');
    document.querySelector('#msgInput').value = 'show me';
    await sendMessage();
    const msgs = document.querySelector('#msgs');
    for (const a of msgs.querySelectorAll('.md-body a')) a.click();
    await new Promise((r) => setTimeout(r, 100));
    const out = [];
    for (const el of msgs.querySelectorAll('*')) {
      if (['SCRIPT', 'IMG', 'SVG', 'IFRAME', 'STYLE', 'MATH'].includes(el.tagName.toUpperCase()) && !el.closest('.ico')) out.push(el.tagName);
      for (const at of el.attributes) {
        if (/^on/i.test(at.name)) out.push(`${el.tagName} ${at.name}`);
        if (/^(href|src|data-url)$/.test(at.name) && !/^https?:\/\//.test(at.value)) out.push(`${el.tagName} ${at.name}=${at.value}`);
      }
    }
    const think = msgs.querySelector('.think > div');
    out.push(think ? think.textContent.includes('<script>') : 'no reasoning box');
    setSrc(keepSrc);
    S.server = { running: false, ready: false };
    return out;
  }, lan.port);
  assert.deepEqual(faults, [true]);
  assert.deepEqual(canary, []);
});

test('the gate removes markup that a renderer fault would let through; names stay text in the menu', { skip }, async () => {
  const hook = "window.quillark.invoke('test_canary',{})";
  const cleaned = await page.evaluate((h) => MD.clean(`<p><a href="javascript:${h}" data-act="extLink" data-url="javascript:x">a</a>` +
    `<a href="https://ok.test/" data-act="delApi" data-id="x">b</a><img src=x onerror="${h}"><svg onload="${h}"></svg>` +
    `<span class="t-kw" onclick="${h}">c</span><button type="button" data-act="copyCode" data-key="0:0">copy</button></p>`), hook);
  assert.equal(cleaned, '<p><a data-act="extLink">a</a><a href="https://ok.test/" data-id="x">b</a><span class="t-kw">c</span>' +
    '<button type="button" data-act="copyCode" data-key="0:0">copy</button></p>');

  // A provider whose name and model names are markup: shown as text in the button, menu and section.
  const bad = `<img src=x onerror="${hook}">`;
  await page.evaluate(async (b) => {
    const list = [...S.apis, { id: 'apihostile', name: b, base_url: 'http://127.0.0.1:9/v1', key: 'k', models: [b, 'm2'], model: b }];
    await invoke('api_save', { list });
    await loadApis();
    setSrc({ type: 'api', id: 'apihostile', model: '' });
    S.srcMenu = true;
    render();
    document.querySelector('#main').insertAdjacentHTML('beforeend', SETTINGS_SECTIONS.list().find((s) => s.id === 'apis').html());
  }, bad);
  await new Promise((r) => setTimeout(r, 100));
  const shown = await page.evaluate(() => [document.querySelector('.src-lbl').textContent,
    document.querySelectorAll('#main img, #main svg:not(.ico)').length]);
  assert.deepEqual(shown, [`${bad} · ${bad}`, 0]);
  assert.deepEqual(canary, []);
});

test('source menu: local chat models with their parts and states, at most 30 provider models; quickLoad guards', { skip }, async () => {
  const menu = await page.evaluate(() => {
    S.local = [
      { path: '/m/a.gguf', name: 'a', info: { file_type: 'Q4_K_M', total_bytes: 5 * GB }, plan: { tier_label: '流畅' } },
      { path: '/m/pic.gguf', name: 'pic', info: { is_diffusion: true } },
      { path: '/m/b.gguf', name: 'b', info: { total_bytes: 1200 * GB } },
    ];
    S.server = { running: true, ready: false, model_path: '/m/b.gguf', model_name: 'b' };
    const models = Array.from({ length: 40 }, (_, i) => `m${i}`);
    S.apis = [...S.apis, { id: 'apimany', name: 'Many', base_url: 'http://127.0.0.1:9', key: 'k', models, model: 'm5' },
      { id: 'apinokey', name: 'NoKey', base_url: 'http://127.0.0.1:9', key: ' ', models: ['x'], model: 'x' }];
    setSrc({ type: 'local' });
    S.srcMenu = true;
    render();
    const items = [...document.querySelectorAll('.src-item[data-act="quickLoad"]')].map((b) => b.textContent);
    const groups = [...document.querySelectorAll('.src-group')].map((g) => g.textContent);
    const many = document.querySelectorAll('.src-item[data-id="apimany"]');
    return { items, groups, many: many.length, first: many[0].dataset.model, label: document.querySelector('.src-lbl').textContent };
  });
  assert.deepEqual(menu.items, ['a Q4_K_M · 5.0 GB · 流畅', 'b 1.2 TB 加载中…']);
  assert.deepEqual(menu.groups.filter((g) => !g.includes('<img')), ['本地模型', 'Scripted', 'Many'], 'the provider without a key is left out');
  assert.deepEqual([menu.many, menu.first], [30, 'm5']);
  assert.equal(menu.label, 'b（加载中）');
  // Without an engine: the run page; while an answer streams: nothing starts.
  for (const [engine, streaming, want, pageName] of [[null, false, '先安装推理引擎', 'run'], [{ tag: 'b1' }, true, '正在回答，等它说完或先点停止再切换', 'chat']]) {
    const got = await page.evaluate(async ([e, st]) => {
      S.page = 'chat';
      S.engine = e;
      S.streaming = st;
      S.srcMenu = true;
      render();
      // The guard's own toast: the run page it opens may toast its plan's failure right after.
      const seen = [];
      const shown = window.toast;
      window.toast = (text, ms) => { seen.push(text); shown(text, ms); };
      document.querySelector('.src-item[data-path="/m/a.gguf"]').click();
      await new Promise((r) => setTimeout(r, 20));
      window.toast = shown;
      return [seen[0], S.page, S.srcMenu, S.run.path];
    }, [engine, streaming]);
    // Nothing was chosen for a start (the run page itself selects the running server's model).
    assert.deepEqual(got.slice(0, 3), [want, pageName, false]);
    assert.notEqual(got[3], '/m/a.gguf');
  }
  await page.evaluate(() => {
    S.engine = null;
    S.streaming = false;
    S.server = { running: false, ready: false };
    S.apis = S.apis.filter((a) => a.id !== 'apimany' && a.id !== 'apinokey');
  });
});

test('deleting the provider in use falls back to the local source', { skip }, async () => {
  await page.evaluate(() => setSrc({ type: 'api', id: 'apihostile', model: '' }));
  await showSection();
  const before = await page.evaluate(() => [S.apis.length, S.src.type]);
  assert.deepEqual(before, [2, 'api']);
  await page.click('[data-act="delApi"][data-id="apihostile"]');
  await until(() => S.apis.length === 1);
  const state = await page.evaluate(async () => [S.src, JSON.parse(localStorage.getItem('modelSrc')), usingApi(),
    (await invoke('api_list', {})).map((a) => a.name)]);
  assert.deepEqual(state, [{ type: 'local' }, { type: 'local' }, false, ['Scripted']]);
  // A stored source naming a provider that is gone becomes local at the next read.
  await page.evaluate(() => {
    localStorage.setItem('modelSrc', JSON.stringify({ type: 'api', id: 'api-none', model: '' }));
  });
  await page.reload();
  // apis.js is one of the files that start after the page has loaded: S.apis comes with it.
  await until(() => typeof S === 'object' && S.laterFiles && Array.isArray(S.apis) && S.apis.length === 1);
  assert.deepEqual(await page.evaluate(() => S.src), { type: 'local' });
});

test('in English the menu speaks English while provider and model names stay as written', { skip }, async () => {
  await host.reset({ languages: ['en-US'] });
  await page.evaluate(async () => {
    await invoke('api_save', { list: [{ id: 'apizh', name: '硅基流动', base_url: 'http://127.0.0.1:9/v1', key: 'k', models: [], model: '通义千问-plus' }] });
    await loadApis();
    S.local = [];
    S.srcMenu = true;
    PAGES.chat = PAGES.chat || { build: () => `<div class="page">${srcButton()}</div>` };
    go('chat');
  });
  await until(() => document.querySelector('.src-group') && document.querySelector('.src-group').textContent === 'Local model');
  const shown = await page.evaluate(() => [[...document.querySelectorAll('.src-group')].map((g) => g.textContent),
    document.querySelector('.src-note').textContent, document.querySelector('[data-act="pickSrc"]').textContent]);
  assert.deepEqual(shown, [['Local model', '硅基流动'], 'No chat model downloaded yet.', '通义千问-plus']);
});

test('a typed draft is stored, and emptied when the message is sent', { skip }, async () => {
  lan.reply({ tag: 'draft', ...streamReply({ content: ['ok'], pause: 1 }) });
  const stored = await page.evaluate(async (port) => {
    const keepSrc = S.src;
    setSrc({ type: 'local' });
    S.server = { running: true, ready: true, port, api_key: 'lan-secret', model_path: '/m/x.gguf', model_name: 'x' };
    S.chat.chats.unshift({ id: 'draftchat', title: 'd', messages: [] });
    S.chat.id = 'draftchat';
    go('chat');
    const box = document.querySelector('#msgInput');
    box.focus();
    document.execCommand('insertText', false, 'a question');
    const typed = JSON.parse(localStorage.getItem('chatDraft'));
    await sendMessage();
    const after = JSON.parse(localStorage.getItem('chatDraft'));
    setSrc(keepSrc);
    S.server = { running: false, ready: false };
    S.chat.chats = S.chat.chats.filter((c) => c.id !== 'draftchat');
    return [typed, after];
  }, lan.port);
  assert.deepEqual(stored, ['a question', '']);
});

test('a previewed page reaches no server: requests, pictures, styles, scripts, frames and forms are refused; the panel says so', { skip }, async () => {
  const url = `${srv.url}/preview-probe`;
  const gif = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
  const doc = `<!doctype html><html><head><title>net</title><link rel="stylesheet" href="${url}/css"></head><body>` +
    `<img src="${url}/img"><iframe src="${url}/frame"></iframe><script src="${url}/script"></script>` +
    `<form id="f" action="${url}/form" method="post"><input name="a" value="1"></form><script>` +
    'const r = {};' +
    `fetch("${url}/fetch").then(() => { r.fetch = "sent"; }, () => { r.fetch = "refused"; });` +
    `try { const x = new XMLHttpRequest(); x.open("GET", "${url}/xhr"); x.send(); } catch (e) { r.xhr = "refused"; }` +
    `try { navigator.sendBeacon("${url}/beacon", "b"); } catch (e) { r.beacon = "refused"; }` +
    `new Image().src = "${url}/img2";` +
    `const own = new Image(); own.onload = () => { r.data = "loaded"; }; own.src = "${gif}";` +
    'setTimeout(() => { parent.postMessage(JSON.stringify(r), "*"); document.getElementById("f").submit(); }, 400);' +
    '</script></body></html>';
  const got = page.evaluate((code) => {
    S.chat.chats.unshift({ id: 'netprobe', title: 'p', messages: [{ role: 'user', content: 'q' },
      { role: 'assistant', content: '```html\n' + code + '\n```', done: true }] });
    S.chat.id = 'netprobe';
    go('chat');
    const answer = new Promise((resolve) => window.addEventListener('message', (e) => resolve(JSON.parse(e.data)), { once: true }));
    document.querySelector('[data-act="previewCode"]').click();
    return answer;
  }, doc);
  const seen = await got;
  assert.equal(seen.fetch, 'refused');
  assert.equal(seen.data, 'loaded', 'a picture of the page itself still shows');
  await new Promise((r) => setTimeout(r, 500)); // the form's submission, had it gone anywhere
  assert.deepEqual(srv.requests.filter((r) => r.path.startsWith('/preview-probe')).map((r) => r.path), []);
  // The page speaks English since the test before.
  assert.equal(await page.textContent('#sprev .sprev-head .muted'), 'Runs in a sandbox · no network, cannot reach your files');
  await page.evaluate(() => { actions.sprevClose(); S.chat.chats = S.chat.chats.filter((c) => c.id !== 'netprobe'); });
});
