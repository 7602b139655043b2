// The monitor page in Chromium on the real `sys_monitor` of quillark-testhost, with a stand-in
// `nvidia-smi` first on the test host's PATH: it prints the GPU rows the test writes between ticks and
// logs each monitor query, so the log counts the samples. Timers run on Playwright's clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage, testhost } from './page.mjs';
import { MON_LEVEL_CASES, SPARK_CASES } from '../cases.mjs';

const skip = !testhost && 'QUILLARK_TESTHOST is not set';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-monitor-test-'));
const rows = path.join(dir, 'gpus.csv');
const calls = path.join(dir, 'calls');
const pause = path.join(dir, 'pause');

// The monitor's query answers the rows of gpus.csv (held back while the file `pause` exists); the
// hardware probe's queries find no NVIDIA GPU.
function writeStub() {
  fs.mkdirSync(path.join(dir, 'bin'));
  const stub = path.join(dir, 'bin', 'nvidia-smi');
  fs.writeFileSync(stub, `#!/bin/sh
case "$*" in
  *utilization.gpu*)
    echo query >> '${calls}'
    while [ -f '${pause}' ]; do sleep 0.02; done
    cat '${rows}' ;;
  *) exit 9 ;;
esac
`);
  fs.chmodSync(stub, 0o755);
}

function setGpus(lines) {
  fs.writeFileSync(`${rows}.part`, lines.map((l) => `${l}\n`).join(''));
  fs.renameSync(`${rows}.part`, rows);
}

const sampled = () => (fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8').split('\n').filter(Boolean).length : 0);

let host = null;
let p = null;

before(async () => {
  if (skip) return;
  writeStub();
  setGpus([]);
  host = await openPage({
    clock: true,
    viewport: { width: 1120, height: 720 },
    env: { PATH: `${path.join(dir, 'bin')}:${process.env.PATH}` },
  });
  p = host.page;
  // Page time moves only when the test lets it.
  await p.clock.pauseAt((await p.evaluate(() => Date.now())) + 1000);
});

after(async () => {
  if (host) await host.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

async function until(check, ms = 10000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Lets `ms` of page time pass, then waits (in real time) until no sample is outstanding.
async function advance(ms) {
  await p.clock.runFor(ms);
  await until(() => p.evaluate(() => !S.monitor.busy));
}

// The cards as [title, value, level class, has bar, has curve, sub line, chips].
const cards = () => p.evaluate(() => [...document.querySelectorAll('#monBody .mon-card')].map((c) => {
  const val = c.querySelector('.mon-val');
  return [c.querySelector('.mon-title').textContent, val.textContent,
    [...val.classList].find((k) => k.startsWith('lv-')) || '', !!c.querySelector('.mon-bar'),
    c.querySelectorAll('.spark > i').length, c.querySelector('.mon-sub').textContent,
    [...c.querySelectorAll('.mon-chip')].map((x) => `${x.textContent}${x.classList.contains('bad') ? '!' : x.classList.contains('warn') ? '?' : ''}`)];
}));
const warnings = () => p.evaluate(() => [...document.querySelectorAll('#monBody .mon-warn > div')].map((d) => d.textContent));

test('levels at each threshold, the memory share, and the curve split at gaps and clamped', { skip }, async () => {
  const got = await p.evaluate(([levels, sparks]) => [
    levels.map(([v, w, b]) => MONITOR.monLevel(v, w, b)),
    sparks.map(([list]) => MONITOR.sparkPieces(list)),
    MONITOR.monLevel(MONITOR.monShare(85 * GB, 100 * GB), 85, 95),
    MONITOR.monShare(5, 0),
  ], [MON_LEVEL_CASES, SPARK_CASES]);
  assert.deepEqual(got[0], MON_LEVEL_CASES.map((c) => c[3]));
  assert.deepEqual(got[1], SPARK_CASES.map((c) => c[1]));
  assert.equal(got[2], 'warn');
  assert.equal(got[3], null);
});

test('two GPUs: numbered cards, curves on the first pair, unreadable use, temperature and memory levels', { skip }, async () => {
  setGpus([
    'NVIDIA GeForce RTX 4090, 37, 9690, 10000, 74, 120.5, 450.00',
    'NVIDIA GeForce RTX 3060, [N/A], 1024, 12288, 75, 35.2, [N/A]',
  ]);
  await p.evaluate(() => go('monitor'));
  await advance(1);
  let c = await cards();
  assert.deepEqual(c.map((x) => x[0]), ['CPU', '内存', '显卡 1', '显存 1', '显卡 2', '显存 2']);
  assert.deepEqual(c.map((x) => x[4] > 0), [true, true, true, true, false, false]);
  const [, , gpu1, vram1, gpu2, vram2] = c;
  assert.deepEqual([gpu1[1], gpu1[2], gpu1[3], gpu1[6]], ['37%', '', true, ['74 ℃', '121 / 450 W']]);
  assert.match(gpu1[5], /RTX 4090/);
  assert.deepEqual([vram1[1], vram1[2], vram1[5]], ['97%', 'lv-warn', '9.5 GB / 9.8 GB']); // 96.9 %
  assert.deepEqual([gpu2[1], gpu2[2], gpu2[3], gpu2[6]], ['—', '', false, ['75 ℃?', '35 W']]);
  assert.match(gpu2[5], /RTX 3060这块显卡读不到使用率$/);
  assert.deepEqual([vram2[1], vram2[2]], ['8%', 'lv-ok']);

  // The first GPU's use becomes unreadable and it runs at 85 °C with exactly 97 % of its memory.
  setGpus(['NVIDIA GeForce RTX 4090, [N/A], 9700, 10000, 85, 300, 450']);
  await advance(2000);
  c = await cards();
  assert.deepEqual(c.map((x) => x[0]), ['CPU', '内存', '显卡', '显存']);
  assert.deepEqual([c[2][1], c[2][2], c[2][3], c[2][6]], ['—', 'lv-bad', false, ['85 ℃!', '300 / 450 W']]);
  assert.deepEqual([c[3][1], c[3][2]], ['97%', 'lv-bad']);
  let w = await warnings();
  assert.ok(w.includes('显卡温度偏高：注意机箱散热，长时间满载可能降频。'), w.join('|'));
  assert.ok(!w.some((l) => l.startsWith('显存快满了')), 'exactly 97 % is no warning line');

  // Above 97 % the video-memory warning shows; the gap stays in the first GPU's curve.
  setGpus(['NVIDIA GeForce RTX 4090, 50, 9710, 10000, 60, [N/A], [N/A]']);
  await advance(2000);
  c = await cards();
  assert.deepEqual([c[2][1], c[2][2], c[2][6]], ['50%', '', ['60 ℃']]);
  w = await warnings();
  assert.ok(w.includes('显存快满了：模型可能变慢或出错，可以在「运行」页把上下文调小，或者换小一号的量化。'));
  assert.ok(!w.some((l) => l.startsWith('显卡温度偏高')));
  const hist = await p.evaluate(() => S.monitor.hist.gpu.slice(-3));
  assert.deepEqual(hist, [37, null, 50]);
  assert.equal(c[2][4], 2, 'the null splits the first GPU curve into two pieces');

  // No GPU: the processor, memory and process cards only.
  setGpus([]);
  await advance(2000);
  assert.deepEqual((await cards()).map((x) => x[0]), ['CPU', '内存']);
  assert.equal(await p.evaluate(() => !!document.querySelector('#monBody .mon-procs')), true);
});

test('a tick rewrites only what changed: the cards and curves keep their nodes, the markup is a fresh drawing\'s', { skip }, async () => {
  setGpus(['NVIDIA GeForce RTX 4090, 37, 9690, 10000, 74, 120.5, 450.00']);
  await p.evaluate(() => go('monitor'));
  await advance(2000);
  await p.evaluate(() => {
    window.monNodes = [...document.querySelectorAll('#monBody .mon-card, #monBody .spark > i')];
    window.monCurve = document.querySelector('#monBody .spark > i').getAttribute('style');
    window.monText = document.querySelectorAll('#monBody .mon-val')[2].firstChild;
  });
  setGpus(['NVIDIA GeForce RTX 4090, 80, 9000, 10000, 86, 200, 450.00']);
  await advance(2000);
  const got = await p.evaluate(() => {
    const nodes = [...document.querySelectorAll('#monBody .mon-card, #monBody .spark > i')];
    const patched = document.getElementById('monBody').innerHTML;
    const curve = nodes[1].getAttribute('style');
    // A changed text is a new node (a text node's data set in place keeps WebKitGTK drawing frames).
    const text = document.querySelectorAll('#monBody .mon-val')[2].firstChild;
    render();
    return [nodes.length === window.monNodes.length && nodes.every((n, i) => n === window.monNodes[i]),
      curve !== window.monCurve, text !== window.monText && text.data === '80%',
      patched === document.getElementById('monBody').innerHTML];
  });
  assert.deepEqual(got, [true, true, true, true]);
  const c = await cards();
  assert.deepEqual([c[2][1], c[2][2], c[2][6]], ['80%', 'lv-bad', ['86 ℃!', '200 / 450 W']]);
  assert.ok((await warnings()).includes('显卡温度偏高：注意机箱散热，长时间满载可能降频。'));

  // The GPU curve is drawn through its last two samples (37 then 80) as a 2-px line: its band covers
  // the middle of that steep segment and 0.6 px to each side across it, and nothing 12 px above or below.
  const hits = await p.evaluate(() => {
    const spark = document.querySelectorAll('#monBody .mon-card')[2].querySelector('.spark');
    const band = spark.lastElementChild;
    const h = S.monitor.hist.gpu;
    const r = spark.getBoundingClientRect();
    const at = (i) => [r.left + i / 59 * r.width, r.top + (58 - 0.56 * h[i]) / 60 * r.height];
    const [[x0, y0], [x1, y1]] = [at(h.length - 2), at(h.length - 1)];
    const len = Math.hypot(x1 - x0, y1 - y0);
    const [ux, uy] = [(y0 - y1) / len, (x1 - x0) / len];
    const [mx, my] = [(x0 + x1) / 2, (y0 + y1) / 2];
    const hit = (dx, dy) => document.elementFromPoint(mx + dx, my + dy) === band;
    return [h.slice(-2), [hit(0, 0), hit(0.6 * ux, 0.6 * uy), hit(-0.6 * ux, -0.6 * uy), hit(0, -12), hit(0, 12)]];
  });
  assert.deepEqual(hits, [[37, 80], [true, true, true, false, false]]);
});

test('leaving stops polling at the next tick; a quick return starts no second timer; a slow sample is not doubled', { skip }, async () => {
  // From a stopped monitor, so the timer's phase is known.
  await p.evaluate(() => go('overview'));
  await advance(2000);
  assert.equal(await p.evaluate(() => S.monitor.timer), null);
  await p.evaluate(() => go('monitor'));
  await advance(1);
  const timer = await p.evaluate(() => S.monitor.timer);
  assert.ok(timer);

  // Away and back within a second: the same timer, one sample per 2 s.
  await p.evaluate(() => go('overview'));
  await advance(900);
  await p.evaluate(() => go('monitor'));
  await advance(1);
  assert.equal(await p.evaluate(() => S.monitor.timer), timer);
  let before = sampled();
  await advance(2000);
  await advance(2000);
  assert.equal(sampled() - before, 2);

  // Leaving: the next tick samples once more and stops; nothing after it.
  await p.evaluate(() => go('settings'));
  before = sampled();
  await advance(2000);
  assert.equal(await p.evaluate(() => S.monitor.timer), null);
  await advance(10000);
  assert.equal(sampled() - before, 1);

  // A sample slower than the period: the ticks while it is outstanding are skipped.
  await p.evaluate(() => go('monitor'));
  await advance(1);
  fs.writeFileSync(pause, '');
  before = sampled();
  await p.clock.runFor(2000);
  await until(async () => (await p.evaluate(() => S.monitor.busy)) && sampled() - before === 1);
  await p.clock.runFor(2000);
  await p.clock.runFor(2000);
  fs.rmSync(pause);
  await until(() => p.evaluate(() => !S.monitor.busy));
  assert.equal(sampled() - before, 1);
  await p.evaluate(() => go('overview'));
  await advance(2000);
});

// The window minimised or hidden as the page sees it: `document.hidden` and a visibilitychange event.
const setHidden = (hidden) => p.evaluate((h) => {
  if (h) {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
  } else {
    delete document.hidden;
    delete document.visibilityState;
  }
  document.dispatchEvent(new Event('visibilitychange'));
}, hidden);

test('a hidden window samples nothing, not even after a redraw; seen again, it samples at once and polls', { skip }, async () => {
  await p.evaluate(() => go('monitor'));
  await advance(1);
  assert.ok(await p.evaluate(() => S.monitor.timer));

  await setHidden(true);
  const before = sampled();
  await advance(10000);
  await p.evaluate(() => render());
  await advance(4000);
  assert.equal(await p.evaluate(() => S.monitor.timer), null);
  assert.equal(sampled() - before, 0);

  await setHidden(false);
  await advance(1);
  assert.equal(sampled() - before, 1);
  assert.ok(await p.evaluate(() => S.monitor.timer));
  await advance(2000);
  assert.equal(sampled() - before, 2);

  // Seen again on another page: nothing starts.
  await p.evaluate(() => go('overview'));
  await advance(2000);
  assert.equal(await p.evaluate(() => S.monitor.timer), null);
  await setHidden(true);
  await setHidden(false);
  await advance(4000);
  assert.equal(await p.evaluate(() => S.monitor.timer), null);
  assert.equal(sampled() - before, 3);
});

test('in English the page shows no Chinese outside names', { skip }, async () => {
  setGpus(['NVIDIA GeForce RTX 4090, [N/A], 9710, 10000, 88, 300, 450', 'AMD Radeon RX 7900, 5, 10, 100, 40, 1, 2']);
  await host.reset({ languages: ['en-US'] });
  await p.evaluate(() => go('monitor'));
  await advance(1);
  const text = await p.evaluate(() => document.querySelector('#main').innerText);
  assert.doesNotMatch(text, /[\u3400-\u9fff]/, text);
  assert.match(text, /GPU 1/);
  assert.match(text, /The use of this GPU cannot be read/);
  assert.match(text, /Video memory is almost full/);

  // A later tick rewrites the cards in place: what it writes is translated too.
  setGpus(['NVIDIA GeForce RTX 4090, 20, 100, 10000, 40, 30, 450']);
  await advance(2000);
  const later = await p.evaluate(() => document.querySelector('#main').innerText);
  assert.doesNotMatch(later, /[\u3400-\u9fff]/, later);
  assert.equal((await cards())[2][1], '20%');
  assert.doesNotMatch(later, /Video memory is almost full/);
});
