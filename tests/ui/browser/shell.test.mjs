// The front-end shell, translation and theme in Chromium, with the real native side behind
// `window.quillark` (the page host relays every command to quillark-testhost).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { openPage, testhost } from './page.mjs';
import { FORMAT_CASES, TR_CASES_EN, LANG_CASES } from '../cases.mjs';

const skip = !testhost && 'QUILLARK_TESTHOST is not set';

// One front end on one native side for the tests that need nothing else; each starts it again.
let shared = null;
const opened = [];
async function fresh(options = {}) {
  if (!shared) {
    shared = await openPage();
    opened.push(shared);
  }
  await shared.reset(options);
  return shared;
}
async function own(options) {
  const h = await openPage(options);
  opened.push(h);
  return h;
}
after(async () => {
  for (const h of opened) await h.close();
});

// Waits until `check()` holds (the window's answers arrive after the page has moved on).
async function until(check, ms = 5000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 10));
  }
  return true;
}

test('number formats and tr cases in the page', { skip }, async () => {
  const { page: p } = await fresh({ languages: ['en-US'] });
  const got = await p.evaluate((cases) => cases.map(([fn, v]) => window[fn](v ?? undefined)), FORMAT_CASES);
  assert.deepEqual(got, FORMAT_CASES.map((c) => c[2]));
  const tr = await p.evaluate((cases) => cases.map(([zh]) => tr(zh)), TR_CASES_EN);
  assert.deepEqual(tr, TR_CASES_EN.map((c) => c[1]));
});

test('the language choice follows navigator.languages and a valid stored choice', { skip }, async () => {
  for (const [list, stored, lang, pref, docLang] of LANG_CASES) {
    const { page: p } = await fresh({ languages: list, storage: stored === undefined ? {} : { lang: stored } });
    const got = await p.evaluate(() => [LANG, LANG_PREF, document.documentElement.lang,
      langSelectHtml().includes('value="auto" selected')]);
    assert.deepEqual(got, [lang, pref, docLang, pref === 'auto'], `${list} / ${stored}`);
  }
});

test('call: first line of a real failure for 5 s; a cancellation and NO_GGUF stay silent; newest wins', { skip }, async () => {
  const { page: p } = await own({ clock: true }); // start-up is done: its own toasts cannot interleave
  // Page time moves only when the test lets it (start-up's timers still due must not run meanwhile).
  await p.clock.pauseAt((await p.evaluate(() => Date.now())) + 1000);
  const toast = () => p.evaluate(() => [document.querySelector('#toast').textContent,
    document.querySelector('#toast').classList.contains('show')]);
  // A real failure from the native side: an unknown command.
  const err = await p.evaluate(() => call('no_such_command', {}).then(() => null, (e) => String(e)));
  assert.ok(err.length > 0);
  assert.deepEqual(await toast(), [err.split('\n')[0], true]);
  await p.clock.runFor(4900);
  assert.equal((await toast())[1], true);
  await p.clock.runFor(200);
  assert.equal((await toast())[1], false);
  // The texts the native side answers for a cancellation and for a repository without GGUF files.
  for (const text of ['已取消', 'NO_GGUF|owner/repo']) {
    await p.evaluate(() => { document.querySelector('#toast').textContent = ''; });
    const rejected = await p.evaluate((t) => call('test_fail', { text: t }).catch((e) => e), text);
    assert.equal(rejected, text);
    assert.deepEqual(await toast(), ['', false]);
  }
  // Multi-line failure: first line only. Then a newer toast replaces it and gets its own full time.
  await p.evaluate(() => call('test_fail', { text: '第一行\n第二行' }).catch(() => {}));
  assert.deepEqual(await toast(), ['第一行', true]);
  await p.clock.runFor(4000);
  await p.evaluate(() => toast('新的'));
  await p.clock.runFor(2000); // the old toast's time is over, the new one's is not
  assert.deepEqual(await toast(), ['新的', true]);
  await p.clock.runFor(700);
  assert.equal((await toast())[1], false);
});

test('Escape closes a modal and keeps full screen; a second Escape leaves full screen', { skip }, async () => {
  const { page: p } = await fresh();
  await p.keyboard.press('F11');
  await p.waitForFunction(() => S.fullscreen === true);
  assert.equal(await p.evaluate(() => window.quillark.isFullscreen()), true);
  assert.deepEqual(await p.evaluate(() => [$('#fsToggle').title, $('#fsToggle .lbl').textContent,
    $('#fsToggle').classList.contains('on'), $('#toast').textContent]), ['退出全屏（F11）', '退出全屏', true, '已全屏，按 F11 或 Esc 退出']);

  await p.evaluate(() => {
    askModal('custom', { html: () => '<h3>标题</h3><input id="mi">' });
  });
  assert.equal(await p.evaluate(() => document.activeElement.id), 'mi');
  await p.keyboard.press('Escape');
  assert.deepEqual(await p.evaluate(() => [S.modal, $('#modal-host').innerHTML, S.fullscreen]), [null, '', true]);

  // The full-view preview counts as an overlay too.
  await p.evaluate(() => document.body.insertAdjacentHTML('beforeend', '<div class="fullscreen"></div>'));
  await p.keyboard.press('Escape');
  assert.deepEqual(await p.evaluate(() => [!!$('.fullscreen'), S.fullscreen]), [false, true]);

  await p.keyboard.press('Escape');
  await p.waitForFunction(() => S.fullscreen === false);
  assert.equal(await p.evaluate(() => window.quillark.isFullscreen()), false);
  assert.equal(await p.evaluate(() => $('#fsToggle').title), '全屏（F11）');
});

test('a click on the modal backdrop closes it, a click inside does not', { skip }, async () => {
  const { page: p } = await fresh();
  await p.evaluate(() => {
    askModal('custom', { wide: true, html: () => '<p id="inside">正文</p>' });
  });
  assert.equal(await p.evaluate(() => $('.modal').className), 'modal modal-wide');
  await p.click('#inside');
  assert.notEqual(await p.evaluate(() => S.modal), null);
  await p.mouse.click(5, 5);
  assert.equal(await p.evaluate(() => S.modal), null);
});

test('a re-render keeps the log position and open boxes', { skip }, async () => {
  const h = await fresh();
  const p = h.page;
  await p.evaluate(() => {
    PAGES.chat = { panes: true, build: () =>
      `<details data-open="logsOpen"${S.run.logsOpen ? ' open' : ''}><summary>日志</summary>` +
      `<div class="logs" id="logs" style="height:60px">${'行<br>'.repeat(50)}</div></details>` };
    go('chat');
  });
  await p.click('summary');
  await p.waitForFunction(() => S.run.logsOpen === true); // the box opened scrolls its log to the end
  assert.equal(await p.evaluate(() => { const l = $('#logs'); return l.scrollTop + l.clientHeight >= l.scrollHeight - 8; }), true);
  await p.evaluate(() => { $('#logs').scrollTop = 40; });
  await p.evaluate(() => render());
  assert.deepEqual(await p.evaluate(() => [$('#logs').scrollTop, $('details').open, $('#main').classList.contains('pane-scroll')]),
    [40, true, true]);
  // A log box at its end follows new lines.
  await p.evaluate(() => { const l = $('#logs'); l.scrollTop = l.scrollHeight; });
  h.emit('server-log', '新的一行');
  await p.waitForFunction(() => S.run.logs.at(-1) === '新的一行');
  assert.equal(await p.evaluate(() => { const l = $('#logs'); return l.scrollTop + l.clientHeight >= l.scrollHeight - 8; }), true);
  assert.equal(await p.evaluate(() => S.run.logs.at(-1)), '新的一行');
});

test('pages: go() leaves and enters, render() carries a page\'s own view state, a form goes to its page', { skip }, async () => {
  const { page: p } = await fresh();
  await p.evaluate(() => {
    window.calls = [];
    const page = (name) => ({
      build: () => `<form data-submit="find"><input id="q-${name}"><button id="b-${name}">go</button></form>`,
      enter: () => calls.push(`enter ${name}`),
      leave: () => calls.push(`leave ${name}`),
      save: () => $(`#q-${name}`).value,
      restore: (v) => calls.push(`restore ${name} ${v}`),
      submit: (n, form) => calls.push(`submit ${name} ${n} ${form.tagName}`),
    });
    PAGES.monitor = page('monitor');
    PAGES.settings = page('settings');
    go('monitor');
    $('#q-monitor').value = 'x';
    render();
    go('settings');
  });
  await p.click('#b-settings');
  assert.deepEqual(await p.evaluate(() => calls), ['restore monitor undefined', 'enter monitor', 'restore monitor x',
    'leave monitor', 'restore settings undefined', 'enter settings', 'submit settings find FORM']);
  assert.equal(await p.evaluate(() => location.hash), '', 'the submission did not navigate');
});

// Holds pages.js back (the page reloaded after this waits for it); answers the function that lets it
// through and waits until the later files have run.
async function holdPagesJs(p) {
  let release;
  const held = new Promise((r) => { release = r; });
  await p.route('**/pages.js', async (route) => {
    await held;
    await route.fallback();
  });
  return async () => {
    release();
    await p.waitForFunction(() => S.laterFiles);
    await p.unroute('**/pages.js');
  };
}

test('before pages.js has run: a page gone to is opened and entered, a click on its action is handled, once it has', { skip }, async () => {
  const { page: p } = await own();
  // Starts the page again with pages.js held back; answers the function that lets it through.
  const holdPages = async () => {
    const release = await holdPagesJs(p);
    await p.reload();
    await p.waitForFunction(() => typeof S === 'object' && document.readyState === 'complete' && !PAGES.models);
    await p.evaluate(() => document.body.insertAdjacentHTML('beforeend',
      '<button id="to-models" data-act="go" data-page="models" data-tab="search">m</button>' +
      '<button id="to-run" data-act="goRun" data-path="/models/a.gguf">r</button>'));
    return release;
  };

  let release = await holdPages();
  await p.click('#to-models');
  assert.equal(await p.evaluate(() => $('#main').textContent.trim()), '模型', 'its empty page until its file has run');
  await release();
  assert.deepEqual(await p.evaluate(() => [S.page, S.models.tab, !!$('#main .tabs')]), ['models', 'search', true]);

  release = await holdPages();
  await p.click('#to-run');
  assert.equal(await p.evaluate(() => S.page), 'overview');
  await release();
  assert.deepEqual(await p.evaluate(() => [S.page, S.run.path]), ['run', '/models/a.gguf']);
});

test('the overview drawn before pages.js has run keeps its nodes when pages.js changes nothing of it', { skip }, async () => {
  const { page: p } = await own();
  const release = await holdPagesJs(p);
  await p.reload();
  await p.waitForFunction(() => typeof S === 'object' && S.overview && !S.overview.engine && $('#main .machine') && !S.laterFiles);
  await p.evaluate(() => { window.drawnBefore = $('#main .machine'); });
  await release();
  assert.equal(await p.evaluate(() => $('#main .machine') === window.drawnBefore), true, 'not drawn again');
  // A later drawing of the same markup (a loader's answer) still rebuilds it.
  await p.evaluate(() => render());
  assert.equal(await p.evaluate(() => $('#main .machine') === window.drawnBefore), false);
});

test('Enter sends, Shift+Enter and an input-method composition do not', { skip }, async () => {
  const { page: p } = await fresh();
  await p.evaluate(() => {
    window.sent = 0;
    window.sendMessage = () => { window.sent++; };
    PAGES.chat = { build: () => '<textarea id="msgInput"></textarea>' };
    go('chat');
  });
  await p.click('#msgInput');
  await p.keyboard.press('Shift+Enter');
  await p.evaluate(() => $('#msgInput').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true })));
  assert.equal(await p.evaluate(() => window.sent), 0);
  assert.equal(await p.evaluate(() => $('#msgInput').value), '\n');
  await p.keyboard.press('Enter');
  assert.equal(await p.evaluate(() => window.sent), 1);
});

test('the sidebar: current page, stored collapse before the first paint, the toggle', { skip }, async () => {
  const { page: p } = await fresh({ storage: { sideCollapsed: 'true' } });
  assert.deepEqual(await p.evaluate(() => [$('#app').classList.contains('collapsed'), $('#sideToggle').title,
    $('#sideToggle').getAttribute('aria-expanded'), getComputedStyle($('.side')).width]), [true, '展开侧边栏', 'false', '60px']);
  await p.click('#nav-monitor');
  assert.deepEqual(await p.evaluate(() => [S.page, $('#nav-monitor').classList.contains('on'),
    $('#nav-monitor').getAttribute('aria-current'), $('#nav-overview').getAttribute('aria-current')]), ['monitor', true, 'page', null]);
  await p.click('#sideToggle');
  assert.deepEqual(await p.evaluate(() => [$('#app').classList.contains('collapsed'), localStorage.getItem('sideCollapsed'),
    $('#sideToggle').title, $('#sideToggle').getAttribute('aria-expanded')]), [false, 'false', '收起侧边栏', 'true']);
});

test('a page switch while the overview loads stores the reply without drawing it', { skip }, async () => {
  let gate = null;
  let release;
  const { page: p } = await own({
    commands: { get_overview: async () => { await gate; return { engine: { version: 'b1' }, hardware: { gpus: [] } }; } },
  });
  gate = new Promise((r) => { release = r; });
  await p.evaluate(() => {
    PAGES.overview = { build: () => `<div id="ov">${S.overview ? 'loaded' : 'loading'}</div>` };
    go('overview');
    window.loading = loadOverview(false);
    go('settings');
  });
  release();
  const drawn = await p.evaluate(async () => {
    await window.loading;
    return [S.page, !!$('#ov'), S.engine && S.engine.version];
  });
  assert.deepEqual(drawn, ['settings', false, 'b1']);
});

test('theme: the selector sets data-theme at once and tells the window; auto follows the system', { skip }, async () => {
  const h = await fresh({ colorScheme: 'light' });
  const p = h.page;
  assert.equal(await p.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.ok(await until(() => h.theme === 'system'), h.theme); // "auto" at load
  await p.evaluate(() => {
    $('#main').innerHTML = themeSelectHtml();
    const s = $('#st-theme');
    s.value = 'dark';
    s.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await p.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  const bg = () => p.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.deepEqual([await p.evaluate(() => localStorage.getItem('theme')), await bg()], ['dark', 'rgb(28, 27, 25)']);
  assert.ok(await until(() => h.theme === 'dark'), h.theme);
  await p.evaluate(() => setTheme('auto'));
  assert.deepEqual([await bg(), await p.evaluate(() => localStorage.getItem('theme'))], ['rgb(250, 249, 245)', null]);
  assert.ok(await until(() => h.theme === 'system'), h.theme);
  h.theme = null;
  await p.emulateMedia({ colorScheme: 'dark' }); // the system turns dark: followed live
  await p.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  assert.equal(await bg(), 'rgb(28, 27, 25)');
  assert.ok(await until(() => h.theme === 'system'), h.theme);
  h.theme = null;
  await p.evaluate(() => setTheme('light')); // a fixed theme no longer follows
  await p.emulateMedia({ colorScheme: 'light' });
  await p.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await p.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.ok(await until(() => h.theme === 'light'), h.theme);
});

test('translation of the drawn page: kept areas, code-block bars, rewritten texts, no loop', { skip }, async () => {
  const { page: p } = await fresh({ languages: ['en-US'] });
  assert.deepEqual(await p.evaluate(() => [$('#nav-chat .lbl').textContent, $('#nav-chat').title,
    $('nav.nav').getAttribute('aria-label'), $('.dropbox').textContent]), ['Chat', 'Chat', 'Main navigation', 'Drop to send the files to the model']);
  const got = await p.evaluate(async () => {
    let mutations = 0;
    new MutationObserver((l) => { mutations += l.length; }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    const area = document.createElement('div');
    document.body.appendChild(area);
    area.innerHTML =
      '<div class="m-user">允许</div>' +
      '<div class="md-body"><p>允许</p><div class="code"><div class="code-bar"><button title="允许">拒绝</button></div><pre><code>允许</code></pre></div></div>' +
      '<div data-noi18n><input placeholder="允许"></div>' +
      '<pre><input placeholder="允许"></pre>' +
      '<button id="b">允许</button>' +
      '<label id="ctx"><span data-i18n-ctx="field">模型</span><select data-i18n-ctx="field" aria-label="模型"></select><b>模型</b></label>';
    await new Promise((r) => setTimeout(r, 50));
    const first = mutations;
    $('#b').textContent = '拒绝';
    await new Promise((r) => setTimeout(r, 50));
    const after = mutations - first;
    $('#ctx span').textContent = '模型';
    await new Promise((r) => setTimeout(r, 50));
    return [$('.m-user').textContent, $('.md-body p').textContent, $('.code-bar button').textContent,
      $('.code-bar button').title, $('code').textContent, $('[data-noi18n] input').placeholder,
      $('pre input').placeholder, $('#b').textContent, after,
      $('#ctx span').textContent, $('#ctx select').getAttribute('aria-label'), $('#ctx b').textContent];
  });
  // The rewrite itself, then one translation of it: the observer does not answer its own write. An
  // element with a context takes its context row, also when rewritten; the plain text beside it does not.
  assert.deepEqual(got, ['允许', '允许', 'Deny', 'Allow', '允许', '允许', 'Allow', 'Deny', 2, 'Model', 'Model', 'Models']);
  assert.equal(await p.evaluate(() => confirm.toString().includes('tr(')), true);
});

// [markup before, markup after, whether the element #k is still the same node afterwards]
const PATCH_CASES = [
  ['<p id="k" class="a">1</p><b>x</b>', '<p id="k" class="b">2</p><b>x</b>', true],
  ['<div id="k"><span style="width:10%"></span><i>ok</i></div>', '<div id="k"><span style="width:12.5%"></span></div>', true],
  ['<svg id="k" viewBox="0 0 300 60"><path d="M0 1 L5 2"></path></svg>', '<svg id="k" viewBox="0 0 300 60"><path d="M0 2"></path><path d="M9 9"></path></svg>', true],
  ['<div id="k" data-x="1" title="t">a<b>b</b></div>', '<div id="k">a<i>b</i>c</div>', true],
  ['<p id="k">1</p>', '<div id="k">1</div>', false],
  ['<p>1</p><p id="k">2</p>', 'text only', false],
  ['', '<p id="k">new</p><p>more</p>', false],
];

test('patchHtml: the result is the new markup, unchanged and same-tag nodes stay', { skip }, async () => {
  const { page: p } = await fresh();
  const got = await p.evaluate((cases) => cases.map(([before, after]) => {
    const area = document.createElement('div');
    document.body.appendChild(area);
    area.innerHTML = before;
    const kept = area.querySelector('#k');
    const want = document.createElement('template');
    want.innerHTML = after;
    patchHtml(area, after);
    const out = [area.innerHTML === want.innerHTML, !!kept && area.querySelector('#k') === kept];
    area.remove();
    return out;
  }), PATCH_CASES);
  assert.deepEqual(got, PATCH_CASES.map((c) => [true, c[2]]));
});

test('patchHtml: a changed text keeps its node, or with newText gets a new one; an unchanged text stays', { skip }, async () => {
  const { page: p } = await fresh();
  const got = await p.evaluate(() => [false, true].map((newText) => {
    const area = document.createElement('div');
    document.body.appendChild(area);
    area.innerHTML = '<b>1</b> x';
    const [changed, same] = [area.firstChild.firstChild, area.lastChild];
    patchHtml(area, '<b>2</b> x', { newText });
    const out = [area.innerHTML, area.firstChild.firstChild === changed, area.lastChild === same];
    area.remove();
    return out;
  }));
  assert.deepEqual(got, [['<b>2</b> x', true, true], ['<b>2</b> x', false, true]]);
});

test('Traditional Chinese matches Debian opencc on the drawn interface', { skip }, async (t) => {
  const cli = spawnSync('opencc', ['-c', 's2twp.json'], { input: 'x\n', encoding: 'utf8' });
  if (cli.error) return t.skip('Debian opencc is not installed (scripts/install-deps installs it)');
  const texts = async (p) => p.evaluate(() => Array.from(document.querySelectorAll('.side .lbl, .dropbox, [title], [aria-label]'))
    .flatMap((e) => [e.matches('.lbl, .dropbox') ? e.textContent : null, e.getAttribute('title'), e.getAttribute('aria-label')])
    .filter((s) => s && /[\u3400-\u9fff]/.test(s)));
  const simplified = await texts((await fresh({ languages: ['zh-CN'] })).page);
  const traditional = await texts((await fresh({ languages: ['zh-TW'] })).page);
  assert.ok(simplified.length >= 15);
  const debian = spawnSync('opencc', ['-c', 's2twp.json'], { input: simplified.join('\n') + '\n', encoding: 'utf8' });
  assert.deepEqual(traditional, debian.stdout.replace(/\n$/, '').split('\n'));
  assert.ok(traditional.includes('監測') && traditional.includes('鬆開滑鼠，把檔案發給模型'));
});

test('a language switch comes back to the page the user was on; a plain reload starts on the overview', { skip }, async () => {
  const { page: p } = await fresh();
  await p.evaluate(() => go('settings'));
  await p.waitForSelector('#st-lang');
  await Promise.all([p.waitForEvent('load'), p.selectOption('#st-lang', 'en')]);
  await p.waitForFunction(() => typeof S === 'object' && S.laterFiles && S.page === 'settings' && LANG === 'en', null, { timeout: 10000 });
  assert.equal(await p.evaluate(() => document.querySelector('#nav-settings').getAttribute('aria-current')), 'page');
  // Taken once: the next reload is an ordinary start.
  await p.reload();
  await p.waitForFunction(() => typeof S === 'object' && S.laterFiles);
  assert.equal(await p.evaluate(() => S.page), 'overview');
});

test('a chat draft survives other pages and a restart', { skip }, async () => {
  const { page: p } = await fresh({ storage: { chats: JSON.stringify([{ id: 'd1', title: 'd', messages: [] }]) } });
  await p.evaluate(() => go('chat'));
  await p.click('#msgInput');
  await p.keyboard.type('写一半的问题');
  await p.evaluate(() => go('monitor'));
  await p.evaluate(() => go('chat'));
  assert.equal(await p.inputValue('#msgInput'), '写一半的问题');
  // A restart: the page starts again with its storage.
  await p.reload();
  await p.waitForFunction(() => typeof S === 'object' && S.laterFiles);
  await p.evaluate(() => go('chat'));
  assert.equal(await p.inputValue('#msgInput'), '写一半的问题');
});
