// The canvas and the gallery under load, in headless chromium through the page host on the real test
// host (QUILLARK_TESTHOST, QUILLARK_FAKE_SD), beside a plain baseline page, in one run:
//
// - the canvas with 100 and 400 pictures at 1K (1024²) and 2K (2048²): a pan (Playwright pointer drag,
//   60 steps) and a zoom (40 wheel steps in and out around the pointer). The baseline is a page of its
//   own chromium holding the same picture files as <img> elements in one layer, moved by the same
//   transforms under the same pointer and wheel input;
// - the image page's gallery with 120 works at 1K, 2K and 4K: from opening the page until every card
//   shows its picture, then a scroll through the gallery (wheel); the baseline holds the 120 files as
//   <img> elements in the same grid.
//
// For each: frame intervals during the interaction (requestAnimationFrame; p50, p95, max), long
// animation frames (count and total), the JS heap after a forced GC, and the RSS of the renderer and
// GPU processes of each chromium, as ours / baseline ratios.
//
//   QUILLARK_TESTHOST=… QUILLARK_FAKE_SD=… node bench/ui/canvas_bench.mjs [--quick] [--canvas | --gallery]
//   (--canvas or --gallery: that part alone)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from '../../tests/pagehost/node_modules/playwright-core/index.mjs';
import { openPage as openHostPage, CHROMIUM, CHROMIUM_ARGS } from '../../tests/pagehost/pagehost.mjs';
import { embedded } from '../../tests/ui/harness.mjs';
import { imageHome, pngBytes, workRecord, writeHistory } from '../../tests/ui/browser/image_fixture.mjs';

const quick = process.argv.includes('--quick');
const onlyCanvas = process.argv.includes('--canvas');
const onlyGallery = process.argv.includes('--gallery');
const VIEWPORT = { width: 1240, height: 800 };

// ---- Processes ----

function procStat(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    // Chromium's children rewrite their command line into one string with blanks.
    const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
    const rss = Number((fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/) || [0, 0])[1]);
    return { pid, ppid: Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]), cmd, rss };
  } catch {
    return null;
  }
}

// RSS (KiB) of the renderer and GPU processes of the chromium whose profile folder is `profile`.
function chromiumRss(profile) {
  const all = fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number).map(procStat).filter(Boolean);
  const root = all.find((p) => p.cmd.some((a) => a === `--user-data-dir=${profile}`) && !p.cmd.some((a) => a.startsWith('--type=')));
  if (!root) return { renderer: 0, gpu: 0 };
  const mine = new Set([root.pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all) if (!mine.has(p.pid) && mine.has(p.ppid)) { mine.add(p.pid); grew = true; }
  }
  const sum = (type) => all.filter((p) => mine.has(p.pid) && p.cmd.includes(`--type=${type}`)).reduce((s, p) => s + p.rss, 0);
  return { renderer: sum('renderer'), gpu: sum('gpu-process') };
}

// ---- Measuring a page ----

const FRAME_PROBE = `(() => {
  window.__frames = [];
  window.__loaf = [];
  window.__probe = false;
  let last = 0;
  const tick = (t) => {
    if (window.__probe) { if (last) window.__frames.push(t - last); last = t; } else last = 0;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  try {
    new PerformanceObserver((l) => { if (window.__probe) for (const e of l.getEntries()) window.__loaf.push(e.duration); })
      .observe({ type: 'long-animation-frame', buffered: false });
  } catch (e) {}
})();`;

const pct = (list, q) => {
  const s = [...list].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : 0;
};

async function measure(page, profile, interact) {
  await page.evaluate(() => { window.__frames = []; window.__loaf = []; window.__probe = true; });
  await interact();
  await page.waitForTimeout(300);
  const { frames, loaf } = await page.evaluate(() => { window.__probe = false; return { frames: window.__frames, loaf: window.__loaf }; });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('Performance.enable');
  const { metrics } = await cdp.send('Performance.getMetrics');
  await cdp.detach();
  const heap = metrics.find((m) => m.name === 'JSHeapUsedSize').value / 1024;
  return {
    p50: pct(frames, 0.5), p95: pct(frames, 0.95), max: Math.max(0, ...frames), loafs: loaf.length,
    loafMs: loaf.reduce((a, b) => a + b, 0), heap, ...chromiumRss(profile),
  };
}

// The same pointer and wheel input on any page: a drag across the board, then wheel steps in and out.
async function panAndZoom(page, box) {
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  await page.mouse.move(cx + 200, cy + 100);
  await page.mouse.down();
  await page.mouse.move(cx - 250, cy - 120, { steps: 60 });
  await page.mouse.up();
  await page.mouse.move(cx, cy);
  for (let i = 0; i < 40; i++) {
    await page.mouse.wheel(0, i < 20 ? -60 : 60);
    await page.waitForTimeout(16);
  }
}

async function scrollThrough(page, box) {
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 60; i++) {
    await page.mouse.wheel(0, i < 40 ? 240 : -360);
    await page.waitForTimeout(16);
  }
}

// ---- Pictures ----

function pictureFiles(dir, count, side) {
  fs.mkdirSync(dir, { recursive: true });
  const first = path.join(dir, `p${side}-0.png`);
  fs.writeFileSync(first, pngBytes(side, side, (x, y) => [(x * 7) & 255, (y * 5) & 255, ((x ^ y) * 3) & 255]));
  const files = [first];
  for (let i = 1; i < count; i++) {
    const f = path.join(dir, `p${side}-${i}.png`);
    fs.linkSync(first, f);
    files.push(f);
  }
  return files;
}

// ---- Ours ----

async function ourPage(home, storage) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-bench-root-'));
  for (const [name, text] of Object.entries(embedded())) fs.writeFileSync(path.join(root, name), text);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-bench-ours-'));
  const host = await openHostPage({ testhost: process.env.QUILLARK_TESTHOST, chromium: CHROMIUM, root, env: home.env, viewport: VIEWPORT, userDataDir: profile });
  const p = host.page;
  await p.waitForFunction(() => typeof S === 'object' && S.laterFiles);
  await p.evaluate((items) => { localStorage.clear(); for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v); }, storage);
  await p.reload();
  await p.waitForFunction(() => typeof S === 'object' && S.laterFiles);
  await p.addScriptTag({ content: FRAME_PROBE });
  return { host, p, profile, close: async () => { await host.close(); fs.rmSync(root, { recursive: true, force: true }); fs.rmSync(profile, { recursive: true, force: true }); } };
}

// ---- The baseline ----

const BASELINE = `<!doctype html><html><body style="margin:0;overflow:hidden;background:#f5f3ee">
<div id="board" style="position:absolute;left:200px;top:80px;right:20px;bottom:200px;overflow:hidden"><div id="layer" style="position:absolute;left:0;top:0;transform-origin:0 0"></div></div>
<script>
const view = { x: 60, y: 40, z: 1 };
const board = document.getElementById('board');
const layer = document.getElementById('layer');
const apply = () => { layer.style.transform = 'translate(' + view.x + 'px,' + view.y + 'px) scale(' + view.z + ')'; };
let drag = null;
board.addEventListener('pointerdown', (e) => { drag = { sx: e.clientX, sy: e.clientY, x: view.x, y: view.y }; board.setPointerCapture(e.pointerId); });
board.addEventListener('pointermove', (e) => { if (!drag) return; view.x = drag.x + e.clientX - drag.sx; view.y = drag.y + e.clientY - drag.sy; apply(); });
board.addEventListener('pointerup', () => { drag = null; });
board.addEventListener('wheel', (e) => {
  e.preventDefault();
  const r = board.getBoundingClientRect();
  const px = e.clientX - r.left, py = e.clientY - r.top;
  const z = Math.min(4, Math.max(0.1, view.z * Math.exp(-e.deltaY * 0.0015)));
  view.x = px - (px - view.x) * z / view.z; view.y = py - (py - view.y) * z / view.z; view.z = z; apply();
}, { passive: false });
apply();
</script></body></html>`;

const GRID = `<!doctype html><html><body style="margin:0;background:#f5f3ee">
<div id="grid" style="display:grid;gap:14px;grid-template-columns:repeat(auto-fill,minmax(220px,1fr));max-width:960px;margin:20px auto"></div>
</body></html>`;

async function baselinePage(html) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-bench-base-'));
  const context = await chromium.launchPersistentContext(profile, { executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, viewport: VIEWPORT });
  const p = context.pages()[0] || await context.newPage();
  await p.setContent(html);
  await p.addScriptTag({ content: FRAME_PROBE });
  return { p, profile, close: async () => { await context.close(); fs.rmSync(profile, { recursive: true, force: true }); } };
}

// Puts the files into the baseline as <img> elements (one object URL each), `place(i)` their style.
async function baselinePictures(p, files, container, place) {
  for (let i = 0; i < files.length; i += 20) {
    const batch = files.slice(i, i + 20).map((f, k) => ({ b64: fs.readFileSync(f).toString('base64'), style: place(i + k) }));
    await p.evaluate(([list, sel]) => {
      const holder = document.querySelector(sel);
      for (const it of list) {
        const img = document.createElement('img');
        img.style.cssText = it.style;
        img.src = URL.createObjectURL(new Blob([Uint8Array.from(atob(it.b64), (c) => c.charCodeAt(0))], { type: 'image/png' }));
        holder.appendChild(img);
      }
    }, [batch, container]);
  }
  await p.waitForFunction(() => [...document.images].every((im) => im.complete && im.naturalWidth > 0), null, { timeout: 600000 });
}

const itemStyle = (i) => `position:absolute;left:${(i % 20) * 344}px;top:${Math.floor(i / 20) * 344}px;width:320px;height:320px;object-fit:cover`;

function row(name, ours, base) {
  const r = (a, b) => (b ? (a / b).toFixed(2) : '—');
  return `| ${name} | ${ours.p50.toFixed(1)} / ${ours.p95.toFixed(1)} / ${ours.max.toFixed(1)} | ` +
    `${base.p50.toFixed(1)} / ${base.p95.toFixed(1)} / ${base.max.toFixed(1)} | ${r(ours.p95, base.p95)} | ` +
    `${ours.loafs} (${ours.loafMs.toFixed(0)} ms) / ${base.loafs} (${base.loafMs.toFixed(0)} ms) | ` +
    `${ours.heap.toFixed(0)} / ${base.heap.toFixed(0)} KiB | ${r(ours.renderer, base.renderer)} | ${r(ours.gpu, base.gpu)} |`;
}

const rows = [];
let cases = quick ? [[100, 1024]] : [[100, 1024], [400, 1024], [100, 2048], [400, 2048]];
if (onlyGallery) cases = [];
for (const [count, side] of cases) {
  const home = imageHome({ models: ['z-image-turbo'] });
  const files = pictureFiles(path.join(home.root, 'pics'), count, side);
  const items = files.map((f, i) => ({ id: `i${i}`, path: f, x: (i % 20) * 344, y: Math.floor(i / 20) * 344, w: 320, h: 320 }));
  const ours = await ourPage(home, { imgMode: 'canvas', canvasBoard: JSON.stringify({ items, view: { x: 60, y: 40, z: 1 } }) });
  await ours.p.evaluate(() => go('image'));
  await ours.p.waitForFunction((n) => document.querySelectorAll('.cv-item img[src]').length === n
    && [...document.querySelectorAll('.cv-item img')].every((im) => im.complete), count, { timeout: 900000, polling: 200 });
  const boxOurs = await ours.p.evaluate(() => document.getElementById('cvBoard').getBoundingClientRect().toJSON());
  const o = await measure(ours.p, ours.profile, () => panAndZoom(ours.p, boxOurs));
  await ours.close();
  const base = await baselinePage(BASELINE);
  await baselinePictures(base.p, files, '#layer', itemStyle);
  const boxBase = await base.p.evaluate(() => document.getElementById('board').getBoundingClientRect().toJSON());
  const b = await measure(base.p, base.profile, () => panAndZoom(base.p, boxBase));
  await base.close();
  rows.push(row(`canvas, ${count} pictures at ${side === 1024 ? '1K' : '2K'}`, o, b));
  console.log(rows.at(-1));
  home.remove();
}

for (const side of onlyCanvas ? [] : quick ? [1024] : [1024, 2048, 4096]) {
  const home = imageHome({ models: ['z-image-turbo'] });
  const files = pictureFiles(home.works, 120, side);
  writeHistory(home.data, files.map((f, i) => workRecord(f, { prompt: `work ${i}`, width: side, height: side, time: i })));
  const ours = await ourPage(home, {});
  const t0 = Date.now();
  await ours.p.evaluate(() => go('image'));
  await ours.p.waitForFunction(() => document.querySelectorAll('.gcard img[src]').length === 120
    && [...document.querySelectorAll('.gcard img')].every((im) => im.complete), null, { timeout: 1800000, polling: 200 });
  const filled = Date.now() - t0;
  const box = await ours.p.evaluate(() => document.getElementById('main').getBoundingClientRect().toJSON());
  const o = await measure(ours.p, ours.profile, () => scrollThrough(ours.p, box));
  await ours.close();
  const base = await baselinePage(GRID);
  const t1 = Date.now();
  await baselinePictures(base.p, files, '#grid', () => 'width:100%;aspect-ratio:1;object-fit:cover;border-radius:10px');
  const loaded = Date.now() - t1;
  const b = await measure(base.p, base.profile, () => scrollThrough(base.p, { x: 0, y: 0, ...VIEWPORT }));
  await base.close();
  rows.push(`${row(`gallery, 120 works at ${{ 1024: '1K', 2048: '2K', 4096: '4K' }[side]}`, o, b)} ${filled} / ${loaded} ms |`);
  console.log(rows.at(-1));
  home.remove();
}

console.log('\n| case | ours frame ms p50 / p95 / max | baseline frame ms p50 / p95 / max | p95 ours / base | long frames ours / base | JS heap after GC ours / base | renderer RSS ours / base | GPU RSS ours / base | (gallery) all shown ours / base |');
console.log('|---|---|---|---:|---|---|---:|---:|---:|');
for (const r of rows) console.log(r);
