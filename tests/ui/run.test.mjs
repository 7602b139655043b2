// The run page's rules (ui/app/run/, served in app.js and pages.js) as tables: durations, the load card over
// progress records, disks of paths, log colours, the actual line and its warnings, the editable
// arguments, the GPU helpers and the engine warning chosen, the option rules, the crash decisions with
// a fake clock; and the start and crash flows over a scripted native side (the real engine is driven
// in tests/ui/browser/run.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageContext, loadServed, evaluate } from './harness.mjs';

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;
const plain = (v) => JSON.parse(JSON.stringify(v));

// app.js and pages.js without a page frame; `invoke` answers the commands, timers are recorded and run by hand;
// `fire(event, payload)` hands a native event to the page's listeners and answers what they return.
function runContext({ invoke = async () => null } = {}) {
  const page = pageContext();
  const timers = [];
  const toasts = [];
  Object.assign(page.ctx, {
    setTimeout: (fn, ms) => timers.push({ fn, ms }) - 1,
    clearTimeout: () => {},
    setInterval: () => 0,
    clearInterval: () => {},
    globalThis: page.ctx,
  });
  const toastEl = { textContent: '', classList: { add() {}, remove() {} } };
  Object.assign(page.ctx.document, {
    querySelector: (sel) => (sel === '#toast' ? toastEl : null),
    querySelectorAll: () => [],
    getElementById: () => null,
  });
  const listeners = {};
  const listen = async (event, handler) => {
    (listeners[event] ||= []).push(handler);
    return () => {};
  };
  page.ctx.quillark = { invoke, listen };
  loadServed(page.ctx, 'app.js');
  loadServed(page.ctx, 'pages.js');
  evaluate(page.ctx, 'globalThis.__toast = toast; toast = (t, ms) => { __toasts.push(t); __toast(t, ms); };');
  page.ctx.__toasts = toasts;
  const run = (expr) => evaluate(page.ctx, expr);
  const fire = (event, payload) => Promise.all((listeners[event] || []).map((h) => h({ payload })));
  return { ctx: page.ctx, run, timers, toasts, fire };
}

// Lets the shell's start-up (its own command calls) finish before a test sets the state.
const settle = () => new Promise((r) => setImmediate(r));

test('fmtDur rounds to whole seconds, never below 0', () => {
  const { ctx } = runContext();
  for (const [s, want] of [[59.6, '1 分 0 秒'], [-3, '0 秒'], [0, '0 秒'], [59.4, '59 秒'], [125, '2 分 5 秒'], [3600, '60 分 0 秒']]) {
    assert.equal(ctx.RUN.fmtDur(s), want, String(s));
  }
});

test('the load card over progress records: step, percentage, remaining time, detail and hints', () => {
  const { ctx } = runContext();
  const ssd = { mount: '/', is_ssd: true };
  const hdd = { mount: '/mnt/data', is_ssd: false };
  const rec = (o) => ({ running: true, ready: false, read_bytes: 0, total_bytes: 0, fraction: -1, speed_bps: 0, elapsed_s: 1, ...o });
  const cases = [
    // [what, record, note, disk, step, pct, detail, hints]
    ['before the first sample', null, '', ssd, 0, 2, '', []],
    ['a launcher note comes first', null, '[启动器] 笔记', hdd, 0, 2, '', ['[启动器] 笔记', 'hdd']],
    ['engine start, early', rec({ stage: '启动推理引擎', elapsed_s: 3 }), '', ssd, 0, 2, '', []],
    ['engine start after 8 s with bytes read', rec({ stage: '初始化显卡', elapsed_s: 9, read_bytes: GiB }), '', ssd, 0, 2,
      '按显卡空闲显存计算怎么分配模型，已读取 1.0 GB', []],
    ['weights with a fraction', rec({ stage: '读取模型权重', fraction: 0.5, read_bytes: 2 * GiB, total_bytes: 4 * GiB, speed_bps: 200 * MiB }),
      '', ssd, 1, 45, '已读取 2.0 GB / 4.0 GB · 200.0 MB/s · 还需约 10 秒', []],
    ['weights without a fraction: larger than memory', rec({ stage: '读取模型权重' }), '', ssd, 1, null, '',
      ['这个模型比可用内存还大，一部分要从硬盘按需读取，第一次加载和第一次回答都会比较慢。']],
    ['weights from a hard disk', rec({ stage: '读取模型权重', fraction: 0.1, read_bytes: 1, total_bytes: 10, speed_bps: 500000 }), '', hdd, 1, 13,
      '已读取 1 MB / 1 MB · 488 KB/s', ['hdd']],
    ['a slow read after 20 s', rec({ stage: '读取模型权重', fraction: 0.5, read_bytes: GiB, total_bytes: 2 * GiB, speed_bps: 10 * MiB, elapsed_s: 21 }),
      '', ssd, 1, 45, '已读取 1.0 GB / 2.0 GB · 10.0 MB/s · 还需约 1 分 42 秒',
      ['读取速度只有 10.0 MB/s，偏慢：可能是机械硬盘、U 盘 / 移动硬盘，或杀毒软件在扫描模型文件（可把模型目录加入白名单）。']],
    ['almost read: no remaining time', rec({ stage: '读取模型权重', fraction: 0.99, read_bytes: 99, total_bytes: 100, speed_bps: 2e6 }), '', ssd, 1, 84,
      '已读取 1 MB / 1 MB · 1.9 MB/s', []],
    ['a finished read shows no speed', rec({ stage: '读取模型权重', fraction: 1, read_bytes: 300 * MiB, total_bytes: 300 * MiB, speed_bps: 0 }),
      '', ssd, 1, 85, '已读取 300 MB / 300 MB', []],
    ['cache', rec({ stage: '分配对话缓存' }), '', hdd, 2, 88, '在显卡上分配对话缓存', []],
    ['vision module', rec({ stage: '加载看图模块' }), '', ssd, 2, 88, '在显卡上分配对话缓存', []],
    ['warm-up', rec({ stage: '预热模型（第一次计算）' }), '', ssd, 3, 95, '第一次计算，通常几秒到几十秒', []],
    ['ready', rec({ stage: '已就绪', fraction: 1 }), '', ssd, 4, 100, '', []],
  ];
  const hddHint = '模型放在机械硬盘（/mnt/data）上，读取慢。建议在「设置」里把模型目录改到固态硬盘，再把模型文件夹移过去，以后加载只要十几秒。';
  for (const [what, L, note, disk, step, pct, detail, hints] of cases) {
    const f = plain(ctx.RUN.loadFacts(L, note, disk));
    assert.deepEqual([f.step, f.pct, f.detail, f.hints], [step, pct, detail, hints.map((h) => (h === 'hdd' ? hddHint : h))], what);
  }
  assert.equal(ctx.RUN.loadFacts(null, '', null).stage, '读取模型信息、准备启动参数');
});

test('diskOfPath matches mount points by whole path components, the longest winning', () => {
  const { run } = runContext();
  run(`S.overview = { hardware: { disks: [{ mount: '/' }, { mount: '/mnt/d' }, { mount: '/mnt/data' }, { mount: '/Mnt' }] },
    models_dir: '/mnt/data/models' }`);
  const cases = [['/home/u/m.gguf', '/'], ['/mnt/d/m.gguf', '/mnt/d'], ['/mnt/data/m.gguf', '/mnt/data'], ['/mnt/d', '/mnt/d'],
    ['/mnt/dx/m.gguf', '/'], ['/mnt/Data/x', '/'], ['relative/x', null], ['', null]];
  for (const [path, mount] of cases) {
    const d = run(`RUN.diskOfPath(${JSON.stringify(path)})`);
    assert.equal(d ? d.mount : null, mount, path);
  }
  assert.equal(run('modelsDisk().mount'), '/mnt/data');
  run(`S.overview.models_dir = '/srv/models'; S.overview.hardware.disks = [{ mount: '/mnt/d' }, { mount: '/srv' }]`);
  assert.equal(run('modelsDisk().mount'), '/srv');
});

test('log lines: errors, warnings, launcher lines, the timestamp apart, everything escaped', () => {
  const { ctx } = runContext();
  const cases = [
    ['0.01.234.567 E load failed', '<span class="t-com">0.01.234.567 </span><span class="t-del">E load failed</span>'],
    ['0.01.234.567 W slow <b>', '<span class="t-com">0.01.234.567 </span><span class="t-warn">W slow &lt;b&gt;</span>'],
    ['0.01.234.567 I main: loading', '<span class="t-com">0.01.234.567 </span>I main: loading'],
    ['[Quillark] 引擎 b1', '<span class="t-fn">[Quillark] 引擎 b1</span>'],
    ['[Quillark] 启动失败', '<span class="t-del">[Quillark] 启动失败</span>'],
    ['CUDA error: illegal memory access', '<span class="t-del">CUDA error: illegal memory access</span>'],
    ['warning: low vram', '<span class="t-warn">warning: low vram</span>'],
    ['Every line', 'Every line'],
    ['WE are fine', 'WE are fine'],
    ['<img src=x onload=alert(1)>', '&lt;img src=x onload=alert(1)&gt;'],
  ];
  for (const [line, want] of cases) assert.equal(ctx.logLine(line), want, line);
});

test('the actual line and the one warning that applies', () => {
  const { run } = runContext();
  run(`S.local = [{ path: '/m/a.gguf', mmproj: '/m/mmproj-a.gguf' }]; S.run.path = '/m/a.gguf';
    S.engine = { variant: 'vulkan' }; S.overview = { hardware: { gpus: [{ name: 'RTX 4090', integrated: false }], primary_gpu: 0 } };`);
  const base = { gpu_layers: null, total_layers: null, ctx: null, auto_fit: false, spec: '', safe_level: 0, vision: true, vram_full: false };
  const text = (r) => run(`RUN.actualHtml(${JSON.stringify({ ...base, ...r })})`).replace(/<[^>]+>/g, '');
  const cases = [
    [{ ctx: 8192 }, '实际：上下文 8K'],
    [{ ctx: 2048, gpu_layers: 33, total_layers: 33 }, '实际：显卡上 33/33 层 · 上下文 2K'],
    [{ ctx: 1000 }, '实际：上下文 1000'],
    [{ auto_fit: true, spec: 'mtp' }, '实际：按实际空闲显存自动分配 · MTP 投机解码加速'],
    [{ spec: 'ngram', safe_level: 2, vision: false }, '实际：重复内容加速（n-gram） · 兼容模式 2（KV 缓存不量化 + 关闭 Flash Attention） · 未带看图组件'],
    [{ gpu_layers: 30, total_layers: 33, vram_full: true }, /^实际：显卡上 30\/33 层显存已经几乎占满/],
    [{ gpu_layers: 0, total_layers: 33 }, /这次加载没有用上显卡/],
    [{ gpu_layers: 30, total_layers: 33 }, /有 3 层放不进显卡/],
  ];
  for (const [r, want] of cases) {
    if (want instanceof RegExp) assert.match(text(r), want, JSON.stringify(r));
    else assert.equal(text(r), want, JSON.stringify(r));
  }
  // The engine check says the GPU is not seen: the CPU warning, unless the check knows nothing.
  run(`S.run.engCheck = { unknown: false, gpu_ok: false }`);
  assert.match(text({ gpu_layers: 33, total_layers: 33 }), /这次加载没有用上显卡/);
  run(`S.run.engCheck = { unknown: true, gpu_ok: false }`);
  assert.equal(text({ gpu_layers: 33, total_layers: 33 }), '实际：显卡上 33/33 层');
  run(`S.engine = { variant: 'cpu' }; S.run.engCheck = null`);
  assert.match(text({ gpu_layers: 0, total_layers: 33 }), /^实际：显卡上 0\/33 层有 33 层放不进显卡/);
});

test('editableArgs drops the program and the options the launcher owns, keeping quoted runs whole', () => {
  const { ctx } = runContext();
  const cases = [
    ['llama-server -m "/mnt/my models/a b.gguf" --mmproj "/mnt/my models/mmproj a.gguf" -ngl 99 -c 8192 --host 127.0.0.1 --port 8686',
      '-ngl 99 -c 8192'],
    ['llama-server -m /m/a.gguf -t 2 --api-key-file /d/server-api-key --host 0.0.0.0 --port 8686 --api-key k', '-t 2'],
    ['llama-server --model /m/a.gguf --chat-template "a b" -fa off', '--chat-template "a b" -fa off'],
    ['', ''],
  ];
  for (const [command, want] of cases) assert.equal(ctx.RUN.editableArgs(command), want, command);
});

test('isBlackwell and nvDriverMajor', () => {
  const { ctx } = runContext();
  for (const [name, want] of [['NVIDIA GeForce RTX 5070 Ti', true], ['NVIDIA RTX 5000 Ada Generation', false], ['NVIDIA B200', true],
    ['NVIDIA GeForce RTX 4090', false], ['NVIDIA GB10', true], ['RTX5090', true], ['NVIDIA B2000', false], ['NVIDIA DGX Spark', true],
    ['NVIDIA RTX PRO 6000 Blackwell', true], ['', false]]) {
    assert.equal(ctx.RUN.isBlackwell(name), want, name);
  }
  for (const [text, want] of [['32.0.15.8157', 581], ['581.57', 581], ['550.54.14', 550], ['', 0], ['abc', 0], [' 580 ', 580], [null, 0]]) {
    assert.equal(ctx.RUN.nvDriverMajor(text), want, String(text));
  }
});

test('the engine warning chosen: the health warning first, else the version warning for new NVIDIA GPUs', () => {
  const { run, timers } = runContext();
  const warn = () => run('engineWarnings()').replace(/<[^>]+>/g, ' ').replace(/\s+/g, ' ').trim();
  const hw = (gpu, backend = 'cuda') => run(`S.overview = { hardware: { backend: '${backend}', gpus: [${JSON.stringify(gpu)}], primary_gpu: 0 } }`);
  const rtx50 = { name: 'NVIDIA GeForce RTX 5080', integrated: false, driver: '576.02', cuda_version: '12.9' };

  // No result yet: no health warning, the check scheduled once for the next turn.
  run(`S.engine = { variant: 'cuda-12.8' }; S.run.engCheck = null`);
  hw(rtx50);
  assert.equal(warn(), '');
  assert.equal(run('engineHealthWarn()'), '');
  assert.equal(timers.filter((t) => t.ms === 0).length, 2);

  const cases = [
    // [variant, check, gpu, start of the warning]
    ['cuda-12.4', { bad_arch: ['libggml-cuda.so'], gpu_ok: true }, rtx50, '推理引擎文件有问题，显卡用不上 这些运行库的架构和电脑不匹配：libggml-cuda.so。'],
    ['cuda-12.4', { bad_arch: [], gpu_ok: false, unknown: false, devices: '' }, rtx50, '推理引擎识别不到显卡 模型会退回 CPU'],
    ['cuda-12.4', { bad_arch: [], gpu_ok: false, unknown: true }, rtx50, 'RTX 5080 需要新版推理引擎'],
    ['cuda-12.8', { bad_arch: [], gpu_ok: true }, rtx50, ''],
    ['cuda-12', { bad_arch: [], gpu_ok: true }, rtx50, 'RTX 5080 需要新版推理引擎'],
    ['vulkan', { bad_arch: [], gpu_ok: true }, { ...rtx50, driver: '32.0.15.8157' }, '可以换成更快的 CUDA 版引擎 NVIDIA GeForce RTX 5080 的驱动（581）'],
    ['vulkan', { bad_arch: [], gpu_ok: true }, { ...rtx50, driver: '', cuda_version: '13.0' }, '可以换成更快的 CUDA 版引擎 NVIDIA GeForce RTX 5080 的驱动已经支持'],
    ['vulkan', { bad_arch: [], gpu_ok: true }, rtx50, '当前用的是 Vulkan 版引擎'],
    ['cpu', { bad_arch: [], gpu_ok: false, unknown: false }, { name: 'NVIDIA GeForce RTX 4090', integrated: false }, ''],
    ['vulkan', { bad_arch: [], gpu_ok: false, unknown: false }, { name: 'Intel Iris Xe Graphics', integrated: true }, '推理引擎识别不到显卡'],
  ];
  for (const [variant, check, gpu, want] of cases) {
    run(`S.engine = { variant: '${variant}' }; S.run.engCheck = ${JSON.stringify(check)}`);
    hw(gpu);
    const got = warn().replace(/RTX 5080/, 'RTX 5080'); // the short name comes from the overview page
    assert.ok(want ? got.includes(want.replace('NVIDIA GeForce ', '')) || got.startsWith(want) : got === '', `${variant}: ${got}`);
  }
});

test('pickGpu and setPerf', () => {
  const { ctx, run } = runContext();
  const all = ['CUDA0', 'CUDA1', 'Vulkan0'];
  const cases = [[[], '', []], [[], 'CUDA0', ['CUDA0']], [['CUDA0'], 'CUDA0', []], [['CUDA0'], 'CUDA1', ['CUDA0', 'CUDA1']],
    [['CUDA0', 'CUDA1'], 'Vulkan0', []], [['CUDA0'], '', []]];
  for (const [sel, id, want] of cases) assert.deepEqual(plain(ctx.RUN.pickGpu(sel, id, all)), want, `${sel} + ${id}`);
  // Every chip one by one ends with "all".
  let sel = [];
  for (const id of all) sel = plain(ctx.RUN.pickGpu(sel, id, all));
  assert.deepEqual(sel, []);

  const perf = [[{}, 'fa', null, ['perf_fa', 'off']], [{ perf_fa: 'off' }, 'fa', null, ['perf_fa', 'on']], [{ perf_fa: 'x' }, 'fa', null, ['perf_fa', 'off']],
    [{}, 'kv', 'f16', ['perf_kv', 'f16']], [{}, 'spec', null, ['perf_spec', 'off']], [{ perf_spec: 'off' }, 'spec', null, ['perf_spec', 'auto']],
    [{}, 'restart', null, ['auto_restart', false]], [{ auto_restart: false }, 'restart', null, ['auto_restart', true]],
    [{ auto_restart: true }, 'restart', null, ['auto_restart', false]], [{}, 'other', null, null]];
  for (const [s, k, v, want] of perf) assert.deepEqual(plain(ctx.RUN.setPerf(s, k, v)), want, `${JSON.stringify(s)} ${k}`);
  // The summary and the KV help follow the settings.
  run(`S.settings = { perf_fa: 'off', perf_spec: 'off', perf_kv: 'q4_0' }`);
  const box = run('RUN.perfOptsHtml()');
  assert.match(box, /Flash Attention <span>关<\/span><\/span> · <span>投机解码 关<\/span> · <span>KV 缓存 Q4<\/span> · <span>崩溃自动重启 开/);
  assert.match(box, /（Flash Attention 关闭时只量化 K）/);
});

test('crash decisions over level, GPU fault, automatic restart, model path and restart times', () => {
  const { run } = runContext();
  const MIN = 60000;
  const now = 100 * MIN;
  const msg = '模型进程意外退出了。\n\n退出码 0xC0000005\nline a\n\nline b';
  const cases = [
    // [info, level, auto_restart, earlier restart times, kind, level or count, message start]
    [{ gpu_error: true, model_path: '/m' }, 2, true, [], 'gpu', 3],
    [{ gpu_error: true, model_path: '/m' }, 4, false, [], 'gpu', 5],
    [{ gpu_error: true, model_path: '/m' }, 5, true, [], 'banner', '五级兼容模式都试过了'],
    [{ gpu_error: true, model_path: '' }, 1, true, [], 'banner', '模型进程意外退出了。'],
    [{ gpu_error: false, model_path: '/m' }, 1, true, [], 'again', 1],
    [{ gpu_error: false, model_path: '/m' }, 1, undefined, [now - 1000, now - 2000], 'again', 3],
    [{ gpu_error: false, model_path: '/m' }, 1, true, [now - 1000, now - 2000, now - 3000], 'banner', '10 分钟内已经自动重启了 3 次还是退出，先停下来。模型进程意外退出了。'],
    [{ gpu_error: false, model_path: '/m' }, 1, true, [now - 11 * MIN, now - 2000, now - 3000], 'again', 3],
    [{ gpu_error: false, model_path: '/m' }, 1, false, [], 'banner', '模型进程意外退出了。'],
    [{ gpu_error: false, model_path: null }, 0, true, [], 'banner', '模型进程意外退出了。'],
  ];
  for (const [info, level, auto, times, kind, what] of cases) {
    const d = plain(run(`RUN.crashDecision(${JSON.stringify({ ...info, message: msg })}, ${level}, ${JSON.stringify(auto)}, ${JSON.stringify(times)}, ${now})`));
    const label = `${JSON.stringify(info)} level ${level} auto ${auto} times ${times.length}`;
    assert.equal(d.kind, kind, label);
    if (kind === 'gpu') assert.equal(d.level, what, label);
    if (kind === 'again') assert.equal(d.times.length, what, label);
    if (kind === 'banner') assert.ok(d.message.startsWith(what), `${label}: ${d.message}`);
  }
  // The level-5 text keeps everything after the first blank line of the received message.
  const d5 = run(`RUN.crashDecision(${JSON.stringify({ gpu_error: true, model_path: '/m', message: msg })}, 5, true, [], ${now})`);
  assert.ok(d5.message.endsWith('\n\n退出码 0xC0000005\nline a\n\nline b'));
});

// A scripted native side: `answers[cmd]` is a value, a function of the arguments, or an Error to reject.
function scripted(answers) {
  const calls = [];
  const invoke = async (cmd, args) => {
    calls.push([cmd, plain(args || {})]);
    let a = answers[cmd];
    if (typeof a === 'function') a = await a(args, calls);
    if (a instanceof Error) throw a.message;
    return a === undefined ? null : a;
  };
  return { calls, invoke, of: (cmd) => calls.filter((c) => c[0] === cmd).map((c) => c[1]) };
}

test('startModel is single-flight: a second call answers the running start', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const native = scripted({
    start_model: async () => { await gate; return { port: 8686, safe_level: 0 }; },
    server_status: { running: true, ready: true, model_path: '/m/a.gguf' },
  });
  const { run } = runContext({ invoke: native.invoke });
  await settle();
  run(`S.run.path = '/m/a.gguf'; S.engine = { variant: 'cpu' }`);
  const first = run('actions').startModel({});
  const second = run('actions').startModel({ safe: 2 });
  assert.equal(run('S.run.starting'), true);
  release();
  const [a, b] = await Promise.all([first, second]);
  assert.equal(native.of('start_model').length, 1);
  assert.deepEqual(plain(a), plain(b));
  assert.equal(run('S.run.starting'), false);
  // Once it ended, a new call starts again.
  await run('actions').startModel({ safe: 2 });
  assert.deepEqual(native.of('start_model').map((a) => a.safe), [null, 2]);
});

test('a crash while a start is finishing: its own server restarts anew, an older one joins the start', async () => {
  // [what, the start has its reply when the crash comes, starts asked]
  for (const [what, answered, want] of [
    ['the started server died before the start ended', true, [null, 0]],
    ['an older server died while a new one is starting', false, [null]],
  ]) {
    let replyGate;
    let statusGate;
    const reply = new Promise((r) => { replyGate = r; });
    const status = new Promise((r) => { statusGate = r; });
    let started = 0;
    let replied = false;
    const native = scripted({
      // The first start waits for the test; every later one answers at once.
      start_model: async () => {
        if (started++ === 0) await reply;
        replied = true;
        return { port: 8686, safe_level: 0 };
      },
      // The first start's closing status check waits for the test, so the crash comes while it runs;
      // the dead server is gone from it.
      server_status: async () => {
        if (replied && started === 1) await status;
        return answered && started === 1 ? { running: false, ready: false } : { running: true, ready: true, model_path: '/m/a.gguf' };
      },
    });
    const { run, fire } = runContext({ invoke: native.invoke });
    await settle();
    run(`S.run.path = '/m/a.gguf'; S.engine = { variant: 'cpu' }; S.settings = { auto_restart: true }`);
    const first = run('actions').startModel({});
    if (answered) {
      replyGate();
      await settle();
    }
    const crash = fire('server-crashed', { gpu_error: false, model_path: '/m/a.gguf', message: 'x' });
    await settle();
    replyGate();
    statusGate();
    await Promise.all([first, crash]);
    assert.deepEqual(native.of('start_model').map((a) => a.safe), want, what);
    assert.equal(run('S.server.ready'), true, what);
  }
});

test('an engine crash on Vulkan below level 3 is retried once at level 3; on CUDA never', async () => {
  for (const [variant, safe, want] of [['vulkan', null, [null, 3]], ['vulkan', 3, [3]], ['cuda-12.4', null, [null]]]) {
    const native = scripted({ start_model: new Error('ENGINE_CRASH|推理引擎刚启动就退出了'), server_status: { running: false, ready: false } });
    const { run, toasts } = runContext({ invoke: native.invoke });
    await settle();
    const statusAsked = native.of('server_status').length;
    run(`S.run.path = '/m/a.gguf'; S.engine = { variant: '${variant}' }`);
    await run('actions').startModel(safe === null ? {} : { safe });
    assert.deepEqual(native.of('start_model').map((a) => a.safe), want, `${variant} ${safe}`);
    assert.equal(toasts.includes('引擎启动失败，正在换兼容模式重试…'), want.length === 2);
    assert.ok(toasts.includes('推理引擎刚启动就退出了') && !toasts.some((t) => t.startsWith('ENGINE_CRASH|')));
    assert.equal(run('S.run.error'), 'ENGINE_CRASH|推理引擎刚启动就退出了');
    assert.equal(run('S.run.starting'), false);
    assert.equal(native.of('server_status').length - statusAsked, 1, 'the outcome is settled once');
  }
});

test('a GPU fault restarts one level higher and answers again only the chat whose local reply broke off', async () => {
  for (const streaming of [true, false]) {
    const native = scripted({
      start_model: (args) => ({ port: 8686, safe_level: args.safe }),
      server_status: { running: true, ready: true, model_path: '/m/a.gguf' },
    });
    const { run, timers, toasts, fire } = runContext({ invoke: native.invoke });
    await settle();
    run(`S.run.path = '/m/a.gguf'; S.run.actual = { safe_level: 2 }; S.settings = { auto_restart: false };
      S.streaming = ${streaming}; S.chat.id = 'c7'; S.page = 'chat'; globalThis.__retried = [];
      globalThis.retryLast = (id) => __retried.push(id);`);
    await fire('server-crashed', { gpu_error: true, model_path: '/m/a.gguf', message: 'x' });
    assert.deepEqual(native.of('start_model').map((a) => a.safe), [3]);
    assert.equal(run('S.run.autoRecovering'), false);
    assert.ok(toasts.includes('显卡计算出错，正在切换兼容模式 3 重新启动…'));
    const retry = timers.filter((t) => t.ms === 300);
    assert.equal(retry.length, streaming ? 1 : 0, `streaming ${streaming}`);
    for (const t of retry) t.fn();
    assert.deepEqual(plain(run('__retried')), streaming ? ['c7'] : []);
  }
});

test('a failed option save puts the page value back', async () => {
  const native = scripted({ save_settings: new Error('写入失败'), plan_model: null });
  const { run } = runContext({ invoke: native.invoke });
  await settle();
  run(`S.settings = { perf_fa: 'on', lan_access: false, engine_cpu: false, gpu_devices: [] }; S.server = { running: true }`);
  await run('actions').setPerf({ k: 'fa' });
  await run('actions').toggleLan({});
  await run('actions').useCpuEngine({});
  assert.deepEqual(plain(run('[S.settings.perf_fa, S.settings.lan_access, S.settings.engine_cpu, !!S.run.perfDirty]')), ['on', false, false, false]);
  assert.equal(native.of('install_engine').length, 0);
  assert.equal(native.of('save_settings').length, 3);
});

test('without an engine the run page offers the import too; an import clears the failed download of the last install', async () => {
  const imported = { tag: 'b7000', variant: 'cpu', server_path: '/opt/llama/llama-server' };
  const { run, toasts } = runContext({ invoke: async (cmd) => (cmd === 'import_engine_dir' || cmd === 'import_engine_zip' ? imported : null) });
  await settle();
  run('S.engine = null');
  const card = run('engineCard()');
  for (const act of ['installEngine', 'importEngineDir', 'importEngine']) assert.ok(card.includes(`data-act="${act}"`), `${act}: ${card}`);
  assert.ok(card.includes('手动导入引擎'), card);
  for (const [act, toastText] of [['importEngineDir', '已改用 /opt/llama 里的引擎（b7000）'], ['importEngine', '引擎导入完成']]) {
    run(`S.engine = null; S.downloads.engine = { id: 'engine', status: 'error', message: '引擎下载失败（x）。可以用「手动导入引擎」' }`);
    assert.ok(run('engineCard()').includes('下载失败'));
    await run(`actions.${act}()`);
    assert.equal(run('S.downloads.engine'), undefined, act);
    assert.equal(run('S.engine.tag'), 'b7000', act);
    assert.equal(toasts.at(-1), toastText);
    assert.ok(!run("dlSlot('engine', 'x')").includes('下载失败'), act);
  }
});
