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
import { Peers, fakepeers } from './peers.mjs';
import { ENGINE, VOCAB, WRITE_MODEL, writeModel, setEngine } from './run_fixture.mjs';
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
  if (page === 'image' || page === 'video') await until(p, () => S.img && S.img.catalog && S.img.engine !== undefined && S.img.history);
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

// ---- The models page's image tab ----

async function imageTab(p) {
  await p.evaluate(() => go('models'));
  await p.click('[data-act="tab"][data-tab="image"]');
  await until(p, () => !!document.querySelector('.img-pane .img-row'));
}

const rowOf = (p, name) => p.evaluate((n) => {
  const row = [...document.querySelectorAll('.img-row')].find((r) => r.querySelector('.row-name b').textContent === n);
  return row ? { text: row.textContent, options: [...row.querySelectorAll('option')].map((o) => o.textContent) } : null;
}, name);

test('the image tab: one quantisation without "（推荐）", a model missing its VAE with its block, delete keeps shared parts', { skip }, async () => {
  const home0 = imageHome({ models: ['wan2.1-t2v-1.3b'] });
  cleanup.push(home0.remove);
  installModel(home0.models, 'z-image-turbo', { parts: ['Qwen3-4B-Instruct-2507-Q4_K_M.gguf'] });
  installModel(home0.models, 'qwen-image-edit');
  const host = await openPage({ env: home0.env });
  cleanup.push(() => host.close());
  const p = host.page;
  await spy(p);
  await imageTab(p);
  const wan = await rowOf(p, 'Wan2.1 文生视频 1.3B');
  assert.deepEqual(wan.options, ['FP16 · 已下载']);
  const z = await rowOf(p, 'Z-Image Turbo');
  assert.deepEqual(z.options, ['Q3_K（推荐） · 缺组件', 'Q4_K', 'Q6_K', 'Q8_0']);
  assert.match(z.text, /主体文件已经有了，还缺 1 个组件才能用：/);
  assert.match(z.text, /VAE（画面解码）：ae\.safetensors/);
  assert.match(z.text, /自己下载的文件请放到：.*image[/\\]common/);
  assert.match(z.text, /补齐缺少的组件（0\.3 GB）/);
  // Deleting the editing model keeps its parts that other models list (the text encoder, the VAE).
  const edit = path.join(home0.models, 'image', 'qwen-image-edit', 'qwen-image-edit-2511-Q2_K.gguf');
  p.once('dialog', (d) => d.accept());
  await p.evaluate(() => {
    const b = [...document.querySelectorAll('[data-act="delImageModel"]')].find((x) => x.dataset.id === 'qwen-image-edit');
    b.click();
  });
  await until(p, () => !document.querySelector('[data-act="delImageModel"][data-id="qwen-image-edit"]'));
  assert.equal(fs.existsSync(edit), false);
  for (const part of ['Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf', 'Qwen_Image-VAE.safetensors']) {
    assert.ok(fs.existsSync(path.join(home0.models, 'image', 'common', part)), part);
  }
});

test('importing: an unknown file through the model chooser, companion parts through the parts chooser', { skip }, async () => {
  const { home, host, p } = await imagePage({ models: [] });
  installModel(home.models, 'z-image-turbo', { parts: ['Qwen3-4B-Instruct-2507-Q4_K_M.gguf'] });
  const mystery = path.join(home.root, 'mystery-model.gguf');
  modelFile(mystery, 3143559104);
  await imageTab(p);
  await host.dialogs([mystery]);
  await p.click('.pane-intro [data-act="importImageFile"]');
  await until(p, () => !!document.getElementById('imgPickModel'));
  assert.match(await text(p, '.modal'), /这个文件是哪个模型？mystery-model\.gguf/);
  await p.selectOption('#imgPickModel', 'z-image-turbo');
  await p.click('.modal [data-act="importImagePicked"]');
  await until(p, () => !document.getElementById('imgPickModel') && (window.__toasts || []).some((t) => t.startsWith('已导入：Z-Image Turbo')));
  assert.ok((await toasts(p)).includes('已导入：Z-Image Turbo mystery-model.gguf。缺的配套文件点「下载」补齐'));
  assert.ok(fs.existsSync(path.join(home.models, 'image', 'z-image-turbo', 'mystery-model.gguf')));
  await until(p, () => S.img.catalog && S.img.sel['z-image-turbo'] === 'local:mystery-model.gguf');
  // The VAE from elsewhere, through the parts chooser.
  const vae = path.join(home.root, 'ae.safetensors');
  modelFile(vae, 335304388);
  await host.dialogs([[vae]]);
  await p.click('.img-row [data-act="importImageParts"][data-id="z-image-turbo"]');
  await until(p, () => window.__toasts.includes('已导入：ae.safetensors'));
  await until(p, () => S.img.catalog && S.img.catalog.find((m) => m.id === 'z-image-turbo').quants.some((q) => q.installed));
});

test('ComfyUI: link (its files untouched), unlink, and a linked folder that vanished', { skip }, async () => {
  const { home, host, p } = await imagePage({ models: [] });
  const comfy = path.join(home.root, 'ComfyUI <b>x</b>');
  const files = [
    path.join(comfy, 'models', 'diffusion_models', 'z_image_turbo-Q4_K.gguf'),
    path.join(comfy, 'models', 'vae', 'ae.safetensors'),
    path.join(comfy, 'models', 'loras', 'style <i>.safetensors'),
  ];
  // Files of a linked folder count whatever their size.
  modelFile(files[0], 2 * 1048576);
  modelFile(files[1], 4096);
  fs.mkdirSync(path.dirname(files[2]), { recursive: true });
  fs.writeFileSync(files[2], 'lora');
  const before = files.map(sha);
  await imageTab(p);
  await until(p, () => /已经装了 ComfyUI？/.test(document.querySelector('.comfy-card').textContent));
  await host.dialogs([comfy]);
  await p.click('[data-act="pickComfy"]');
  await until(p, () => /正在使用 ComfyUI 的模型/.test(document.querySelector('.comfy-card').textContent));
  assert.match(await text(p, '.comfy-card'), /认出 1 个主体模型、1 个配套文件、1 个 LoRA/);
  assert.ok((await toasts(p)).includes('已读取 ComfyUI 文件夹：认出 1 个主体模型、1 个配套文件、1 个 LoRA'));
  assert.equal(await text(p, '.comfy-card .mono'), comfy);
  await until(p, () => (S.img.catalog || []).find((m) => m.id === 'z-image-turbo').quants.some((q) => q.has_main));
  await p.click('[data-act="clearComfy"]');
  await until(p, () => /已经装了 ComfyUI？/.test(document.querySelector('.comfy-card').textContent));
  assert.ok((await toasts(p)).includes('已不再使用 ComfyUI 文件夹（里面的文件没有任何改动）'));
  assert.deepEqual(files.map(sha), before);
  // Linked again, then the folder goes away: the card names it and offers the link.
  await host.dialogs([comfy]);
  await p.click('[data-act="pickComfy"]');
  await until(p, () => /正在使用 ComfyUI 的模型/.test(document.querySelector('.comfy-card').textContent));
  fs.rmSync(comfy, { recursive: true, force: true });
  await reopen(p, 'models');
  await p.click('[data-act="tab"][data-tab="image"]');
  await until(p, () => /之前选的文件夹找不到了：/.test((document.querySelector('.comfy-card') || {}).textContent || ''));
  assert.match(await text(p, '.comfy-card'), /ComfyUI <b>x<\/b>/);
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
});

test('the engine: "一键安装" shows its progress in the slot, then "已经是最新版本（tag）"', { skip }, async () => {
  const release = await sdReleaseServer('master-5b7c9b3');
  cleanup.push(release.close);
  const { p } = await imagePage({ engine: null, models: ['z-image-turbo'], env: release.env });
  await imageTab(p);
  await until(p, () => !!document.querySelector('.eng-notice [data-act="installImageEngine"]'));
  await p.evaluate(() => {
    window.__slot = [];
    new MutationObserver(() => {
      const slot = document.querySelector('[data-dl="sdengine"]');
      if (slot) window.__slot.push(slot.textContent);
    }).observe(document.getElementById('main'), { childList: true, subtree: true, characterData: true });
  });
  await p.click('.eng-notice [data-act="installImageEngine"]');
  await until(p, () => S.img.engine && S.img.engine.tag === 'master-5b7c9b3');
  assert.ok(await p.evaluate(() => window.__slot.some((t) => /准备中|%/.test(t))), 'the slot showed the download');
  assert.ok((await toasts(p)).includes('画图 / 视频引擎安装完成'));
  await until(p, () => /画图 \/ 视频引擎：master-5b7c9b3 · cpu/.test((document.querySelector('.eng-line') || {}).textContent || ''));
  await p.click('.eng-line [data-act="installImageEngine"]');
  await until(p, () => window.__toasts.includes('画图 / 视频引擎已经是最新版本（master-5b7c9b3）'));
  assert.equal(release.state.downloads, 1);
});

test('completing a model: "补齐" over a slow route, "已暂停", resumed, "模型下载完成"', { skip: skip || (!fakepeers && 'QUILLARK_FAKEPEERS is not set') }, async () => {
  const peers = new Peers();
  cleanup.push(() => peers.close());
  const hub = await peers.start();
  // The VAE the catalog records without a size: 12 MiB of a safetensors file, sent at 2 MiB/s.
  const body = Buffer.concat([Buffer.from([2, 0, 0, 0, 0, 0, 0, 0]), Buffer.from('{}'), Buffer.alloc(12 * 1048576, 0x20)]);
  await peers.op('file', { hub: hub.hub, repo: 'Comfy-Org/Qwen-Image-2.1', path: 'vae/qwen_image_2.1_vae_bf16.safetensors', text: body.toString('latin1') });
  await peers.op('repo', { hub: hub.hub, repo: 'Comfy-Org/Qwen-Image-2.1', siblings: [{ rfilename: 'vae/qwen_image_2.1_vae_bf16.safetensors', size: body.length }] });
  // The listings of the model's other repositories: their files are present already.
  await peers.op('repo', { hub: hub.hub, repo: 'unset--owner/Qwen-Image-2.1-GGUF', siblings: [{ rfilename: 'qwen_image_2.1-Q3_K.gguf', size: 3240000000 }] });
  await peers.op('repo', { hub: hub.hub, repo: 'Qwen/Qwen3-VL-8B-Instruct-GGUF', siblings: [
    { rfilename: 'Qwen3VL-8B-Instruct-Q4_K_M.gguf', size: 5000000000 }, { rfilename: 'mmproj-Qwen3VL-8B-Instruct-F16.gguf', size: 1150000000 }] });
  await peers.op('pace', { hub: hub.hub, bytes_per_second: 2 * 1048576 });
  const home0 = imageHome({ models: [] });
  cleanup.push(home0.remove);
  installModel(home0.models, 'qwen-image-2.1', { parts: ['Qwen3VL-8B-Instruct-Q4_K_M.gguf', 'mmproj-Qwen3VL-8B-Instruct-F16.gguf'] });
  const host = await openPage({
    env: {
      ...home0.env, QUILLARK_TEST_HUB: hub.base, QUILLARK_TEST_HUB_MIRROR: 'http://127.0.0.1:9', QUILLARK_TEST_MODELSCOPE: 'http://127.0.0.1:9',
      QUILLARK_TEST_DOWNLOAD_TIMINGS: 'slow_grace=60000,pause_step=20,retry_wait=100,progress_interval=150,sample_interval=300',
    },
  });
  cleanup.push(() => host.close());
  const p = host.page;
  await spy(p);
  await imageTab(p);
  const id = 'img:qwen-image-2.1:Q3_K';
  const slot = `.missing-parts [data-dl="${id}"]`;
  await p.click(`${slot} [data-act="downloadImageModel"]`);
  await until(p, (i) => (S.downloads[i] || {}).done > 1048576, id);
  await p.click(`${slot} [data-act="cancelDl"]`);
  await until(p, (s) => /已暂停/.test((document.querySelector(s) || {}).textContent || ''), slot);
  assert.ok(await p.evaluate((s) => !!document.querySelector(`${s} [data-act="downloadImageModel"]`), slot));
  await p.click(`${slot} [data-act="downloadImageModel"]`);
  await until(p, () => window.__toasts.includes('模型下载完成'), null, 60000);
  await until(p, () => S.img.catalog && S.img.catalog.find((m) => m.id === 'qwen-image-2.1').quants[0].installed);
  assert.equal(fs.statSync(path.join(home0.models, 'image', 'common', 'qwen_image_2.1_vae_bf16.safetensors')).size, body.length);
  assert.match(await text(p, '.img-pane'), /已下载 · 去画图/);
});

// ---- The canvas ----

const board = (p) => p.evaluate(() => JSON.parse(JSON.stringify({ items: S.cv.items, view: S.cv.view, sel: S.cv.sel })));

async function canvasPage(options = {}) {
  const storage = { imgMode: 'canvas', ...(options.storage || {}) };
  const out = await imagePage({ models: ['z-image-turbo', 'qwen-image-edit'], ...options, storage });
  await until(out.p, () => !!document.querySelector('#cvBoard .cv-layer'));
  return out;
}

test('canvas: uploads 320 wide and 344 apart at the view centre, a drop at pixel ratio 2 lands under the pointer', { skip }, async () => {
  const { home, host, p } = await canvasPage();
  const files = [writePng(path.join(home.root, 'a.png'), 1920, 1080), writePng(path.join(home.root, 'b.png'), 1000, 1000),
    writePng(path.join(home.root, 'c.png'), 600, 800)];
  await host.dialogs([files]);
  await p.click('[data-act="cvUpload"]');
  await until(p, () => S.cv.items.length === 3 && document.querySelectorAll('.cv-item img[src]').length === 3);
  const b = await board(p);
  assert.deepEqual(b.items.map((i) => [i.w, i.h]), [[320, 180], [320, 320], [320, 427]]);
  assert.deepEqual([b.items[1].x - b.items[0].x, b.items[2].x - b.items[1].x], [344, 344]);
  assert.equal(new Set(b.items.map((i) => i.y)).size, 1);
  assert.deepEqual(b.sel, b.items.map((i) => i.id));
  // The view centre: half the board's width, 1/2.4 of its height.
  const centre = await p.evaluate(() => {
    const r = document.getElementById('cvBoard').getBoundingClientRect();
    return BOARD.viewCentre(S.cv.view, r);
  });
  assert.deepEqual([b.items[0].x, b.items[0].y], [Math.round(centre.x - 160), Math.round(centre.y - 120)]);
  // At pixel ratio 2 the window reports device pixels.
  const cdp = await host.context.newCDPSession(p);
  await cdp.send('Emulation.setDeviceMetricsOverride', { width: 1240, height: 800, deviceScaleFactor: 2, mobile: false });
  await until(p, () => window.devicePixelRatio === 2);
  const d = writePng(path.join(home.root, 'd.png'), 640, 480);
  host.emit('drop', { paths: [d, path.join(home.root, 'notes.txt')], position: { x: 1400, y: 700 } });
  await until(p, () => S.cv.items.length === 4);
  const [dropped] = (await board(p)).items.slice(-1);
  const under = await p.evaluate(() => BOARD.toBoard(S.cv.view, document.getElementById('cvBoard').getBoundingClientRect(), 700, 350));
  assert.deepEqual([dropped.x, dropped.y, dropped.h], [Math.round(under.x - 160), Math.round(under.y - 120), 240]);
  assert.equal(await p.evaluate(() => S.page), 'image');
  // Not a picture: the drop goes to the chat.
  host.emit('drop', { paths: [path.join(home.root, 'notes.txt')], position: { x: 10, y: 10 } });
  await until(p, () => S.page === 'chat');
  await cdp.send('Emulation.clearDeviceMetricsOverride');
});

// Pastes files into the page as the clipboard would.
function paste(p, files, target = 'body') {
  return p.evaluate(([list, sel]) => {
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.name, { type: f.type }));
    document.querySelector(sel).dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, [files.map((f) => ({ ...f, b64: Buffer.from(f.bytes).toString('base64') })), target]);
}

const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><script>window.__pwned=1</script><rect width="10" height="10"/></svg>';

test('canvas: a pasted picture is stored and placed; an SVG, text into the prompt and a paste beside the board are not', { skip }, async () => {
  const { host, p } = await canvasPage();
  await paste(p, [{ name: 'shot.png', type: 'image/png', bytes: pngBytes(300, 150) }]);
  await until(p, () => S.cv.items.length === 1);
  const [stored] = commands(host, 'save_upload_image');
  assert.match(stored.data, /^data:image\/png;base64,/);
  const item = (await board(p)).items[0];
  assert.match(item.path, /[/\\]uploads[/\\]upload_\d+\.png$/);
  assert.equal(item.h, 160);
  await paste(p, [{ name: 'evil.svg', type: 'image/svg+xml', bytes: Buffer.from(SVG) }]);
  await paste(p, [{ name: 'x.png', type: 'image/png', bytes: pngBytes(20, 20) }], '#cvPrompt');
  await p.waitForTimeout(500);
  assert.equal(commands(host, 'save_upload_image').length, 1);
  assert.equal((await board(p)).items.length, 1);
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
});

test('canvas: references in board order — five with an editing model send four and say so, another model sends the first at the form\'s strength', { skip }, async () => {
  const { home, host, p } = await canvasPage({ scenario: { image_size: 'asked' } });
  const files = [0, 1, 2, 3, 4].map((i) => writePng(path.join(home.root, `r${i}.png`), 400 + i * 10, 300));
  await host.dialogs([files]);
  await p.click('[data-act="cvUpload"]');
  await until(p, () => S.cv.items.length === 5 && document.querySelectorAll('.cv-item img[src]').length === 5);
  // Selected in another order than the board's.
  await p.evaluate(() => { S.cv.sel = [S.cv.items[4].id, S.cv.items[0].id, S.cv.items[2].id, S.cv.items[1].id, S.cv.items[3].id]; render(); });
  await p.selectOption('.cv-bar [data-change="imgModel"]', 'qwen-image-edit|Q2_K');
  assert.match(await text(p, '.cv-note'), /^参考选中的 5 张图（最多用前 4 张），例如/);
  await p.fill('#cvPrompt', 'put them together');
  assert.equal(await text(p, '#cvGo'), '按参考图生成');
  const before = await board(p);
  await p.click('#cvGo');
  await until(p, () => !!document.querySelector('.cv-pending'));
  await jobEnd(p);
  const [edit] = home.calls('/sdapi/v1/txt2img').map((c) => c.json);
  assert.equal(edit.extra_images.length, 4);
  assert.deepEqual([edit.width, edit.height, edit.seed === -1 || edit.seed >= 0], [1184, 880, true]);
  const after = await board(p);
  const added = after.items.slice(5);
  assert.equal(added.length, 1);
  assert.equal(added[0].gen, true);
  assert.equal(added[0].prompt, 'put them together');
  assert.equal(added[0].x, Math.max(...before.items.map((i) => i.x + i.w)) + 48);
  assert.equal(added[0].y, Math.min(...before.items.map((i) => i.y)));
  assert.deepEqual(after.sel, [added[0].id]);
  // An ordinary model: the first selected picture in board order, redrawn at the form's strength.
  await p.evaluate(() => { S.cv.sel = [S.cv.items[3].id, S.cv.items[1].id]; imgForm('image').strength = 0.35; render(); });
  await p.selectOption('.cv-bar [data-change="imgModel"]', 'z-image-turbo|Q3_K');
  assert.match(await text(p, '.cv-note'), /^当前模型只能用选中的第 1 张图做底稿重画/);
  await p.click('#cvGo');
  await jobEnd(p);
  const [redraw] = home.calls('/sdapi/v1/img2img').map((c) => c.json);
  assert.equal(redraw.init_images.length, 1);
  assert.equal(redraw.extra_images, undefined);
  assert.ok(Math.abs(redraw.denoising_strength - 0.35) < 1e-6);
  assert.deepEqual([redraw.width, redraw.height], [1200, 880], 'the size of the first reference in board order (410×300)');
});

test('canvas: Ctrl+A and Delete, a click that moves 3 pixels, a pan and a drag; the stored board after a restart, missing files untouched', { skip }, async () => {
  const { home, host, p } = await canvasPage();
  const keep = writePng(path.join(home.root, 'keep.png'), 320, 240);
  const gone = path.join(home.root, 'gone.png');
  const stored = { items: [
    { id: 'a', path: keep, x: 0, y: 0, w: 320, h: 240 },
    { id: 'b', path: gone, x: 400, y: 0, w: 320, h: 240, prompt: 'old <b>work</b>', gen: true },
  ], view: { x: 30, y: 20, z: 1 } };
  await p.evaluate((s) => localStorage.setItem('canvasBoard', JSON.stringify(s)), stored);
  await reopen(p, 'image');
  await until(p, () => document.querySelectorAll('.cv-item').length === 2 && !!document.querySelector('.cv-item[data-missing]'));
  assert.equal(await p.evaluate(() => document.querySelector('.cv-item[data-missing]').dataset.id), 'b');
  assert.equal(await text(p, '.cv-item[data-id="b"] .cv-cap'), 'old <b>work</b>');
  // Ctrl+A on the board selects all; Delete removes them from the board only.
  await p.focus('#cvBoard');
  await p.keyboard.press('Control+a');
  assert.deepEqual((await board(p)).sel, ['a', 'b']);
  const r = await p.evaluate(() => document.getElementById('cvBoard').getBoundingClientRect().toJSON());
  // A click on empty space that moves 3 pixels still counts as a click: the selection goes.
  await p.mouse.move(r.x + r.width - 40, r.y + r.height - 40);
  await p.mouse.down();
  await p.mouse.move(r.x + r.width - 38, r.y + r.height - 39);
  await p.mouse.up();
  assert.deepEqual((await board(p)).sel, []);
  // A drag on empty space pans and is stored.
  await p.mouse.move(r.x + r.width - 40, r.y + r.height - 40);
  await p.mouse.down();
  await p.mouse.move(r.x + r.width - 100, r.y + r.height - 60, { steps: 4 });
  await p.mouse.up();
  const view = (await board(p)).view;
  assert.deepEqual([view.x, view.y], [30 - 60, 20 - 20]);
  assert.deepEqual(JSON.parse(await p.evaluate(() => localStorage.getItem('canvasBoard'))).view, view);
  // A drag of an item moves it by the pointer's way over the zoom.
  const el = await p.evaluate(() => document.querySelector('.cv-item[data-id="a"]').getBoundingClientRect().toJSON());
  await p.mouse.move(el.x + 50, el.y + 50);
  await p.mouse.down();
  await p.mouse.move(el.x + 150, el.y + 80, { steps: 5 });
  await p.mouse.up();
  const moved = (await board(p)).items.find((i) => i.id === 'a');
  assert.deepEqual([moved.x, moved.y], [100, 30]);
  // Delete: both leave the board, no file is touched.
  await p.focus('#cvBoard');
  await p.keyboard.press('Control+a');
  await p.keyboard.press('Delete');
  assert.deepEqual((await board(p)).items, []);
  assert.ok(fs.existsSync(keep));
  assert.equal(commands(host, 'delete_image').length, 0);
  // After a restart: the same (empty) board and view.
  await reopen(p, 'image');
  await until(p, () => !!document.querySelector('#cvBoard .cv-empty:not(.hidden)'));
  assert.deepEqual((await board(p)).view, view);
});

test('one job at a time: two quick starts make one job; a stopped job ending late leaves the job begun since', { skip }, async () => {
  const { home, host, p } = await canvasPage({ scenario: { image_progress: ['|=| 1/9 - 1.00it/s\r'], image_pause_ms: 1500 } });
  // The model loaded by a first job.
  await p.fill('#cvPrompt', 'warm up');
  await p.click('#cvGo');
  await jobEnd(p);
  const jobs = () => commands(host, 'generate_image').length;
  assert.equal(jobs(), 1);
  // Two starts in one turn: the second finds the job claimed.
  await p.evaluate(() => { actions.cvGenerate(); actions.cvGenerate(); actions.generateImage(); });
  await until(p, () => S.img.busy === 'generating');
  await jobEnd(p);
  assert.equal(jobs(), 2);
  // A stopped job whose call fails after a new job began: the new job keeps its state, a third start waits.
  home.scenario({ image_progress: ['|=| 1/9 - 1.00it/s\r'], image_pause_ms: 4000, startup: [{ sleep_ms: 2500 }, { listen: true }] });
  await p.click('#cvGo');
  await until(p, () => S.img.busy === 'generating');
  await p.click('#cvGo');
  await until(p, () => !S.img.busy && S.img.error === '已停止');
  await p.click('#cvGo');
  await until(p, () => S.img.busy === 'loading');
  await waitFor(() => host.commands.filter((c) => c.cmd === 'generate_image').length === 3);
  // The stopped job's call has failed by now (its engine is gone); the loading job is untouched.
  await p.waitForTimeout(800);
  assert.equal(await p.evaluate(() => S.img.busy), 'loading');
  assert.equal(await p.evaluate(() => !!S.img.job), true);
  await p.evaluate(() => actions.cvGenerate());
  await jobEnd(p, 30000);
  assert.equal(jobs(), 4, 'the third job ran, the fourth start was refused while it ran');
  assert.equal(commands(host, 'start_image').length, 2, 'the warm-up and the job after the stop');
});

// ---- Pictures and the viewer ----

test('picture preparation on pictures made in the page: prepRef sizes, fitImage crops both sides equally, toJpeg to multiples of 8 on white', { skip }, async () => {
  const { p } = await imagePage({ models: ['z-image-turbo'] });
  const out = await p.evaluate(async () => {
    // A picture of w × h: left third red, middle green, right third blue; transparent in its top rows.
    const make = (w, h, alpha = false) => {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const g = c.getContext('2d');
      g.fillStyle = '#f00'; g.fillRect(0, 0, w / 3, h);
      g.fillStyle = '#0f0'; g.fillRect(w / 3, 0, w / 3, h);
      g.fillStyle = '#00f'; g.fillRect((2 * w) / 3, 0, w / 3, h);
      if (alpha) g.clearRect(0, 0, w, 20);
      return c.toDataURL('image/png');
    };
    const pixel = async (src, x, y) => {
      const img = await loadPicture(src);
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return [...g.getImageData(x, y, 1, 1).data.slice(0, 3)];
    };
    const sizes = [];
    for (const [w, h] of [[1920, 1080], [4000, 3000], [500, 2000]]) {
      const r = await prepRef(make(w, h));
      sizes.push([r.w, r.h, r.data.slice(0, 23)]);
    }
    // 300 × 100 into 100 × 100: the middle third, 100 px of each colour cut on both sides.
    const fit = await fitImage(make(300, 100), 100, 100);
    const fitPx = [await pixel(fit, 2, 50), await pixel(fit, 50, 50), await pixel(fit, 97, 50)];
    const jpeg = await toJpeg(make(1030, 515, true), 1024);
    const jpegImg = await loadPicture(jpeg);
    let refused = '';
    try {
      await prepRef('data:text/html,<p>not a picture</p>');
    } catch (e) {
      refused = e.message;
    }
    return { sizes, fitPx, jpeg: [jpegImg.naturalWidth, jpegImg.naturalHeight, await pixel(jpeg, 500, 5)], refused, bad: await toJpeg('data:image/png;base64,AAAA', 64) };
  });
  assert.deepEqual(out.sizes, [[1360, 768, 'data:image/jpeg;base64,'], [1184, 880, 'data:image/jpeg;base64,'], [512, 1536, 'data:image/jpeg;base64,']]);
  const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) < 40);
  assert.ok(near(out.fitPx[0], [0, 255, 0]) && near(out.fitPx[1], [0, 255, 0]) && near(out.fitPx[2], [0, 255, 0]), JSON.stringify(out.fitPx));
  assert.deepEqual(out.jpeg.slice(0, 2), [1024, 512]);
  assert.ok(near(out.jpeg[2], [255, 255, 255]), `transparent parts on white: ${out.jpeg[2]}`);
  assert.equal(out.refused, '图片读取失败');
  assert.equal(out.bad, '');
});

test('the viewer: full picture by data, file, thumbnail or nothing; fast paging shows the last; save and cancel; Esc closes only the viewer', { skip }, async () => {
  const { home, host, p } = await imagePage({ models: ['z-image-turbo'] });
  const file = writePng(path.join(home.root, 'big.png'), 1600, 900);
  const data = dataUrl(pngBytes(200, 100));
  await p.evaluate(([f, d]) => {
    window.__slow = [];
    openViewer([
      { name: 'data.png', data: d },
      { name: 'file.png', path: f },
      { name: 'thumb', path: '/gone/x.png', thumb: d },
      { path: '/gone/y.png' },
      { name: 'slow', read: () => new Promise((r) => window.__slow.push(r)) },
    ], 0);
  }, [file, data]);
  const shown = () => p.evaluate(() => ({
    name: document.querySelector('#viewer .vw-name').textContent,
    note: document.querySelector('#viewer .vw-note').textContent,
    count: document.querySelector('#viewer .vw-count').textContent,
    w: document.querySelector('#viewer .vw-img').naturalWidth,
    src: document.querySelector('#viewer .vw-img').getAttribute('src') || '',
  }));
  await until(p, () => document.querySelector('#viewer .vw-img').naturalWidth === 200);
  assert.deepEqual(await shown(), { name: 'data.png', note: '', count: '1 / 5', w: 200, src: data });
  // Smaller than the window: actual size.
  assert.equal(await text(p, '#viewer .vw-zoom'), '100%');
  await p.keyboard.press('ArrowRight');
  await until(p, () => document.querySelector('#viewer .vw-img').naturalWidth === 1568);
  assert.match((await shown()).src, /^data:image\/jpeg;base64,/, 'the attachment reader gives the file back as a JPEG');
  // Larger than the window: fitted, never above 100 %.
  assert.ok(Number((await text(p, '#viewer .vw-zoom')).replace('%', '')) < 100);
  await p.keyboard.press('ArrowRight');
  await until(p, () => document.querySelector('#viewer .vw-note').textContent === '原图没有保存，显示的是缩略图');
  await p.keyboard.press('ArrowRight');
  await until(p, () => document.querySelector('#viewer .vw-note').textContent === '原图已不在本地');
  assert.equal((await shown()).name, '图片');
  // Paging on while the slow picture loads: the picture shown is the last asked for.
  await p.keyboard.press('ArrowRight');
  await until(p, () => window.__slow.length === 1);
  await p.keyboard.press('ArrowRight');
  await until(p, () => document.querySelector('#viewer .vw-count').textContent === '1 / 5' && document.querySelector('#viewer .vw-img').naturalWidth === 200);
  await p.evaluate(() => window.__slow[0]('data:image/png;base64,AAAA'));
  await p.waitForTimeout(300);
  assert.equal((await shown()).name, 'data.png');
  // Save: the shown picture's bytes through the scripted save dialog; a cancel says nothing.
  const target = path.join(home.root, 'saved.png');
  await host.dialogs([target]);
  await p.click('#viewer [data-vw="save"]');
  await until(p, (t) => window.__toasts.includes(`已保存到 ${t}`), target);
  assert.deepEqual(fs.readFileSync(target), pngBytes(200, 100));
  await host.dialogs([null]);
  await p.click('#viewer [data-vw="save"]');
  await p.waitForTimeout(500);
  assert.equal((await toasts(p)).filter((t) => t.startsWith('已保存到')).length, 1);
  // A file's picture is saved as the file itself.
  await p.keyboard.press('ArrowRight');
  await until(p, () => document.querySelector('#viewer .vw-img').naturalWidth === 1568);
  const copy = path.join(home.root, 'copy.png');
  await host.dialogs([copy]);
  await p.click('#viewer [data-vw="save"]');
  await waitFor(() => fs.existsSync(copy));
  assert.equal(sha(copy), sha(file));
  // Esc in full screen closes the viewer and leaves full screen on; the next Esc leaves full screen.
  await p.evaluate(() => toggleFullscreen(true));
  await until(p, () => S.fullscreen === true);
  await p.keyboard.press('Escape');
  await until(p, () => !document.querySelector('#viewer.on'));
  assert.equal(await p.evaluate(() => S.fullscreen), true);
  await p.keyboard.press('Escape');
  await until(p, () => S.fullscreen === false);
});

test('wheel zoom in the viewer keeps the picture point under the pointer and stops at 5 % and 800 %', { skip }, async () => {
  const { p } = await imagePage({ models: ['z-image-turbo'] });
  await p.evaluate((d) => openViewer([{ name: 'z', data: d }], 0), dataUrl(pngBytes(400, 300)));
  await until(p, () => document.querySelector('#viewer .vw-img').naturalWidth === 400);
  const corner = await p.evaluate(() => document.querySelector('#viewer .vw-img').getBoundingClientRect().toJSON());
  const at = { x: corner.x + 10, y: corner.y + 10 };
  await p.mouse.move(at.x, at.y);
  for (let i = 0; i < 3; i++) await p.mouse.wheel(0, -100);
  const after = await p.evaluate(() => document.querySelector('#viewer .vw-img').getBoundingClientRect().toJSON());
  const scale = after.width / 400;
  assert.ok(Math.abs(scale - 1.15 ** 3) < 0.01, String(scale));
  // The picture point 10 px from the corner stays under the pointer.
  assert.ok(Math.abs(after.x + 10 * scale - at.x) < 1 && Math.abs(after.y + 10 * scale - at.y) < 1);
  for (let i = 0; i < 40; i++) await p.mouse.wheel(0, -100);
  assert.equal(await text(p, '#viewer .vw-zoom'), '800%');
  for (let i = 0; i < 60; i++) await p.mouse.wheel(0, 100);
  assert.equal(await text(p, '#viewer .vw-zoom'), '5%');
  await p.keyboard.press('0');
  assert.equal(await text(p, '#viewer .vw-zoom'), '100%');
});

// ---- What other pages already ask of these ----

// A GGUF file without an architecture (read as a diffusion model), 2 MiB.
function bareGguf(file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const head = Buffer.alloc(24);
  head.write('GGUF', 0, 'latin1');
  head.writeUInt32LE(3, 4);
  fs.writeFileSync(file, head);
  fs.truncateSync(file, 2 * 1048576);
  return file;
}

test('the run page\'s adopt card lists the image catalog and "移过去" lands on the drawn image tab', { skip }, async () => {
  const { home, p } = await imagePage({ models: [] });
  const file = bareGguf(path.join(home.models, 'someone__art', 'mystery-art-Q4_K.gguf'));
  await p.evaluate(() => { go('run'); return loadLocal(); });
  await until(p, () => (S.local || []).some((m) => m.info && m.info.is_diffusion));
  await p.evaluate((f) => { S.run.path = f; render(); }, file);
  await until(p, () => !!document.querySelector('.adopt-card'));
  await p.click('.adopt-card [data-act="adoptImageModel"]');
  await until(p, () => !!document.getElementById('adoptPick'));
  const options = await p.evaluate(() => [...document.querySelectorAll('#adoptPick option')].map((o) => o.value));
  assert.equal(options.length, 13);
  await p.selectOption('#adoptPick', 'z-image-turbo');
  await p.click('.adopt-card [data-act="adoptImageModel"][data-pick="1"]');
  await until(p, () => S.page === 'models' && !!document.querySelector('.img-pane .img-row'));
  await until(p, () => S.img.sel['z-image-turbo'] === 'local:mystery-art-Q4_K.gguf'
    && [...document.querySelectorAll('.img-row')].some((r) => /本地 · Q4_K/.test(r.textContent)));
  assert.ok(fs.existsSync(path.join(home.models, 'image', 'z-image-turbo', 'mystery-art-Q4_K.gguf')));
});

test('a picture chip in a chat opens the viewer, at full size from its file after a restart', { skip }, async () => {
  const { home, p } = await imagePage({ models: [] });
  const file = writePng(path.join(home.root, 'photo.png'), 900, 600);
  const thumb = dataUrl(pngBytes(90, 60));
  const chat = { id: 'c1', title: 'pictures', time: Date.now(), messages: [
    { role: 'user', content: 'look', attachments: [{ name: 'doc.txt', kind: 'text', data: 'x', chars: 1 },
      { name: 'photo.png', kind: 'image', path: file, thumb, data: '' }, { name: 'pasted.png', kind: 'image', thumb, data: '' }] },
    { role: 'assistant', content: 'ok', done: true },
  ] };
  await p.evaluate((c) => localStorage.setItem('chats', JSON.stringify([c])), chat);
  await reopen(p, 'chat');
  await p.click('.ci');
  await until(p, () => document.querySelectorAll('.aimg').length === 2);
  await p.click('.aimg >> nth=0');
  await until(p, () => document.querySelector('#viewer.on .vw-img')?.naturalWidth === 900);
  assert.equal(await text(p, '#viewer .vw-name'), 'photo.png');
  assert.equal(await text(p, '#viewer .vw-count'), '1 / 2');
  await p.keyboard.press('ArrowRight');
  await until(p, () => document.querySelector('#viewer .vw-note').textContent === '原图没有保存，显示的是缩略图');
  await p.keyboard.press('Escape');
});

// ---- Hostile input ----

test('hostile input never runs script nor reaches the bridge', { skip }, async () => {
  let canary = 0;
  const home = imageHome({ models: ['z-image-turbo'] });
  cleanup.push(home.remove);
  const host = await openPage({ env: home.env, commands: { test_canary: async () => { canary += 1; return null; } } });
  cleanup.push(() => host.close());
  const p = host.page;
  const script = 'window.__pwned=1;window.quillark.invoke("test_canary",{})';
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40" onload='${script}'><script>${script}</script><rect width="40" height="40"/></svg>`;
  const mark = `<img src=x onerror='${script}'>`;
  // A work whose file name, prompt and model hold markup, a LoRA named with markup, a board item too.
  const named = writePng(path.join(home.works, `${mark}.png`), 64, 64);
  const svgAsPng = path.join(home.root, 'evil.png');
  fs.writeFileSync(svgAsPng, svg);
  writeHistory(home.data, [workRecord(named, { prompt: `${mark} prompt`, model: mark })]);
  const loras = path.join(home.models, 'image', 'loras');
  fs.mkdirSync(loras, { recursive: true });
  fs.writeFileSync(path.join(loras, `${mark}.safetensors`), 'x');
  const storage = {
    imgForm: JSON.stringify({ model: `"><img src=x onerror='${script}'>`, prompt: mark, loras: [{ name: `${mark}`, weight: 1 }] }),
    canvasBoard: JSON.stringify({ items: [{ id: `a"]${mark}`, path: named, x: 0, y: 0, w: 320, h: 320, prompt: mark, gen: true }] }),
  };
  await host.reset({ storage });
  await spy(p);
  await p.evaluate(() => go('image'));
  await until(p, () => document.querySelectorAll('.gcard img[src]').length === 1);
  assert.equal(await p.evaluate(() => document.querySelector('.gcard .img-p').textContent), `${mark} prompt`);
  assert.ok(await p.evaluate((m) => [...document.querySelectorAll('.lora-name')].some((e) => e.textContent === m), mark));
  await p.click('.gcard .gthumb');
  await until(p, () => document.querySelector('#viewer.on .vw-img')?.naturalWidth === 64);
  await p.keyboard.press('Escape');
  // Viewer data: an SVG with script, an HTML document, a data URL whose type holds a quote.
  for (const data of [dataUrl(Buffer.from(svg), 'image/svg+xml'), `data:text/html,<script>${script}</script>`,
    `data:image/png" onerror="${script}" x=",AAAA`]) {
    await p.evaluate((d) => openViewer([{ name: 'x', data: d }], 0), data);
    await p.waitForTimeout(400);
    await p.keyboard.press('Escape');
  }
  // The canvas: the stored item, an SVG named .png dropped, an SVG pasted.
  await p.evaluate(() => actions.imgMode({ m: 'canvas' }));
  await until(p, () => document.querySelectorAll('.cv-item img[src]').length === 1);
  host.emit('drop', { paths: [svgAsPng], position: { x: 600, y: 300 } });
  await paste(p, [{ name: 'evil.svg', type: 'image/svg+xml', bytes: Buffer.from(svg) }]);
  await p.waitForTimeout(1000);
  assert.equal(await p.evaluate(() => S.cv.items.length), 1);
  assert.equal(await p.evaluate(() => S.page), 'image');
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
  assert.equal(canary, 0);
  assert.deepEqual(host.console.filter((m) => m.startsWith('pageerror')), []);
});

// ---- With real engines ----

const chatMissing = (!ENGINE || !fs.existsSync(ENGINE) || !VOCAB || !WRITE_MODEL) && 'no llama-server (scripts/test-engine) or QUILLARK_WRITE_MODEL';

test('a running chat model: a declined confirmation keeps it, an accepted one stops it without a crash or a restart, also mid-reply', { skip: skip || chatMissing }, async () => {
  const { home, host, p } = await imagePage({ models: ['z-image-turbo'], scenario: { image_pause_ms: 10 } });
  setEngine(home.data, { server_path: ENGINE });
  const model = writeModel(path.join(home.models, 'owner__tiny', 'tiny-F32.gguf'));
  await p.evaluate((m) => invoke('start_model', { path: m }), model);
  await until(p, () => S.server.running && S.server.ready, null, 60000);
  await p.fill('#imgPrompt', 'a boat');
  const asked = [];
  p.once('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
  await p.click('#imgGo');
  await jobEnd(p);
  assert.deepEqual(asked, ['画图需要占用显存，先停止正在运行的对话模型吗？\n（完成以后可以在「运行」页重新启动）']);
  assert.equal(commands(host, 'start_image').length, 0);
  assert.equal((await host.native('server_status', {})).running, true);
  // A reply streaming in a chat, then the job accepted: the server stops, nothing restarts it.
  await p.evaluate(() => go('chat'));
  await p.fill('#msgInput', 'tell me a very long story');
  await p.press('#msgInput', 'Enter');
  await until(p, () => S.streaming, null, 30000);
  await p.evaluate(() => go('image'));
  p.once('dialog', (d) => d.accept());
  await p.click('#imgGo');
  await jobEnd(p, 60000);
  assert.equal(commands(host, 'start_image').length, 1);
  assert.equal(await p.evaluate(() => S.server.running), false);
  await p.waitForTimeout(3000);
  assert.equal((await host.native('server_status', {})).running, false);
  assert.deepEqual(await p.evaluate(() => window.__events.filter((e) => e[0] === 'server-crashed')), []);
  assert.equal(commands(host, 'start_model').length, 1, 'the test\'s own start; the page started none');
  assert.equal(await p.evaluate(() => S.streaming), false);
});

test('the real sd-server on its tiny model: a real PNG in the gallery, in the viewer and on the board', { skip: skip || realMissing }, async () => {
  const storage = { imgForm: JSON.stringify({ model: 'z-image-turbo|Q3_K', res: 'custom', cw: '256', ch: '256', steps: '1', prompt: 'a red cube' }) };
  const { home, p } = await imagePage({ engine: 'real', models: ['z-image-turbo'], storage, env: { QUILLARK_TEST_IMAGE_TIMINGS: 'poll_pause=100' } });
  await p.click('#imgGo');
  await until(p, () => /正在加载画图模型/.test(document.getElementById('imgStatus').textContent));
  await jobEnd(p, 180000);
  assert.equal(await p.evaluate(() => S.img.error), '');
  const [rec] = await p.evaluate(() => S.img.history);
  const png = fs.readFileSync(rec.path);
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [256, 256]);
  assert.ok(path.dirname(rec.path) === home.works);
  await until(p, () => document.querySelector('.gcard img[src]')?.naturalWidth === 256);
  await p.click('.gcard .gthumb');
  await until(p, () => document.querySelector('#viewer.on .vw-img')?.naturalWidth === 256);
  await p.keyboard.press('Escape');
  await p.evaluate(() => actions.imgMode({ m: 'canvas' }));
  await until(p, () => !!document.querySelector('#cvBoard .cv-layer'));
  await p.evaluate((f) => canvasAddPaths([f]), rec.path);
  await until(p, () => document.querySelector('.cv-item img[src]')?.naturalWidth === 256);
  assert.deepEqual(await p.evaluate(() => [S.cv.items[0].w, S.cv.items[0].h]), [320, 320]);
  await p.evaluate(() => invoke('stop_image', {}));
});

test('no redraw while typing, under 1,000 progress events, or while dragging, panning and zooming the board', { skip }, async () => {
  const { home, host, p } = await imagePage({ models: ['z-image-turbo'], scenario: { image_progress: ['|=| 1/9 - 1.00it/s\r'], image_pause_ms: 60000 } });
  // A redraw replaces the children of #main.
  const watch = () => p.evaluate(() => {
    window.__redraws = 0;
    new MutationObserver((list) => { window.__redraws += list.length; }).observe(document.getElementById('main'), { childList: true });
  });
  const redraws = () => p.evaluate(() => window.__redraws);
  await p.fill('#imgPrompt', 'first');
  await p.click('#imgGo');
  await until(p, () => S.img.busy === 'generating');
  await watch();
  await p.evaluate(() => { window.__prompt = document.getElementById('imgPrompt'); });
  await p.click('#imgPrompt');
  await p.keyboard.type(' and more words', { delay: 5 });
  for (let i = 1; i <= 1000; i++) host.emit('image-progress', [i, 1000]);
  await until(p, () => /第 1000\/1000 步/.test(document.getElementById('imgStatus').textContent));
  assert.equal(await redraws(), 0);
  assert.ok(await p.evaluate(() => document.getElementById('imgPrompt') === window.__prompt && document.activeElement === window.__prompt));
  assert.equal(await p.inputValue('#imgPrompt'), 'first and more words');
  await p.click('#imgGo');
  await jobEnd(p);
  // The board: a drag of an item, a pan, wheel zoom steps.
  const pic = writePng(path.join(home.root, 'p.png'), 640, 480);
  await p.evaluate(() => actions.imgMode({ m: 'canvas' }));
  await until(p, () => !!document.querySelector('#cvBoard .cv-layer'));
  await p.evaluate((f) => canvasAddPaths([f]), pic);
  await until(p, () => document.querySelector('.cv-item img[src]'));
  await p.evaluate(() => { S.cv.sel = [S.cv.items[0].id]; });
  const el = await p.evaluate(() => document.querySelector('.cv-item').getBoundingClientRect().toJSON());
  await watch();
  await p.mouse.move(el.x + 30, el.y + 30);
  await p.mouse.down();
  await p.mouse.move(el.x + 130, el.y + 60, { steps: 10 });
  const whileDragging = await redraws();
  await p.mouse.up();
  const r = await p.evaluate(() => document.getElementById('cvBoard').getBoundingClientRect().toJSON());
  await watch();
  await p.mouse.move(r.x + r.width - 20, r.y + r.height - 20);
  await p.mouse.down();
  await p.mouse.move(r.x + r.width - 220, r.y + r.height - 120, { steps: 10 });
  await p.mouse.up();
  for (let i = 0; i < 10; i++) await p.mouse.wheel(0, i % 2 ? 80 : -120);
  assert.deepEqual([whileDragging, await redraws()], [0, 0]);
  assert.equal(commands(host, 'generate_image').length, 1);
});
