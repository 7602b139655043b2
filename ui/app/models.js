// The models page (`models`): the catalog rated for this machine, the model files on disk with import
// and removal, the hub search with a download per quantisation, and the tab of the image and video
// models (drawn by imagegen.js).
//
// It also owns what every page shows around a download: the slot `dlSlot` that a download button
// lives in, the progress block `dlHtml` with its route names and its start detection, the listener of
// "download-progress" that keeps `S.downloads` and rewrites only the slots of the record's id, and the
// model download action. And the small fit fragments the overview, run and image pages reuse:
// `tierHtml`, `splitBar`, `placeText`, `releaseHtml`.

// ---- Download display ----

const MIB = 1048576;

// The public hub mirror's host name, with or without its domain ending, optionally after "国内镜像":
// route labels never name the mirror site, also those that older native versions reported.
const MIRROR_NAME_RE = /(?:国内镜像\s*)?hf-mirror(?:\.com)?/gi;

function routeName(label) {
  return String(label === null || label === undefined ? '' : label).replace(MIRROR_NAME_RE, '加速服务');
}

// Whether a downloading record is still starting: every new route (a fall-back included) counts as
// starting until it has delivered 2 MiB, measured from the bytes it began with (a resumed download
// begins with the bytes already on disk); a download without a known total is always starting.
function dlStarting(p) {
  const route = p.route || '';
  const base = S.dlBase[p.id];
  if (!base || base.route !== route) {
    S.dlBase[p.id] = { route, d0: num(p.done) };
    return true;
  }
  return num(p.total) === 0 || num(p.done) - base.d0 < 2 * MIB;
}

const MAINLAND_ZONES = ['Asia/Shanghai', 'Asia/Chongqing', 'Asia/Chungking', 'Asia/Harbin', 'Asia/Urumqi', 'PRC'];

function isMainland() {
  try {
    return MAINLAND_ZONES.includes(Intl.DateTimeFormat().resolvedOptions().timeZone);
  } catch (e) {
    return false;
  }
}

// In mainland China with the hub reachable: the user probably runs a VPN, which defeats the lines.
function vpnLikely() {
  return isMainland() && !!(S.net && S.net.checked && S.net.hf_ok);
}

function dlAmount(done) {
  if (done > 0 && done < GB) return `${Math.max(1, Math.round(done / MIB))} MB`;
  return fmtGB(done);
}

function dlRemaining(p) {
  const speed = num(p.speed);
  const total = num(p.total);
  if (speed <= 0 || total <= 0) return '';
  const secs = Math.max(0, (total - num(p.done)) / speed);
  if (secs > 3600) return `约 ${(secs / 3600).toFixed(1)} 小时`;
  if (secs > 60) return `约 ${Math.ceil(secs / 60)} 分钟`;
  if (secs > 0) return '不到 1 分钟';
  return '';
}

const WARN_ICON = '<svg class="ico-warn" viewBox="0 0 24 24" width="14" height="14" aria-hidden="true" fill="none" ' +
  'stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">' +
  '<path d="M12 3 2 20h20L12 3z"/><path d="M12 10v4M12 17.5v.01"/></svg>';

// The progress block of one record; nothing for none.
function dlHtml(p) {
  if (!p) return '';
  if (p.status === 'error') {
    return `<div class="dl dl-err"><b>下载失败</b><div class="small muted">${esc(p.message)}</div></div>`;
  }
  const route = p.route ? routeName(p.route) : '';
  const done = num(p.done);
  const total = num(p.total);
  const pct = total > 0 ? Math.min(100, (done * 100) / total) : 0;
  const pctText = pct > 0 && pct < 10 ? pct.toFixed(1) : String(Math.round(pct));
  const downloading = p.status === 'downloading';
  const starting = downloading && dlStarting(p);
  let label = `${pctText}%`;
  if (p.status === 'cancelled') label = '已暂停';
  else if (p.status === 'done') label = '完成';
  else if (starting) label = '准备中';
  const accel = route ? /^(加速服务|高速下载|国内（加速）)/.test(route) : true;
  let hint = '正在连接下载服务器，请稍等，马上开始…';
  if (accel) hint = '加速服务正在启动中，请稍等，马上开始…';
  else if (route.startsWith('官方源')) hint = '正在连接官方源，请稍等，马上开始…';

  let head = `<b>${label}</b>`;
  if (route) head += `<span class="muted dl-route">${esc(route)}</span>`;
  if (downloading && !starting) head += `<span class="muted num"> · ${fmtSpeed(p.speed)}</span>`;
  const fill = starting ? 100 : pct;
  let sub = starting ? `<span>${hint}</span>` : `<span class="num">${dlAmount(done)} / ${fmtGB(total)}</span>`;
  const count = num(p.file_count);
  if (count > 1) sub += ` <span>· 第 ${Math.min(num(p.file_index) + 1, count)}/${count} 个文件</span>`;
  const left = dlRemaining(p);
  if (left) sub += `<span> · 剩余${left}</span>`;
  if (downloading) sub += `<button class="btn sm dl-pause" data-act="cancelDl" data-id="${esc(p.id)}">暂停</button>`;
  let html = `<div class="dl${starting ? ' dl-starting' : ''}"><div class="dl-head">${head}</div>` +
    `<div class="bar"><span style="width:${fill.toFixed(1)}%"></span></div><div class="dl-sub small">${sub}</div></div>`;
  if (downloading && accel && isMainland()) {
    html += `<div class="dl-vpn small" role="note">${WARN_ICON}<span>` +
      `${vpnLikely() ? '<span>检测到你可能开着 VPN / 代理。</span>' : ''}` +
      '<span>如果你在中国大陆，请务必关闭 VPN 之类的翻墙软件，否则无法实现加速效果！</span></span></div>';
  }
  return html;
}

// A download entry that the slot shows instead of (or beside) its button.
function dlShown(id) {
  const p = S.downloads[id];
  return p && (p.status === 'downloading' || p.status === 'error' || p.status === 'cancelled') ? p : null;
}

// The slot of download `id`: `inner` (as a rule the button that starts it) while nothing runs; the
// progress block while it runs; a failed or paused download's block beside the button that restarts it.
function dlSlot(id, inner) {
  const p = dlShown(id);
  const content = p ? dlHtml(p) + (p.status === 'downloading' ? '' : inner) : inner;
  return `<div class="dl-slot" data-dl="${esc(id)}">${content}</div>`;
}

// Every download of the program reports here, whatever page started it. Progress rewrites only the
// slots of its own id, so typing elsewhere on the page is not disturbed; a failure or a pause redraws.
function onDownloadProgress(p) {
  if (!p || typeof p.id !== 'string') return;
  if (p.status === 'reset') {
    delete S.downloads[p.id];
    return;
  }
  S.downloads[p.id] = p;
  if (p.status === 'downloading') {
    const html = dlHtml(p);
    for (const el of document.querySelectorAll('[data-dl]')) if (el.dataset.dl === p.id) el.innerHTML = html;
    if (S.modal && S.modal.step === 'vision' && S.modal.busy) {
      const line = document.getElementById('visionProg');
      if (line) line.innerHTML = html;
    }
  } else if (p.status === 'error' || p.status === 'cancelled') {
    render();
  }
}

quiet(listen('download-progress', (e) => onDownloadProgress(e.payload)));

// ---- Fit fragments ----

function tierHtml(plan) {
  const p = plan || {};
  return `<span class="tier ${esc(p.tier)}">${esc(p.tier_label)}</span>`;
}

// Where the model's bytes go: graphics memory, system memory, disk, as shares of their sum.
function splitBar(plan, cls) {
  const p = plan || {};
  const g = Math.max(0, num(p.gpu_bytes));
  const r = Math.max(0, num(p.ram_bytes));
  const d = Math.max(0, num(p.disk_bytes));
  const sum = g + r + d || 1;
  const w = (x) => ((x * 100) / sum).toFixed(1);
  return `<div class="bar ${esc(cls || '')} t-${esc(p.tier || 'fast')}" title="深色 = 放显卡（最快），浅色 = 放内存，灰色 = 放硬盘（最慢）">` +
    `<span class="c-fit" style="width:${w(g)}%"></span><span class="c-ram" style="width:${w(r)}%"></span>` +
    `<span class="c-disk" style="width:${w(d)}%"></span></div>`;
}

function placeText(plan) {
  const p = plan || {};
  const g = num(p.gpu_bytes);
  const r = num(p.ram_bytes);
  const d = num(p.disk_bytes);
  if (g > 0 && r <= 0 && d <= 0) return '全部放进显卡';
  const parts = [];
  if (g > 0) parts.push(`显卡 ${fmtGB(g)}`);
  if (r > 0) parts.push(`内存 ${fmtGB(r)}`);
  if (d > 0) parts.push(`硬盘 ${fmtGB(d)}`);
  return parts.join(' + ');
}

// The release note of a catalog model ("2026-08"): a "新" chip up to three months after release.
function releaseHtml(model, now = new Date()) {
  const release = model && model.release;
  if (!release) return '';
  const [year, month] = String(release).split('-').map(Number);
  if (!Number.isInteger(year) || !Number.isInteger(month)) return '';
  const ago = (now.getFullYear() - year) * 12 + (now.getMonth() + 1 - month);
  const chip = ago >= 0 && ago <= 3 ? '<span class="tag clay">新</span>' : '';
  return `${chip}<span class="muted small rel">${year}年${month}月发布</span>`;
}

// ---- Model download ----

// One transfer per id: a second press while its entry is downloading starts nothing (the two would
// write the same part file).
async function downloadModel(repo, quant, vision) {
  const id = `${repo}:${quant}`;
  const now = S.downloads[id];
  if (now && now.status === 'downloading') return;
  S.downloads[id] = { id, status: 'downloading', done: 0, total: 0, speed: 0, file_index: 0, file_count: 1, message: '' };
  if (vpnLikely() && !S.vpnToasted) {
    S.vpnToasted = true;
    toast('如果你在中国大陆，请务必关闭 VPN 之类的翻墙软件，否则无法实现加速效果！', 8000);
  }
  delete S.dlBase[id];
  render();
  try {
    const path = await call('download_model', { repo, quant, vision: vision === '1' });
    toast('下载完成');
    delete S.downloads[id];
    if (typeof path === 'string' && path) S.dlDone[id] = path;
    quiet(refreshAfterDownload());
  } catch (e) {
    const text = errText(e);
    if (text === '已取消') {
      const last = S.downloads[id] || {};
      S.downloads[id] = {
        id, status: 'cancelled', done: num(last.done), total: num(last.total), speed: 0,
        file_index: num(last.file_index), file_count: num(last.file_count) || 1, message: last.message || '', route: last.route,
      };
    } else {
      S.downloads[id] = { id, status: 'error', message: text, done: 0, total: 0, speed: 0, file_index: 0, file_count: 0 };
    }
    render();
  }
}

// ---- Page ----

if (S.search.note === undefined) S.search.note = '';

function modelsRender() {
  if (S.page === 'models') render();
}

function pageModels() {
  const importing = !!S.importing;
  const importBtn = (cls) => `<button class="btn ${cls}" data-act="importGguf"${importing ? ' disabled' : ''}>` +
    `${importing ? '正在导入…' : cls.includes('primary') ? '选择文件' : '导入本地 GGUF'}</button>`;
  let html = '<div class="page models"><div class="page-head"><h1>模型</h1><div class="head-side">' +
    `<span class="muted small">下载走高速下载服务</span>${importBtn('sm')}</div></div>`;
  if (importing) {
    html += `<div class="note import-note" role="status"><b>正在导入：${esc(S.importing)}</b>` +
      '<span>正在读取模型信息（架构、层数、量化），通常几秒钟。不会复制文件，模型还在原来的位置。</span>' +
      '<i class="spin" aria-hidden="true"></i></div>';
  }
  const tabs = [
    ['rec', '推荐模型'],
    ['local', S.local ? `已安装（${S.local.length}）` : '已安装'],
    ['image', '画图 / 视频模型'],
    ['search', '搜索 HuggingFace'],
  ];
  html += '<div class="tabs" role="tablist">' + tabs.map(([key, label]) => {
    const on = S.modelsTab === key;
    return `<button role="tab" aria-selected="${on}" class="${on ? 'on' : ''}" data-act="tab" data-tab="${key}">${label}</button>`;
  }).join('') + '</div>';
  if (S.modelsTab === 'local') html += localRows() + importBox(importBtn('primary'));
  else if (S.modelsTab === 'image') html += later('imageModelsPane') ? callLater('imageModelsPane') : '';
  else if (S.modelsTab === 'search') html += searchPane();
  else html += catalogRows();
  return html + '</div>';
}

// ---- Recommendations tab ----

function catalogKept(item) {
  const plan = item.rec.plan || {};
  if (S.filter === 'fit') return plan.tier === 'fast' || plan.tier === 'ok';
  if (S.filter === 'all') return true;
  return (item.rec.model.tags || []).includes(S.filter);
}

function catalogRows() {
  const chips = [['fit', '适合我的电脑'], ['all', '全部'], ...TAGS.map((t) => [t, t])];
  const html = '<div class="chips">' + chips.map(([key, label]) =>
    `<button class="chip${S.filter === key ? ' on' : ''}" data-act="filter" data-filter="${esc(key)}">${esc(label)}</button>`).join('') +
    '</div>';
  if (!S.catalog) return html + '<p class="muted">加载中…</p>';
  const items = S.catalog.filter(catalogKept);
  if (!items.length) return html + '<p class="muted">这个分类下暂时没有适合的模型</p>';
  return html + '<div class="list">' + items.map(catalogRow).join('') + '</div>';
}

// A row shows the quantisation whose download is under way (or paused or failed) when the user chose
// one other than the recommended in the selector, so its progress stays in view.
function catalogRow(item) {
  const rec = item.rec;
  const m = rec.model;
  const quants = m.quants && m.quants.length ? m.quants : [rec.quant];
  const shown = quants.find((q) => q !== rec.quant && dlShown(`${m.repo}:${q}`)) || rec.quant;
  const bytes = shown === rec.quant ? rec.bytes : quantBytes(m.size_gb, m.params_b, shown);
  const plan = rec.plan || {};
  const options = quants.map((q) => `<option value="${esc(q)}"${q === shown ? ' selected' : ''}>` +
    `${esc(q)}${q === rec.quant ? '（推荐）' : ''}</option>`).join('');
  const selId = `q-${m.id}`;
  const action = item.installed_path
    ? `<button class="btn sm" data-act="goRun" data-path="${esc(item.installed_path)}">已安装 · 运行</button>`
    : dlSlot(`${m.repo}:${shown}`,
      `<button class="btn primary sm" data-act="downloadSel" data-repo="${esc(m.repo)}" data-vision="${m.vision ? 1 : 0}" data-sel="${esc(selId)}">下载</button>`);
  return '<div class="row cat-row"><div class="row-main">' +
    `<div class="row-name"><b>${esc(m.name)}</b>${m.vision ? '<span class="tag blue">看图</span>' : ''}${releaseHtml(m)}</div>` +
    `<div class="row-desc"><span class="muted">${esc(m.org)} · </span>${esc(m.desc)}</div></div>` +
    `<div class="row-quant"><label class="sr" for="${esc(selId)}">量化</label>` +
    `<select class="input sm" id="${esc(selId)}" data-change="quantSize" data-sizes="${esc(JSON.stringify(m.size_gb || {}))}" ` +
    `data-params="${esc(m.params_b)}">${options}</select><span class="num" id="sz-${esc(m.id)}">${fmtGB(bytes)}</span></div>` +
    `<div class="row-fit">${tierHtml(plan)}<span class="muted small">${fmtTps(plan.est_tps)}</span>${splitBar(plan, 'thin')}</div>` +
    `<div class="row-act">${action}</div></div>`;
}

// ---- Installed tab ----

function localRows() {
  if (S.localError) {
    return `<p class="alert">读取本地模型失败：${esc(S.localError)}<br>` +
      '<button class="btn sm" data-act="reloadLocal">重试</button></p>';
  }
  if (!S.local) return '<p class="muted">正在读取本地模型…</p>';
  if (!S.local.length) return '<p class="muted">还没有模型。去「推荐模型」下载一个，或者导入你已有的 .gguf 文件。</p>';
  return '<div class="list">' + S.local.map(localRow).join('') + '</div>';
}

function localRow(m) {
  const info = m.info || {};
  const plan = m.plan || {};
  const hl = !!S.justImported && m.path === S.justImported;
  const kind = num(info.expert_count) ? `MoE · ${num(info.expert_count)} 专家选 ${num(info.expert_used_count)}` : '稠密';
  const parts = Array.isArray(info.files) ? info.files.length : 1;
  const files = parts > 1 ? `${parts} 个分卷` : '单文件';
  const tags = (hl ? '<span class="tag clay">刚导入</span>' : '') + (m.imported ? '<span class="tag">导入</span>' : '') +
    (m.mmproj ? '<span class="tag blue">看图</span>' : '');
  return `<div class="row local-row${hl ? ' hl' : ''}"${hl ? ' id="justImported"' : ''}><div class="row-main">` +
    `<div class="row-name"><b>${esc(m.name)}</b>${tags}</div>` +
    `<div class="mono small muted">${esc(info.arch)} · ${num(info.block_count)} 层 · ${kind} · ${files}</div>` +
    `<div class="small"><span class="num">${esc(info.file_type)} · ${fmtGB(info.total_bytes)}</span></div></div>` +
    `<div class="row-fit">${tierHtml(plan)}<span class="muted small">${fmtTps(plan.est_tps)}</span>${splitBar(plan, 'thin')}</div>` +
    '<div class="row-act">' +
    `<button class="btn sm" data-act="openFolder" data-path="${esc(m.path)}">打开位置</button>` +
    `<button class="btn sm danger" data-act="removeLocal" data-path="${esc(m.path)}" data-imported="${m.imported ? 1 : 0}">` +
    `${m.imported ? '移除' : '删除'}</button>` +
    `<button class="btn sm soft" data-act="goRun" data-path="${esc(m.path)}">运行</button></div></div>`;
}

function importBox(button) {
  return '<div class="card import-box"><div><b>已经有模型文件？</b><p class="muted small">选择 .gguf 文件导入，自动识别量化和需要的显存。' +
    '分卷文件选第一卷即可；同目录的 mmproj 会自动识别为看图组件。</p></div>' + button + '</div>';
}

// ---- Search tab ----

function searchPane() {
  const s = S.search;
  const html = '<form class="search-form" data-submit="search"><label class="sr" for="sq">搜索</label>' +
    `<input class="input" id="sq" type="text" autocomplete="off" placeholder="搜索模型名，或粘贴 HuggingFace 模型链接…" value="${esc(s.q)}">` +
    '<button class="btn primary" type="submit">搜索</button></form>';
  if (s.repo) return html + repoPane(s);
  if (s.loading) return html + '<p class="muted">搜索中…</p>';
  if (Array.isArray(s.hits)) {
    if (!s.hits.length) {
      return html + `<p class="muted">${s.note ? esc(s.note)
        : '没有找到，换个关键词试试（例如 qwen3.8、gemma-4），也可以直接粘贴 HuggingFace 模型页的链接'}</p>`;
    }
    return html + '<div class="list">' + s.hits.map((h) => '<div class="row hit-row"><div class="row-main">' +
      `<div class="mono">${esc(h.id)}</div><div class="muted small">下载 ${num(h.downloads).toLocaleString()} · 赞 ${num(h.likes)}</div>` +
      `</div><div class="row-act"><button class="btn sm" data-act="openRepo" data-repo="${esc(h.id)}">查看版本</button></div></div>`,
    ).join('') + '</div>';
  }
  return html + '<p class="muted">输入模型名字搜索 HuggingFace 上的 GGUF 模型，例如 qwen3.8、gemma-4、glm；也可以直接粘贴模型页链接</p>';
}

function repoPane(s) {
  const html = '<div class="repo-head"><button class="btn sm" data-act="searchBack">← 返回结果</button>' +
    `<h3 class="mono">${esc(s.repo)}</h3></div>`;
  if (s.qLoading || !Array.isArray(s.quants)) return html + '<p class="muted">正在读取文件列表…</p>';
  if (!s.quants.length) return html + '<p class="muted">这个仓库里没有 GGUF 文件</p>';
  const localPaths = new Set((S.local || []).map((m) => m.path));
  return html + '<div class="list">' + s.quants.map((q) => {
    const id = `${s.repo}:${q.quant}`;
    const files = Array.isArray(q.files) ? q.files : [];
    const path = q.installed_path || S.dlDone[id] || null;
    const inner = path
      ? '<span class="done-mark">✓ 下载完成</span>' +
        (localPaths.has(path) ? `<button class="btn sm soft" data-act="goRun" data-path="${esc(path)}">运行</button>` : '')
      : `<button class="btn primary sm" data-act="download" data-repo="${esc(s.repo)}" data-quant="${esc(q.quant)}" data-vision="1">下载</button>`;
    return '<div class="row quant-row"><div class="row-main">' +
      `<div class="mono"><b>${esc(q.quant)}</b></div>` +
      `<div class="muted small">${files.length > 1 ? `${files.length} 个分卷` : `<span data-noi18n>${esc(files[0] ? files[0].name : '')}</span>`}</div></div>` +
      `<div class="num">${fmtGB(q.bytes)}</div>` +
      `<div class="row-fit">${tierHtml(q)}<span class="muted small">${fmtTps(q.est_tps)}（估算）</span></div>` +
      `<div class="row-act">${dlSlot(id, inner)}</div></div>`;
  }).join('') + '</div>';
}

async function searchHub() {
  const input = document.getElementById('sq');
  const q = String(input ? input.value : '').trim();
  if (!q) return;
  Object.assign(S.search, { q, loading: true, hits: null, repo: null, note: '' });
  modelsRender();
  try {
    const hits = await call('search_hf', { query: q });
    S.search.hits = Array.isArray(hits) ? hits : [];
  } catch (e) {
    S.search.hits = [];
    const text = errText(e);
    if (text.startsWith('NO_GGUF|')) S.search.note = text.slice('NO_GGUF|'.length);
  }
  S.search.loading = false;
  modelsRender();
}

// ---- Actions ----

function folderOf(path) {
  const p = String(path);
  const cut = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  if (cut < 0) return p;
  return cut === 0 ? p.slice(0, 1) : p.slice(0, cut);
}

Object.assign(actions, {
  tab(d) {
    S.modelsTab = d.tab;
    render();
    if (d.tab === 'local') quiet(loadLocal());
    else if (d.tab === 'image') quiet(callLater('loadImageData'));
  },
  filter(d) {
    S.filter = d.filter;
    render();
  },
  download(d) {
    quiet(downloadModel(d.repo, d.quant, d.vision));
  },
  downloadSel(d) {
    const sel = document.getElementById(d.sel);
    if (sel) quiet(downloadModel(d.repo, sel.value, d.vision));
  },
  async importGguf() {
    if (S.importing) return;
    let path = null;
    try {
      path = await call('pick_gguf', {});
    } catch (e) {
      return;
    }
    if (!path) return;
    S.importing = String(path).split(/[\\/]/).pop();
    S.modelsTab = 'local';
    if (S.page === 'models') render();
    else go('models');
    let model = null;
    try {
      model = await call('import_path', { path });
    } catch (e) {
      S.importing = null;
      modelsRender();
      return;
    }
    S.justImported = model.path;
    S.importing = null;
    S.local = null;
    modelsRender();
    toast(`已导入：${model.name}`);
    try {
      await loadLocal();
    } catch (e) {
      return;
    }
    const row = document.getElementById('justImported');
    if (row) row.scrollIntoView({ behavior: 'smooth', block: 'center' });
  },
  reloadLocal() {
    S.local = null;
    render();
    quiet(loadLocal());
  },
  async removeLocal(d) {
    const imported = d.imported === '1';
    if (!confirm(imported ? '从列表移除这个模型？（不会删除文件）' : '删除这个模型文件？删除后需要重新下载。')) return;
    try {
      await call('remove_local', { path: d.path, deleteFiles: !imported });
    } catch (e) {
      return;
    }
    for (const [id, path] of Object.entries(S.dlDone)) if (path === d.path) delete S.dlDone[id];
    // The open repository's list was read before the removal.
    for (const q of S.search.quants || []) if (q.installed_path === d.path) q.installed_path = null;
    quiet(refreshAfterDownload());
  },
  openFolder(d) {
    quiet(call('open_path', { path: folderOf(d.path) }));
  },
  async openRepo(d) {
    Object.assign(S.search, { repo: d.repo, quants: null, qLoading: true });
    modelsRender();
    let quants = [];
    try {
      quants = await call('repo_quants', { repo: d.repo });
    } catch (e) {
      quants = [];
    }
    if (S.search.repo !== d.repo) return;
    S.search.quants = Array.isArray(quants) ? quants : [];
    S.search.qLoading = false;
    modelsRender();
  },
  searchBack() {
    S.search.repo = null;
    render();
  },
});

PAGES.models = {
  build: pageModels,
  enter() {
    if (S.catalog === null) quiet(loadCatalog());
    if (S.local === null) quiet(loadLocal());
    if (S.modelsTab === 'image') quiet(callLater('loadImageData'));
  },
  // The search draft keeps its text, focus and caret across a full redraw.
  save() {
    const input = document.getElementById('sq');
    if (!input) return null;
    return { value: input.value, focused: document.activeElement === input, start: input.selectionStart, end: input.selectionEnd };
  },
  restore(saved) {
    const input = saved && document.getElementById('sq');
    if (!input) return;
    input.value = saved.value;
    if (saved.focused) {
      input.focus();
      input.setSelectionRange(saved.start, saved.end);
    }
  },
  submit(name) {
    if (name === 'search') quiet(searchHub());
  },
};
