// app/run.js — the run page: choosing a local chat model, its placement plan, the run options and
// launch arguments, the one model start of the front end (`actions.startModel`), the load card and the
// server card, the server log, the engine's health warnings and engine actions, and the recovery after
// a model-server crash.
//
// Other pages start models only through `actions.startModel` and then read `S.server.ready`. A start
// is single-flight: a call while one runs answers that start's outcome, so a crash restart, the button
// and the chat never overlap (the native side would cancel the older launch). The load card and the
// log are rewritten in place; the page is rebuilt by `render()` only on state changes and by the
// 2-second statistics poll (which waits while a reply streams).

// ---- Constants ----

const CTX_CHOICES = [[0, '自动'], [8192, '8K'], [16384, '16K'], [32768, '32K'], [65536, '64K']];
const LOAD_STEPS = ['准备', '读取模型', '分配缓存', '预热', '完成'];
const SAFE_LABELS = ['', 'KV 缓存不量化', 'KV 缓存不量化 + 关闭 Flash Attention',
  'KV 缓存不量化 + 关闭 Flash Attention 和 CUDA Graphs', '在第 3 级基础上不加载看图组件', '再改用 cuBLAS 计算、调小批次'];
const KV_CHOICES = [['q8_0', 'Q8（推荐）', 'Q8'], ['f16', 'F16 最准', 'F16'], ['q4_0', 'Q4 最省', 'Q4']];
const RUN_TIMES = { loadPoll: 1000, statsPoll: 2000, crashWindow: 600000, retryDelay: 300 };
const AUTO_RESTARTS = 3;
const MAX_SAFE = 5;
const LOG_DRAWN = 200;
const LEVEL5_TEXT = '五级兼容模式都试过了，还是出显卡计算错误。如果换别的模型也一样，问题多半不在模型，而在推理引擎版本或显卡本身。可以按顺序试：① 日志第一行有引擎版本号，到「设置 → 推理引擎」换一个旧一点的版本（手动导入 llama.cpp 官方 Releases 里一两周前的 cuda-12.4 包）；② 关掉显卡超频 / 降压工具（MSI Afterburner、挖矿软件等），恢复默认频率和功耗；③ 用 DDU 卸干净后重装 NVIDIA 驱动。';

// The GPU makers' Linux driver pages.
const DRIVER_PAGES = {
  nvidia: 'https://www.nvidia.com/en-us/drivers/unix/',
  amd: 'https://www.amd.com/en/support/download/linux-drivers.html',
  intel: 'https://dgpu-docs.intel.com/driver/installation.html',
};
const LLAMA_ARGS_DOC = 'https://github.com/ggml-org/llama.cpp/blob/master/tools/server/README.md';

Object.assign(S, { engCheck: null });

// ---- Small rules ----

// Whole seconds (negative counts as 0): "{m} 分 {s} 秒" from a minute up, else "{s} 秒".
function fmtDur(seconds) {
  const r = Math.max(0, Math.round(num(seconds)));
  return r >= 60 ? `${Math.floor(r / 60)} 分 ${r % 60} 秒` : `${r} 秒`;
}

// The disk of `S.overview.hardware.disks` that holds `path`: the longest mount point containing it as
// whole path components (so "/mnt/d" never claims "/mnt/data"); null when none.
function diskOfPath(path) {
  const disks = (S.overview && S.overview.hardware && S.overview.hardware.disks) || [];
  let best = null;
  for (const d of disks) {
    const mount = String(d.mount || '');
    if (mountHolds(mount, String(path || '')) && (!best || mount.length > String(best.mount).length)) best = d;
  }
  return best;
}

// One log line as coloured markup: an error, a warning or a launcher line; a leading timestamp of four
// dot-separated numbers in the comment colour. Everything is escaped.
function logLine(line) {
  const text = String(line === null || line === undefined ? '' : line);
  const m = /^\d+\.\d+\.\d+\.\d+\s*/.exec(text);
  const stamp = m ? `<span class="t-com">${esc(m[0])}</span>` : '';
  const rest = m ? text.slice(m[0].length) : text;
  let cls = '';
  if (/(^|\s)E(?=\s|$)|error|错误|失败|illegal|misaligned/i.test(text)) cls = 't-del';
  else if (/(^|\s)W(?=\s|$)|warn/i.test(text)) cls = 't-warn';
  else if (text.startsWith('[Quillark]')) cls = 't-fn';
  return stamp + (cls ? `<span class="${cls}">${esc(rest)}</span>` : esc(rest));
}

// The load step of a native stage text (0 to 4).
function stepOf(stage) {
  const s = String(stage || '');
  if (s.includes('读取模型权重')) return 1;
  if (s.includes('看图') || s.includes('缓存')) return 2;
  if (s.includes('预热')) return 3;
  if (s.includes('就绪')) return 4;
  return 0;
}

// What the load card shows for the progress record `L` (or null), the launcher note and the disk of
// the model file: {stage, step, pct (or null), detail, hints, running}.
function loadFacts(L, note, disk) {
  const running = !!(L && L.running);
  const stage = running ? String(L.stage || '') : '读取模型信息、准备启动参数';
  const step = running ? stepOf(L.stage) : 0;
  const fraction = running ? num(L.fraction) : -1;
  const hasFraction = running && L.fraction !== null && L.fraction !== undefined && fraction >= 0;
  const read = running ? num(L.read_bytes) : 0;
  const total = running ? num(L.total_bytes) : 0;
  const speed = running ? num(L.speed_bps) : 0;
  let pct = [2, null, 88, 95, 100][step];
  if (step === 1) pct = hasFraction ? 5 + Math.round(fraction * 80) : null;
  const remaining = hasFraction && speed > 1000000 ? (total - read) / speed : null;
  let detail = '';
  if (running) {
    if (step === 1 && hasFraction) {
      detail = `已读取 ${fmtGB(read)} / ${fmtGB(total)} · ${fmtSpeed(speed)}`;
      if (remaining !== null && fraction < 0.99) detail += ` · 还需约 ${fmtDur(remaining)}`;
    } else if (step === 3) detail = '第一次计算，通常几秒到几十秒';
    else if (step === 2) detail = '在显卡上分配对话缓存';
    else if (step === 0 && num(L.elapsed_s) > 8) {
      detail = '按显卡空闲显存计算怎么分配模型' + (read > 0 ? `，已读取 ${fmtGB(read)}` : '');
    }
  }
  const hints = [];
  if (note) hints.push(note);
  if (step <= 1 && disk && disk.is_ssd === false) {
    hints.push(`模型放在机械硬盘（${disk.mount}）上，读取慢。建议在「设置」里把模型目录改到固态硬盘，再把模型文件夹移过去，以后加载只要十几秒。`);
  } else if (step === 1 && hasFraction && num(L.elapsed_s) > 20 && speed < 80 * 1048576 && fraction < 0.95) {
    hints.push(`读取速度只有 ${fmtSpeed(speed)}，偏慢：可能是机械硬盘、U 盘 / 移动硬盘，或杀毒软件在扫描模型文件（可把模型目录加入白名单）。`);
  }
  if (step === 1 && running && !hasFraction) {
    hints.push('这个模型比可用内存还大，一部分要从硬盘按需读取，第一次加载和第一次回答都会比较慢。');
  }
  return { stage, step, pct, detail, hints, running };
}

// The editable part of a command line: tokens are double-quoted runs (quotes kept) or runs of non-blank
// characters; the program, and the options the launcher sets itself with their values, are dropped.
function editableArgs(command) {
  const tokens = String(command || '').match(/"[^"]*"|[^\s"]+/g) || [];
  const out = [];
  const owned = ['-m', '--model', '--mmproj', '--host', '--port', '--api-key', '--api-key-file'];
  for (let i = 1; i < tokens.length; i++) {
    if (owned.includes(tokens[i])) {
      i++;
      continue;
    }
    out.push(tokens[i]);
  }
  return out.join(' ');
}

// A new-generation NVIDIA GPU (Blackwell) by its name.
function isBlackwell(name) {
  const n = String(name || '').toLowerCase();
  if (n.includes('blackwell') || n.includes('gb10') || n.includes('dgx spark') || /\b(b100|b200|b300)\b/.test(n)) return true;
  const m = /rtx\s*(\d{4})(?!\d)/.exec(n);
  return !!m && ['5050', '5060', '5070', '5080', '5090'].includes(m[1]);
}

// The NVIDIA driver's major version of a driver text: "581.57" or the Windows form "32.0.15.8157".
function nvDriverMajor(text) {
  const parts = String(text || '').trim().split('.');
  const digits = parts.length >= 4 ? (parts[2].slice(-1) + parts[3]).slice(0, 3) : parts[0];
  return /^\d+$/.test(digits) ? Number(digits) : 0;
}

function hardware() {
  return (S.overview && S.overview.hardware) || null;
}

// The hardware has a discrete GPU, or names a primary GPU (an integrated one in place of a discrete).
function hasGpuToUse() {
  const hw = hardware();
  return !!hw && ((hw.gpus || []).some((g) => !g.integrated) || primaryGpu() !== null);
}

function localModel(path) {
  return (S.local || []).find((m) => m.path === path) || null;
}

function runningThis() {
  return !!S.server.running && !!S.run.path && S.server.model_path === S.run.path;
}

// The engine download slot around `inner` (its progress replaces the buttons while it runs).
function engineSlot(inner) {
  return dlSlot('engine', inner);
}

// ---- Engine health and engine actions ----

const engState = { busy: false, done: false };

async function runEngineCheck() {
  if (engState.busy || engState.done || !S.engine) return;
  engState.busy = true;
  engState.done = true;
  try {
    S.engCheck = (await invoke('engine_check', {})) || null;
  } catch (e) {
    S.engCheck = null;
  }
  engState.busy = false;
  if (S.page === 'run' || S.page === 'overview' || S.page === 'settings') render();
}

function alertCard(title, text, extra, cls = 'alert') {
  return `<div class="${cls} eng-warn"><b>${esc(title)}</b><p>${text}</p>${extra}</div>`;
}

function fixRow(inner) {
  return `<div class="eng-fix">${engineSlot(inner)}</div>`;
}

// The first health warning that applies; schedules the first check of the run and shows nothing
// meanwhile. A failed check is not asked again before the next install.
function engineHealthWarn() {
  if (!S.engine) return '';
  if (!S.engCheck) {
    if (!engState.busy && !engState.done) setTimeout(runEngineCheck, 0);
    return '';
  }
  const c = S.engCheck;
  const fix = fixRow('<button class="btn primary" data-act="installEngine" data-force="1">重新安装推理引擎</button>');
  if (Array.isArray(c.bad_arch) && c.bad_arch.length) {
    return alertCard('推理引擎文件有问题，显卡用不上',
      `这些运行库的架构和电脑不匹配：${esc(c.bad_arch.join('、'))}。现在模型只能在 CPU 上跑，速度会非常慢。点下面重新安装就能修好（旧版本软件的引擎下载有这个问题，已修复）。`, fix);
  }
  if (!c.unknown && !c.gpu_ok && S.engine.variant !== 'cpu' && hasGpuToUse()) {
    const devices = String(c.devices || '').trim() ? `<pre class="cmd">${esc(c.devices)}</pre>` : '<p>（没有输出）</p>';
    return alertCard('推理引擎识别不到显卡', '模型会退回 CPU 运行，速度很慢。可以先重新安装推理引擎；还不行的话，更新显卡驱动后重启电脑再试。',
      `<details class="eng-devices"><summary>引擎的检测结果</summary>${devices}</details>${fix}`);
  }
  return '';
}

// The engine-version warning for new-generation NVIDIA GPUs.
function engineGpuWarn() {
  const gpu = primaryGpu();
  if (!gpu || !isBlackwell(gpu.name)) return '';
  const v = (S.engine && S.engine.variant) || '';
  const name = shortGpu(gpu.name);
  const m = /^cuda-(\d+)\.(\d+)/.exec(v);
  const outdated = (m && (Number(m[1]) < 12 || (Number(m[1]) === 12 && Number(m[2]) < 8))) || v === 'cuda' || v === 'cuda-12';
  if (outdated) {
    return alertCard(`${name} 需要新版推理引擎`,
      `当前装的是 ${esc(v)} 版，这块显卡要 CUDA 12.8 以上的引擎，否则加载模型会失败。点下面重新安装，软件会自动选对版本。`,
      fixRow('<button class="btn primary" data-act="installEngine">重新安装推理引擎</button>'));
  }
  if (v !== 'vulkan') return '';
  const d = nvDriverMajor(gpu.driver);
  const cuda = parseFloat(gpu.cuda_version);
  if (d >= 580 || (Number.isFinite(cuda) && cuda >= 13)) {
    const text = d ? `${esc(name)} 的驱动（${d}）已经支持 CUDA 版，当前装的是 Vulkan 版。点下面重新安装，速度更快。`
      : `${esc(name)} 的驱动已经支持 CUDA 版，当前装的是 Vulkan 版。点下面重新安装，速度更快。`;
    return alertCard('可以换成更快的 CUDA 版引擎', text,
      fixRow('<button class="btn primary" data-act="installEngine">换成 CUDA 版</button>'));
  }
  return alertCard('当前用的是 Vulkan 版引擎',
    `${esc(name)} 的显卡驱动版本较旧，装不了更快的 CUDA 版。把 NVIDIA 显卡驱动更新到 580 以上，再到「设置」点「更新到最新版」，可以换成 CUDA 版，速度更快。`,
    '', 'warn');
}

// The notice shown while no engine is installed.
function engineCard() {
  const hw = hardware();
  const names = { cuda: 'CUDA（N 卡）', vulkan: 'Vulkan（显卡通用）', metal: 'Metal（Apple 芯片）' };
  const line = hw ? `<p>将自动下载 llama.cpp 官方 ${names[hw.backend] || 'CPU'} 版本。</p>` : '';
  return `<div class="card eng-card"><div><b>先安装推理引擎</b>${line}</div>` +
    fixRow('<button class="btn primary" data-act="installEngine">一键安装</button>') + '</div>';
}

// The warnings a page shows at its top: the health warning, else the engine-version warning.
function engineWarnings() {
  return engineHealthWarn() || engineGpuWarn();
}

async function installEngine(force) {
  const start = { id: 'engine', status: 'downloading', done: 0, total: 0, speed: 0, file_index: 0, file_count: 1, message: '' };
  S.downloads.engine = start;
  render();
  const before = S.engine ? [S.engine.tag, S.engine.variant] : null;
  try {
    const info = await call('install_engine', { force: !!force });
    S.engine = info;
    delete S.downloads.engine;
    S.engCheck = null;
    engState.done = false;
    quiet(runEngineCheck());
    const gpu = primaryGpu();
    if (before && info && before[0] === info.tag && before[1] === info.variant) {
      toast(`已经是最新版本（${info.tag}），不用更新`, 6000);
    } else if (info && info.variant === 'vulkan' && gpu && isBlackwell(gpu.name)) {
      toast('已安装 Vulkan 版推理引擎。显卡驱动更新到 580 以上后，再点「更新到最新版」可以换成更快的 CUDA 版', 6000);
    } else if (info) {
      toast(`推理引擎已安装：${info.tag} · ${info.variant}`, 6000);
    }
    quiet(loadOverview(false));
  } catch (e) {
    // The call showed the failure; the download events give the slot its failed or paused state. A
    // failure before any download began (no fitting package) sent none: the starting entry goes, so
    // the slot shows its button again.
    if (S.downloads.engine === start) delete S.downloads.engine;
  }
  render();
}

// Switches `engine_cpu` and saves it; the page's value goes back when the save fails.
async function saveEngineCpu(on) {
  const before = S.settings.engine_cpu;
  S.settings.engine_cpu = on;
  try {
    await call('save_settings', { settings: S.settings });
    return true;
  } catch (e) {
    S.settings.engine_cpu = before;
    render();
    return false;
  }
}

Object.assign(actions, {
  installEngine(d) {
    return installEngine(d && d.force === '1');
  },
  async importEngine() {
    let info = null;
    try {
      info = await call('import_engine_zip', {});
    } catch (e) {
      return;
    }
    if (!info) return;
    S.engine = info;
    toast('引擎导入完成');
    quiet(loadOverview(false));
    render();
  },
  async importEngineDir() {
    let info = null;
    try {
      info = await call('import_engine_dir', {});
    } catch (e) {
      return;
    }
    if (!info) return;
    S.engine = info;
    const folder = String(info.server_path || '').replace(/\/[^/]*$/, '');
    toast(`已改用 ${folder} 里的引擎（${info.tag}）`);
    quiet(loadOverview(false));
    render();
  },
  async toggleEngineCpu() {
    if (!S.settings) return;
    const on = !S.settings.engine_cpu;
    if (!(await saveEngineCpu(on))) return;
    render();
    if (S.engine) {
      toast(on ? '正在换成 CPU 版引擎…' : '正在换回显卡加速版引擎…', 5000);
      await installEngine(true);
    }
  },
  async useCpuEngine() {
    if (!S.settings) return;
    if (!(await saveEngineCpu(true))) return;
    S.run.error = '';
    toast('正在换成 CPU 版引擎，装好后点「启动模型」即可', 6000);
    render();
    await installEngine(true);
  },
});

// ---- Run options and launch arguments ----

function isLanOn() {
  return !!(S.settings && S.settings.lan_access);
}

// The launch-arguments box under the plan.
function argsHtml(run) {
  const plan = run.plan;
  if (!plan) return '';
  const saved = String(plan.custom_args || '');
  if (run.argsFor !== run.path) {
    run.argsFor = run.path;
    run.argsDraft = saved;
  }
  const draft = String(run.argsDraft === undefined ? saved : run.argsDraft);
  const open = run.argsOpen || saved.trim() !== '';
  const here = runningThis();
  const command = String(plan.command || '');
  const shown = typeof HL !== 'undefined' && HL && HL.highlight ? HL.highlight(command, 'sh') : esc(command);
  const changed = draft.trim() !== saved.trim();
  return `<details class="args-box" data-open="argsOpen"${open ? ' open' : ''}>` +
    '<summary>高级：启动参数' + (saved.trim() ? ' <span class="tag">已自定义</span>' : '') + '</summary>' +
    `<p class="muted">软件自动生成的启动命令${saved.trim() ? '（已包含你的自定义参数）' : ''}：</p>` +
    `<pre class="cmd" id="runCmd">${shown}</pre>` +
    `<label class="args-label" for="customArgs">自定义启动参数</label>` +
    '<textarea id="customArgs" class="input args-input" rows="2" data-input="argsDraft" spellcheck="false" placeholder="例如：-c 32768 -ngl 99 --temp 0.6 --top-k 20 --jinja">' +
    `${esc(draft)}</textarea>` +
    `<p class="muted help">这里写的参数会<b>替换</b>自动生成的同一项（例如写 <code>-ngl 24 -c 2048</code>，命令里就不再有 -ngl 999、-c 32768），没写的保持自动。` +
    `也可以点「填入当前全部参数」，在原命令基础上直接改数字。不用写模型路径、--host、--port（由软件管理）。` +
    `写了 -ngl、-c、-ot、--n-cpu-moe 等显存相关参数后，软件不再自动分配显存。只对这个模型生效` +
    `${here ? '<b>，重新启动模型后生效</b>' : ''}。</p>` +
    `<div class="row-btns">` +
    `<button class="btn primary sm" data-act="saveArgs"${changed ? '' : ' disabled'}>保存参数</button>` +
    `<button class="btn sm" data-act="fillArgs">填入当前全部参数</button>` +
    (saved.trim() ? '<button class="btn sm" data-act="clearArgs">清空，恢复自动</button>' : '') +
    (here && saved.trim() && !changed ? '<button class="btn soft sm" data-act="restartModel">重新启动模型</button>' : '') +
    `<a href="#" class="link" data-act="extLink" data-url="${esc(LLAMA_ARGS_DOC)}">llama-server 参数说明</a>` +
    `</div></details>`;
}

// The GPUs the engine sees, when there are two or more.
function engineGpus() {
  const list = S.engCheck && Array.isArray(S.engCheck.gpus) ? S.engCheck.gpus : [];
  return list;
}

// The chosen device ids among the engine's GPUs; empty means all.
function chosenGpus() {
  const ids = engineGpus().map((g) => g.id);
  const stored = (S.settings && Array.isArray(S.settings.gpu_devices)) ? S.settings.gpu_devices : [];
  return stored.filter((id) => ids.includes(id));
}

// The GPU list after a click on the chip `id` (empty id: all). A list holding every GPU becomes empty.
function pickGpu(selected, id, all) {
  if (!id) return [];
  const next = selected.includes(id) ? selected.filter((x) => x !== id) : [...selected, id];
  return all.every((x) => next.includes(x)) ? [] : next;
}

function gpuPickHtml() {
  const gpus = engineGpus();
  if (gpus.length < 2) return '';
  const sel = chosenGpus();
  const chips = [`<button class="chip${sel.length ? '' : ' on'}" data-act="pickGpu" data-id="" title="模型自动分到几张卡上，能跑更大的模型">全部 ${gpus.length} 张</button>`];
  for (const g of gpus) {
    const size = g.mib ? ` · ${Math.round(num(g.mib) / 1024)} GB` : '';
    chips.push(`<button class="chip${sel.includes(g.id) ? ' on' : ''}" data-act="pickGpu" data-id="${esc(g.id)}" title="${esc(g.id)}">` +
      `<span data-noi18n>${esc(shortGpu(g.name))}</span>${size}</button>`);
  }
  const dirty = S.server.running && S.run.gpuDirty
    ? '<p class="dirty">重新启动模型后生效 <button class="btn soft sm" data-act="restartModel">立即重启</button></p>' : '';
  return `<div class="opt gpu-pick"><div class="opt-title">使用哪张显卡</div><div class="chips">${chips.join('')}</div>` +
    `<p class="muted help">选「全部」会把模型分到几张卡上，能跑更大的模型；只选一张更稳定，另一张可以留给画图、游戏。</p>${dirty}</div>`;
}

// The next value of a speed option `k` ("fa", "kv", "spec", "restart"), given the settings.
function setPerf(settings, k, v) {
  const s = settings || {};
  if (k === 'fa') return ['perf_fa', s.perf_fa === 'off' ? 'on' : 'off'];
  if (k === 'kv') return ['perf_kv', v];
  if (k === 'spec') return ['perf_spec', s.perf_spec === 'off' ? 'auto' : 'off'];
  if (k === 'restart') return ['auto_restart', s.auto_restart === false];
  return null;
}

function runSwitch(on, act, extra = '') {
  return `<button type="button" class="switch${on ? ' on' : ''}" role="switch" aria-checked="${on ? 'true' : 'false'}" ` +
    `data-act="${act}"${extra}><span class="knob"></span></button>`;
}

function optRow(title, help, control) {
  return `<div class="opt-row"><div><div class="opt-title">${title}</div><div class="muted help">${help}</div></div>${control}</div>`;
}

function perfOptsHtml() {
  const s = S.settings || {};
  const fa = s.perf_fa !== 'off';
  const spec = s.perf_spec !== 'off';
  const kv = KV_CHOICES.find((c) => c[0] === s.perf_kv) || KV_CHOICES[0];
  const restart = s.auto_restart !== false;
  const onOff = (b) => (b ? '开' : '关');
  const kvButtons = KV_CHOICES.map((c) => `<button class="${c[0] === kv[0] ? 'on' : ''}" role="radio" aria-checked="${c[0] === kv[0]}" ` +
    `data-act="setPerf" data-k="kv" data-v="${c[0]}">${c[1]}</button>`).join('');
  const dirty = S.server.running && S.run.perfDirty
    ? '<p class="dirty">重新启动模型后生效 <button class="btn soft sm" data-act="restartModel">立即重启</button></p>' : '';
  return `<details class="perf-box" data-open="perfOpen"${S.run.perfOpen ? ' open' : ''}>` +
    `<summary><span class="opt-title">推理加速与稳定性</span> <span class="muted">` +
    `<span>Flash Attention <span>${onOff(fa)}</span></span> · <span>投机解码 ${onOff(spec)}</span> · <span>KV 缓存 ${kv[2]}</span> · <span>崩溃自动重启 ${onOff(restart)}</span></span></summary>` +
    optRow('Flash Attention', '更快、更省显存，建议一直开着', runSwitch(fa, 'setPerf', ' data-k="fa"')) +
    optRow('投机解码加速', '先猜后面几个词、一次检查，回答内容不变只是更快：带 MTP 的模型（文件名一般有 MTP）在 N 卡 / A 卡上约快 1.3～1.7 倍；其他模型在改写文档、改代码这类大量照抄原文的任务上明显变快。启动失败会自动关掉',
      runSwitch(spec, 'setPerf', ' data-k="spec"')) +
    `<div class="opt-row col"><div class="opt-title">KV 缓存精度</div><div class="seg" role="radiogroup">${kvButtons}</div>` +
    `<div class="muted help">Q8：显存占用减半，质量几乎不变；F16：最准但更占显存；Q4：显存最省，能开更长的上下文，回答质量略降${fa ? '' : '（Flash Attention 关闭时只量化 K）'}。</div></div>` +
    optRow('崩溃自动重启', '模型进程意外退出时自动重新启动；显卡计算出错会自动换兼容模式', runSwitch(restart, 'setPerf', ' data-k="restart"')) +
    dirty + '</details>';
}

// Saves the settings with `key` set to `value`; the page's value goes back when the save fails.
async function saveOption(key, value) {
  const before = S.settings[key];
  S.settings[key] = value;
  try {
    await call('save_settings', { settings: S.settings });
    return true;
  } catch (e) {
    S.settings[key] = before;
    render();
    return false;
  }
}

Object.assign(actions, {
  fillArgs() {
    S.run.argsDraft = editableArgs(S.run.plan ? S.run.plan.command : '');
    S.run.argsOpen = true;
    render();
    const box = $('#customArgs');
    if (box) box.focus();
  },
  async saveArgs() {
    const path = S.run.path;
    let ignored = null;
    try {
      ignored = await call('set_custom_args', { path, args: String(S.run.argsDraft || '') });
    } catch (e) {
      return;
    }
    const names = Array.isArray(ignored) ? ignored : [];
    if (names.length) toast(`已保存（${names.join(' ')} 由软件管理，已忽略）`, 5000);
    else if (runningThis()) toast('已保存，重新启动模型后生效', 5000);
    else toast('已保存，启动模型时生效', 5000);
    S.run.argsOpen = true;
    await refreshPlan();
  },
  async clearArgs() {
    S.run.argsDraft = '';
    try {
      await call('set_custom_args', { path: S.run.path, args: '' });
    } catch (e) {
      return;
    }
    toast('已恢复自动参数');
    await refreshPlan();
  },
  async pickGpu(d) {
    if (!S.settings) return;
    const next = pickGpu(chosenGpus(), d.id || '', engineGpus().map((g) => g.id));
    if (!(await saveOption('gpu_devices', next))) return;
    if (S.server.running) S.run.gpuDirty = true;
    try {
      await refreshPlan();
    } catch (e) {
      // The plan stays as it was.
    }
    render();
  },
  async setPerf(d) {
    if (!S.settings) return;
    const change = setPerf(S.settings, d.k, d.v);
    if (!change) return;
    if (!(await saveOption(change[0], change[1]))) return;
    if (d.k !== 'restart' && S.server.running) S.run.perfDirty = true;
    render();
  },
  async toggleLan() {
    if (!S.settings) return;
    if (!(await saveOption('lan_access', !S.settings.lan_access))) return;
    if (S.server.running) toast('重新启动模型后生效');
    await refreshPlan();
  },
});

// ---- Page ----

function layerRow(title, used, cap, note, cls) {
  const width = cap > 0 ? Math.min(100, (used / cap) * 100) : (used > 0 ? 8 : 0);
  const amount = cap > 0 ? `${fmtGB(used)} / ${fmtGB(cap)}` : fmtGB(used);
  return `<div class="layer"><div class="layer-head"><span>${title}</span><span class="num">${amount}</span></div>` +
    `<div class="bar thin"><span class="${cls}" style="width:${width.toFixed(1)}%"></span></div>` +
    `<div class="muted help">${esc(note || '')}</div></div>`;
}

function planCard() {
  const reply = S.run.plan;
  if (!reply || !reply.plan) return '<div class="card plan-card"><p class="muted">正在计算…</p></div>';
  const p = reply.plan;
  const hw = hardware() || {};
  const gpu = primaryGpu();
  const gpuUsed = num(p.gpu_bytes) > 0 ? num(p.gpu_bytes) + num(p.kv_bytes) : 0;
  const mem = hw.memory || {};
  return `<div class="card plan-card"><h3>自动分层规划</h3><p class="muted">${esc(p.summary || '')}</p>` +
    layerRow(gpu ? `显卡 · <span data-noi18n>${esc(gpu.name)}</span>` : '显卡 · 无独立显卡', gpuUsed, gpu ? num(gpu.vram_bytes) : 0, p.gpu_note, 'c-gpu') +
    layerRow(`内存 · ${esc(mem.kind || '未知')}`, num(p.server_ram_bytes), num(mem.total_bytes), p.ram_note, 'c-ram') +
    layerRow('硬盘 · 按需读取', num(p.disk_bytes), 0, p.disk_note, 'c-disk') +
    argsHtml(S.run) + '</div>';
}

function settingsCard(model) {
  const reply = S.run.plan;
  const plan = reply && reply.plan;
  const ctxNow = plan ? ` · 当前 ${Math.round(num(plan.ctx) / 1024)}K` : '';
  const ctxButtons = CTX_CHOICES.map(([v, label]) => `<button class="${S.run.ctx === v ? 'on' : ''}" role="radio" ` +
    `aria-checked="${S.run.ctx === v}" data-act="ctx" data-v="${v}">${label}</button>`).join('');
  const here = runningThis();
  let speed = ['预计速度', plan ? fmtTps(plan.est_tps).replace(/^约 /, '') : '—'];
  if (here && S.server.ready && S.run.lastTps !== null && S.run.lastTps !== undefined) {
    speed = ['实际速度', `${num(S.run.lastTps).toFixed(1)} tok/s`];
  }
  const bytes = model && model.info ? num(model.info.total_bytes) : 0;
  const disk = model ? diskOfPath(model.path) : null;
  const firstLoad = bytes > 0 ? `约 ${fmtDur(Math.round(bytes / GB / (disk && disk.is_ssd === false ? 0.15 : 1.5) + 5))}` : '—';
  let buttons;
  if (here) {
    buttons = '<button class="btn" data-act="stopModel">停止模型</button>' +
      (S.server.ready ? '<button class="btn primary" data-act="go" data-page="chat">开始对话</button>' : '');
  } else {
    const label = S.run.starting ? '正在启动…' : (S.server.running ? '切换到这个模型' : '启动模型');
    const off = S.run.starting || !S.engine || !reply;
    buttons = `<button class="btn primary lg" data-act="startModel"${off ? ' disabled' : ''}>${label}</button>`;
  }
  return `<div class="card set-card">` +
    `<div class="opt-title">上下文长度${ctxNow}</div><div class="seg" role="radiogroup">${ctxButtons}</div>` +
    `<p class="muted help">越长越能读长文档，但更占显存。「自动」会选不降速的最大值。</p>` +
    optRow('思考模式', '先想再答，更准但更慢（支持的模型才有效）', runSwitch(S.thinking, 'toggleThinking')) +
    gpuPickHtml() + perfOptsHtml() +
    optRow('局域网访问', '让手机、其他电脑也能调用这里的 API', runSwitch(isLanOn(), 'toggleLan')) +
    `<div class="figs"><div><div class="muted">${speed[0]}</div><div class="fig">${speed[1]}</div></div>` +
    `<div><div class="muted">首次加载</div><div class="fig">${firstLoad}</div></div></div>` +
    `<div class="row-btns">${buttons}</div></div>`;
}

// The load card's inner markup, rewritten in place every second.
function loadCardBody() {
  const L = S.run.load;
  const path = S.server.model_path || S.run.path;
  const f = loadFacts(L, S.run.note, diskOfPath(path));
  const m = localModel(S.run.path);
  const name = S.server.running && S.server.model_name ? S.server.model_name : (m ? m.name : '');
  const steps = LOAD_STEPS.map((s, i) => `<i class="${i < f.step ? 'done' : i === f.step ? 'cur' : ''}" title="${s}"></i>`).join('');
  const labels = LOAD_STEPS.map((s, i) => `<span class="${i < f.step ? 'done' : i === f.step ? 'cur' : ''}">${s}</span>`).join('');
  return `<div class="load-head"><div><b>正在启动 <span data-noi18n>${esc(name)}</span></b>` +
    `<div class="muted"><span>${esc(f.stage)}</span>${f.running ? ` · 已用 ${fmtDur(L.elapsed_s)}` : ''}</div></div>` +
    (f.pct !== null ? `<div class="load-pct">${f.pct}%</div>` : '') + '</div>' +
    `<div class="load-steps">${steps}</div><div class="load-labels">${labels}</div>` +
    (f.detail ? `<div class="load-detail">${esc(f.detail)}</div>` : '') +
    (f.running && L.last_log ? `<div class="load-log"><span class="muted">引擎最新日志</span><code>${esc(L.last_log)}</code></div>` : '') +
    f.hints.map((h) => `<div class="note">${esc(h)}</div>`).join('');
}

function loadHtml() {
  return `<div class="card load-card" id="loadcard">${loadCardBody()}</div>`;
}

// The actual line of a successful start, with at most one warning.
function actualHtml(r) {
  const parts = [];
  if (r.gpu_layers !== null && r.gpu_layers !== undefined) parts.push(`显卡上 ${r.gpu_layers}/${r.total_layers} 层`);
  if (r.ctx) parts.push(`上下文 ${r.ctx >= 1024 ? `${Math.round(r.ctx / 1024)}K` : r.ctx}`);
  if (r.auto_fit) parts.push('按实际空闲显存自动分配');
  if (r.spec === 'mtp') parts.push('MTP 投机解码加速');
  if (r.spec === 'ngram') parts.push('重复内容加速（n-gram）');
  if (r.safe_level > 0) parts.push(`兼容模式 ${r.safe_level}（${SAFE_LABELS[r.safe_level] || ''}）`);
  const m = localModel(S.run.path);
  if (r.vision === false && m && m.mmproj) parts.push('未带看图组件');
  const warn = actualWarning(r);
  return '<div class="actual">实际：' + parts.map((p) => `<span>${p}</span>`).join(' · ') + '</div>' +
    (warn ? `<div class="note actual-warn">${warn}</div>` : '');
}

// The first warning that applies to a start's outcome, or empty.
function actualWarning(r) {
  if (r.vram_full) {
    return '显存已经几乎占满：N 卡会把放不下的部分挪到「共享 GPU 内存」（系统内存），生成速度可能掉到原来的十分之一。请关掉占显存的程序（OBS、浏览器硬件加速、ComfyUI、游戏等）后重新启动模型，或在上方把上下文调小。';
  }
  const c = S.engCheck;
  if (S.engine && S.engine.variant !== 'cpu' && hasGpuToUse() && (r.gpu_layers === 0 || (c && !c.unknown && !c.gpu_ok))) {
    return '这次加载没有用上显卡，模型全部在 CPU / 内存里跑，速度会很慢。上面的「预计速度」只是估算，请按提示重新安装推理引擎，或更新显卡驱动后重启电脑。';
  }
  if (r.gpu_layers !== null && r.gpu_layers !== undefined && r.total_layers && r.gpu_layers < r.total_layers) {
    return `有 ${r.total_layers - r.gpu_layers} 层放不进显卡、在内存里跑，速度会明显变慢。关掉占显存的程序、调小上下文，或换小一档的量化可以全部放进显卡。`;
  }
  return '';
}

// The start error box, with the engine-crash buttons where they apply.
function runErrorHtml(text) {
  const crash = String(text).startsWith('ENGINE_CRASH|');
  const shown = crash ? String(text).slice('ENGINE_CRASH|'.length) : String(text);
  const hw = hardware();
  const gpu = primaryGpu() || (hw && hw.gpus && hw.gpus[0]) || null;
  const name = gpu ? String(gpu.name || '') : '';
  const amd = /amd|radeon/i.test(name);
  const intel = /intel|arc|iris/i.test(name);
  const nvOnVulkan = crash && !!S.engine && S.engine.variant === 'vulkan' && !!hw && hw.backend === 'cuda';
  let tail = '';
  if (nvOnVulkan) {
    tail += '<p class="tip"><b>你的 N 卡现在用的是 Vulkan 版引擎</b>（可能是之前显卡驱动没装好时装上的），N 卡用 CUDA 版更稳定。驱动更新好之后，点「重新安装推理引擎」会自动换成 CUDA 版。</p>';
  }
  if (crash && !(S.settings && S.settings.engine_cpu)) {
    const inner = (nvOnVulkan ? '<button class="btn primary" data-act="installEngine" data-force="1">重新安装推理引擎</button>' : '') +
      `<button class="btn${nvOnVulkan ? '' : ' primary'}" data-act="useCpuEngine">改用 CPU 版引擎</button>`;
    const url = amd ? DRIVER_PAGES.amd : intel ? DRIVER_PAGES.intel : DRIVER_PAGES.nvidia;
    tail += `<div class="err-btns">${engineSlot(inner)}<button class="btn" data-act="extLink" data-url="${esc(url)}">下载最新显卡驱动</button></div>`;
  }
  return `<div class="alert run-error"><div class="err-text">${esc(shown)}</div>${tail}</div>`;
}

function serverCard() {
  const ready = !!S.server.ready;
  const st = S.run.stats;
  const vram = st && st.vram_used !== null && st.vram_used !== undefined ? `${fmtGB(st.vram_used)} / ${fmtGB(st.vram_total)}` : '—';
  const ram = st ? `${fmtGB(st.ram_used)} / ${fmtGB(st.ram_total)}` : '—';
  const tps = S.run.lastTps !== null && S.run.lastTps !== undefined ? `${num(S.run.lastTps).toFixed(1)} tok/s` : '—';
  const api = `http://127.0.0.1:${num(S.server.port)}/v1`;
  return `<div class="card srv-card"><div class="srv-head"><i class="pulse${ready ? ' live' : ''}"></i>` +
    (ready ? `<b>运行中 · <span data-noi18n>${esc(S.server.model_name)}</span></b>` : '<b>正在加载模型…</b>') + '</div>' +
    (ready && S.run.actual ? actualHtml(S.run.actual) : '') +
    `<div class="figs"><div><div class="muted">生成速度</div><div class="fig">${tps}</div></div>` +
    `<div><div class="muted">显存</div><div class="fig">${vram}</div></div>` +
    `<div><div class="muted">内存</div><div class="fig">${ram}</div></div></div>` +
    `<div class="srv-api"><span class="muted">API 地址</span><code id="apiAddr">${esc(api)}</code>` +
    '<button class="btn sm" data-act="copyApi">复制</button></div></div>';
}

function logBox() {
  const open = S.run.logsOpen === true || (S.run.logsOpen === undefined && !!S.run.error);
  const lines = S.logs.slice(-LOG_DRAWN).map(logLine).join('<br>');
  return `<details class="card log-card" data-open="logsOpen"${open ? ' open' : ''}><summary>运行日志</summary>` +
    `<div class="logs" id="logs">${lines}</div></details>`;
}

function adoptCard(m) {
  const kind = /h3|ltx|wan|hunyuan|video|vid/i.test(m.path) ? '视频' : '画图';
  const r = S.run;
  let pick = '';
  if (r.adoptUnknown) {
    const cat = (S.img && Array.isArray(S.img.catalog)) ? S.img.catalog : [];
    const opts = cat.map((c) => `<option value="${esc(c.id)}">${esc(c.name)}（${c.kind === 'video' ? '视频' : '画图'}）</option>`).join('');
    pick = `<p>认不出这个文件属于哪个模型，请选一下：</p><div class="row-btns"><select id="adoptPick" class="input">${opts}</select>` +
      `<button class="btn primary" data-act="adoptImageModel" data-path="${esc(m.path)}" data-pick="1"${r.adopting ? ' disabled' : ''}>移过去</button></div>`;
  }
  return `<div class="card adopt-card"><h3>这是画图 / 视频模型</h3>` +
    `<p>「${esc(m.name)}」是 stable-diffusion 格式的${kind}模型，不能在这里用对话引擎启动（所以会报「不支持这个模型架构」）。</p>` +
    '<p>点下面的按钮，把它移到画图 / 视频模型里（不用重新下载）。视频模型还需要配套的文本编码器和 VAE，移过去以后在模型页点「下载」会自动只补缺的部分。</p>' +
    `<div class="row-btns"><button class="btn primary" data-act="adoptImageModel" data-path="${esc(m.path)}"${r.adopting ? ' disabled' : ''}>` +
    `${r.adopting ? '正在移动…' : '移到视频 / 画图模型'}</button>` +
    '<button class="btn" data-act="go" data-page="models" data-tab="image">查看画图 / 视频模型</button></div>' +
    pick + (r.adoptError ? `<div class="alert">${esc(r.adoptError)}</div>` : '') + '</div>';
}

function pageRun() {
  const local = S.local || [];
  if (!S.run.path && S.server.running && S.server.model_path) S.run.path = S.server.model_path;
  if (!S.run.path && local.length) S.run.path = local[0].path;
  const top = S.engine ? engineWarnings() : engineCard();
  if (!local.length) {
    return `<div class="page run-page"><h1>运行</h1>${top}` +
      '<div class="card empty"><p>还没有模型。</p><button class="btn primary" data-act="go" data-page="models">去下载模型</button></div></div>';
  }
  const m = localModel(S.run.path);
  const here = runningThis();
  const status = here && S.server.ready ? '正在运行' : here ? '正在加载' : '准备运行';
  const options = local.map((x) => `<option value="${esc(x.path)}"${x.path === S.run.path ? ' selected' : ''}>` +
    `${esc(x.name)} · ${esc(x.info ? x.info.file_type : '')} · ${fmtGB(x.info ? x.info.total_bytes : 0)}</option>`).join('');
  const head = `<div class="run-head"><div class="muted run-status">${status}</div>` +
    `<select class="input run-sel" data-change="runSel" data-noi18n aria-label="模型">${options}</select>` +
    '<button class="btn" data-act="go" data-page="models">管理模型</button></div>';
  let middle;
  if (m && m.info && m.info.is_diffusion) middle = adoptCard(m);
  else {
    middle = (S.run.error ? runErrorHtml(S.run.error) : '') +
      (S.run.starting || (here && !S.server.ready) ? loadHtml() : '') +
      `<div class="run-grid">${planCard()}${settingsCard(m)}</div>`;
  }
  return `<div class="page run-page">${top}${head}${middle}${S.server.running ? serverCard() : ''}${logBox()}</div>`;
}

// ---- Model start ----

let startFlight = null;
// True once the running start's server has come up: a crash reported from then on is that server's.
let startAnswered = false;

// One model start; a call while a start runs answers that start's outcome.
function startModel(opts) {
  if (!startFlight) {
    startFlight = startOnce(opts && typeof opts === 'object' ? opts : {}).finally(() => {
      startFlight = null;
    });
  }
  return startFlight;
}

async function startOnce(opts) {
  const safe = typeof opts.safe === 'number' ? opts.safe : null;
  startAnswered = false;
  Object.assign(S.run, { starting: true, error: '', load: null, note: '', actual: null });
  if (S.vision && typeof S.vision === 'object') for (const k of Object.keys(S.vision)) delete S.vision[k];
  S.logs = [];
  render();
  try {
    S.run.actual = await invoke('start_model', { path: S.run.path, ctx: S.run.ctx || null, safe });
    startAnswered = true;
    toast('模型已就绪，可以开始对话了');
  } catch (e) {
    const text = errText(e);
    // The failure's first line as `call` shows it, without the engine-crash prefix this page handles.
    if (text !== '已取消') toast(firstLine(text.replace(/^ENGINE_CRASH\|/, '')), 5000);
    S.run.error = text;
    const vulkan = !!S.engine && S.engine.variant === 'vulkan';
    if (text.startsWith('ENGINE_CRASH|') && vulkan && (safe || 0) < 3 && !opts.vkRetried) {
      toast('引擎启动失败，正在换兼容模式重试…', 5000);
      return startOnce({ ...opts, safe: 3, vkRetried: true });
    }
    // The log box opens with the error (the rebuild keeps a box's open state from the page).
    S.run.logsOpen = true;
    const box = $('details[data-open="logsOpen"]');
    if (box) box.open = true;
  }
  S.run.starting = false;
  try {
    S.server = await invoke('server_status', {});
  } catch (e) {
    // The last known status stays.
  }
  render();
  return S.run.actual;
}

async function restartModel() {
  S.crash = null;
  S.run.perfDirty = false;
  S.run.gpuDirty = false;
  if (!S.run.path) {
    S.run.path = S.server.model_path || ((S.local && S.local[0]) ? S.local[0].path : null);
  }
  go('run');
  await startModel();
  if (S.server.ready) go('chat');
}

Object.assign(actions, {
  startModel,
  async stopModel() {
    try {
      await call('stop_model', {});
    } catch (e) {
      // Shown by the call.
    }
    try {
      S.server = await invoke('server_status', {});
    } catch (e) {
      // The last known status stays.
    }
    render();
  },
  restartModel,
  goRun(d) {
    S.run.path = d.path;
    S.run.error = '';
    go('run');
  },
  ctx(d) {
    S.run.ctx = Number(d.v) || 0;
    quiet(refreshPlan());
  },
  toggleThinking(d, el) {
    S.thinking = !S.thinking;
    store.set('thinking', S.thinking);
    if (el && el.closest && el.closest('#modal-host')) {
      el.classList.toggle('on', S.thinking);
      el.setAttribute('aria-checked', S.thinking ? 'true' : 'false');
    } else render();
    toast(S.thinking ? '已开启思考模式：先想再答，更准但更慢' : '已关闭思考模式：直接回答，更快');
  },
  async copyApi() {
    const text = `http://127.0.0.1:${num(S.server.port)}/v1`;
    try {
      await navigator.clipboard.writeText(text);
    } catch (e) {
      const area = document.createElement('textarea');
      area.value = text;
      document.body.appendChild(area);
      area.select();
      document.execCommand('copy');
      area.remove();
    }
    toast('已复制 API 地址（OpenAI 兼容）');
  },
  async adoptImageModel(d) {
    const r = S.run;
    r.adopting = true;
    r.adoptError = '';
    const picked = d.pick ? ($('#adoptPick') || {}).value || null : null;
    render();
    try {
      const moved = await invoke('adopt_image_model', { path: d.path, id: picked });
      r.adoptUnknown = false;
      r.path = null;
      r.plan = null;
      r.error = '';
      quiet(loadLocal());
      if (S.img) {
        S.img.catalog = null;
        S.img.sel = S.img.sel || {};
        S.img.sel[moved.id] = moved.quant;
      }
      quiet(callLater('loadImageData', true));
      S.modelsTab = 'image';
      const quant = callLater('qName', moved.quant) || moved.quant;
      toast(`已移到${moved.kind === 'video' ? '视频' : '画图'}模型：${moved.name} ${quant}。缺的配套文件点「下载」补齐`, 6000);
      r.adopting = false;
      go('models');
      return;
    } catch (e) {
      const text = errText(e);
      if (text.startsWith('UNKNOWN_FAMILY|')) {
        r.adoptUnknown = true;
        quiet(callLater('loadImageData'));
      } else r.adoptError = text;
    }
    r.adopting = false;
    render();
  },
});

// ---- Crash recovery ----

// What to do with a crash record, given the level of the last start, the automatic-restart setting,
// the restart times of the window and the clock: {kind: "gpu", level} (restart one level higher),
// {kind: "again", times} (restart at the same level, `times` with this restart counted), or
// {kind: "banner", message} (show the record with this message).
function crashDecision(info, level, autoRestart, times, now) {
  const message = String(info.message || '');
  if (info.gpu_error && level < MAX_SAFE && info.model_path) return { kind: 'gpu', level: level + 1 };
  if (info.gpu_error && level >= MAX_SAFE) {
    const rest = message.includes('\n\n') ? message.slice(message.indexOf('\n\n') + 2) : '';
    return { kind: 'banner', message: `${LEVEL5_TEXT}\n\n${rest}` };
  }
  if (!info.gpu_error && info.model_path && autoRestart !== false) {
    const recent = times.filter((t) => now - t < RUN_TIMES.crashWindow);
    if (recent.length < AUTO_RESTARTS) return { kind: 'again', times: [...recent, now] };
    return { kind: 'banner', message: `10 分钟内已经自动重启了 3 次还是退出，先停下来。${message}`, times: recent };
  }
  return { kind: 'banner', message };
}

function showCrash(info) {
  S.crash = info;
  toast('模型进程意外退出了，原因见对话页顶部', 6000);
  render();
}

// A local chat reply that was under way when the server died, and its chat (null when none).
function brokenReplyChat() {
  if (!S.streaming) return null;
  if (later('usingApi') && callLater('usingApi')) return null;
  return S.chatId;
}

async function onServerCrashed(info) {
  const chatId = brokenReplyChat();
  try {
    S.server = await invoke('server_status', {});
  } catch (e) {
    // The last known status stays.
  }
  const level = S.run.actual && typeof S.run.actual.safe_level === 'number' ? S.run.actual.safe_level : 0;
  const auto = S.settings ? S.settings.auto_restart : true;
  const d = crashDecision(info, level, auto, S.crashTimes || [], Date.now());
  if (d.kind === 'banner') {
    if (d.times) S.crashTimes = d.times;
    showCrash({ ...info, message: d.message });
    return;
  }
  const page = S.page;
  if (d.kind === 'again') S.crashTimes = d.times;
  S.autoRecovering = true;
  S.crash = null;
  if (d.kind === 'gpu') toast(`显卡计算出错，正在切换兼容模式 ${d.level} 重新启动…`, 6000);
  else toast(`模型进程意外退出，正在自动重启（第 ${d.times.length} 次）…`, 6000);
  S.run.path = info.model_path;
  if (d.kind === 'again' || page !== 'chat') render();
  // A start still finishing whose server came up has nothing more to give: that server is the one
  // that died. Its end is awaited and the restart is a start of its own (joined, it would answer the
  // dead server's outcome and nothing would restart).
  if (startFlight && startAnswered) await startFlight.catch(() => {});
  await startModel({ safe: d.kind === 'gpu' ? d.level : level });
  S.autoRecovering = false;
  if (!S.server.ready) {
    if (d.kind === 'gpu') {
      S.crash = info;
      render();
    } else showCrash(info);
    return;
  }
  if (d.kind === 'gpu') {
    toast('已切换兼容模式，正在重新回答');
    if (page === 'chat') render();
    // Only the chat whose local reply broke off at the crash is answered again.
    if (chatId !== null) setTimeout(() => callLater('retryLast', chatId), RUN_TIMES.retryDelay);
  } else {
    toast('模型已自动重启。刚才没答完的问题，可以点「重新生成」');
    if (page === 'chat') render();
  }
}

// ---- Events and polls ----

quiet(listen('server-note', (e) => {
  const text = String(e.payload || '');
  S.run.note = text;
  toast(text.replace(/^\[启动器\] /, ''), 6000);
  const card = $('#loadcard');
  if (card) card.innerHTML = loadCardBody();
}));
quiet(listen('server-crashed', (e) => onServerCrashed(e.payload || {})));

let loadPolling = false;

async function pollLoad() {
  if (loadPolling || !(S.run.starting || (S.server.running && !S.server.ready))) return;
  loadPolling = true;
  try {
    S.run.load = await invoke('load_progress', {});
    const card = $('#loadcard');
    if (card) card.innerHTML = loadCardBody();
    renderSide();
  } catch (e) {
    // The last sample stays.
  }
  loadPolling = false;
}

async function pollStats() {
  if (!S.server.running || S.page !== 'run') return;
  try {
    S.run.stats = await invoke('live_stats', {});
  } catch (e) {
    return;
  }
  if (!S.streaming && S.page === 'run') render();
}

const runPollTimers = [];

// (Re)starts the two polls with the periods of RUN_TIMES, after `periods` (milliseconds) changed them.
function runPolls(periods = {}) {
  Object.assign(RUN_TIMES, periods);
  for (const t of runPollTimers.splice(0)) clearInterval(t);
  runPollTimers.push(setInterval(() => quiet(pollLoad()), RUN_TIMES.loadPoll));
  runPollTimers.push(setInterval(() => quiet(pollStats()), RUN_TIMES.statsPoll));
}
runPolls();

// The text area of the launch arguments keeps its focus and caret across the rebuilds of the page.
PAGES.run = {
  build: pageRun,
  enter() {
    if (S.local === null) quiet(loadLocal().then(refreshPlan, refreshPlan));
    else quiet(refreshPlan());
  },
  save() {
    const box = $('#customArgs');
    return box && document.activeElement === box ? { start: box.selectionStart, end: box.selectionEnd } : null;
  },
  restore(saved) {
    const box = saved ? $('#customArgs') : null;
    if (!box) return;
    box.focus();
    box.setSelectionRange(saved.start, saved.end);
  },
};

