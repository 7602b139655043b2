// The overview page's rules (ui/app/overview.js) and the shell's models disk: short hardware names, the
// capacity ruler, the setup steps and the page's states. The page on a real native side is tested in
// Chromium (tests/ui/browser/models.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appContext } from './pages_context.mjs';
import { SHORT_NAME_CASES, RULER_CASES, MODELS_DISK_CASES } from './cases.mjs';

const GiB = 1024 ** 3;

test('short GPU and CPU names', () => {
  const ctx = appContext();
  for (const [fn, name, want] of SHORT_NAME_CASES) assert.equal(ctx[fn](name), want, `${fn}(${name})`);
});

test('capacity ruler: segment widths and the pick marker', () => {
  const ctx = appContext();
  for (const [vram, ram, pick, want] of RULER_CASES) {
    const got = ctx.OVERVIEW.rulerGeometry(vram, ram, pick);
    for (const k of ['gpu', 'ram', 'at']) assert.ok(Math.abs(got[k] - want[k]) < 1e-9, `${vram}/${ram}/${pick} ${k}: ${got[k]}`);
  }
  // No GPU: no graphics segment at all.
  const html = ctx.OVERVIEW.capacityRuler(0, 8 * GiB, null);
  assert.ok(!html.includes('c-gpu'), html);
  assert.ok(html.includes('aria-label="显卡 0.0 GB，可用内存 8.0 GB，其余用硬盘"'), html);
});

test('models disk: the longest mount that holds the folder by whole path components, else the first', () => {
  const ctx = appContext();
  for (const [name, mounts, dir, want] of MODELS_DISK_CASES) {
    ctx.S.overview = { models_dir: dir, hardware: { disks: mounts.map((mount) => ({ mount })) } };
    const disk = ctx.modelsDisk();
    assert.equal(disk ? disk.mount : null, want, name);
  }
  ctx.S.overview = null;
  assert.equal(ctx.modelsDisk(), null);
});

function overview(over = {}) {
  return {
    hardware: {
      gpus: [], primary_gpu: null, backend: 'cpu',
      cpu: { name: 'AMD Ryzen 7 5800X 8-Core Processor', physical_cores: 8, logical_cores: 16 },
      memory: { total_bytes: 32 * GiB, available_bytes: 20 * GiB, kind: 'DDR4' },
      disks: [{ mount: '/', available_bytes: 100 * GiB, is_ssd: true }],
    },
    conclusion: { headline: '用 CPU 能跑 4B 以内的小模型', detail: 'd' },
    recs: [], engine: null, models_dir: '/home/u/AI-Models',
    ...over,
  };
}

const rec = (name, installed = null) => ({
  rec: { model: { id: name, name, repo: `o/${name}`, vision: false, desc: `<${name}>` }, quant: 'Q4_K_M', bytes: 2 * GiB,
    plan: { tier: 'fast', tier_label: '流畅', est_tps: 30, gpu_bytes: 0, ram_bytes: 2 * GiB, disk_bytes: 0 } },
  installed_path: installed,
});

test('setup steps: shown until an engine and a model are there; the first open step is current', () => {
  const ctx = appContext();
  const cases = [
    ['nothing yet', {}, null, ['安装推理引擎', 'CPU 版，约 100–600 MB', 'data-act="installEngine"', 'data-dl="engine"'], 1],
    ['engine only', { engine: { tag: 'b1', variant: 'cpu' } }, null, ['已安装', '从下面的推荐里选一个'], 2],
    ['model only (local list)', {}, [{ path: '/m.gguf' }], ['已有模型', '一键安装'], 1],
    ['model only (installed recommendation)', { recs: [rec('a', '/a.gguf')] }, [], ['已有模型'], 1],
  ];
  for (const [name, over, local, shows, current] of cases) {
    ctx.S.overview = overview(over);
    ctx.S.local = local;
    const html = ctx.OVERVIEW.setupSteps();
    for (const text of shows) assert.ok(html.includes(text), `${name}: ${text}\n${html}`);
    const items = html.split('<li').slice(1);
    assert.equal(items.findIndex((li) => li.includes(' cur')), current, name);
    assert.ok(items[0].includes('✓'), name);
  }
  ctx.S.overview = overview({ engine: { tag: 'b1' }, recs: [rec('a', '/a.gguf')] });
  assert.equal(ctx.OVERVIEW.setupSteps(), '');
  // With a GPU the engine line names it.
  ctx.S.overview = overview({ hardware: { ...overview().hardware, backend: 'cuda', primary_gpu: 0,
    gpus: [{ name: 'NVIDIA GeForce RTX 4090', vram_bytes: 24 * GiB, vram_used_bytes: null }] } });
  ctx.S.local = [];
  assert.ok(ctx.OVERVIEW.setupSteps().includes('<span>RTX 4090 · </span><span>CUDA 版'), ctx.OVERVIEW.setupSteps());
});

test('the page: detecting view, no GPU, six recommendations at most, escaped outside texts', () => {
  const ctx = appContext();
  ctx.S.overview = null;
  assert.ok(ctx.OVERVIEW.pageOverview().includes('正在检测硬件'));
  const recs = ['a', 'b', 'c', 'd', 'e', 'f', 'g'].map((n) => rec(n));
  ctx.S.overview = overview({ recs, engine: { tag: 'b1' } });
  ctx.S.local = [{ path: '/m.gguf' }];
  const html = ctx.OVERVIEW.pageOverview();
  assert.ok(html.includes('未检测到独立显卡'));
  assert.ok(html.includes('data-page="settings">有独显？手动指定'));
  assert.ok(html.includes('Ryzen 7 5800X'));
  assert.ok(html.includes('8 核 16 线程'));
  assert.ok(!html.includes('开始使用'), 'no setup list when all steps are done');
  for (const n of ['a', 'b', 'c', 'd', 'e', 'f']) assert.ok(html.includes(`&lt;${n}&gt;`), n);
  assert.ok(!html.includes('&lt;g&gt;'), 'a seventh recommendation is not shown');
  assert.ok(html.includes('data-dl="o/a:Q4_K_M"'));
  assert.ok(html.includes('下载 2.0 GB'));
  ctx.S.overview = overview({ recs: [] });
  assert.ok(ctx.OVERVIEW.pageOverview().includes('没有合适的推荐'));
});

test('a memory type the probe could not tell is left out', () => {
  const ctx = appContext();
  ctx.S.local = [];
  for (const [kind, shown] of [['DDR4', '<b>32 GB <span>DDR4</span></b>'], ['未知', '<b>32 GB</b>'], ['', '<b>32 GB</b>']]) {
    ctx.S.overview = overview({ hardware: { ...overview().hardware, memory: { total_bytes: 32 * GiB, available_bytes: 20 * GiB, kind } } });
    const html = ctx.OVERVIEW.pageOverview();
    assert.ok(html.includes(shown), `${kind}: ${html}`);
    assert.ok(!html.includes('未知'), kind);
    assert.equal(ctx.memKind(ctx.S.overview.hardware.memory), kind === '未知' ? '' : kind);
  }
});

test('no Chinese text is set in the code face, where a Chinese character is as wide as two spaces', () => {
  const ctx = appContext();
  ctx.S.local = [];
  const r = rec('a');
  r.rec.plan.est_tps = 10;
  ctx.S.overview = overview({ recs: [rec('featured'), r], engine: { tag: 'b1' } });
  const html = ctx.OVERVIEW.pageOverview();
  assert.ok(html.includes('约 10 tok/s'), html);
  const mono = [...html.matchAll(/<(\w+) class="[^"]*\bmono\b[^"]*"[^>]*>([^<]*)</g)].map((m) => m[2]);
  assert.deepEqual(mono.filter((t) => /[\u3400-\u9fff]/.test(t)), []);
});
