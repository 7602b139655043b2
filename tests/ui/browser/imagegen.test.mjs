// The image and video pages and the models page's image tab in Chromium through the page host, on the
// real native side (quillark-testhost) with a fresh home each. The engine is the double
// (quillark-fake-sd) for what the real engine cannot show on cue (a slow load, paced step bars, a real
// WebM, a failing job, a cancel), and the real sd-server on its tiny model for the picture road end to
// end (image_fixture.mjs); the real llama-server as the chat model that a job stops; the project's fake
// hub for a model download. Dialogs are scripted (host.dialogs). The canvas and the viewer:
// canvas.test.mjs.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openPage } from './page.mjs';
import { Peers, fakepeers } from './peers.mjs';
import { ENGINE, VOCAB, WRITE_MODEL, writeModel, setEngine } from './run_fixture.mjs';
import { CLIP_WEBM, imageHome, installModel, modelFile, writePng, pngBytes, workRecord, writeHistory, sdReleaseServer } from './image_fixture.mjs';
import {
  skip, realMissing, cleanup, closeAll, spy, imagePage, until, waitFor, gone, text, toasts, commands, reopen, jobEnd, choose,
  imageTab, rowOf, sha,
} from './image_page.mjs';

if (realMissing && process.env.CI === 'true') test('the real sd-server is there', () => assert.fail(realMissing));
after(closeAll);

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
  assert.match(z.text, /补齐缺少的组件（320 MB）/);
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
