// The run page's rules: durations, the load card over progress records, disks of paths, log colours,
// the editable launch arguments, the GPU helpers, the speed options and their switches, the actual
// line of a start with its warnings, and the decision after a crash. Functions of their arguments and
// `S`, without commands or timers: the namespace `RUN` is what the node tests drive and what the other
// files of ui/app/run/ use. Also the run page's state `S.run`, which receives the `data-input` drafts
// and the `data-open` box states of every page as well.
const RUN = (() => {
  S.run = {
    path: null, // the chosen model
    ctx: 0, // the chosen context (0: automatic)
    plan: null, // the fit plan of the chosen model (`refreshPlan`)
    starting: false,
    error: '',
    lastTps: null, // the speed of the last local reply
    stats: null, // the running server's live figures
    engCheck: null, // the engine's health check
    logs: [], // model-server log lines, at most 400
    crash: null, // the crash record the chat page shows at its top
    crashTimes: [], // the automatic restarts of the last ten minutes
    autoRecovering: false, // an automatic restart after a crash is under way
  };

  // Periods of the polls and the crash window, changeable by tests (`runPolls`).
  const RUN_TIMES = { loadPoll: 1000, statsPoll: 2000, crashWindow: 600000, retryDelay: 300 };

  const SAFE_LABELS = ['', 'KV 缓存不量化', 'KV 缓存不量化 + 关闭 Flash Attention',
    'KV 缓存不量化 + 关闭 Flash Attention 和 CUDA Graphs', '在第 3 级基础上不加载看图组件', '再改用 cuBLAS 计算、调小批次'];
  const KV_CHOICES = [['q8_0', 'Q8（推荐）', 'Q8'], ['f16', 'F16 最准', 'F16'], ['q4_0', 'Q4 最省', 'Q4']];

  const AUTO_RESTARTS = 3;
  const MAX_SAFE = 5;

  const LEVEL5_TEXT = '五级兼容模式都试过了，还是出显卡计算错误。如果换别的模型也一样，问题多半不在模型，而在推理引擎版本或显卡本身。可以按顺序试：① 日志第一行有引擎版本号，到「设置 → 推理引擎」换一个旧一点的版本（手动导入 llama.cpp 官方 Releases 里一两周前的 cuda-12.4 包）；② 关掉显卡超频 / 降压工具（MSI Afterburner、挖矿软件等），恢复默认频率和功耗；③ 用 DDU 卸干净后重装 NVIDIA 驱动。';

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
        // A read that has ended reports no speed: none is shown rather than "0 KB/s".
        detail = `已读取 ${fmtGB(read)} / ${fmtGB(total)}` + (speed > 0 ? ` · ${fmtSpeed(speed)}` : '');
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

  // ---- Options ----

  // The GPU list after a click on the chip `id` (empty id: all). A list holding every GPU becomes empty.
  function pickGpu(selected, id, all) {
    if (!id) return [];
    const next = selected.includes(id) ? selected.filter((x) => x !== id) : [...selected, id];
    return all.every((x) => next.includes(x)) ? [] : next;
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

  // ---- The actual line of a start ----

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
    const c = S.run.engCheck;
    if (S.engine && S.engine.variant !== 'cpu' && hasGpuToUse() && (r.gpu_layers === 0 || (c && !c.unknown && !c.gpu_ok))) {
      return '这次加载没有用上显卡，模型全部在 CPU / 内存里跑，速度会很慢。上面的「预计速度」只是估算，请按提示重新安装推理引擎，或更新显卡驱动后重启电脑。';
    }
    if (r.gpu_layers !== null && r.gpu_layers !== undefined && r.total_layers && r.gpu_layers < r.total_layers) {
      return `有 ${r.total_layers - r.gpu_layers} 层放不进显卡、在内存里跑，速度会明显变慢。关掉占显存的程序、调小上下文，或换小一档的量化可以全部放进显卡。`;
    }
    return '';
  }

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

  provides('run', { logLine });
  return Object.freeze({
    TIMES: RUN_TIMES, fmtDur, diskOfPath, logLine, loadFacts, editableArgs, isBlackwell, nvDriverMajor, hardware,
    hasGpuToUse, localModel, runningThis, pickGpu, setPerf, runSwitch, optRow, perfOptsHtml, actualHtml,
    crashDecision,
  });
})();
