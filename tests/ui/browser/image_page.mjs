// What the image-page tests in Chromium share (imagegen.test.mjs, canvas.test.mjs): a front end on a
// fresh image home (image_fixture.mjs) through the page host, its toasts and events recorded, and the
// small waits and reads the tests use. Every page and home opened is closed by `closeAll`.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { openPage, testhost } from './page.mjs';
import { FAKE_SD, SD_SERVER, WRITE_SD_MODEL, imageHome } from './image_fixture.mjs';

export const skip = (!testhost && 'QUILLARK_TESTHOST is not set') || (!FAKE_SD && 'QUILLARK_FAKE_SD is not set');
export const realMissing = !SD_SERVER || !fs.existsSync(SD_SERVER) || !WRITE_SD_MODEL
  ? 'no sd-server (QUILLARK_SD_SERVER, scripts/test-engine) or no QUILLARK_WRITE_SD_MODEL' : false;

export const cleanup = [];
export async function closeAll() {
  for (const f of cleanup.reverse()) await f();
}

export const sha = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// Records the toasts the page shows (`__toasts`) and the events of the native side it hears (`__events`).
export async function spy(p) {
  await p.evaluate(() => {
    window.__toasts = [];
    window.__events = [];
    const el = document.getElementById('toast');
    new MutationObserver(() => {
      if (el.classList.contains('show') && el.textContent) window.__toasts.push(el.textContent);
    }).observe(el, { childList: true, characterData: true, subtree: true, attributes: true, attributeFilter: ['class'] });
    for (const name of ['server-crashed', 'server-status', 'image-progress']) listen(name, (e) => window.__events.push([name, e.payload]));
  });
}

// A front end on a fresh image home, on the page `page`.
export async function imagePage({ page = 'image', viewport = { width: 1240, height: 800 }, env = {}, storage = {}, ...homeOptions } = {}) {
  const home = imageHome(homeOptions);
  cleanup.push(home.remove);
  const host = await openPage({ viewport, env: { ...home.env, QUILLARK_TEST_IMAGE_TIMINGS: 'poll_pause=50', QUILLARK_TEST_VIDEO_POLL_MS: '50', ...env } });
  cleanup.push(() => host.close());
  const p = host.page;
  if (Object.keys(storage).length) await host.reset({ storage });
  await spy(p);
  await p.evaluate((pg) => go(pg), page);
  await until(p, () => S.img && S.img.catalog && S.img.engine !== undefined && S.img.history);
  return { home, host, p };
}

// A wait ends as soon as its condition holds; QUILLARK_TEST_WAIT_SCALE stretches the bound on a loaded
// machine (scripts/test sets it), as the window tests' waits do.
const WAIT_SCALE = Number(process.env.QUILLARK_TEST_WAIT_SCALE) || 1;

export async function until(p, fn, arg, timeout = 30000) {
  await p.waitForFunction(fn, arg, { timeout: timeout * WAIT_SCALE, polling: 50 });
}

// Waits for a condition of the test's own side.
export async function waitFor(fn, timeout = 30000) {
  const end = Date.now() + timeout;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error(`waited ${timeout} ms for ${fn}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export const gone = (pid) => !fs.existsSync(`/proc/${pid}`) || fs.readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z');

export const text = (p, sel) => p.evaluate((s) => (document.querySelector(s) || {}).textContent || '', sel);
export const toasts = (p) => p.evaluate(() => window.__toasts.slice());
export const commands = (host, cmd) => host.commands.filter((c) => c.cmd === cmd).map((c) => c.args);

// Loads the page again (keeping its storage) and opens `page` once every page file has run.
export async function reopen(p, page) {
  await p.reload();
  await until(p, () => typeof S === 'object' && S.laterFiles);
  await spy(p);
  await p.evaluate((pg) => go(pg), page);
  if (page === 'image' || page === 'video') await until(p, () => S.img && S.img.catalog && S.img.engine !== undefined && S.img.history);
}

// Waits for the page's job to end.
export async function jobEnd(p, timeout = 30000) {
  await until(p, () => !S.img.busy, null, timeout);
}

// The pictures a file chooser of the page is given.
export async function choose(p, files, click) {
  const [chooser] = await Promise.all([p.waitForEvent('filechooser'), p.click(click)]);
  await chooser.setFiles(files);
}


export async function imageTab(p) {
  await p.evaluate(() => go('models'));
  await p.click('[data-act="tab"][data-tab="image"]');
  await until(p, () => !!document.querySelector('.img-pane .img-row'));
}

export const rowOf = (p, name) => p.evaluate((n) => {
  const row = [...document.querySelectorAll('.img-row')].find((r) => r.querySelector('.row-name b').textContent === n);
  return row ? { text: row.textContent, options: [...row.querySelectorAll('option')].map((o) => o.textContent) } : null;
}, name);

export const board = (p) => p.evaluate(() => JSON.parse(JSON.stringify({ items: S.cv.items, view: S.cv.view, sel: S.cv.sel })));

export async function canvasPage(options = {}) {
  const storage = { imgMode: 'canvas', ...(options.storage || {}) };
  const out = await imagePage({ models: ['z-image-turbo', 'qwen-image-edit'], ...options, storage });
  await until(out.p, () => !!document.querySelector('#cvBoard .cv-layer'));
  return out;
}

// Pastes files into the page as the clipboard would.
export function paste(p, files, target = 'body') {
  return p.evaluate(([list, sel]) => {
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.name, { type: f.type }));
    document.querySelector(sel).dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, [files.map((f) => ({ ...f, b64: Buffer.from(f.bytes).toString('base64') })), target]);
}

export const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><script>window.__pwned=1</script><rect width="10" height="10"/></svg>';

// A GGUF file without an architecture (read as a diffusion model), 2 MiB.
export function bareGguf(file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const head = Buffer.alloc(24);
  head.write('GGUF', 0, 'latin1');
  head.writeUInt32LE(3, 4);
  fs.writeFileSync(file, head);
  fs.truncateSync(file, 2 * 1048576);
  return file;
}
