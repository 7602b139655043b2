// The run page's engine health and engine actions: the first health check of a run (`engine_check`),
// the warnings a page shows at its top (`engineWarnings`: the health warning, else the version warning
// for new NVIDIA GPUs; the overview and settings pages show them too), the notice while no engine is
// installed (`engineCard`), the engine's download slot (`engineSlot`), and the actions that install,
// import or switch the engine.
(() => {
  const { isBlackwell, nvDriverMajor, hardware, hasGpuToUse } = RUN;

  const engState = { busy: false, done: false };

  async function runEngineCheck() {
    if (engState.busy || engState.done || !S.engine) return;
    engState.busy = true;
    engState.done = true;
    try {
      S.run.engCheck = (await invoke('engine_check', {})) || null;
    } catch (e) {
      S.run.engCheck = null;
    }
    engState.busy = false;
    changed('engine');
  }

  function alertCard(title, text, extra, cls = 'alert') {
    return `<div class="${cls} eng-warn"><b>${esc(title)}</b><p>${text}</p>${extra}</div>`;
  }

  function fixRow(inner) {
    return `<div class="eng-fix">${engineSlot(inner)}</div>`;
  }

  // The engine download slot around `inner` (its progress replaces the buttons while it runs).
  function engineSlot(inner) {
    return dlSlot('engine', inner);
  }

  // The first health warning that applies; schedules the first check of the run and shows nothing
  // meanwhile. A failed check is not asked again before the next install.
  function engineHealthWarn() {
    if (!S.engine) return '';
    if (!S.run.engCheck) {
      if (!engState.busy && !engState.done) setTimeout(runEngineCheck, 0);
      return '';
    }
    const c = S.run.engCheck;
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

  // The two ways to take over an engine the user already has: its unpacked folder or its release
  // archives ("手动导入引擎", which install failures point to).
  function engineImportButtons() {
    return '<button type="button" class="btn sm" data-act="importEngineDir">用已有的 llama.cpp</button>' +
      '<button type="button" class="btn sm" data-act="importEngine">手动导入 zip</button>';
  }

  // The notice shown while no engine is installed, with the import beside the install: a failed
  // download names it.
  function engineCard() {
    const hw = hardware();
    const names = { cuda: 'CUDA（N 卡）', vulkan: 'Vulkan（显卡通用）', metal: 'Metal（Apple 芯片）' };
    const line = hw ? `<p>将自动下载 llama.cpp 官方 ${names[hw.backend] || 'CPU'} 版本。</p>` : '';
    return `<div class="card eng-card"><div><b>先安装推理引擎</b>${line}</div>` +
      fixRow('<button class="btn primary" data-act="installEngine">一键安装</button>') +
      `<div class="eng-import"><span class="muted small">手动导入引擎：</span>${engineImportButtons()}</div></div>`;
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
      S.run.engCheck = null;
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

  // An engine taken over by an import: a failed or paused download of the last install no longer says
  // anything about it.
  function engineImported(info, text) {
    S.engine = info;
    delete S.downloads.engine;
    S.run.engCheck = null;
    engState.done = false;
    toast(text);
    quiet(loadOverview(false));
    render();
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
      if (info) engineImported(info, '引擎导入完成');
    },
    async importEngineDir() {
      let info = null;
      try {
        info = await call('import_engine_dir', {});
      } catch (e) {
        return;
      }
      if (!info) return;
      const folder = String(info.server_path || '').replace(/\/[^/]*$/, '');
      engineImported(info, `已改用 ${folder} 里的引擎（${info.tag}）`);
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

  provides('run', { engineHealthWarn, engineGpuWarn, engineWarnings, engineCard, engineSlot, engineImportButtons });
})();
