// The agent's picture and video tools, in Chromium through the page host on the real native side: the
// calls go through `agentExec` as the agent's turn makes them, with real temporary workspaces (a link
// inside leading out), the image engine's double (quillark-fake-sd) and the real llama-server
// (scripts/test-engine) as the agent's local chat model that a job stops and the tool starts again.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ENGINE, VOCAB, WRITE_MODEL, writeModel, setEngine } from './run_fixture.mjs';
import { writePng } from './image_fixture.mjs';
import { skip, cleanup, closeAll, imagePage, until, commands } from './image_page.mjs';

after(closeAll);

const chatMissing = (!ENGINE || !fs.existsSync(ENGINE) || !VOCAB || !WRITE_MODEL) && 'no llama-server (scripts/test-engine) or QUILLARK_WRITE_MODEL';

const READ_ONLY_PATH = '当前是「仅限查看」权限，只能查看工作文件夹里的文件。';
const WS_PATH = '当前是「仅限工作区」权限，不能访问工作文件夹以外的文件。需要的话请用户切换到「完全权限」，或者把文件复制进工作文件夹。';

// A workspace holding in.png, a folder outside it holding out.png, and inside links to both outside.
function workspace() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'agentmedia-'));
  cleanup.push(() => fs.rmSync(root, { recursive: true, force: true }));
  const ws = path.join(root, 'ws');
  const out = path.join(root, 'out');
  fs.mkdirSync(ws);
  fs.mkdirSync(out);
  writePng(path.join(ws, 'in.png'), 80, 40);
  writePng(path.join(out, 'out.png'), 80, 40);
  fs.symlinkSync(path.join(out, 'out.png'), path.join(ws, 'link.png'));
  fs.symlinkSync(out, path.join(ws, 'linkdir'));
  return { ws, out };
}

// The agent page's page with the media switch on.
async function agentMediaPage(options) {
  const out = await imagePage({ page: 'image', ...options });
  await until(out.p, () => typeof agentExec === 'function' && typeof agentMakeMedia === 'function');
  await out.p.evaluate(() => AGENT_TASKS.setMedia(true));
  return out;
}

// One media call as the agent's turn makes it, at `level`: {result} or {error}, and the status lines.
function call(p, name, args, { ws, level }) {
  return p.evaluate(async ({ name, args, ws, level }) => {
    AGENT_TASKS.setPerm(level);
    const statuses = [];
    const task = { id: 'media-test', ws, allow: {} };
    try {
      const result = await agentExec(task, name, args, (s) => statuses.push(s));
      return { result, statuses, busy: S.img.busy };
    } catch (e) {
      return { error: errText(e), statuses, busy: S.img.busy };
    }
  }, { name, args, ws, level });
}

test('a reference picture at each level: inside read, outside and through a link out refused below full', { skip }, async () => {
  const { ws, out } = workspace();
  const { host, p } = await agentMediaPage({ models: ['z-image-turbo', 'qwen-image-edit'] });
  const refs = { inside: 'in.png', outside: path.join(out, 'out.png'), link: 'link.png' };
  const want = {
    read: { inside: null, outside: READ_ONLY_PATH, link: READ_ONLY_PATH },
    ws: { inside: null, outside: WS_PATH, link: WS_PATH },
    full: { inside: null, outside: null, link: null },
  };
  for (const [level, row] of Object.entries(want)) {
    for (const [where, refusal] of Object.entries(row)) {
      const before = commands(host, 'generate_image').length;
      const reads = commands(host, 'read_image').length;
      const r = await call(p, 'generate_image', { prompt: '把背景换成海边', ref_image: refs[where], negative_prompt: 'blurry' }, { ws, level });
      const label = `${level} × ${where}`;
      assert.equal(r.busy, '', `${label}: the job is released`);
      if (refusal) {
        assert.equal(r.error, refusal, label);
        assert.equal(commands(host, 'generate_image').length, before, `${label}: nothing made`);
        assert.equal(commands(host, 'read_image').length, reads, `${label}: nothing read`);
        continue;
      }
      assert.equal(r.error, undefined, label);
      // The reference read is the resolved path; the editing model gets it prepared, count 1, no negative.
      const read = commands(host, 'read_image').slice(reads)[0].path;
      assert.equal(read, where === 'outside' ? path.join(out, 'out.png') : path.join(ws, refs[where]), label);
      const { req } = commands(host, 'generate_image').at(-1);
      assert.deepEqual([req.count, req.negative_prompt, req.prompt, req.strength], [1, '', '把背景换成海边', 0.6], label);
      assert.match(req.ref_image, /^data:image\/jpeg;base64,/, label);
      assert.match(r.result.text, /^已用 Qwen-Image-Edit 改图 生成 1 个图片（\d+×\d+）：\n- \S+\.png$/, label);
      assert.match(r.result.thumb, /^data:image\/jpeg;base64,/, label);
    }
  }
  // A reference that cannot be read names the resolved path.
  const missing = await call(p, 'generate_image', { prompt: 'x', ref_image: 'gone.png' }, { ws, level: 'ws' });
  assert.equal(missing.error, `读不到参考图片 ${path.join(ws, 'gone.png')}`);
});

test('save_to: copies inside, refused outside below full and through a link out, an entry at read', { skip }, async () => {
  const { ws, out } = workspace();
  const { host, p } = await agentMediaPage({ models: ['z-image-turbo'] });
  const made = async (args, level) => {
    const r = await call(p, 'generate_image', { prompt: 'a red fox', ...args }, { ws, level });
    assert.equal(r.error, undefined, JSON.stringify(args));
    return r.result;
  };
  // One picture to "out/pic.jpg" becomes "out/pic.png"; the status lines say what runs.
  let r = await made({ save_to: 'out/pic.jpg', aspect: '16:9' }, 'ws');
  assert.ok(fs.statSync(path.join(ws, 'out', 'pic.png')).size > 0);
  assert.equal(r.text.split('\n').slice(-2).join('\n'), `已复制到：\n- ${path.join(ws, 'out', 'pic.png')}`);
  const { req } = commands(host, 'generate_image').at(-1);
  assert.deepEqual([req.width, req.height, req.count, req.seed, req.ref_image], [1344, 768, 1, -1, null]);
  // Two pictures into a folder named without an extension keep their names; the count is clamped.
  r = await made({ save_to: 'assets/v1.2', count: 9 }, 'ws');
  assert.equal(commands(host, 'generate_image').at(-1).req.count, 4);
  assert.match(r.text, /^已用 \S.* 生成 4 个图片（1024×1024）：/);
  for (const f of r.files) assert.ok(fs.existsSync(path.join(ws, 'assets', 'v1.2', path.basename(f))), f);
  // Outside the workspace, and through the link out: refused at "ws", nothing written outside.
  for (const saveTo of ['../escape.png', 'linkdir/escape.png']) {
    r = await made({ save_to: saveTo }, 'ws');
    const resolved = path.join(ws, saveTo);
    assert.ok(r.text.endsWith(`已复制到：\n- （${resolved} 在工作文件夹以外，没有复制）`), r.text);
    assert.equal(fs.existsSync(resolved), false, saveTo);
  }
  // At "full" the copy outside is made; at "read" nothing is copied and the entry says why.
  r = await made({ save_to: 'linkdir/escape.png' }, 'full');
  assert.ok(fs.existsSync(path.join(out, 'escape.png')));
  r = await made({ save_to: 'ro/pic.png' }, 'read');
  assert.ok(r.text.endsWith('已复制到：\n- （当前是「仅限查看」权限，没有复制到工作文件夹）'), r.text);
  assert.equal(fs.existsSync(path.join(ws, 'ro')), false);
  // The media switch off: denied, nothing made.
  const before = commands(host, 'generate_image').length;
  await p.evaluate(() => AGENT_TASKS.setMedia(false));
  r = await call(p, 'generate_image', { prompt: 'a fox' }, { ws, level: 'full' });
  assert.deepEqual(r.result, { denied: true, text: '用户没有打开「画图 / 视频」开关，不能生成图片或视频。需要的话请用户在输入框下面打开它。' });
  assert.equal(commands(host, 'generate_image').length, before);
});

test('videos: a first frame with a model that starts from a picture; empty prompt, job running, no model, engine missing', { skip }, async () => {
  const { ws } = workspace();
  const { home, host, p } = await agentMediaPage({ models: ['wan2.1-t2v-1.3b', 'wan2.2-ti2v-5b'] });
  let r = await call(p, 'generate_video', { prompt: 'waves', first_frame: 'in.png', orientation: 'portrait', seconds: 3, save_to: 'media/intro.mp4' }, { ws, level: 'ws' });
  assert.equal(r.error, undefined);
  const { req } = commands(host, 'generate_video').at(-1);
  assert.deepEqual([req.width, req.height, req.seed], [480, 832, -1]);
  assert.match(req.init_image, /^data:image\/jpeg;base64,/);
  assert.match(r.result.text, /^已用 Wan2\.2 视频 5B\S* 生成 1 个视频（480×832，约 3 秒）：/);
  assert.ok(fs.existsSync(path.join(ws, 'media', 'intro.webm')));
  assert.ok(r.statuses.includes('正在生成视频（480×832，3 秒），通常要几分钟…'), JSON.stringify(r.statuses));
  // The refusals, each leaving no job behind.
  r = await call(p, 'generate_image', { prompt: '  ' }, { ws, level: 'full' });
  assert.deepEqual([r.error, r.busy], ['prompt 不能为空：请写清楚要画的内容', '']);
  r = await call(p, 'generate_image', { prompt: 'a fox' }, { ws, level: 'full' });
  assert.deepEqual([r.error, r.busy], ['还没有下载画图模型。请告诉用户到「模型 → 画图 / 视频模型」按显卡推荐下载一个，下完再让你继续。', '']);
  await p.evaluate(() => IMG_JOB.jobClaim('video', null));
  r = await call(p, 'generate_image', { prompt: 'a fox' }, { ws, level: 'full' });
  assert.deepEqual([r.error, r.busy], ['「视频」页正在生成别的内容，等它完成后再试。', 'prep']);
  await p.evaluate(() => IMG_JOB.jobStop());
  fs.rmSync(path.join(home.data, 'engines', 'sd', 'engine.json'));
  r = await call(p, 'generate_video', { prompt: 'waves' }, { ws, level: 'full' });
  assert.equal(r.error, '还没有安装画图引擎，没法视频。请告诉用户先打开「视频」页，按提示安装引擎并下载一个视频模型。');
});

test('the real llama-server as the agent\'s model: back after the job, and the failure text when it cannot start', { skip: skip || chatMissing }, async () => {
  const { ws } = workspace();
  const { home, p } = await agentMediaPage({ models: ['z-image-turbo'] });
  setEngine(home.data, { server_path: ENGINE });
  const model = writeModel(path.join(home.models, 'owner__tiny', 'tiny-F32.gguf'));
  await p.evaluate((m) => invoke('start_model', { path: m }), model);
  await until(p, () => S.server.running && S.server.ready, null, 60000);
  let r = await call(p, 'generate_image', { prompt: 'a cat' }, { ws, level: 'ws' });
  assert.equal(r.error, undefined);
  assert.match(r.statuses[0], /^暂停对话模型，加载画图模型 \S/);
  assert.equal(r.statuses.at(-1), '生成完成，重新启动对话模型…');
  assert.ok(r.result.text.endsWith('\n（对话模型已重新启动）'), r.result.text);
  const status = await p.evaluate(() => invoke('server_status', {}));
  assert.deepEqual([status.running, status.ready, status.model_path], [true, true, model]);
  // The model file gone: the running server still holds it, the restart after the job cannot.
  fs.rmSync(model);
  r = await call(p, 'generate_image', { prompt: 'a dog' }, { ws, level: 'ws' });
  assert.equal(r.error, '图片 / 视频已生成，但对话模型重新启动失败，Agent 无法继续。请到「运行」页查看原因。');
  assert.equal(r.busy, '');
});
