// The models page's shared fragments (ui/app/models.js): the progress block with its start detection,
// route names and VPN tip, the download slot, and the fit fragments. Slots rewritten by progress events
// and the page's flows are tested in Chromium (tests/ui/browser/models.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appContext } from './pages_context.mjs';
import { DL_CASES, DL_START_STEPS, RELEASE_CASES, PLACE_CASES, VPN_CASES } from './cases.mjs';

const MiB = 1048576;

test('progress block: percentages, amounts, time left, file counter, labels and start hints', () => {
  const ctx = appContext();
  for (const [name, record, shows, hides] of DL_CASES) {
    const p = { id: 'o/r:Q4_K_M', status: 'downloading', speed: 0, file_index: 0, file_count: 1, ...record };
    delete p.past;
    ctx.S.dlBase = record.past ? { [p.id]: { route: p.route || '', d0: 0 } } : {};
    const html = ctx.dlHtml(p);
    for (const text of shows) assert.ok(html.includes(text), `${name}: shows ${text}\n${html}`);
    for (const text of hides) assert.ok(!html.includes(text), `${name}: does not show ${text}\n${html}`);
  }
  assert.equal(ctx.dlHtml(null), '');
});

test('start detection: every route starts again until 2 MiB arrived on it; a resume counts from disk', () => {
  const ctx = appContext();
  for (const [i, [record, starting]] of DL_START_STEPS.entries()) {
    if (record === 'resume') {
      delete ctx.S.dlBase['o/r:Q4_K_M'];
      continue;
    }
    const html = ctx.dlHtml({ id: 'o/r:Q4_K_M', status: 'downloading', speed: MiB, file_count: 1, ...record });
    assert.equal(html.includes('准备中'), starting, `step ${i}: ${JSON.stringify(record)}`);
  }
  // Another id keeps its own base.
  assert.ok(ctx.dlHtml({ id: 'o/other:Q8_0', status: 'downloading', route: '加速服务', done: 64 * MiB, total: 400 * MiB }).includes('准备中'));
});

test('the VPN tip: mainland time zones only, its first sentence when the hub was found reachable', () => {
  for (const [zone, net, tip, vpn] of VPN_CASES) {
    const ctx = appContext({ zone });
    ctx.S.net = { ...net };
    const html = ctx.dlHtml({ id: 'a/b:Q4_K_M', status: 'downloading', route: '高速下载 · 线路1', done: 0, total: MiB });
    assert.equal(html.includes('role="note"'), tip, `${zone}: tip`);
    assert.equal(html.includes('检测到你可能开着 VPN / 代理。'), vpn, `${zone}: VPN sentence`);
    // Never on the hub's own route, nor on a paused download.
    assert.ok(!ctx.dlHtml({ id: 'x', status: 'downloading', route: '官方源', done: 0, total: MiB }).includes('role="note"'));
    assert.ok(!ctx.dlHtml({ id: 'x', status: 'cancelled', route: '高速下载 · 线路1', done: 0, total: MiB }).includes('role="note"'));
  }
});

test('route names never name the public mirror', () => {
  const ctx = appContext();
  const cases = [
    ['hf-mirror.com', '加速服务'],
    ['国内镜像 HF-Mirror · 4 线程', '加速服务 · 4 线程'],
    ['国内镜像hf-mirror.com', '加速服务'],
    ['高速下载 · 线路1 · 指定服务器', '高速下载 · 线路1 · 指定服务器'],
    ['官方源', '官方源'],
    [undefined, ''],
  ];
  for (const [label, want] of cases) assert.equal(ctx.routeName(label), want, String(label));
});

test('download slot: the button alone, the block alone while running, block beside button when paused or failed', () => {
  const ctx = appContext();
  const inner = '<button data-act="download">下载</button>';
  const cases = [
    [undefined, false, true],
    [{ status: 'downloading', done: 0, total: 0 }, true, false],
    [{ status: 'cancelled', done: MiB, total: 4 * MiB }, true, true],
    [{ status: 'error', message: 'x' }, true, true],
    [{ status: 'done', done: 4, total: 4 }, false, true],
  ];
  for (const [entry, block, button] of cases) {
    ctx.S.downloads = entry ? { 'a"b:Q': { id: 'a"b:Q', ...entry } } : {};
    const html = ctx.dlSlot('a"b:Q', inner);
    assert.ok(html.startsWith('<div class="dl-slot" data-dl="a&quot;b:Q">'), html);
    assert.equal(/class="dl[" ]/.test(html), block, `${entry && entry.status}: block`);
    assert.equal(html.includes(inner), button, `${entry && entry.status}: button`);
  }
});

test('placement sentence and split bar', () => {
  const ctx = appContext();
  for (const [plan, text, widths, tierClass] of PLACE_CASES) {
    assert.equal(ctx.placeText(plan), text);
    const bar = ctx.splitBar(plan, 'thin');
    const got = [...bar.matchAll(/width:([\d.]+)%/g)].map((m) => m[1]);
    assert.deepEqual(got, widths, JSON.stringify(plan));
    assert.ok(bar.includes(`class="bar thin ${tierClass}"`), bar);
  }
  assert.equal(ctx.tierHtml({ tier: 'ok', tier_label: '能跑' }), '<span class="tier ok">能跑</span>');
});

test('release note: "新" up to three months after release, never for a future date', () => {
  const ctx = appContext();
  for (const [release, [year, month], chip, note] of RELEASE_CASES) {
    const html = ctx.releaseHtml({ release }, new ctx.Date(year, month - 1, 15));
    assert.equal(html.includes('>新<'), chip, `${release} in ${year}-${month}`);
    assert.equal(html.includes(note), true, `${release}: ${note}`);
    if (!note) assert.equal(html, '');
  }
});
