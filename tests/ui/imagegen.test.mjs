// The image pages' pure rules (ui/imagegen/rules.js), the one-job record (ui/imagegen/job.js), the
// canvas board's geometry (ui/canvas/board.js) and the viewer's zoom (ui/app/kit/pictures.js), each
// file loaded alone into a vm context, as tables. The pages themselves run in Chromium
// (tests/ui/browser/imagegen.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import vm from 'node:vm';
import { UI, load, evaluate } from './harness.mjs';

const plain = (v) => JSON.parse(JSON.stringify(v));

// One context holding the given ui/ files; `extra` are more globals (timers, the state record).
function rulesOf(files, extra = {}) {
  const ctx = vm.createContext({ provides: () => {}, actions: {}, ...extra });
  for (const f of files) load(ctx, path.join(UI, f));
  return ctx;
}

const R = evaluate(rulesOf(['imagegen/rules.js']), 'IMG_RULES');
const B = evaluate(rulesOf(['canvas/board.js']), 'BOARD');

test('imgDims: the fifteen presets, custom sizes rounded to 64 and clamped, empty custom sizes', () => {
  const presets = {
    '1K': ['1024×1024', '896×1152', '1152×896', '768×1344', '1344×768'],
    '2K': ['2048×2048', '1792×2304', '2304×1792', '1536×2688', '2688×1536'],
    '4K': ['4096×4096', '3584×4096', '4096×3584', '3072×4096', '4096×3072'],
  };
  const keys = ['1:1', '3:4', '4:3', '9:16', '16:9'];
  const dims = (form) => {
    const d = R.imgDims(form);
    return `${d.w}×${d.h}`;
  };
  for (const [res, row] of Object.entries(presets)) {
    keys.forEach((size, i) => assert.equal(dims({ size, res }), row[i], `${res} ${size}`));
  }
  const cases = [
    // [form, size]
    [{ size: '16:9' }, '1344×768'], // no resolution: 1K
    [{ size: 'nope', res: '2K' }, '2048×2048'], // unknown ratio: the first row
    [{ size: '3:4', res: '8K' }, '896×1152'], // unknown resolution: 1K
    [{ res: 'custom', cw: '100', ch: '5000' }, '256×4096'],
    [{ res: 'custom', cw: '1000', ch: '1000' }, '1024×1024'],
    [{ res: 'custom', cw: '', ch: '' }, '1024×1024'],
    [{ res: 'custom', cw: 'abc', ch: ' 800 ' }, '1024×832'],
    [{ res: 'custom' }, '1024×1024'],
  ];
  for (const [form, want] of cases) assert.equal(dims(form), want, JSON.stringify(form));
});

test('r64, r16 and vidSecsOf round halves up and clamp; vidFrames at a frame rate', () => {
  const cases = [
    // [rule, value, answer]
    ['r64', 288, 320], ['r64', 287, 256], ['r64', 352, 384], ['r64', 10, 256], ['r64', 9000, 4096],
    ['r16', 520, 528], ['r16', 519, 512], ['r16', 1000, 1008], ['r16', 100, 512], ['r16', 2048, 1536],
  ];
  for (const [rule, v, want] of cases) assert.equal(R[rule](v), want, `${rule}(${v})`);
  const secs = [[2.5, 3], [1.5, 2], [2.49, 2], [0, 1], [25, 20], [20.5, 20], ['7', 7], ['abc', 2], ['', 2], [null, 2], [undefined, 2], [-3, 1]];
  for (const [v, want] of secs) assert.equal(R.vidSecsOf(v), want, `vidSecsOf(${v})`);
  const frames = [[16, 2, 33], [16, 5, 81], [24, 2, 49], [0, 2, 33], [undefined, 5, 81], [16, 30, 321], [16, 'x', 33]];
  for (const [fps, s, want] of frames) assert.equal(R.vidFrames(fps, s), want, `vidFrames(${fps}, ${s})`);
});

test('seeds: digits only, blanks around them allowed, anything else random', () => {
  for (const [text, want] of [[' 42 ', 42], ['42', 42], ['0', 0], ['12a', -1], ['-5', -1], ['', -1], ['4 2', -1], [null, -1], ['1e3', -1]]) {
    assert.equal(R.seedOf(text), want, JSON.stringify(text));
  }
});

test('qName: local files by the quantisation before their extension, other names as they are', () => {
  const cases = [
    ['local:Qwen-Image-Q4_K_M.gguf', '本地 · Q4_K_M'],
    ['local:z_image_turbo_bf16.safetensors', '本地 · bf16'],
    ['local:Qwen-Image-2512-UD-Q4_K_XL.gguf', '本地 · UD-Q4_K_XL'],
    ['local:flux1-dev-iq4_xs.gguf', '本地 · iq4_xs'],
    ['local:wan2.2_fp8.safetensors', '本地 · fp8'],
    ['local:model.F32.gguf', '本地 · F32'],
    ['local:my-model.safetensors', 'my-model.safetensors'], // none: the whole name
    ['local:Q4_K_M-model.gguf', 'Q4_K_M-model.gguf'], // a quantisation not before the extension
    ['local:model-Q4_K_M', 'model-Q4_K_M'], // no extension
    ['UD-Q4_K_XL', 'UD-Q4_K_XL'],
    ['Q8_0', 'Q8_0'],
    ['', ''],
    [undefined, ''],
  ];
  for (const [quant, want] of cases) assert.equal(R.qName(quant), want, String(quant));
});

test('activeLoras: weight 0, a vanished file and a non-number are not sent; the form keeps them', () => {
  const files = [{ name: 'ink', file: 'ink.safetensors', size: 1 }, { name: 'film', file: 'film.gguf', size: 2 }];
  const chosen = [{ name: 'ink', weight: 0.8 }, { name: 'film', weight: 0 }, { name: 'gone', weight: 1 },
    { name: 'ink2', weight: 1 }, { name: 'film', weight: '0.5' }, { name: 'ink', weight: 'x' }];
  assert.deepEqual(plain(R.activeLoras(chosen, files)), [{ name: 'ink', weight: 0.8 }, { name: 'film', weight: 0.5 }]);
  assert.equal(chosen.length, 6);
  assert.deepEqual(plain(R.activeLoras(undefined, files)), []);
  assert.deepEqual(plain(R.activeLoras(chosen, undefined)), []);
});

test('stored forms: defaults, stored values laid over them, pictures neither stored nor restored', () => {
  assert.deepEqual(plain(R.formFrom('image', null)),
    { model: '', prompt: '', negative: '', steps: 0, seed: '', size: '1:1', count: 1, strength: 0.6, refImage: '' });
  assert.deepEqual(plain(R.formFrom('video', 'not an object')),
    { model: '', prompt: '', negative: '', steps: 0, seed: '', size: '横屏 480P', secs: 2, initImage: '', endImage: '', refImages: [] });
  const stored = { model: 'z|Q4', prompt: 'cat', refImage: 'data:image/png;base64,AA', res: '2K', loras: [{ name: 'a', weight: 1 }], initImage: 'x' };
  const image = R.formFrom('image', stored);
  assert.deepEqual(plain(image), { model: 'z|Q4', prompt: 'cat', negative: '', steps: 0, seed: '', size: '1:1', count: 1,
    strength: 0.6, refImage: '', res: '2K', loras: [{ name: 'a', weight: 1 }] });
  const video = R.formFrom('video', { secs: 5, refImages: ['data:a'], endImage: 'data:b' });
  assert.deepEqual(plain(video.refImages), []);
  assert.equal(video.endImage, '');
  assert.equal(video.secs, 5);
  const withPictures = { ...video, initImage: 'data:i', endImage: 'data:e', refImages: ['data:r'], prompt: 'waves' };
  assert.deepEqual(plain(R.storedForm(withPictures)), { model: '', prompt: 'waves', negative: '', steps: 0, seed: '', size: '横屏 480P', secs: 5 });
  assert.equal(R.formFrom('image', [1, 2]).size, '1:1');
});

test('reuseForm: prompt, seed and steps; sizes as presets, custom pictures, video durations', () => {
  const rec = (o) => ({ prompt: 'p', negative_prompt: 'n', seed: 7, steps: 9, width: 1024, height: 1024, ...o });
  const cases = [
    // [what, kind, form before, record, fields expected]
    ['a 1K preset size', 'image', { res: '4K', size: '1:1' }, rec({ width: 1344, height: 768 }), { size: '16:9', res: '1K' }],
    ['a 2K picture: custom', 'image', { size: '3:4' }, rec({ width: 2048, height: 2048 }), { size: '3:4', res: 'custom', cw: '2048', ch: '2048' }],
    ['no negative prompt', 'image', {}, rec({ negative_prompt: undefined }), { negative: '', seed: '7', steps: 9 }],
    ['a video size row', 'video', { size: '横屏 480P', secs: 2 }, rec({ width: 480, height: 832, frames: 81, fps: 16 }), { size: '竖屏 480P', secs: 5 }],
    ['an unknown video size is kept', 'video', { size: '横屏 720P', secs: 2 }, rec({ width: 640, height: 640, frames: 33, fps: 16 }), { size: '横屏 720P', secs: 2 }],
    ['no frame rate keeps the duration', 'video', { secs: 4 }, rec({ width: 832, height: 480, frames: 33, fps: 0 }), { secs: 4 }],
    ['a very short video is at least 1 s', 'video', { secs: 4 }, rec({ width: 832, height: 480, frames: 1, fps: 16 }), { secs: 1 }],
  ];
  for (const [what, kind, before, record, want] of cases) {
    const out = R.reuseForm(kind, { model: 'keep|Q', ...before }, record);
    assert.equal(out.model, 'keep|Q', what);
    assert.equal(out.prompt, 'p', what);
    for (const [k, v] of Object.entries(want)) assert.equal(out[k], v, `${what}: ${k}`);
  }
});

test('fmtSecs, refSize and jpegSize', () => {
  for (const [s, want] of [[0, '0s'], [12.4, '12s'], [59.4, '59s'], [59.6, '1 分 0 秒'], [125, '2 分 5 秒'], [3600, '60 分 0 秒'], [-2, '0s'], ['x', '0s']]) {
    assert.equal(R.fmtSecs(s), want, String(s));
  }
  for (const [w, h, want] of [[1920, 1080, [1360, 768]], [4000, 3000, [1184, 880]], [500, 2000, [512, 1536]], [1024, 1024, [1024, 1024]]]) {
    assert.deepEqual(plain(R.refSize(w, h)), { w: want[0], h: want[1] }, `${w}×${h}`);
  }
  for (const [w, h, limit, want] of [[4000, 3000, 1024, [1024, 768]], [300, 200, 1024, [304, 200]], [3, 2000, 1024, [8, 1024]]]) {
    assert.deepEqual(plain(R.jpegSize(w, h, limit)), { w: want[0], h: want[1] }, `${w}×${h}`);
  }
});

test('video sizes a model offers: 720P only with hd, a stored 720P falls back to 480P', () => {
  assert.deepEqual(plain(R.vidRows(false).map((r) => r[0])), ['横屏 480P', '竖屏 480P']);
  assert.equal(R.vidRows(true).length, 4);
  for (const [key, hd, want] of [['横屏 720P', false, [832, 480]], ['横屏 720P', true, [1280, 704]], ['竖屏 480P', false, [480, 832]],
    ['nope', true, [832, 480]], [undefined, false, [832, 480]]]) {
    const row = R.vidRowFor(key, hd);
    assert.deepEqual([row[1], row[2]], want, `${key} hd=${hd}`);
  }
});

test('model keys, installed models, a row\'s quantisation and the recommended models', () => {
  for (const [key, want] of [['z|Q4_K', ['z', 'Q4_K']], ['z|local:a|b.gguf', ['z', 'local:a|b.gguf']], ['z', ['z', '']], ['', ['', '']]]) {
    assert.deepEqual(plain(R.splitKey(key)), want, key);
  }
  const q = (quant, o = {}) => ({ quant, installed: false, has_main: false, tier: 'ok', ...o });
  const catalog = [
    { id: 'a', kind: 'image', rec_quant: 'Q8', quants: [q('Q4', { installed: true, has_main: true }), q('Q8')] },
    { id: 'e', kind: 'image', edit: true, edit_only: true, rec_quant: 'Q4', quants: [q('Q4', { tier: 'no' })] },
    { id: 'k', edit: true, rec_quant: 'Q4', quants: [q('Q4'), q('local:k.gguf', { installed: true, has_main: true })] },
    { id: 'v', kind: 'video', rec_quant: 'Q5', quants: [q('Q3', { has_main: true }), q('Q5')] },
  ];
  assert.deepEqual(plain(R.installedOf(catalog, 'image').map((x) => x.key)), ['a|Q4', 'k|local:k.gguf']);
  assert.deepEqual(plain(R.installedOf(catalog, 'video')), []);
  const rows = [
    // [model, picked, quantisation shown]
    [catalog[0], undefined, 'Q4'], [catalog[0], 'Q8', 'Q8'], [catalog[0], 'gone', 'Q4'],
    [catalog[3], undefined, 'Q3'], [{ ...catalog[3], quants: [q('Q3'), q('Q5')] }, undefined, 'Q5'],
    [{ rec_quant: 'x', quants: [q('Q1'), q('Q2')] }, null, 'Q1'],
  ];
  for (const [m, picked, want] of rows) assert.equal(R.rowQuant(m, picked).quant, want, `${m.id} ${picked}`);
  assert.equal(R.rowQuant({ quants: [] }), null);
  assert.deepEqual(plain(R.recommendedOf(catalog, 'image', false).map((x) => `${x.m.id}|${x.q.quant}`)), ['a|Q8', 'k|Q4']);
  assert.deepEqual(plain(R.recommendedOf(catalog, 'image', true).map((x) => x.m.id)), ['k'], 'the edit-only model is rated "no"');
  assert.deepEqual(plain(R.recommendedOf(catalog, 'video', false).map((x) => x.q.quant)), ['Q5']);
  assert.equal(R.firstLines('a\nb\r\nc\nd', 2), 'a\nb');
});

test('the generate button by kind, model, form and the running job', () => {
  const idle = { busy: '', busyKind: '' };
  const m = (o) => ({ edit: false, edit_only: false, refs: 0, ...o });
  const cases = [
    // [what, kind, model, form, job, text, act, disabled]
    ['a prompt', 'image', m(), { prompt: 'cat' }, idle, '生成', 'generateImage', false],
    ['a blank prompt', 'image', m(), { prompt: '  ' }, idle, '生成', 'generateImage', true],
    ['edit-only without a picture', 'image', m({ edit: true, edit_only: true }), { prompt: 'x' }, idle, '先选一张要修改的图片', 'generateImage', true],
    ['an editing model with a picture', 'image', m({ edit: true }), { prompt: 'x', refImage: 'data:' }, idle, '修改图片', 'generateImage', false],
    ['an ordinary model with a picture', 'image', m(), { prompt: 'x', refImage: 'data:' }, idle, '按参考图重画', 'generateImage', false],
    ['a picture job running here', 'image', m(), { prompt: 'x' }, { busy: 'loading', busyKind: 'image' }, '停止', 'stopImage', false],
    ['a video job running here', 'video', m(), { prompt: 'x' }, { busy: 'generating', busyKind: 'video' }, '停止', 'cancelVideo', false],
    ['the other page\'s job', 'video', m(), { prompt: 'x' }, { busy: 'prep', busyKind: 'image' }, '正在生成图片…', 'generateImage', true],
    ['references required', 'video', m({ refs: 4, edit_only: true }), { prompt: 'x', refImages: [] }, idle, '先上传参考图片', 'generateImage', true],
    ['a first frame required', 'video', m({ edit_only: true, i2v: true }), { prompt: 'x' }, idle, '先上传第一帧图片', 'generateImage', true],
    ['the first frame given', 'video', m({ edit_only: true, i2v: true }), { prompt: 'x', initImage: 'data:' }, idle, '生成', 'generateImage', false],
  ];
  for (const [what, kind, model, form, job, text, act, disabled] of cases) {
    assert.deepEqual(plain(R.goButton(kind, model, form, job)), { text, act, disabled }, what);
  }
});

// The job record over a state record of its own, with the clock and the interval timer in the test's hand.
function jobContext() {
  const timers = new Map();
  let next = 1;
  const ctx = rulesOf(['imagegen/job.js'], {
    S: { img: { busy: '', busyKind: '', progress: null, t0: 0, job: null } },
    Date: { now: () => ctx.__now },
    setInterval: (fn) => {
      timers.set(next, fn);
      return next++;
    },
    clearInterval: (id) => timers.delete(id),
  });
  ctx.__now = 1000;
  return { ctx, J: evaluate(ctx, 'IMG_JOB'), img: ctx.S.img, timers };
}

test('the job: one claim at a time, phases, progress only while generating, release of its own claim', () => {
  const { ctx, J, img, timers } = jobContext();
  let ticks = 0;
  const a = J.jobClaim('image', () => ticks++);
  assert.ok(a);
  assert.deepEqual([img.busy, img.busyKind, img.t0], ['prep', 'image', 1000]);
  assert.equal(J.jobClaim('video'), null, 'a second starter is refused while the first prepares');
  assert.equal(timers.size, 1);
  [...timers.values()][0]();
  assert.equal(ticks, 1);
  assert.equal(J.jobProgress([1, 4]), false, 'no progress before generating');
  ctx.__now = 2000;
  assert.equal(J.jobPhase(a, 'loading'), true);
  assert.deepEqual([img.busy, img.t0], ['loading', 2000]);
  J.jobPhase(a, 'generating');
  assert.equal(J.jobProgress([3, 8]), true);
  assert.deepEqual(plain(img.progress), [3, 8]);
  assert.equal(J.jobProgress('junk'), false);
  assert.equal(J.jobRelease(a), true);
  assert.deepEqual([img.busy, img.busyKind, img.progress, img.job, timers.size], ['', '', null, null, 0]);
  assert.equal(J.jobRelease(a), false, 'a second release changes nothing');
});

test('the job: a stop frees it at once; the stopped job ending later leaves the next job alone', () => {
  const { J, img, timers } = jobContext();
  const first = J.jobClaim('video', () => {});
  J.jobPhase(first, 'generating');
  const stopped = J.jobStop();
  assert.equal(stopped, first);
  assert.equal(stopped.stopped, true);
  assert.equal(img.busy, '');
  assert.equal(timers.size, 0, 'the stopped job\'s timer ends with the stop');
  const second = J.jobClaim('image', () => {});
  J.jobPhase(second, 'loading');
  // The first job's awaited call fails now that its engine is gone; its last step runs.
  assert.equal(J.jobOwns(first), false);
  assert.equal(J.jobPhase(first, 'generating'), false);
  assert.equal(J.jobRelease(first), false);
  assert.deepEqual([img.busy, img.busyKind, img.job === second, timers.size], ['loading', 'image', true, 1]);
  assert.equal(J.jobClaim('image'), null, 'a third starter is still refused');
  assert.equal(J.jobStop(), second);
  assert.equal(J.jobStop(), null, 'nothing to stop');
});

test('board: stored forms, damaged or partial, read back as a usable board', () => {
  const dv = { x: 60, y: 40, z: 1 };
  const cases = [
    // [what, stored, items (ids), view]
    ['nothing stored', null, [], dv],
    ['not an object', 'board', [], dv],
    ['no item list', { items: 'x', view: { x: 1, y: 2, z: 3 } }, [], dv],
    ['no view', { items: [{ id: 'a', path: '/p/a.png', x: 1.4, y: 2.6, w: 320, h: 180 }] }, ['a'], dv],
    ['a view out of range', { items: [], view: { x: 5, y: '7', z: 99 } }, [], { x: 5, y: 7, z: 4 }],
    ['records without a path, repeated ids', { items: [null, 3, { id: 'b' }, { id: 'c', path: '/c.png' }, { id: 'c', path: '/d.png' }] }, ['c'], dv],
  ];
  for (const [what, stored, ids, view] of cases) {
    const board = B.readBoard(stored);
    assert.deepEqual(plain(board.items.map((i) => i.id)), ids, what);
    assert.deepEqual(plain(board.view), view, what);
  }
  const [item] = B.readBoard({ items: [{ id: 'a', path: '/a.png', x: 1.4, y: 2.6, w: 999, h: 180.4, prompt: 'cat', gen: true }] }).items;
  assert.deepEqual(plain(item), { id: 'a', path: '/a.png', x: 1, y: 3, w: 320, h: 180, prompt: 'cat', gen: true });
});

test('board: placing pictures, 320 wide and 344 apart, around a drop point or the view centre', () => {
  const view = { x: 60, y: 40, z: 2 };
  const rect = { left: 100, top: 50, width: 1000, height: 720 };
  assert.deepEqual(plain(B.toBoard(view, rect, 360, 290)), { x: 100, y: 100 });
  assert.deepEqual(plain(B.viewCentre(view, rect)), { x: (600 - 100 - 60) / 2, y: (350 - 50 - 40) / 2 });
  assert.deepEqual(plain(B.viewCentre(view, null)), { x: 200, y: 200 });
  const corner = B.dropCorner({ x: 500, y: 300 });
  const row = B.placeRow(corner, [{ w: 1920, h: 1080 }, { w: 1000, h: 1000 }, { w: 600, h: 800 }]);
  assert.deepEqual(plain(row), [
    { x: 340, y: 180, w: 320, h: 180 },
    { x: 684, y: 180, w: 320, h: 320 },
    { x: 1028, y: 180, w: 320, h: 427 },
  ]);
  const refs = [{ x: 0, y: 50, w: 320, h: 180 }, { x: 400, y: 10, w: 320, h: 320 }];
  assert.deepEqual(plain(B.jobTarget(refs, { x: 0, y: 0 })), { x: 768, y: 10 });
  assert.deepEqual(plain(B.jobTarget([], { x: 500.4, y: 300 })), { x: 340, y: 140 });
});

test('board: zoom stops at its limits and keeps the point under the pointer; wheel and drag rules', () => {
  const view = { x: 60, y: 40, z: 1 };
  const rect = { left: 0, top: 0, width: 1000, height: 700 };
  for (const factor of [1.5, 0.01, 100, 0.5]) {
    const before = B.toBoard(view, rect, 300, 200);
    const next = B.zoomAround(view, factor, 300, 200);
    assert.ok(next.z >= 0.1 && next.z <= 4, `zoom ${next.z}`);
    const after = B.toBoard(next, rect, 300, 200);
    assert.ok(Math.abs(after.x - before.x) < 1e-9 && Math.abs(after.y - before.y) < 1e-9, `factor ${factor}`);
  }
  assert.equal(B.zoomAround(view, 0.01, 0, 0).z, 0.1);
  assert.equal(B.zoomAround({ ...view, z: 3 }, 10, 0, 0).z, 4);
  const wheel = [
    // [event, action]
    [{ deltaX: 12, deltaY: 5, deltaMode: 0, ctrlKey: false }, { pan: [-12, -5] }],
    [{ deltaX: 12, deltaY: 50, deltaMode: 0, ctrlKey: false }, { zoom: Math.exp(-50 * 0.0015) }],
    [{ deltaX: 0, deltaY: -100, deltaMode: 0, ctrlKey: false }, { zoom: Math.exp(100 * 0.0015) }],
    [{ deltaX: 3, deltaY: 2, deltaMode: 1, ctrlKey: false }, { zoom: Math.exp(-2 * 0.0015) }],
    [{ deltaX: 3, deltaY: 10, deltaMode: 0, ctrlKey: true }, { zoom: Math.exp(-10 * 0.01) }],
  ];
  for (const [ev, want] of wheel) assert.deepEqual(plain(B.wheelAction(ev)), plain(want), JSON.stringify(ev));
  for (const [dx, dy, moved] of [[3, 0, false], [2, -1, false], [2, 2, true], [-4, 0, true]]) assert.equal(B.movedPast(dx, dy), moved);
});

test('board: fit over every item, references in board order, item ids', () => {
  assert.equal(B.fitView([], 1000, 700), null);
  const one = B.fitView([{ x: 100, y: 50, w: 320, h: 180 }], 1000, 700);
  assert.equal(one.z, 2);
  assert.equal(one.x + 100 * 2, (1000 - 640) / 2);
  assert.equal(one.y + 50 * 2, 64);
  const wide = B.fitView([{ x: 0, y: 0, w: 320, h: 180 }, { x: 9680, y: 0, w: 320, h: 180 }], 1000, 700);
  assert.equal(wide.z, 0.1, 'a box wider than 0.1 can show stops at the limit');
  const items = [{ id: 'a' }, { id: 'b' }, { id: 'c' }, { id: 'd' }];
  assert.deepEqual(plain(B.boardRefs(items, ['d', 'b', 'x']).map((i) => i.id)), ['b', 'd']);
  const rolls = [0, 0.5, 0.99, 0.1];
  const id = B.newItemId(1700000000000, () => rolls.shift());
  assert.equal(id, `${(1700000000000).toString(36)}0iz3`);
});

test('viewer: zoom between 5 % and 800 % around the pointer, fit never enlarging, paging wraps', () => {
  const V = evaluate(rulesOf(['app/kit/pictures.js']), 'VIEWER');
  const view = { scale: 1, x: 10, y: -20 };
  const centre = [500, 400];
  // The picture point under the pointer: relative to the picture's centre, in picture pixels.
  const under = (v, px, py) => [(px - centre[0] - v.x) / v.scale, (py - centre[1] - v.y) / v.scale];
  for (const wanted of [1.15, 3, 100, 0.001, 0.5]) {
    const next = V.zoomAt(view, wanted, 120, 90, ...centre);
    assert.ok(next.scale >= 0.05 && next.scale <= 8);
    const [a, b] = under(view, 120, 90);
    const [c, d] = under(next, 120, 90);
    assert.ok(Math.abs(a - c) < 1e-9 && Math.abs(b - d) < 1e-9, `wanted ${wanted}`);
  }
  assert.equal(V.zoomAt(view, 100, 0, 0, ...centre).scale, 8);
  assert.equal(V.zoomAt(view, 0.001, 0, 0, ...centre).scale, 0.05);
  assert.deepEqual(plain(V.zoomAt(view, 2, undefined, undefined, ...centre)), { scale: 2, x: 10, y: -20 });
  for (const [sw, sh, w, h, want] of [[1000, 800, 400, 300, 1], [1000, 800, 1840, 350, 0.5], [1000, 800, 600, 1400, 0.5]]) {
    assert.equal(V.fitScale(sw, sh, w, h), want, `${w}×${h}`);
  }
  for (const [i, n, want] of [[3, 3, 0], [-1, 3, 2], [1, 1, 0], [7, 3, 1]]) assert.equal(V.wrap(i, n), want);
  for (const [item, src, want] of [
    [{ name: 'cat.webp' }, 'data:image/png;base64,AA', 'cat.png'],
    [{ name: 'a.b.jpg' }, 'data:image/jpeg;base64,AA', 'a.b.jpg'],
    [{}, '', 'image.jpg'],
    [{ name: '.png' }, 'data:image/PNG,AA', 'image.png'],
  ]) assert.equal(V.saveName(item, src), want);
});

test('viewer: the full picture in the order data, read, file, thumbnail, nothing', async () => {
  const loads = [];
  const ctx = rulesOf(['app/kit/pictures.js'], {
    invoke: async (cmd, args) => {
      loads.push([cmd, args.paths[0]]);
      if (args.paths[0] === '/ok.png') return [{ data: 'data:image/jpeg;base64,FILE' }];
      if (args.paths[0] === '/bad.png') return [{ data: '', error: '读取失败' }];
      throw new Error('no file');
    },
  });
  const V = evaluate(ctx, 'VIEWER');
  const cases = [
    // [item, answer]
    [{ data: 'data:D', path: '/ok.png', thumb: 'data:T' }, { src: 'data:D' }],
    [{ read: async () => 'data:R', path: '/ok.png' }, { src: 'data:R' }],
    [{ read: async () => { throw new Error('gone'); }, path: '/ok.png' }, { src: 'data:image/jpeg;base64,FILE' }],
    [{ path: '/bad.png', thumb: 'data:T' }, { src: 'data:T', note: '原图没有保存，显示的是缩略图' }],
    [{ path: '/none.png' }, { src: '', note: '原图已不在本地' }],
    [{ thumb: 'data:T' }, { src: 'data:T', note: '原图没有保存，显示的是缩略图' }],
  ];
  for (const [item, want] of cases) assert.deepEqual(plain(await V.fullSrc(item)), want, JSON.stringify(item));
  const kept = { path: '/ok.png' };
  await V.fullSrc(kept);
  await V.fullSrc(kept);
  assert.equal(kept.data, 'data:image/jpeg;base64,FILE');
  assert.equal(loads.filter(([, p]) => p === '/ok.png').length, 2, 'a loaded picture is read once per item');
});
