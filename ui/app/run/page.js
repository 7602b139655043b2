// The run page (`run`): choosing a local chat model, its placement plan, the run options and launch
// arguments, the load card and the server card, the server log (the "server-log" event: at most 400
// lines in `S.run.logs`, a new line appended to the log box in place). The load card and the log are
// rewritten in place; the page is rebuilt on state changes and by the 2-second statistics poll (which
// waits while a reply streams). Starting and stopping, the polls and the crash recovery are start.js's.
(() => {
  const {
    fmtDur, diskOfPath, logLine, loadFacts, localModel, runningThis, hardware, runSwitch, optRow, perfOptsHtml, actualHtml,
  } = RUN;

  const CTX_CHOICES = [[0, '自动'], [8192, '8K'], [16384, '16K'], [32768, '32K'], [65536, '64K']];
  const LOAD_STEPS = ['准备', '读取模型', '分配缓存', '预热', '完成'];
  const LOG_DRAWN = 200;

  // The GPU makers' Linux driver pages.
  const DRIVER_PAGES = {
    nvidia: 'https://www.nvidia.com/en-us/drivers/unix/',
    amd: 'https://www.amd.com/en/support/download/linux-drivers.html',
    intel: 'https://dgpu-docs.intel.com/driver/installation.html',
  };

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
      layerRow(memKind(mem) ? `内存 · ${esc(memKind(mem))}` : '内存', num(p.server_ram_bytes), num(mem.total_bytes), p.ram_note, 'c-ram') +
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
    const lines = S.run.logs.slice(-LOG_DRAWN).map(logLine).join('<br>');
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
      // The list keeps the models' names as written, so the page's translation passes over its label too.
      `<select class="input run-sel" data-change="runSel" data-noi18n aria-label="${esc(tr('模型', 'field'))}">${options}</select>` +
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

  Object.assign(actions, {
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
        const quant = callLater('qName', moved.quant) || moved.quant;
        toast(`已移到${moved.kind === 'video' ? '视频' : '画图'}模型：${moved.name} ${quant}。缺的配套文件点「下载」补齐`, 6000);
        r.adopting = false;
        go('models', { tab: 'image' });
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

  // The text area of the launch arguments keeps its focus and caret across the rebuilds of the page.
  Object.assign(changeHandlers, {
    runSel(el) {
      S.run.path = el.value;
      S.run.error = '';
      quiet(refreshPlan());
    },
  });

  PAGES.run = {
    build: pageRun,
    shows: ['local', 'plan', 'server', 'engine'],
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

  provides('run', { loadCardBody });
})();
