// The run page in Chromium through the page host, with the real native side and the real llama-server
// (scripts/test-engine) on models written by quillark-write-model: the one-click engine install from a
// local release server, the plan, the command preview, start with the load card, the server card, the
// log, stop; launch arguments and options with restarts; crash recovery on real crashes (SIGSEGV); the
// stand-in engine for a GPU fault after readiness and for a Vulkan engine that dies before its first
// log line; engine health; model names that hold markup.
//
// Missing the real engine, the tests fail under CI=true and are skipped otherwise.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, testhost } from './page.mjs';
import {
  missingPeers, makeHome, writeModel, releaseServer, fakeEngine, serverPid, spy, callsOf, toasts, ENGINE,
} from './run_fixture.mjs';

const missing = !testhost ? 'QUILLARK_TESTHOST is not set' : missingPeers();
const skip = missing && process.env.CI !== 'true' ? missing : false;
if (missing && process.env.CI === 'true') test('the run page tests have their peers', () => assert.fail(missing));

const cleanup = [];
after(async () => {
  for (const f of cleanup.reverse()) await f();
});

// A front end on a home prepared by `makeHome`, on the run page, with its calls and toasts recorded.
async function runPage(home, env = {}) {
  const host = await openPage({ env: { ...home.env, ...env } });
  cleanup.push(() => host.close());
  const p = host.page;
  await host.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: 'http://quillark.localhost' });
  await spy(p);
  await p.evaluate(() => go('run'));
  return { host, p };
}

async function until(p, fn, arg, timeout = 60000) {
  await p.waitForFunction(fn, arg, { timeout, polling: 50 });
}

const text = (p, sel) => p.evaluate((s) => (document.querySelector(s) || {}).textContent || '', sel);

// Starts the model with the page's button and waits until the server answers.
async function startAndWait(p) {
  await p.click('[data-act="startModel"]:not([disabled])');
  await until(p, () => S.server.ready && !S.run.starting && S.run.actual);
}

test('one-click install, plan, preview, start through the load card, server card, log, API address, stop', { skip }, async () => {
  const release = await releaseServer('b9999');
  cleanup.push(release.close);
  const home = makeHome();
  cleanup.push(home.remove);
  // A model of 46 MB (four layers, 256 wide), read without mmap: its load spans several polls of 100 ms.
  writeModel(path.join(home.models, 'owner__tiny', 'tiny-F32.gguf'), [4, 256, 704, 16384]);
  const { p } = await runPage(home, release.env);
  await p.evaluate(() => runPolls({ loadPoll: 100 }));

  // No engine: the engine card, the start button disabled.
  await until(p, () => !!document.querySelector('.eng-card') && !!S.run.plan);
  assert.match(await text(p, '.eng-card'), /先安装推理引擎.*将自动下载 llama\.cpp 官方 CPU 版本。/);
  assert.equal(await p.evaluate(() => document.querySelector('[data-act="startModel"]').disabled), true);

  // A cancelled install toasts nothing and gives the button back.
  release.state.hold = true;
  await p.click('.eng-card [data-act="installEngine"]');
  await until(p, () => window.__dl.some((d) => d.id === 'engine' && d.status === 'downloading' && d.done > 0));
  await p.evaluate(() => call('cancel_download', { id: 'engine' }));
  await until(p, () => window.__dl.some((d) => d.id === 'engine' && d.status === 'cancelled'));
  await until(p, () => window.__calls.filter((c) => c[0] === 'install_engine').length === 1 && !!document.querySelector('.eng-card [data-act="installEngine"]'));
  assert.deepEqual((await toasts(p)).filter((t) => t.startsWith('推理引擎')), []);
  assert.equal(await p.evaluate(() => S.engine), null);

  // The install: progress in the slot, the toast, the engine check asked once.
  await p.evaluate(() => { window.__calls.length = 0; });
  await p.click('.eng-card [data-act="installEngine"]');
  await until(p, () => window.__dl.filter((d) => d.id === 'engine' && d.status === 'downloading' && d.done > 0).length > 1);
  release.release();
  await until(p, () => !!S.engine && !S.downloads.engine);
  assert.ok((await toasts(p)).includes('推理引擎已安装：b9999 · cpu'));
  await until(p, () => window.__calls.some((c) => c[0] === 'engine_check') && !document.querySelector('.eng-card'));
  await p.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  await p.evaluate(() => render());
  assert.equal((await callsOf(p, 'engine_check')).length, 1);

  // Plan card and the command preview; 8K sends 8192.
  assert.match(await text(p, '.plan-card'), /自动分层规划/);
  await p.click('[data-act="ctx"][data-v="8192"]');
  await until(p, () => S.run.ctx === 8192 && S.run.plan && / -c 8192 /.test(S.run.plan.command));
  assert.match(await text(p, '#runCmd'), /^llama-server -m .*tiny-F32\.gguf .*-c 8192/);
  // The memory row: what the server will hold in system memory (without a GPU layer its KV cache and
  // runtime beside the weights).
  const plan = await p.evaluate(() => S.run.plan.plan);
  const memoryRow = await p.evaluate(() => document.querySelectorAll('.plan-card .layer .num')[1].textContent);
  assert.ok(memoryRow.startsWith(`${await p.evaluate((b) => fmtGB(b), plan.server_ram_bytes)} / `), memoryRow);
  if (plan.ngl === 0) assert.ok(plan.server_ram_bytes > plan.ram_bytes + plan.kv_bytes);

  // Start: the load card rewritten in place through its steps, then the server card.
  await p.evaluate(() => {
    window.__steps = [];
    window.__samples = 0;
    const realInvoke = invoke;
    invoke = async (cmd, args) => {
      const r = await realInvoke(cmd, args);
      if (cmd === 'load_progress' && r && r.running) window.__samples += 1;
      return r;
    };
    new MutationObserver(() => {
      const card = document.getElementById('loadcard');
      if (!card) return;
      const pct = card.querySelector('.load-pct');
      window.__steps.push([card.querySelectorAll('.load-steps i.done').length, pct ? pct.textContent : '']);
    }).observe(document.getElementById('main'), { childList: true, subtree: true, characterData: true });
  });
  await startAndWait(p);
  const steps = await p.evaluate(() => window.__steps);
  const samples = await p.evaluate(() => window.__samples);
  assert.ok(samples >= 3, `${samples} load samples`);
  assert.equal(steps[0][0], 0);
  const pcts = steps.map((s) => parseInt(s[1], 10)).filter((n) => n >= 0);
  assert.deepEqual(pcts, [...pcts].sort((a, b) => a - b), JSON.stringify(steps));
  const load = await p.evaluate(() => S.run.load);
  assert.equal(load.running, true);
  assert.ok(load.total_bytes > 0);
  assert.ok((await toasts(p)).includes('模型已就绪，可以开始对话了'));
  assert.match(await text(p, '.srv-card'), /运行中 · tiny/);
  await actualLine(p, /实际：.*上下文 8K/);
  assert.equal(await text(p, '.run-status'), '正在运行');
  await until(p, () => !!S.run.stats && /GB \/ .*GB/.test(document.querySelector('.srv-card').textContent));

  // The API address to the clipboard.
  await p.click('[data-act="copyApi"]');
  await until(p, () => window.__toasts.includes('已复制 API 地址（OpenAI 兼容）'));
  assert.equal(await p.evaluate(() => navigator.clipboard.readText()), `http://127.0.0.1:${home.port}/v1`);

  // The coloured log: the launcher's own lines in their colour; nothing the engine wrote became markup.
  await p.click('.log-card summary');
  assert.ok(await p.evaluate(() => document.querySelectorAll('#logs .t-fn').length > 0));
  assert.ok(await p.evaluate(() => S.run.logs.length > 5 && document.querySelector('#logs').textContent.includes(S.run.logs[S.run.logs.length - 1])));

  // Stop.
  await p.click('[data-act="stopModel"]');
  await until(p, () => !S.server.running && !document.querySelector('.srv-card'));
  assert.equal(await text(p, '[data-act="startModel"]'), '启动模型');
});

// The server card's actual line, which follows the ready status as the engine reports its settings.
async function actualLine(p, re) {
  await until(p, (source) => new RegExp(source).test(document.querySelector('.srv-card .actual')?.textContent || ''), re.source);
}

test('launch arguments and options: managed options ignored, context from the arguments, Flash Attention restart', { skip }, async () => {
  const home = makeHome({ engine: { server_path: ENGINE } });
  cleanup.push(home.remove);
  writeModel(path.join(home.models, 'tiny.gguf'));
  const { p } = await runPage(home);
  await until(p, () => !!S.run.plan);
  await p.click('[data-act="ctx"][data-v="8192"]');
  await until(p, () => S.run.ctx === 8192 && /-c 8192/.test(S.run.plan.command));
  await startAndWait(p);
  await actualLine(p, /上下文 8K/);

  // Arguments with a managed option: saved, the option named in the toast, the preview updated.
  await p.click('.args-box summary');
  assert.equal(await p.evaluate(() => document.querySelector('[data-act="saveArgs"]').disabled), true);
  await p.fill('#customArgs', '--port 9000 -c 2048');
  assert.equal(await p.evaluate(() => document.querySelector('[data-act="saveArgs"]').disabled), false);
  await p.click('[data-act="saveArgs"]');
  await until(p, () => window.__toasts.includes('已保存（--port 由软件管理，已忽略）'));
  await until(p, () => / -c 2048/.test(S.run.plan.command) && !/-c 8192/.test(S.run.plan.command));
  assert.match(await text(p, '.args-box summary'), /已自定义/);
  assert.ok(!(await text(p, '#runCmd')).includes('9000'));
  // The box offers the restart, which starts the model with the saved arguments.
  await p.click('.args-box [data-act="restartModel"]');
  await until(p, () => S.page === 'chat' && S.server.ready);
  await p.evaluate(() => go('run'));
  await actualLine(p, /上下文 2K/);
  assert.match(await p.evaluate(() => S.server.command), / -c 2048/);

  // Flash Attention off while running: saved, the restart offered; the new server runs with it off.
  await p.click('.perf-box summary');
  await p.click('[data-act="setPerf"][data-k="fa"]');
  await until(p, () => S.settings.perf_fa === 'off' && !!document.querySelector('.perf-box .dirty [data-act="restartModel"]'));
  assert.match(await text(p, '.perf-box summary'), /Flash Attention 关/);
  assert.match(await text(p, '.perf-box'), /（Flash Attention 关闭时只量化 K）/);
  const before = serverPid(home.port);
  await p.click('.perf-box .dirty [data-act="restartModel"]');
  await until(p, () => S.page === 'chat' && S.server.ready);
  assert.match(await p.evaluate(() => S.server.command), / -fa off/);
  assert.notEqual(serverPid(home.port), before);
  const saved = JSON.parse(fs.readFileSync(path.join(home.data, 'settings.json'), 'utf8'));
  assert.equal(saved.perf_fa, 'off');
  assert.equal(await p.evaluate(() => S.run.perfDirty), false);
});

test('crashes of the real engine: three automatic restarts, then the banner, its log and the restart button', { skip }, async () => {
  const home = makeHome({ engine: { server_path: ENGINE } });
  cleanup.push(home.remove);
  writeModel(path.join(home.models, 'tiny.gguf'));
  const { p } = await runPage(home);
  await until(p, () => !!S.run.plan);
  await startAndWait(p);

  let pid = serverPid(home.port);
  for (let n = 1; n <= 3; n++) {
    process.kill(pid, 'SIGSEGV');
    await until(p, (k) => window.__toasts.includes(`模型进程意外退出，正在自动重启（第 ${k} 次）…`), n);
    await until(p, () => S.server.ready && !S.run.starting && !S.run.autoRecovering);
    const next = serverPid(home.port);
    assert.ok(next && next !== pid, `restart ${n} runs in a new process`);
    pid = next;
  }
  assert.ok((await toasts(p)).includes('模型已自动重启。刚才没答完的问题，可以点「重新生成」'));
  // The fourth within ten minutes: the banner on the chat page.
  process.kill(pid, 'SIGSEGV');
  await until(p, () => !!S.run.crash);
  await p.evaluate(() => go('chat'));
  const reason = await text(p, '.crash > div');
  assert.ok(reason.startsWith('10 分钟内已经自动重启了 3 次还是退出，先停下来。'), reason);
  await p.click('.crash details summary');
  const log = await text(p, '.crash details .logs');
  assert.match(log, /被信号 SIGSEGV 终止/);
  assert.ok(log.split('\n').length > 1 || (await p.evaluate(() => document.querySelectorAll('.crash details .logs br').length)) > 1);
  assert.equal(await p.evaluate(() => document.querySelectorAll('.crash details .logs img, .crash details .logs script').length), 0);
  await p.click('.crash [data-act="restartModel"]');
  await until(p, () => S.page === 'chat' && S.server.ready && !S.run.crash);
  assert.notEqual(serverPid(home.port), pid);

  // With automatic restart off: the banner at once.
  await p.evaluate(() => go('run'));
  await p.click('.perf-box summary');
  await p.click('[data-act="setPerf"][data-k="restart"]');
  await until(p, () => S.settings.auto_restart === false);
  const starts = (await callsOf(p, 'start_model')).length;
  process.kill(serverPid(home.port), 'SIGSEGV');
  await until(p, () => !!S.run.crash);
  assert.equal((await callsOf(p, 'start_model')).length, starts);
  assert.ok(!(await p.evaluate(() => S.run.crash.message)).startsWith('10 分钟内'));
});

test('a GPU fault after readiness restarts one level higher each time, up to the five-level banner', { skip }, async () => {
  const home = makeHome();
  cleanup.push(home.remove);
  writeModel(path.join(home.models, 'tiny.gguf'));
  fakeEngine(home.data, { rules: [{ do: 'serve', lines: ['load_tensors: offloaded 3/3 layers to GPU'],
    crash: ['CUDA error: an illegal memory access was encountered', 'current device: 0'], code: 1 }] }, 'cuda-12.4');
  const { p } = await runPage(home);
  await until(p, () => !!S.run.plan);
  await startAndWait(p);
  assert.equal(await p.evaluate(() => S.run.actual.safe_level), 0);

  for (let level = 1; level <= 5; level++) {
    const port = await p.evaluate(() => S.server.port);
    await fetch(`http://127.0.0.1:${port}/crash`).catch(() => {});
    await until(p, (l) => window.__toasts.includes(`显卡计算出错，正在切换兼容模式 ${l} 重新启动…`), level);
    await until(p, (l) => S.server.ready && !S.run.autoRecovering && S.run.actual && S.run.actual.safe_level === l, level);
    assert.ok((await toasts(p)).includes('已切换兼容模式，正在重新回答'));
  }
  assert.deepEqual((await callsOf(p, 'start_model')).map((a) => a.safe), [null, 1, 2, 3, 4, 5]);
  const port = await p.evaluate(() => S.server.port);
  await fetch(`http://127.0.0.1:${port}/crash`).catch(() => {});
  await until(p, () => !!S.run.crash);
  assert.equal((await callsOf(p, 'start_model')).length, 6);
  await p.evaluate(() => go('chat'));
  const reason = await text(p, '.crash > div');
  assert.ok(reason.startsWith('五级兼容模式都试过了'), reason);
  await p.click('.crash details summary');
  assert.match(await text(p, '.crash details .logs'), /illegal memory access/);
});

test('a Vulkan engine dying before its first log line: one retry at level 3, then the CPU build starts the real model', { skip }, async () => {
  const release = await releaseServer('b9999');
  cleanup.push(release.close);
  const home = makeHome();
  cleanup.push(home.remove);
  writeModel(path.join(home.models, 'tiny.gguf'));
  const starts = fakeEngine(home.data, { rules: [{ do: 'exit', code: 1 }] }, 'vulkan');
  const { p } = await runPage(home, release.env);
  await until(p, () => !!S.run.plan);
  await p.click('[data-act="startModel"]:not([disabled])');
  await until(p, () => !S.run.starting && !!S.run.error);
  assert.deepEqual((await callsOf(p, 'start_model')).map((a) => a.safe), [null, 3]);
  assert.equal(starts().length, 2);
  assert.ok((await toasts(p)).includes('引擎启动失败，正在换兼容模式重试…'));
  assert.ok(!(await text(p, '.run-error .err-text')).startsWith('ENGINE_CRASH|'));
  assert.equal(await p.evaluate(() => document.querySelector('.log-card').open), true);

  await p.click('.run-error [data-act="useCpuEngine"]');
  await until(p, () => window.__toasts.includes('正在换成 CPU 版引擎，装好后点「启动模型」即可'));
  await until(p, () => !!S.engine && S.engine.variant === 'cpu');
  assert.ok((await toasts(p)).includes('推理引擎已安装：b9999 · cpu'));
  assert.equal(JSON.parse(fs.readFileSync(path.join(home.data, 'settings.json'), 'utf8')).engine_cpu, true);
  assert.equal(await p.evaluate(() => !!document.querySelector('.run-error')), false);
  await startAndWait(p);
  assert.match(await p.evaluate(() => S.engine.server_path), new RegExp(`${release.tag}/llama-server$`));
  assert.equal(starts().length, 2);
});

test('a CUDA engine dying before its first log line is not retried', { skip }, async () => {
  const home = makeHome();
  cleanup.push(home.remove);
  writeModel(path.join(home.models, 'tiny.gguf'));
  const starts = fakeEngine(home.data, { rules: [{ do: 'exit', code: 1 }] }, 'cuda-12.4');
  const { p } = await runPage(home);
  await until(p, () => !!S.run.plan);
  await p.click('[data-act="startModel"]:not([disabled])');
  await until(p, () => !S.run.starting && !!S.run.error);
  assert.deepEqual((await callsOf(p, 'start_model')).map((a) => a.safe), [null]);
  assert.equal(starts().length, 1);
  // The crash buttons: the CPU build (primary) and the driver page.
  assert.deepEqual(await p.evaluate(() => [...document.querySelectorAll('.run-error .btn')].map((b) => b.textContent)),
    ['改用 CPU 版引擎', '下载最新显卡驱动']);
});

test('a foreign-architecture library: the health warning, cleared by the forced reinstall of the same release', { skip }, async () => {
  const release = await releaseServer('b9999');
  cleanup.push(release.close);
  const home = makeHome();
  cleanup.push(home.remove);
  writeModel(path.join(home.models, 'tiny.gguf'));
  const first = await runPage(home, release.env);
  await until(first.p, () => !!document.querySelector('.eng-card'));
  await first.p.click('.eng-card [data-act="installEngine"]');
  await until(first.p, () => !!S.engine);
  const engineDir = path.dirname(await first.p.evaluate(() => S.engine.server_path));
  await first.host.close();

  // An ELF library for AArch64 beside the server.
  const elf = Buffer.alloc(64);
  Buffer.from([0x7f, 0x45, 0x4c, 0x46, 2, 1, 1]).copy(elf);
  elf.writeUInt16LE(3, 16);
  elf.writeUInt16LE(183, 18);
  fs.writeFileSync(path.join(engineDir, 'libggml-foreign.so'), elf);

  const { p } = await runPage(home, release.env);
  await until(p, () => !!document.querySelector('.eng-warn'));
  assert.match(await text(p, '.eng-warn'), /推理引擎文件有问题，显卡用不上.*libggml-foreign\.so/);
  await p.click('.eng-warn [data-act="installEngine"][data-force="1"]');
  await until(p, () => window.__toasts.includes('已经是最新版本（b9999），不用更新'));
  await until(p, () => !!S.run.engCheck && Array.isArray(S.run.engCheck.bad_arch) && S.run.engCheck.bad_arch.length === 0);
  await p.evaluate(() => render());
  assert.equal(await p.evaluate(() => !!document.querySelector('.eng-warn')), false);
  assert.equal(fs.existsSync(path.join(engineDir, 'libggml-foreign.so')), false);
});

test('in English the model list is labelled "Model" and a model named in Chinese keeps its name', { skip }, async () => {
  const home = makeHome({ engine: { server_path: ENGINE } });
  cleanup.push(home.remove);
  writeModel(path.join(home.models, '模型.gguf'), [2, 64, 128, 4096], '模型');
  const { host, p } = await runPage(home);
  await host.reset({ languages: ['en-US'] });
  await p.evaluate(() => go('run'));
  await until(p, () => (S.local || []).length === 1 && !!document.querySelector('.run-sel option'));
  const [label, option] = await p.evaluate(() => [$('.run-sel').getAttribute('aria-label'), $('.run-sel option').textContent]);
  assert.equal(label, 'Model');
  assert.match(option, /^模型 · /);
});

test('a model file named as markup shows as text; an image-model file shows only the move card', { skip }, async () => {
  const home = makeHome({ engine: { server_path: ENGINE } });
  cleanup.push(home.remove);
  const evil = '<img src=x onerror=alert(1)>';
  const evilPath = writeModel(path.join(home.models, `${evil}.gguf`), [2, 64, 128, 4096], evil);
  // A GGUF without an architecture: an image or video model's file, of no family the catalog knows.
  const header = Buffer.alloc(24);
  header.write('GGUF', 0);
  header.writeUInt32LE(3, 4);
  fs.writeFileSync(path.join(home.models, 'zz-mystery-diffusion.gguf'), Buffer.concat([header, Buffer.alloc(2 * 1048576)]));

  const { host, p } = await runPage(home);
  await until(p, () => (S.local || []).length === 2);
  await p.selectOption('.run-sel', evilPath);
  await until(p, (want) => !!S.run.plan && S.run.plan.model.path === want, evilPath);
  const dialogs = [];
  p.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  await startAndWait(p);
  await p.click('.log-card summary');
  await p.evaluate(() => render());
  assert.equal(await p.evaluate(() => document.querySelectorAll('#main img').length), 0);
  assert.ok((await text(p, '.run-sel')).includes(evil));
  assert.ok((await text(p, '.srv-card')).includes(evil));
  assert.ok((await text(p, '#runCmd')).includes(evil));
  assert.deepEqual(dialogs, []);
  assert.deepEqual(host.console.filter((m) => /alert|onerror/i.test(String(m))), []);

  const image = await p.evaluate(() => (S.local.find((m) => m.info && m.info.is_diffusion) || {}).path || null);
  assert.equal(image, path.join(home.models, 'zz-mystery-diffusion.gguf'));
  await p.selectOption('.run-sel', image);
  await until(p, () => !!document.querySelector('.adopt-card'));
  assert.equal(await p.evaluate(() => !!document.querySelector('.plan-card, [data-act="startModel"]')), false);
  assert.match(await text(p, '.adopt-card'), /这是画图 \/ 视频模型.*「zz-mystery-diffusion」是 stable-diffusion 格式的画图模型/);
  assert.equal(await p.evaluate(() => !!document.querySelector('.srv-card') && !!document.querySelector('.log-card')), true);
});
