// The infinite canvas, the picture viewer and the picture preparation in Chromium through the page host,
// on the real native side (quillark-testhost) with a fresh home each and the image engine's double
// (quillark-fake-sd); what other pages already ask of these (the run page's adopt card, a chat's
// picture chips); hostile input; and that typing, progress events, drags, pans and zooms redraw nothing.
// Window drops come through host.emit('drop', …), pastes as ClipboardEvents.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openPage } from './page.mjs';
import { imageHome, writePng, pngBytes, dataUrl, workRecord, writeHistory } from './image_fixture.mjs';
import {
  skip, cleanup, closeAll, spy, imagePage, canvasPage, until, waitFor, text, toasts, commands, reopen, jobEnd, board, paste, SVG, bareGguf,
  sha,
} from './image_page.mjs';

after(closeAll);

// ---- The canvas ----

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
  // A double click opens the viewer on the board's readable pictures.
  const a = await p.evaluate(() => document.querySelector('.cv-item[data-id="a"]').getBoundingClientRect().toJSON());
  await p.mouse.dblclick(a.x + 40, a.y + 40);
  await until(p, () => document.querySelector('#viewer.on .vw-img')?.naturalWidth === 320);
  assert.equal(await text(p, '#viewer .vw-count'), '', 'the missing picture stays out of the group');
  await p.keyboard.press('Escape');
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
  assert.deepEqual(await p.evaluate(() => ({ busy: S.img.busy, job: !!S.img.job, error: S.img.error })),
    { busy: 'loading', job: true, error: '' });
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
  await until(p, (t) => window.__toasts.includes(`已保存到 ${t}`), copy);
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
  // The release draws the page in a timeout of its own; a timeout of the same delay set after it runs
  // after it, so the pan below is watched from a page already drawn.
  await p.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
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
