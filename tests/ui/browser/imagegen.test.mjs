// The image and video pages, the models page's image tab, the canvas and the picture viewer in Chromium
// through the page host, on the real native side (quillark-testhost) with a fresh home each. The engine
// is the double (quillark-fake-sd) for what the real engine cannot show on cue (a slow load, paced step
// bars, a real WebM, a failing job, a cancel), and the real sd-server on its tiny model for the picture
// road end to end (image_fixture.mjs). Dialogs are scripted (host.dialogs), window drops come through
// host.emit('drop', …).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { openPage, testhost } from './page.mjs';
import {
  FAKE_SD, SD_SERVER, WRITE_SD_MODEL, CLIP_WEBM, imageHome, installModel, modelFile, writePng, pngBytes, dataUrl,
  workRecord, writeHistory, sdReleaseServer,
} from './image_fixture.mjs';

const skip = (!testhost && 'QUILLARK_TESTHOST is not set') || (!FAKE_SD && 'QUILLARK_FAKE_SD is not set');
const realMissing = !SD_SERVER || !fs.existsSync(SD_SERVER) || !WRITE_SD_MODEL
  ? 'no sd-server (QUILLARK_SD_SERVER, scripts/test-engine) or no QUILLARK_WRITE_SD_MODEL' : false;
if (realMissing && process.env.CI === 'true') test('the real sd-server is there', () => assert.fail(realMissing));

const cleanup = [];
after(async () => {
  for (const f of cleanup.reverse()) await f();
});

const sha = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// Records the toasts the page shows (`__toasts`) and the events of the native side it hears (`__events`).
async function spy(p) {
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
async function imagePage({ page = 'image', viewport = { width: 1240, height: 800 }, env = {}, storage = {}, ...homeOptions } = {}) {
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

async function until(p, fn, arg, timeout = 30000) {
  await p.waitForFunction(fn, arg, { timeout, polling: 50 });
}

// Waits for a condition of the test's own side.
async function waitFor(fn, timeout = 30000) {
  const end = Date.now() + timeout;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error(`waited ${timeout} ms for ${fn}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const gone = (pid) => !fs.existsSync(`/proc/${pid}`) || fs.readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z');

const text = (p, sel) => p.evaluate((s) => (document.querySelector(s) || {}).textContent || '', sel);
const toasts = (p) => p.evaluate(() => window.__toasts.slice());
const commands = (host, cmd) => host.commands.filter((c) => c.cmd === cmd).map((c) => c.args);

// Loads the page again (keeping its storage) and opens `page` once every page file has run.
async function reopen(p, page) {
  await p.reload();
  await until(p, () => typeof S === 'object' && S.laterFiles);
  await spy(p);
  await p.evaluate((pg) => go(pg), page);
  await until(p, () => S.img && S.img.catalog && S.img.engine !== undefined && S.img.history);
}

// Waits for the page's job to end.
async function jobEnd(p, timeout = 30000) {
  await until(p, () => !S.img.busy, null, timeout);
}

// The pictures a file chooser of the page is given.
async function choose(p, files, click) {
  const [chooser] = await Promise.all([p.waitForEvent('filechooser'), p.click(click)]);
  await chooser.setFiles(files);
}

test('a picture job: step progress in the status line, the request as the form says, the works in the gallery and the viewer', { skip }, async () => {
  const { home, host, p } = await imagePage({
    models: ['z-image-turbo'],
    scenario: { image_size: 'asked', image_steps: 6, image_step_ms: 150, loras: [{ name: 'ink', path: '/loras/ink.safetensors' }] },
  });
  const loras = path.join(home.models, 'image', 'loras');
  fs.mkdirSync(loras, { recursive: true });
  for (const f of ['ink.safetensors', 'film.safetensors']) fs.writeFileSync(path.join(loras, f), 'lora');
  await p.evaluate(() => loadImageData());
  await until(p, () => (S.img.loras || []).length === 2);
  // LoRAs: ink at 0.8, film at 0 (not sent), and one whose file is gone (kept in the form, not shown).
  await p.evaluate(() => {
    imgForm('image').loras = [{ name: 'ink', weight: 0.8 }, { name: 'film', weight: 0 }, { name: 'gone', weight: 1 }];
    saveImgForm('image');
    render();
  });
  assert.match(await text(p, '.lora-box summary'), /LoRA（已选 2 个）/);
  await p.fill('#imgPrompt', 'a red fox <b>in snow</b>');
  await p.click('details.neg-box summary');
  await p.fill('[data-imgf="negative"]', '  blur  ');
  await p.click('[data-act="imgSize"][data-k="16:9"]');
  await p.selectOption('[data-change="imgCount"]', '2');
  await p.fill('[data-imgf="seed"]', ' 42 ');
  await p.fill('[data-imgf="steps"]', '3');
  await p.click('#imgGo');
  await until(p, () => /第 3\/6 步/.test(document.getElementById('imgStatus').textContent));
  const bar = await p.evaluate(() => document.querySelector('#imgStatus .img-prog > span').style.width);
  assert.ok(['50%', '67%', '33%'].includes(bar), bar);
  await jobEnd(p);
  const [body] = home.calls('/sdapi/v1/txt2img').map((c) => c.json);
  assert.equal(body.prompt, 'a red fox <b>in snow</b>');
  assert.equal(body.negative_prompt, 'blur');
  assert.deepEqual([body.width, body.height, body.steps, body.seed, body.batch_size], [1344, 768, 3, 42, 2]);
  assert.deepEqual(body.lora.map((l) => [l.path, l.multiplier]), [['/loras/ink.safetensors', 0.8]]);
  // Two works at the head of the gallery, filled, and a PNG of the asked size each.
  await until(p, () => document.querySelectorAll('.gcard img[src]').length === 2);
  const works = await p.evaluate(() => S.img.history.map((r) => r.path));
  assert.equal(works.length, 2);
  for (const w of works) assert.equal(fs.readFileSync(w).readUInt32BE(16), 1344);
  // The prompt shows as text, not markup.
  assert.equal(await p.evaluate(() => document.querySelector('.gcard .img-p').textContent), 'a red fox <b>in snow</b>');
  // The viewer opens on the clicked work at its full size (fitted, never enlarged), pages to the other.
  await p.click('.gcard:nth-child(2) .gthumb');
  await until(p, () => document.querySelector('#viewer.on .vw-img')?.naturalWidth === 1344);
  assert.equal(await text(p, '#viewer .vw-count'), '2 / 2');
  await p.keyboard.press('ArrowRight');
  await until(p, () => document.querySelector('#viewer .vw-count').textContent === '1 / 2');
  await p.keyboard.press('Escape');
  await until(p, () => !document.querySelector('#viewer.on'));
  assert.deepEqual(commands(host, 'generate_image').length, 1);
});

test('a slow load: "正在加载…", stop while loading → "已停止" and no engine left; a job skips the load when the model runs', { skip }, async () => {
  const { home, p } = await imagePage({ models: ['z-image-turbo'], scenario: { startup: [{ sleep_ms: 60000 }, { listen: true }] } });
  await p.fill('#imgPrompt', 'a lighthouse');
  await p.click('#imgGo');
  await until(p, () => /正在加载画图模型…（第一次要几十秒）/.test(document.getElementById('imgStatus').textContent));
  assert.equal(await text(p, '#imgGo'), '停止');
  await waitFor(() => home.starts().length > 0);
  const pid = home.starts().at(-1).pid;
  await p.click('#imgGo');
  await until(p, () => document.getElementById('imgStatus').textContent.includes('已停止'));
  await jobEnd(p);
  await waitFor(() => gone(pid));
  assert.equal(await text(p, '#imgGo'), '生成');
  // Now a quick engine: one start, then a second job without a second load.
  home.scenario({});
  await p.click('#imgGo');
  await jobEnd(p);
  await p.click('#imgGo');
  await jobEnd(p);
  assert.equal(home.starts().length, 2, 'one start for the stopped load, one for both jobs');
  assert.equal(home.calls('/sdapi/v1/txt2img').length, 2);
});

test('a failing job: the first line as a toast, 14 lines in the status line, the engine log in a dialog', { skip }, async () => {
  const lines = ['<img src=x onerror="window.__pwned=1">', ...Array.from({ length: 19 }, (_, i) => `l${i + 2}`)];
  const { p } = await imagePage({ models: ['z-image-turbo'], scenario: { image_reply: { status: 500, body: lines.join('\n') } } });
  await p.fill('#imgPrompt', 'x');
  await p.click('#imgGo');
  await jobEnd(p);
  const error = await p.evaluate(() => S.img.error);
  assert.equal(error.split('\n').length, 14);
  assert.equal(error.split('\n')[0], '出图失败（HTTP 500）：<img src=x onerror="window.__pwned=1">');
  assert.equal(error.split('\n')[13], 'l14');
  assert.ok((await toasts(p)).includes('出图失败（HTTP 500）：<img src=x onerror="window.__pwned=1">'));
  assert.equal(await p.evaluate(() => document.querySelector('#imgStatus .pre').textContent), error);
  await p.click('#imgStatus [data-act="showImgLog"]');
  await until(p, () => !!document.querySelector('.img-log'));
  assert.match(await text(p, '.img-log'), /\[Quillark\] 画图引擎 fake · cpu/);
  await p.click('.modal [data-act="closeModal"]');
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
});

test('videos: a real WebM plays in the gallery and the player, a cancel shows "已取消" without a toast, the other page\'s button waits', { skip }, async () => {
  const { home, host, p } = await imagePage({ page: 'video', models: ['wan2.2-ti2v-5b', 'z-image-turbo'], scenario: { video_file: CLIP_WEBM } });
  await p.fill('#imgPrompt', 'waves at dusk');
  await p.fill('[data-change="vidSecs"]', '25');
  await p.press('[data-change="vidSecs"]', 'Tab');
  assert.equal(await p.inputValue('[data-change="vidSecs"]'), '20');
  await p.fill('[data-change="vidSecs"]', '5');
  await p.press('[data-change="vidSecs"]', 'Tab');
  await p.click('#imgGo');
  await jobEnd(p);
  const [sub] = home.calls('/sdcpp/v1/vid_gen').map((c) => c.json);
  assert.equal(sub.video_frames, 5 * 24 + 1);
  assert.ok((await toasts(p)).includes('视频生成好了'));
  await until(p, () => {
    const v = document.querySelector('.gcard video');
    return v && v.readyState >= 2 && v.currentTime > 0;
  });
  // Kept across a redraw: the same element, still playing.
  const before = await p.evaluate(() => {
    window.__video = document.querySelector('.gcard video');
    return window.__video.currentTime;
  });
  await p.evaluate(() => render());
  await p.waitForTimeout(300);
  assert.ok(await p.evaluate((t) => document.querySelector('.gcard video') === window.__video && window.__video.currentTime !== t, before));
  await p.click('.gcard .gthumb');
  await until(p, () => {
    const v = document.querySelector('#vidViewer.on video');
    return v && v.readyState >= 2 && !v.paused;
  });
  await p.keyboard.press('Escape');
  await until(p, () => !document.querySelector('#vidViewer.on'));

  // A video that runs until cancelled: the image page's button waits for it.
  home.scenario({ video_jobs: [{ end: 'hang', steps: 9 }] });
  await p.click('#imgGo');
  await until(p, () => S.img.busy === 'generating' && /第 \d\/9 步/.test(document.getElementById('imgStatus').textContent));
  await p.evaluate(() => go('image'));
  await until(p, () => document.getElementById('imgGo'));
  assert.equal(await text(p, '#imgGo'), '正在生成图片…');
  assert.equal(await p.evaluate(() => document.getElementById('imgGo').disabled), true);
  await p.evaluate(() => go('video'));
  await p.evaluate(() => { window.__toasts.length = 0; });
  await p.click('#imgGo');
  await jobEnd(p);
  assert.equal(await p.evaluate(() => S.img.error), '已取消');
  assert.deepEqual(await toasts(p), ['正在取消…']);
  assert.equal(commands(host, 'cancel_video').length, 1);
});

test('video sizes and pictures: a stored 720P falls back on a model without 720P, six references are cut to four', { skip }, async () => {
  const vid = JSON.stringify({ model: 'wan2.1-t2v-1.3b|FP16', size: '横屏 720P', prompt: 'rain' });
  const { home, p } = await imagePage({ page: 'video', models: ['wan2.1-t2v-1.3b', 'minimax-h3-ref'], storage: { vidForm: vid } });
  assert.deepEqual(await p.evaluate(() => [...document.querySelectorAll('[data-act="imgSize"]')].map((b) => b.textContent)), ['横屏 480P', '竖屏 480P']);
  assert.equal(await text(p, '[data-act="imgSize"].on'), '横屏 480P');
  await p.click('#imgGo');
  await jobEnd(p);
  const [sub] = home.calls('/sdcpp/v1/vid_gen').map((c) => c.json);
  assert.deepEqual([sub.width, sub.height], [832, 480]);
  // The multi-reference model: the button asks for pictures; six chosen, four taken.
  await p.selectOption('[data-change="imgModel"]', 'minimax-h3-ref|Q2_K');
  assert.equal(await text(p, '#imgGo'), '先上传参考图片');
  const files = Array.from({ length: 6 }, (_, i) => ({ name: `r${i}.png`, mimeType: 'image/png', buffer: pngBytes(40 + i, 30) }));
  await choose(p, files, '[data-act="pickVidRefs"]');
  await until(p, () => imgForm('video').refImages.length === 4);
  assert.equal(await p.evaluate(() => document.querySelectorAll('[data-formpic="refImages"]').length), 4);
  assert.equal(await p.evaluate(() => document.querySelector('[data-act="pickVidRefs"]')), null);
  assert.equal(await text(p, '#imgGo'), '生成');
});

test('an edit-only model keeps the button until a picture is chosen; the reference is prepared to about a megapixel', { skip }, async () => {
  const { home, p } = await imagePage({ models: ['qwen-image-edit'] });
  await p.fill('#imgPrompt', 'make it night');
  assert.equal(await text(p, '#imgGo'), '先选一张要修改的图片');
  assert.equal(await p.evaluate(() => document.getElementById('imgGo').disabled), true);
  await choose(p, [{ name: 'wide.png', mimeType: 'image/png', buffer: pngBytes(1920, 1080) }], '[data-act="pickRefImage"]');
  await until(p, () => document.getElementById('imgGo').textContent === '修改图片');
  assert.match(await text(p, '.img-form'), /跟随参考图片的比例/);
  await p.click('#imgGo');
  await jobEnd(p);
  const [body] = home.calls('/sdapi/v1/txt2img').map((c) => c.json);
  assert.deepEqual([body.width, body.height, body.extra_images.length], [1360, 768, 1]);
  assert.match(body.extra_images[0], /^data:image\/jpeg;base64,/);
});

test('the gallery: reuse fills the form, copy, delete removes the record and the file', { skip }, async () => {
  const home0 = { models: ['z-image-turbo'] };
  const { home, p } = await imagePage(home0);
  const a = writePng(path.join(home.works, 'Quillark_1_1.png'), 64, 64);
  const b = writePng(path.join(home.works, 'Quillark_2_1.png'), 2048, 2048);
  writeHistory(home.data, [workRecord(a, { prompt: 'first', seed: 11, steps: 5, width: 1152, height: 896 }), workRecord(b, { prompt: 'second', seed: 12, width: 2048, height: 2048 })]);
  await reopen(p, 'image');
  await until(p, () => document.querySelectorAll('.gcard img[src]').length === 2);
  await p.click('.gcard:nth-child(1) [data-act="reuseGen"]');
  assert.deepEqual(await p.evaluate(() => { const f = imgForm('image'); return [f.prompt, f.seed, f.steps, f.size, f.res]; }), ['first', '11', 5, '4:3', '1K']);
  assert.equal(await p.inputValue('#imgPrompt'), 'first');
  await p.click('.gcard:nth-child(2) [data-act="reuseGen"]');
  assert.deepEqual(await p.evaluate(() => { const f = imgForm('image'); return [f.res, f.cw, f.ch]; }), ['custom', '2048', '2048']);
  assert.ok((await toasts(p)).includes('已填入它的提示词和种子'));
  p.once('dialog', (d) => d.accept());
  await p.click('.gcard:nth-child(1) [data-act="delGen"]');
  await until(p, () => document.querySelectorAll('.gcard').length === 1);
  assert.equal(fs.existsSync(a), false);
  assert.equal(fs.existsSync(b), true);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(home.data, 'images.json'), 'utf8')).map((r) => r.path), [b]);
});

test('no engine and no model: the engine notice and the recommendations; the no-model card of the video page', { skip }, async () => {
  const { p } = await imagePage({ engine: null, models: [] });
  assert.match(await text(p, '.eng-notice'), /先安装画图 \/ 视频引擎/);
  assert.match(await text(p, '.nomodel'), /还没有画图模型/);
  assert.ok(await p.evaluate(() => document.querySelectorAll('.nomodel [data-act="downloadImageModel"]').length > 0));
  await p.evaluate(() => go('video'));
  await until(p, () => /还没有视频模型/.test(document.querySelector('.nomodel').textContent));
});
