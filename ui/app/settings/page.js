// The settings page: folders, language and theme, start with the desktop session, the GPU with a manual
// override, the download servers with a latency test, the engine, the local port and advanced download
// sources; below them the sections other files add (`SETTINGS_SECTIONS`: the remote providers, ...).
//
// Nothing is written until "保存设置", except the controls that act at once (autostart, the CPU engine,
// language, theme and the choice of download server). The download-server box (`nodeBox`) is redrawn
// in place (`refreshNodes`) when the client configuration, a latency test or a server choice changes
// it; the rest of the page is rebuilt by `render()`, which drops unsaved field contents.
//
// Its state is `S.settingsPage` (`S.settings` is the settings record): `serverPings` (last
// `ping_servers` reply), `lineTesting`, `autostart` with `autostartLoading` (undefined until asked), and
// `imagesDirPath` (the works folder in effect, '' while asked).
const SETTINGS_PAGE = (() => {
  S.settingsPage = {
    serverPings: null, lineTesting: false, autostart: undefined, autostartLoading: false, imagesDirPath: undefined,
  };

  const GPU_BACKEND_LABELS = { cuda: 'CUDA（N 卡）', vulkan: 'Vulkan（显卡通用）', metal: 'Metal（Apple 芯片）', cpu: 'CPU' };

  const GPU_VENDORS = [['amd', 'AMD（A 卡）'], ['nvidia', 'NVIDIA（N 卡）'], ['intel', 'Intel（i 卡）']];

  // ---- Rules of the save ----

  // The port field: a whole decimal number, 8686 when that gives nothing or 0, clamped to 1024..65535.
  function portFromField(text) {
    const n = parseInt(String(text).trim(), 10);
    if (!Number.isFinite(n) || n === 0) return 8686;
    return Math.min(65535, Math.max(1024, n));
  }

  // The GPU override from the three fields; null (automatic detection) unless the VRAM is above 0.
  function gpuOverrideFrom(vendor, name, vram) {
    const gb = parseFloat(String(vram).trim());
    if (!(gb > 0)) return null;
    return { vendor, name: String(name).trim(), vram_gb: gb };
  }

  // The line addresses of the text area: split at any run of blanks or line breaks.
  function linesFromField(text) {
    return String(text).split(/\s+/).filter(Boolean);
  }

  function trimDirEnd(path) {
    return String(path).replace(/[\\/]+$/, '');
  }

  // The settings record to save: a copy of `settings` with the fields' values.
  function settingsFromFields(settings, f) {
    return {
      ...settings,
      models_dir: String(f.dir).trim(),
      custom_mirror: String(f.mirror).trim(),
      hf_token: String(f.hf).trim(),
      github_mirror: String(f.gh).trim(),
      accel_lines: linesFromField(f.lines),
      port: portFromField(f.port),
      images_dir: String(f.imgdir).trim(),
      gpu_override: gpuOverrideFrom(f.gv, f.gn, f.gm),
    };
  }

  // ---- GPU card ----

  function gpuSection() {
    const hw = S.overview && S.overview.hardware;
    const gpu = primaryGpu();
    const ov = S.settings.gpu_override;
    let head = '<span>未检测到独立显卡</span>';
    if (gpu) {
      const size = fmtSize(gpu.vram_bytes);
      head = `<span>${esc(gpu.name)}</span> · <span>${gpu.integrated ? `核显，和内存共用，最多可用 ${size}` : size}</span>`;
    }
    const mode = ov && ov.vram_gb > 0 ? '手动指定' : '自动检测';
    const backend = hw && GPU_BACKEND_LABELS[hw.backend] ? `<span> · 推理用 ${GPU_BACKEND_LABELS[hw.backend]}</span>` : '';
    const found = ((hw && hw.gpus) || []).map((g) => `${esc(g.name)}（${fmtSize(g.vram_bytes)}${g.integrated ? '，核显' : ''}）`);
    const seen = found.length ? `<br><span>检测到：${found.join('、')}</span>` : '';
    const vendor = ov && GPU_VENDORS.some((v) => v[0] === ov.vendor) ? ov.vendor : 'amd';
    const opts = GPU_VENDORS.map(([v, label]) => `<option value="${v}"${v === vendor ? ' selected' : ''}>${label}</option>`).join('');
    return `<section class="card st-card">
    <div class="st-head"><h3>显卡</h3><button type="button" class="btn sm" data-act="redetectGpu">重新检测</button></div>
    <div><b>${head}</b></div>
    <div class="muted st-help"><span>${mode}</span>${backend}${seen}</div>
    <details class="st-override"${ov ? ' open' : ''}>
      <summary>检测不到显卡，或者显存不对？手动指定</summary>
      <div class="st-ovgrid">
        <label>品牌<select id="st-gv" class="input">${opts}</select></label>
        <label>型号<input id="st-gn" class="input" value="${esc(ov ? ov.name : '')}" placeholder="例如 AMD Radeon RX 9070 XT"></label>
        <label>显存（GB）<input id="st-gm" class="input" type="number" min="0" step="1" value="${esc(ov ? ov.vram_gb : '')}" placeholder="16"></label>
      </div>
      <p class="muted st-help">保存设置后生效。显存填 0 或留空 = 取消手动指定，改回自动检测。A 卡、i 卡用 Vulkan 版推理引擎运行。</p>
    </details>
  </section>`;
  }

  // ---- Download-server box ----

  function nodesHtml() {
    const accel = S.accel || {};
    // No servers in the client configuration: the card says what it is for and that there are none.
    if (!accel.nodes || !accel.nodes.length) {
      return '<p class="muted st-help"><span>高速下载服务让模型下载走软件的下载服务器，通常比官方源快。</span> ' +
        '<span>这台电脑上还没有配置可用的下载服务器，下载会走 HuggingFace 官方源或镜像；也可以在「高级设置」里填写高速线路。</span></p>';
    }
    const testing = !!S.settingsPage.lineTesting;
    const chosen = accel.preferred || '';
    const dis = testing ? ' disabled' : '';
    const head = `<div class="st-head"><b>下载服务器</b><span class="st-acts">` +
      (chosen ? `<button type="button" class="btn sm" data-act="autoServer"${dis}>改回自动</button>` : '') +
      `<button type="button" class="btn sm primary" data-act="testLines"${dis}>${testing ? '正在测试…' : '测试延迟'}</button></span></div>`;

    const fastLane = !!(S.net && S.net.checked && !S.net.hf_ok && S.settings && S.settings.hf_mirror !== 'off');
    let rows = fastLane ? `<div class="st-node"><b>最快加速</b> <span class="muted">国内网络专用，用本地网络直接下载</span>` +
      `<span class="chip on">推荐</span><span class="chip">优先使用</span></div>` : '';
    let chosenRow = 0;
    if (!S.settingsPage.serverPings) {
      rows += `<p class="muted">${testing ? '正在解析下载服务器并测试延迟…' : '点「测试延迟」查看每台下载服务器的延迟'}</p>`;
    } else {
      const results = S.settingsPage.serverPings.filter((r) => r.ip);
      if (!results.length) rows += `<p class="st-bad">没有解析到下载服务器，请检查网络后重试</p>`;
      const reach = results.filter((r) => r.ok).map((r) => r.ms);
      const best = reach.length ? Math.min(...reach) : null;
      results.forEach((r, i) => {
        const using = !!chosen && r.line === chosen && r.ip === (accel.preferred_ip || '');
        if (using) chosenRow = i + 1;
        const ping = r.ok ? `<span class="st-ms num">${esc(r.ms)} ms</span>${r.ms === best ? '<span class="chip on">最快</span>' : ''}`
          : '<span class="st-bad">超时</span>';
        const off = testing || !r.ok ? ' disabled' : '';
        const use = using ? '<span class="chip on">使用中</span>'
          : `<button type="button" class="btn sm" data-act="useServer" data-line="${esc(r.line)}" data-ip="${esc(r.ip)}"${off}>使用</button>`;
        rows += `<div class="st-node"><span>下载服务器 ${i + 1}</span><span class="st-ping">${ping}</span>${use}</div>`;
      });
    }
    let current = '当前：自动分配服务器';
    if (chosen) current = chosenRow ? `当前：下载服务器 ${chosenRow}（连不上时自动换其他服务器）` : '当前：已指定服务器（连不上时自动换其他服务器）';
    const foot = (fastLane ? '<span>检测到国内网络：下载时总是先用「最快加速」，速度不够时才换下面的下载服务器（下面选的服务器只影响备用顺序）。</span>' : '') +
      `<span>${current}</span><span>。ping 值越低意味着网络越稳定，但不代表下载速度越快，建议切换不同的服务器试试。</span>`;
    return `<div class="st-nodes">${head}${rows}<p class="muted st-help">${foot}</p></div>`;
  }

  function refreshNodes() {
    const box = document.getElementById('nodeBox');
    if (box) box.innerHTML = nodesHtml();
  }

  async function runPingTest() {
    if (S.settingsPage.lineTesting) return;
    S.settingsPage.lineTesting = true;
    refreshNodes();
    try {
      S.settingsPage.serverPings = await call('ping_servers', {});
    } catch (e) {
      // Toasted; the previous results stay.
    }
    S.settingsPage.lineTesting = false;
    refreshNodes();
  }

  // ---- Page ----

  function askImagesDir() {
    invoke('images_dir_path', {}).then((path) => {
      S.settingsPage.imagesDirPath = typeof path === 'string' ? path : '';
      const field = document.getElementById('st-imgdir');
      if (field && S.settingsPage.imagesDirPath) field.placeholder = `默认：${S.settingsPage.imagesDirPath}`;
    }, () => {});
  }

  function askAutostart() {
    S.settingsPage.autostartLoading = true;
    invoke('get_autostart', {}).then((on) => {
      S.settingsPage.autostart = on === true;
    }, () => {
      S.settingsPage.autostart = false;
    }).then(() => {
      changed('autostart');
    });
  }

  function stSwitch(act, label, on, disabled) {
    return `<label class="switch"><input type="checkbox" role="switch" aria-label="${label}" data-act="${act}"` +
      `${on ? ' checked' : ''}${disabled ? ' disabled' : ''}><span class="knob"></span></label>`;
  }

  function settingsEngineCard() {
    const eng = S.engine;
    const name = eng ? `${esc(eng.tag)} · ${esc(eng.variant)}` : '未安装';
    const buttons = engineImportButtons() +
      `<button type="button" class="btn sm primary" data-act="installEngine">${eng ? '更新到最新版' : '一键安装'}</button>`;
    const slot = dlSlot('engine', buttons);
    return `<section class="card st-card">
    <h3>推理引擎</h3>
    <div class="st-engine"><div><b>llama.cpp</b> ${name}<div class="muted mono st-path">${eng ? esc(eng.server_path) : '首次运行模型前需要安装'}</div></div>${slot}</div>
    <div class="st-row"><div><div>使用 CPU 版引擎（不用显卡）</div>
      <div class="muted st-help">只在显卡驱动太旧、引擎一启动就退出时打开：不用显卡，速度慢一些，但能正常运行。切换后会重新安装引擎。</div></div>
      ${stSwitch('toggleEngineCpu', '使用 CPU 版引擎', !!S.settings.engine_cpu, false)}</div>
    <div class="st-row"><label for="st-port">本地 API 端口</label>
      <input id="st-port" class="input st-port" type="number" value="${esc(S.settings.port)}"></div>
    <div class="muted st-help">被占用时会自动往后找空闲端口</div>
  </section>`;
  }

  function pageSettings() {
    if (S.settingsPage.imagesDirPath === undefined) {
      S.settingsPage.imagesDirPath = '';
      askImagesDir();
    }
    const st = S.settings;
    if (!st) return '<div class="page settings"><h1>设置</h1></div>';
    if (S.settingsPage.autostart === undefined && !S.settingsPage.autostartLoading) askAutostart();
    const imgPlaceholder = S.settingsPage.imagesDirPath ? `默认：${S.settingsPage.imagesDirPath}` : '默认：图片/Quillark';
    return `<div class="page settings">
  <h1>设置</h1>
  <section class="card st-card">
    <h3>模型存放</h3>
    <label class="st-label" for="st-dir">模型目录</label>
    <div class="st-pick"><input id="st-dir" class="input" value="${esc(st.models_dir)}">
      <button type="button" class="btn" data-act="pickDir">选择…</button></div>
    <div class="muted st-help">放在剩余空间大的固态硬盘上，加载更快。已下载的模型不会自动搬家。</div>
    <label class="st-label" for="st-imgdir">作品保存位置（画图 / 视频）</label>
    <div class="st-pick"><input id="st-imgdir" class="input" value="${esc(st.images_dir)}" placeholder="${esc(imgPlaceholder)}">
      <button type="button" class="btn" data-act="pickImgDir">选择…</button></div>
    <div class="muted st-help">留空用默认位置。生成后提示「保存图片失败：找不到指定的文件」时，换成一个普通文件夹（例如 ~/Quillark作品）再保存设置。</div>
  </section>
  <section class="card st-card">
    <h3>界面</h3>
    <div class="st-row"><div>界面语言<div class="muted st-help">切换后界面会重新加载</div></div>${langSelectHtml()}</div>
    <div class="st-row"><div>外观</div>${themeSelectHtml()}</div>
    <div class="st-row"><div><div>开机自动启动</div>
      <div class="muted st-help">开机后自动打开 Quillark（最小化到任务栏）。默认关闭，需要时再打开。</div></div>
      ${stSwitch('toggleAutostart', '开机自动启动', S.settingsPage.autostart === true, S.settingsPage.autostart === undefined)}</div>
  </section>
  ${gpuSection()}
  <section class="card st-card">
    <h3>高速下载服务</h3>
    <div id="nodeBox">${nodesHtml()}</div>
  </section>
  ${settingsEngineCard()}
  <section class="card st-card st-about">
    <span class="brand-mark lg" aria-hidden="true"><i class="c-gpu"></i><i class="c-ram"></i><i class="c-disk"></i></span>
    <div class="st-about-text"><b>Quillark</b> ${S.version ? `<span class="muted">v${esc(S.version)}</span>` : ''}
      <div class="muted st-help">本地大模型启动器 · 一键下载、自动适配硬件、离线对话</div></div>
    <span class="st-acts"><button type="button" class="btn sm" data-act="checkUpdateNow">检查更新</button>
      <button type="button" class="btn sm" data-act="extLink" data-url="${esc(SITE_URL)}">访问官网</button></span>
  </section>
  <details class="card st-card st-adv" data-open="settingsAdvanced"${S.run.settingsAdvanced ? ' open' : ''}>
    <summary><h3>高级设置</h3></summary>
    <label class="st-label" for="st-hf">HuggingFace 令牌（可选）</label>
    <input id="st-hf" class="input" type="password" autocomplete="off" value="${esc(st.hf_token)}" placeholder="hf_…">
    <div class="muted st-help">下载需要同意协议的模型（如部分 Llama、Gemma 仓库）时才需要。</div>
    <label class="st-label" for="st-mirror">HuggingFace 镜像（可选）</label>
    <input id="st-mirror" class="input" value="${esc(st.custom_mirror)}" placeholder="https://">
    <div class="muted st-help">从官方源下载时改走指定镜像站。留空 = 官方地址。</div>
    <label class="st-label" for="st-gh">GitHub 下载前缀（可选）</label>
    <input id="st-gh" class="input" value="${esc(st.github_mirror)}" placeholder="https://gh-proxy.example.com/">
    <div class="muted st-help">从 GitHub 官方下载引擎时加的代理前缀。</div>
    <label class="st-label" for="st-lines">高速线路（每行一个，按顺序尝试）</label>
    <textarea id="st-lines" class="input mono st-lines" rows="3">${esc((st.accel_lines || []).join('\n'))}</textarea>
  </details>
  ${SETTINGS_SECTIONS.html()}
  <div class="st-save">
    <button type="button" class="btn primary lg" data-act="saveSettings">保存设置</button>
    <button type="button" class="btn lg" data-act="openAppDir">打开数据目录</button>
  </div>
  <p class="muted st-foot"><span>推理引擎：llama.cpp（MIT 协议）。</span><span>模型和对话都只保存在你的电脑上，不会上传。</span>` +
      `<span>官网</span> <a href="#" data-act="extLink" data-url="${esc(SITE_URL)}">${esc(SITE_URL.replace(/^https?:\/\//, ''))}</a></p>
</div>`;
  }

  // ---- Actions ----

  function fieldValue(id) {
    const el = document.getElementById(id);
    return el ? el.value : '';
  }

  async function pickInto(id) {
    let dir = null;
    try {
      dir = await call('pick_folder', {});
    } catch (e) {
      return;
    }
    const field = document.getElementById(id);
    if (dir && field) field.value = dir;
  }

  async function saveSettings() {
    const f = {};
    for (const k of ['dir', 'imgdir', 'mirror', 'hf', 'gh', 'lines', 'port', 'gv', 'gn', 'gm']) f[k] = fieldValue(`st-${k}`);
    const next = settingsFromFields(S.settings, f);
    try {
      await call('save_settings', { settings: next });
    } catch (e) {
      return;
    }
    try {
      S.settings = await call('get_settings', {});
    } catch (e) {
      // The saved record stays in effect; the page keeps the copy it had.
    }
    let message = '';
    try {
      const inEffect = await invoke('images_dir_path', {});
      S.settingsPage.imagesDirPath = inEffect;
      const entered = next.images_dir;
      if (entered && typeof inEffect === 'string' && trimDirEnd(entered) !== trimDirEnd(inEffect)) {
        message = `作品文件夹「${entered}」无法写入，暂时保存到：${inEffect}`;
      }
    } catch (e) {
      // Without an answer the plain message stands.
    }
    S.catalog = null;
    S.local = null;
    if (message) toast(message, 6000);
    else toast('设置已保存', 2600);
    try {
      await loadOverview(false);
    } catch (e) {
      // Its toast has been shown.
    }
    render();
  }

  async function redetectGpu() {
    toast('正在重新检测硬件…');
    try {
      await loadOverview(true);
    } catch (e) {
      render();
      return;
    }
    S.catalog = null;
    render();
    const gpu = primaryGpu();
    toast(gpu ? `检测到 ${gpu.name}（${fmtSize(gpu.vram_bytes)}）` : '还是没检测到独立显卡，可以在下面手动指定');
  }

  async function toggleAutostart() {
    const on = S.settingsPage.autostart !== true;
    try {
      S.settingsPage.autostart = (await invoke('set_autostart', { on })) === true;
      toast(on ? '已开启开机自动启动' : '已关闭开机自动启动');
    } catch (e) {
      toast(errText(e), 5000);
    }
    render();
  }

  async function chooseServer(url, ip) {
    S.accel = await call('set_preferred_line', { url, ip });
    refreshNodes();
  }

  Object.assign(actions, {
    testLines() {
      quiet(runPingTest());
    },
    useServer(d) {
      quiet(chooseServer(d.line, d.ip).then(() => toast('已切换，之后的下载走这台服务器')));
    },
    autoServer() {
      quiet(chooseServer('', ''));
    },
    pickDir() {
      quiet(pickInto('st-dir'));
    },
    pickImgDir() {
      quiet(pickInto('st-imgdir'));
    },
    openAppDir() {
      quiet(call('open_data_dir', {}));
    },
    redetectGpu() {
      quiet(redetectGpu());
    },
    saveSettings() {
      quiet(saveSettings());
    },
    toggleAutostart() {
      quiet(toggleAutostart());
    },
  });

  PAGES.settings = {
    build: pageSettings,
    shows: ['engine', 'apis', 'autostart'],
    // Entering starts one latency test when none has run yet and the client configuration gave nodes.
    enter() {
      const nodes = S.accel && S.accel.nodes;
      if (!S.settingsPage.serverPings && !S.settingsPage.lineTesting && nodes && nodes.length) quiet(runPingTest());
    },
  };

  provides('settings', { refreshNodes });
  return Object.freeze({ portFromField, gpuOverrideFrom, settingsFromFields, nodesHtml });
})();
