// The overview page (`overview`), where the window opens: the first steps still to do, the verdict on
// this machine with its capacity ruler, the detected hardware, and the models recommended for it with a
// download or run button each. It shows `S.overview` (the shell's `loadOverview`) and the engine's
// warnings; it also runs the hardware re-detection.
const OVERVIEW = (() => {
  const BACKEND_NAMES = { cuda: 'CUDA', vulkan: 'Vulkan', metal: 'Metal' };

  function backendName(backend) {
    return BACKEND_NAMES[backend] || 'CPU';
  }

  // ---- Setup steps ----

  function modelPresent(ov) {
    return (ov.recs || []).some((r) => !!r.installed_path) || (Array.isArray(S.local) && S.local.length > 0);
  }

  function setupSteps() {
    const ov = S.overview;
    const engine = !!ov.engine;
    const model = modelPresent(ov);
    if (engine && model) return '';
    const gpu = primaryGpu();
    const backend = backendName(ov.hardware && ov.hardware.backend);
    const install = dlSlot('engine', '<button class="btn primary sm" data-act="installEngine">一键安装</button>' +
      `<span class="muted small">${gpu ? `<span>${esc(shortGpu(gpu.name))} · </span>` : ''}<span>${backend} 版，约 100–600 MB</span></span>`);
    const steps = [
      ['检测硬件', true, '已完成'],
      ['安装推理引擎', engine, engine ? '已安装' : install],
      ['下载一个模型', model, model ? '已有模型' : '从下面的推荐里选一个'],
    ];
    const current = steps.findIndex((s) => !s[1]);
    return '<ol class="steps" aria-label="开始使用">' + steps.map(([title, done, line], i) =>
      `<li class="step${done ? ' done' : ''}${i === current ? ' cur' : ''}"${i === current ? ' aria-current="step"' : ''}>` +
      `<span class="step-n">${done ? '✓' : i + 1}</span><div class="step-body"><b>${title}</b>` +
      `<div class="muted small">${line}</div></div></li>`).join('') + '</ol>';
  }

  // ---- Capacity ruler ----

  // Widths (percent) of the graphics-memory and memory segments (76 together, the disk the other 24) and
  // the pick's marker position: up to the sum it is proportional on the first 76; beyond, the overflow
  // moves it over the disk part, at most to 97.
  function rulerGeometry(vram, ram, pickBytes) {
    const total = vram + ram || 1;
    const gpu = vram > 0 ? Math.max(12, (vram / total) * 76) : 0;
    const at = pickBytes <= total ? (pickBytes / total) * 76 : Math.min(97, 76 + ((pickBytes - total) / total) * 24);
    return { gpu, ram: 76 - gpu, at };
  }

  function capacityRuler(vram, ram, pick) {
    const g = rulerGeometry(vram, ram, pick ? num(pick.rec.bytes) : 0);
    const seg = (cls, width, name, amount) =>
      `<div class="rseg ${cls}" style="width:${width.toFixed(2)}%"><span>${name}</span><b class="num">${amount}</b></div>`;
    let html = `<div class="ruler" role="img" aria-label="显卡 ${fmtSize(vram)}，可用内存 ${fmtSize(ram)}，其余用硬盘"><div class="ruler-track">`;
    if (vram > 0) html += seg('c-gpu', g.gpu, '显卡', fmtSize(vram));
    html += seg('c-ram', g.ram, '内存', fmtSize(ram)) + seg('ruler-disk', 24, '硬盘', '兜底') + '</div>';
    if (pick) {
      html += `<div class="ruler-pick" style="left:${g.at.toFixed(2)}%"><i></i>` +
        `<span><span data-noi18n>${esc(pick.rec.model.name)}</span> · ${fmtSize(pick.rec.bytes)}</span></div>`;
    }
    return html + '</div><p class="muted small">模型先放进显卡，放不下的部分依次放到内存、硬盘。越靠左越快。</p>';
  }

  // ---- Hardware list ----

  function mountText(mount) {
    const m = String(mount || '');
    return m.length > 1 ? m.replace(/[\\/]+$/, '') || m : m;
  }

  function spec(term, value, line) {
    return `<div class="spec"><dt>${term}</dt><dd><b>${value}</b><span class="muted small">${line}</span></dd></div>`;
  }

  function hardwareSpecs(hw) {
    const gpu = primaryGpu();
    let html = '<dl class="specs">';
    if (gpu) {
      const used = gpu.vram_used_bytes === null || gpu.vram_used_bytes === undefined ? '' : `<span>，已用 ${fmtSize(gpu.vram_used_bytes)}</span>`;
      html += spec('显卡', esc(shortGpu(gpu.name)), `<span>${fmtSize(gpu.vram_bytes)} 显存</span>${used}`);
    } else {
      html += spec('显卡', '未检测到独立显卡',
        '<span>用 CPU 运行 · </span><a href="#" data-act="go" data-page="settings">有独显？手动指定</a>');
    }
    const cpu = hw.cpu || {};
    html += spec('处理器', esc(shortCpu(cpu.name)), `${num(cpu.physical_cores)} 核 ${num(cpu.logical_cores)} 线程`);
    const mem = hw.memory || {};
    const kind = memKind(mem);
    html += spec('内存', `${fmtSize(mem.total_bytes)}${kind ? ` <span>${esc(kind)}</span>` : ''}`, `可用 ${fmtSize(mem.available_bytes)}`);
    const disk = modelsDisk();
    if (disk) {
      html += spec('模型盘', `<span data-noi18n>${esc(mountText(disk.mount))}</span>`,
        `<span>剩余 ${fmtSize(disk.available_bytes)}，${disk.is_ssd ? '固态' : '机械硬盘'}</span> ` +
        '<a href="#" data-act="go" data-page="settings">更改</a>');
    }
    return html + '</dl><button class="link" data-act="redetect">重新检测硬件</button>';
  }

  // ---- Recommendations ----

  // The run button of an installed recommendation, else the download slot of its recommended
  // quantisation; `big` drops the small size.
  function recAction(item, big) {
    const size = big ? '' : ' sm';
    if (item.installed_path) {
      return `<button class="btn soft${size}" data-act="goRun" data-path="${esc(item.installed_path)}">运行</button>`;
    }
    const rec = item.rec;
    const m = rec.model;
    const vision = m.vision ? 1 : 0;
    return dlSlot(`${m.repo}:${rec.quant}`, (part) => `<button class="btn primary${size}" data-act="download" data-repo="${esc(m.repo)}" ` +
      `data-quant="${esc(rec.quant)}" data-vision="${vision}">${part ? '继续' : `下载 ${fmtSize(rec.bytes)}`}</button>`);
  }

  function featuredRec(item) {
    const rec = item.rec;
    const m = rec.model;
    const plan = rec.plan || {};
    const fact = (value, label) => `<div class="fact"><b>${value}</b><span class="muted small">${label}</span></div>`;
    return '<div class="card rec-feat"><div class="rf-main">' +
      `<h3><span>${esc(m.name)}</span>${releaseHtml(m)}</h3><p class="muted">${esc(m.desc)}</p><div class="facts">` +
      fact(`<span class="num">${fmtTps(plan.est_tps).replace(/^约 /, '')}</span>`, '预计速度') +
      fact(esc(placeText(plan)), '放在哪') + fact(`<span class="mono">${esc(rec.quant)}</span>`, '量化') +
      `</div></div><div class="rf-side">${tierHtml(plan)}${recAction(item, true)}</div></div>`;
  }

  function recRow(item) {
    const rec = item.rec;
    const m = rec.model;
    const plan = rec.plan || {};
    return '<div class="rec-row">' +
      `<div class="rr-name"><b>${esc(m.name)}</b>${releaseHtml(m)}</div><div class="rr-desc muted small">${esc(m.desc)}</div>` +
      `<span class="rr-tps num muted small">${fmtTps(plan.est_tps)}</span>${tierHtml(plan)}` +
      `<div class="rr-act">${recAction(item, false)}</div></div>`;
  }

  function recSection(recs) {
    let html = '<section class="recs"><div class="sec-head"><h2>为这台电脑推荐</h2>' +
      '<a href="#" data-act="go" data-page="models" data-tab="rec">全部模型</a></div>';
    const shown = (recs || []).slice(0, 6);
    if (!shown.length) return html + '<p class="muted">没有合适的推荐</p></section>';
    html += featuredRec(shown[0]);
    if (shown.length > 1) html += '<div class="card rec-rows">' + shown.slice(1).map(recRow).join('') + '</div>';
    return html + '</section>';
  }

  // ---- Page ----

  function pageOverview() {
    const ov = S.overview;
    if (!ov) {
      return '<div class="page overview"><section class="card detecting"><h2>正在检测硬件</h2>' +
        '<p class="muted">第一次打开需要几秒钟。</p></section></div>';
    }
    const hw = ov.hardware || {};
    const gpu = primaryGpu();
    const conclusion = ov.conclusion || {};
    let html = '<div class="page overview">' + setupSteps();
    if (ov.engine) html += later('engineHealthWarn') ? callLater('engineHealthWarn') || callLater('engineGpuWarn') || '' : '';
    html += '<section class="card machine"><div class="mc-left">' +
      `<h1>${esc(conclusion.headline)}</h1><p class="muted">${esc(conclusion.detail)}</p>` +
      capacityRuler(gpu ? num(gpu.vram_bytes) : 0, num(hw.memory && hw.memory.available_bytes), (ov.recs || [])[0]) +
      `</div><div class="mc-right"><h2 class="sr">这台电脑</h2>${hardwareSpecs(hw)}</div></section>`;
    return html + recSection(ov.recs) + '</div>';
  }

  // ---- Re-detection ----

  // A failed detection brings the previous record back, so the page never stays on "正在检测硬件" with
  // nothing running.
  async function redetect() {
    const previous = S.overview;
    S.overview = null;
    render();
    try {
      await loadOverview(true);
    } catch (e) {
      if (S.overview === null) S.overview = previous;
      changed('overview');
    }
    S.catalog = null;
    S.local = null;
    // The overview counts the local list among the models present; read it again at once.
    quiet(loadLocal().then(() => changed('overview')));
  }

  Object.assign(actions, {
    redetect() {
      quiet(redetect());
    },
  });

  PAGES.overview = { build: pageOverview, shows: ['overview', 'engine'] };
  return Object.freeze({ setupSteps, rulerGeometry, capacityRuler, pageOverview });
})();
