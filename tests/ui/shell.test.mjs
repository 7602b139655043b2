// The shell's pure helpers (ui/app/shell.js, served in app.js): number formats, escaping, local storage, and the toast rules
// of `call`, with a fake clock. Rendering and the keyboard rules are tested in Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageContext, loadServed, evaluate } from './harness.mjs';
import { FORMAT_CASES } from './cases.mjs';

// app.js on a page without its frame: start-up finds no elements and no desktop shell, and stops.
// pages.js (the pages the overview is not drawn with) follows unless `pages` is false.
function shellContext({ stored = {}, brokenStorage = false, invoke, pages = true } = {}) {
  const page = pageContext({ stored, brokenStorage });
  const toastEl = {
    textContent: '',
    classes: new Set(),
    classList: {
      add: (c) => toastEl.classes.add(c),
      remove: (c) => toastEl.classes.delete(c),
      contains: (c) => toastEl.classes.has(c),
    },
  };
  const timers = [];
  Object.assign(page.ctx, {
    setTimeout: (fn, ms) => timers.push({ fn, ms, live: true }) - 1,
    clearTimeout: (id) => {
      if (timers[id]) timers[id].live = false;
    },
    setInterval: () => 0,
    globalThis: page.ctx,
  });
  Object.assign(page.ctx.document, {
    querySelector: (sel) => (sel === '#toast' ? toastEl : null),
    querySelectorAll: () => [],
    getElementById: () => null,
  });
  if (invoke) page.ctx.quillark = { invoke, listen: async () => () => {} };
  loadServed(page.ctx, 'app.js');
  if (pages) loadServed(page.ctx, 'pages.js');
  return { ...page, toastEl, timers, live: () => timers.filter((t) => t.live) };
}

test('number formats', () => {
  const { ctx } = shellContext();
  for (const [fn, value, want] of FORMAT_CASES) assert.equal(ctx[fn](value), want, `${fn}(${value})`);
});

test('esc replaces the five markup characters and shows nothing for null', () => {
  const { ctx } = shellContext();
  assert.equal(ctx.esc(`<a href="x">Tom & 'Jerry'</a>`), '&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;');
  assert.equal(ctx.esc(null), '');
  assert.equal(ctx.esc(undefined), '');
  assert.equal(ctx.esc(0), '0');
});

test('store reads JSON with a fallback and survives broken storage', () => {
  const { ctx } = shellContext({ stored: { a: '{"x":1}', bad: '{nope', t: 'true' } });
  const store = evaluate(ctx, 'store');
  assert.deepEqual({ ...store.get('a', null) }, { x: 1 });
  assert.equal(store.get('bad', 'fb'), 'fb');
  assert.equal(store.get('missing', 7), 7);
  assert.equal(store.get('t', false), true);
  store.set('n', [1, 2]);
  assert.equal(ctx.localStorage.dump().n, '[1,2]');
  const broken = shellContext({ brokenStorage: true });
  assert.equal(evaluate(broken.ctx, 'store').get('a', 'fb'), 'fb');
  evaluate(broken.ctx, 'store').set('a', 1); // dropped, no throw
  assert.equal(evaluate(broken.ctx, 'S.thinking'), true);
});

test('the state record starts as written', () => {
  const { ctx } = shellContext({ stored: { thinking: 'false', chats: '[{"id":"c1","messages":[]}]' } });
  const S = evaluate(ctx, 'S');
  assert.equal(S.page, 'overview');
  assert.equal(S.thinking, false);
  assert.equal(S.chat.chats.length, 1);
  assert.deepEqual({ ...S.server }, { running: false, ready: false });
  assert.deepEqual({ ...S.net }, { hf_ok: true, gh_ok: true, checked: false });
  assert.equal(S.modal, null);
});

test('call shows the first line of a failure for 5 s, except a cancellation and NO_GGUF', async () => {
  const failures = {
    cancelled: '已取消',
    nogguf: 'NO_GGUF|repo/x',
    multi: '启动失败\n第二行',
    object: { message: '对象错误' },
    crlf: 'first\r\nsecond',
  };
  const page = shellContext({ invoke: (cmd) => (cmd in failures ? Promise.reject(failures[cmd]) : Promise.resolve(null)) });
  const shown = [];
  for (const cmd of Object.keys(failures)) {
    page.toastEl.textContent = '';
    await assert.rejects(page.ctx.call(cmd, {}), (e) => e === failures[cmd]);
    shown.push(page.toastEl.textContent);
  }
  assert.deepEqual(shown, ['', '', '启动失败', '对象错误', 'first']);
  const last = page.live().at(-1);
  assert.equal(last.ms, 5000);
});

test('a newer toast replaces an older one and gets its own full time', () => {
  const page = shellContext();
  page.ctx.toast('一', 5000);
  page.ctx.toast('二');
  assert.equal(page.toastEl.textContent, '二');
  assert.ok(page.toastEl.classes.has('show'));
  const live = page.live();
  assert.equal(live.length, 1);
  assert.equal(live[0].ms, 2600);
  live[0].fn();
  assert.ok(!page.toastEl.classes.has('show'));
});

test('the quantisation size estimate uses the catalog size, else parameters and bits per weight', () => {
  const page = shellContext();
  const out = { textContent: '' };
  page.ctx.document.getElementById = (id) => (id === 'sz-m1' ? out : null);
  const sel = (value, sizes, params) => ({ id: 'q-m1', value, dataset: { sizes, params } });
  const cases = [
    [sel('Q4_K_M', '{"Q4_K_M": 4.5}', '7'), '4.5 GB'],
    [sel('Q8_0', '{"Q4_K_M": 4.5}', '7'), '6.9 GB'], // 7e9 × 8.5 / 8 bytes
    [sel('IQ2_XS', '', '14'), '7.9 GB'], // unknown quantisation counts 4.85 bits
  ];
  for (const [el, want] of cases) {
    evaluate(page.ctx, 'changeHandlers').quantSize(el);
    assert.equal(out.textContent, want, el.value);
  }
});

test('a page gone to before its file has run is opened and entered once the later files have run', () => {
  // [the pages gone to (with a link's data) before pages.js had run, the hooks the settings page gets]
  const cases = [
    [[['settings', { tab: 'nodes' }]], ['open nodes', 'enter']],
    [[['settings']], ['enter']],
    [[['settings'], ['overview']], []], // moved on: the page left is not entered
    [[['overview']], []],
  ];
  for (const [route, want] of cases) {
    const { ctx } = shellContext({ pages: false });
    for (const [page, data] of route) evaluate(ctx, `go(${JSON.stringify(page)}, ${JSON.stringify(data)})`);
    loadServed(ctx, 'pages.js');
    const hooks = [];
    ctx.__hooks = hooks;
    evaluate(ctx, `PAGES.settings.open = (d) => __hooks.push('open ' + d.tab);
      PAGES.settings.enter = () => __hooks.push('enter');`);
    evaluate(ctx, 'enterLoaded(); enterLoaded();');
    assert.deepEqual([...hooks], want, JSON.stringify(route));
  }
});
