// The rooms of the front end in Chromium through the page host, on the real test host: a kept node
// survives the rebuilds of its page as the same node (listener, canvas context, scroll, focus); the
// dialog queue answers two dialogs asked at once in order, and Esc answers only the shown one; a data
// change redraws the current page only when it shows that key, the real loaders included.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, testhost } from './page.mjs';

const skip = !testhost && 'QUILLARK_TESTHOST is not set';

let host = null;
let p = null;

before(async () => {
  if (skip) return;
  host = await openPage({ viewport: { width: 1120, height: 720 } });
  p = host.page;
});

after(async () => {
  if (host) await host.close();
});

test('a kept node survives 1,000 redraws as the same node, with its listener, drawing, scroll and focus', { skip }, async () => {
  const got = await p.evaluate(() => {
    PAGES.roomsTest = {
      keep: ['#board', '#notes'],
      build: () => `<div class="page"><h1>${S.roomsTest.n}</h1>` +
        '<canvas id="board" width="40" height="20"></canvas>' +
        '<div id="notes" style="height: 60px; overflow: auto"><div style="height: 600px"><input id="note"></div></div></div>',
    };
    S.roomsTest = { n: 0 };
    go('roomsTest');
    const board = document.getElementById('board');
    const notes = document.getElementById('notes');
    let clicks = 0;
    board.addEventListener('click', () => { clicks += 1; });
    const g = board.getContext('2d');
    g.fillStyle = 'rgb(200, 10, 30)';
    g.fillRect(0, 0, 40, 20);
    document.getElementById('note').focus();
    notes.scrollTop = 250;
    for (let i = 1; i <= 1000; i++) {
      S.roomsTest.n = i;
      render();
    }
    const now = document.getElementById('board');
    now.click();
    const out = {
      heading: document.querySelector('#main h1').textContent,
      same: now === board && document.getElementById('notes') === notes,
      clicks,
      pixel: Array.from(now.getContext('2d').getImageData(5, 5, 1, 1).data),
      sameContext: now.getContext('2d') === g,
      scroll: notes.scrollTop,
      focus: document.activeElement.id,
      count: document.querySelectorAll('#board').length,
    };
    // Another page draws fresh nodes; on coming back the page starts with new ones.
    go('overview');
    go('roomsTest');
    out.fresh = document.getElementById('board') !== board;
    go('overview');
    delete PAGES.roomsTest;
    return out;
  });
  assert.deepEqual(got, {
    heading: '1000', same: true, clicks: 1, pixel: [200, 10, 30, 255], sameContext: true, scroll: 250, focus: 'note', count: 1,
    fresh: true,
  });
});

test('two dialogs asked at once are answered in order; Esc answers only the shown one', { skip }, async () => {
  await p.evaluate(() => {
    window.answers = [];
    window.steps = [];
    const step = (name) => ({
      build: (m) => `<p id="${name}">${name} ${m.n}</p><input>`,
      open: () => window.steps.push(`open ${name}`),
      close: () => window.steps.push(`close ${name}`),
    });
    askModal(step('first'), { n: 1 }).then((v) => window.answers.push(['first', v]));
    askModal(step('second'), { n: 2 }).then((v) => window.answers.push(['second', v]));
  });
  const shown = () => p.evaluate(() => [...document.querySelectorAll('#modal-host p')].map((e) => e.id));
  assert.deepEqual(await shown(), ['first']);
  assert.equal(await p.evaluate(() => S.modal.n), 1);
  await p.keyboard.press('Escape');
  await p.waitForFunction(() => window.answers.length === 1);
  assert.deepEqual(await shown(), ['second']);
  assert.equal(await p.evaluate(() => document.activeElement.tagName), 'INPUT', 'the next dialog has the focus');
  // A second answer of the one dialog is none: the shown dialog answers once.
  await p.evaluate(() => { answerModal('yes'); answerModal('again'); });
  await p.waitForFunction(() => window.answers.length === 2);
  assert.deepEqual(await p.evaluate(() => [window.answers, window.steps, S.modal, document.querySelector('#modal-host').innerHTML]),
    [[['first', null], ['second', 'yes']], ['open first', 'close first', 'open second', 'close second'], null, '']);

  // A dialog that keeps itself open is not answered by Esc nor by a click beside it.
  await p.evaluate(() => {
    window.kept = askModal({ build: () => '<p id="kept">kept</p>' }, { keep: true });
  });
  await p.keyboard.press('Escape');
  await p.mouse.click(5, 5);
  assert.deepEqual(await shown(), ['kept']);
  assert.equal(await p.evaluate(async () => { answerModal(7); return window.kept; }), 7);

  // A withdrawn dialog is answered once with the value given: a waiting one unseen, the shown one
  // making way for the next; a dialog's `data-focus` element takes the focus before its fields.
  const withdrawn = await p.evaluate(async () => {
    window.steps = [];
    const step = (name) => ({
      build: () => `<p id="${name}">${name}</p><input><div tabindex="-1" data-focus id="${name}-box"></div>`,
      open: () => window.steps.push(`open ${name}`),
      close: () => window.steps.push(`close ${name}`),
    });
    const data = { a: {}, b: {}, c: {} };
    const asked = Object.keys(data).map((k) => askModal(step(k), data[k]));
    withdrawModal(data.b, 'gone');
    withdrawModal(data.a, 'stopped');
    const focus = document.activeElement.id;
    withdrawModal(data.a, 'twice');
    answerModal('c');
    return { answers: await Promise.all(asked), steps: window.steps, focus, html: document.querySelector('#modal-host').innerHTML };
  });
  assert.deepEqual(withdrawn, { answers: ['stopped', 'gone', 'c'], steps: ['open a', 'close a', 'open c', 'close c'], focus: 'c-box', html: '' });
});

test('a data change redraws the current page only when it shows that key', { skip }, async () => {
  const counts = await p.evaluate(async () => {
    const drawn = {};
    const counting = (name) => {
      const page = PAGES[name];
      const build = page.build;
      drawn[name] = 0;
      page.build = (...a) => {
        drawn[name] += 1;
        return build(...a);
      };
      return () => { page.build = build; };
    };
    const undo = ['overview', 'models', 'monitor'].map(counting);
    const out = {};
    try {
      go('overview');
      drawn.overview = 0;
      for (const key of ['catalog', 'local', 'plan', 'server', 'apis']) changed(key);
      await loadCatalog();
      await loadLocal();
      await refreshPlan();
      out.overviewUnshown = drawn.overview;
      changed('overview');
      out.overviewShown = drawn.overview;
      go('monitor');
      drawn.monitor = 0;
      await loadLocal();
      changed('engine');
      changed('overview');
      out.monitor = drawn.monitor;
      go('models');
      drawn.models = 0;
      await loadCatalog();
      await loadLocal();
      changed('server');
      out.models = drawn.models;
    } finally {
      undo.forEach((f) => f());
      go('overview');
    }
    return out;
  });
  assert.deepEqual(counts, { overviewUnshown: 0, overviewShown: 1, monitor: 0, models: 2 });
});
