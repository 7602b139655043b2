// The front-end shell: the common ground of every page file. The first source of the served app.js,
// which the build joins from ui/app (ui/bundles.json) in the order shell, overview, models, settings,
// run, chat.
//
// Holds the one global state record `S`, the helpers every page uses (escaping, number formats, local
// storage, toasts, command calls), page switching and the full re-render that keeps drafts, focus and
// scroll positions, the routing of clicks, changes, submissions, input drafts and open boxes to the
// named handlers of `actions` and `changeHandlers`, the modal dialog, the keyboard rules (F11, Esc,
// Enter), the window's real full screen, the collapsible sidebar, the data loaders, the listeners of
// the native events that keep shared state, the client-configuration fetch and the start-up sequence.
//
// All page scripts are classic scripts sharing one global scope; the files loaded after this one add
// their state keys and handlers with `Object.assign`, and each registers its page as one object in
// `PAGES` (its builder, and what it does on entering and leaving, around a re-render and on a form
// submission). A page that no file has registered shows its empty page. Every interface text
// is written in Simplified Chinese; i18n.js translates the drawn page. The page reaches the native side
// only through `window.quillark` (command calls, events, version, full screen, drag and drop).
//
// Functions of later files are called only through `later`/`callLater` and the declared list `LATER`
// (each call is skipped while its file is not loaded); further modal steps go into `modalSteps`.

// ---- Helpers ----

const GB = 1073741824;

const $ = (selector, root = document) => root.querySelector(selector);

const ESC_MAP = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function esc(value) {
  return (value === null || value === undefined ? '' : String(value)).replace(/[&<>"']/g, (c) => ESC_MAP[c]);
}

function num(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

function fmtGB(bytes) {
  const g = num(bytes) / GB;
  return `${g >= 100 ? g.toFixed(0) : g.toFixed(1)} GB`;
}

function fmtSize(bytes) {
  const g = num(bytes) / GB;
  if (g >= 1000) return `${(g / 1024).toFixed(1)} TB`;
  return `${g >= 10 ? g.toFixed(0) : g.toFixed(1)} GB`;
}

function fmtSpeed(bytesPerSecond) {
  const b = num(bytesPerSecond);
  if (b >= 1048576) return `${(b / 1048576).toFixed(1)} MB/s`;
  return `${(b / 1024).toFixed(0)} KB/s`;
}

function fmtTps(tokensPerSecond) {
  const t = num(tokensPerSecond);
  if (t >= 10) return `约 ${t.toFixed(0)} tok/s`;
  if (t >= 1) return `约 ${t.toFixed(1)} tok/s`;
  return '不到 1 tok/s';
}

// Local storage as JSON. Unavailable or full storage never stops the interface: reads give the
// fallback, writes are dropped.
const store = {
  get(key, fallback) {
    try {
      const raw = localStorage.getItem(key);
      return raw === null ? fallback : JSON.parse(raw);
    } catch (e) {
      return fallback;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem(key, JSON.stringify(value));
    } catch (e) {
      // Storage full or unavailable.
    }
  },
};

// The text of a failure: the error itself when it is a text, else its message, else its text form.
function errText(e) {
  if (typeof e === 'string') return e;
  if (e && e.message !== undefined && e.message !== null) return String(e.message);
  return String(e);
}

function firstLine(text) {
  return String(text).split(/\r?\n/)[0];
}

let toastTimer = null;

// One toast at a time: the newest replaces the text and gets its own full time.
function toast(text, ms = 2600) {
  const el = $('#toast');
  if (!el) return;
  el.textContent = text;
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), ms);
}

function shell() {
  return typeof window !== 'undefined' ? window.quillark : undefined;
}

// The desktop shell's command call: resolves with the JSON result, rejects with the error text.
function invoke(command, args = {}) {
  const q = shell();
  if (!q || typeof q.invoke !== 'function') return Promise.reject(new Error('no desktop shell'));
  try {
    return Promise.resolve(q.invoke(command, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// The desktop shell's event subscription; the handler receives {payload}.
function listen(event, handler) {
  const q = shell();
  if (!q || typeof q.listen !== 'function') return Promise.reject(new Error('no desktop shell'));
  try {
    return Promise.resolve(q.listen(event, handler));
  } catch (e) {
    return Promise.reject(e);
  }
}

// `invoke` whose failure the user sees: its first line as a toast for 5 s, except a cancellation and
// the hub search's "NO_GGUF|" answer, which their callers explain in place. Rejects all the same.
async function call(command, args = {}) {
  try {
    return await invoke(command, args);
  } catch (e) {
    const text = errText(e);
    if (text !== '已取消' && !text.startsWith('NO_GGUF|')) toast(firstLine(text), 5000);
    throw e;
  }
}

// Bits per weight of a quantisation, to estimate a file size from a parameter count.
const BPW = { Q2_K: 3.0, Q3_K_M: 3.9, Q4_K_M: 4.85, Q5_K_M: 5.7, Q6_K: 6.6, Q8_0: 8.5, F16: 16, BF16: 16 };

function bpwOf(quant) {
  return Object.prototype.hasOwnProperty.call(BPW, quant) ? BPW[quant] : 4.85;
}

// The size of a quantisation: the catalog's size in GB when it has one, else parameters (billions) ×
// bits per weight.
function quantBytes(sizesGb, paramsB, quant) {
  const sizes = sizesGb || {};
  const gb = Number(sizes[quant]);
  if (sizes[quant] !== null && sizes[quant] !== undefined && Number.isFinite(gb)) return gb * GB;
  return num(paramsB) * 1e9 * bpwOf(quant) / 8;
}

const TAGS = ['对话', '编程', '看图', '推理'];

// ---- Calls into later files ----

// The functions of page files loaded after this one that the shell calls, declared once here (as
// function declarations of those files). The shell reaches them only through `later(name)`, which
// throws for a name not in this list, so a misspelt call fails at once (and tests/ui checks every call
// against the list); while the file that defines a function is not loaded, `later` gives null and
// `callLater` does nothing.
const LATER = Object.freeze([
  'apisSection', 'attachChips', 'chatListWrap', 'checkUpdate', 'composerBar', 'computerButtonHtml', 'curTask', 'engineGpuWarn',
  'engineHealthWarn', 'fillThumbs', 'fmtSecs', 'imageModelsPane', 'llmComplete', 'llmFetch', 'loadImageData',
  'localFetch', 'logLine', 'msgActionsHtml', 'msgEditorHtml', 'qName', 'refreshNodes', 'resumePausedChat', 'retryLast',
  'sendMessage', 'srcButton', 'srcReady', 'stepsHtml', 'stepsOpenKey', 'syncSidePrev', 'toolButtonHtml', 'toolPromptLines', 'toolSchemas',
  'usingApi',
]);

function later(name) {
  if (!LATER.includes(name)) throw new Error(`later(${name}): not a declared function of a later file`);
  const f = globalThis[name];
  return typeof f === 'function' ? f : null;
}

function callLater(name, ...args) {
  const f = later(name);
  return f ? f(...args) : undefined;
}

// ---- State ----

const S = {
  page: 'overview',
  laterFiles: false, // the files index.html marks `text/x-later` have run (loadLaterFiles)
  settings: null,
  overview: null,
  engine: null,
  catalog: null,
  local: null,
  localError: '',
  server: { running: false, ready: false },
  net: { hf_ok: true, gh_ok: true, checked: false },
  accel: { lines: [] },
  downloads: {},
  dlBase: {},
  dlDone: {},
  modelsTab: 'rec',
  filter: 'fit',
  search: { q: '', hits: null, loading: false, repo: null, quants: null, qLoading: false },
  importing: null,
  justImported: null,
  run: { path: null, ctx: 0, plan: null, starting: false, error: '', lastTps: null, stats: null },
  logs: [],
  crash: null,
  autoRecovering: false,
  thinking: store.get('thinking', true),
  chats: store.get('chats', []),
  chatId: null,
  sidePrev: null,
  streaming: false,
  abort: null,
  modal: null,
};

function primaryGpu() {
  const hw = S.overview && S.overview.hardware;
  if (!hw || hw.primary_gpu === null || hw.primary_gpu === undefined) return null;
  return (hw.gpus && hw.gpus[hw.primary_gpu]) || null;
}

// Whether `mount` holds the path `dir`, by whole path components and case-sensitively as Linux paths
// are: "/home" holds "/home/u" but not "/homework" nor "/Home/u". A drive-letter path ("D:\") compares
// without case, as its system does.
function mountHolds(mount, dir) {
  if (/^[A-Za-z]:/.test(mount)) {
    mount = mount.toLowerCase();
    dir = dir.toLowerCase();
  }
  if (!mount || !dir.startsWith(mount)) return false;
  if (dir.length === mount.length || /[\\/]$/.test(mount)) return true;
  return dir[mount.length] === '/' || dir[mount.length] === '\\';
}

// The disk that holds the models folder: the longest mount point that holds the folder, else the first.
function modelsDisk() {
  if (!S.overview) return null;
  const disks = (S.overview.hardware && S.overview.hardware.disks) || [];
  const dir = String(S.overview.models_dir || '');
  let best = null;
  for (const d of disks) {
    const mount = String(d.mount || '');
    if (mountHolds(mount, dir) && (!best || mount.length > String(best.mount).length)) best = d;
  }
  return best || disks[0] || null;
}

// ---- Pages ----

// The nine pages in sidebar order: name and label.
const PAGE_ORDER = [
  ['overview', '概览'],
  ['models', '模型'],
  ['run', '运行'],
  ['chat', '对话'],
  ['agent', 'Agent'],
  ['image', '画图'],
  ['video', '视频'],
  ['monitor', '监测'],
  ['settings', '设置'],
];

// The registered pages by name. Each page file adds one object:
//
//   PAGES.models = {
//     build: pageModels,      // (page) => the markup of #main; required
//     enter() {},             // after go() made the page current and rendered it: its loaders, timers
//     leave() {},             // before go() makes another page current: stops its timers
//     save() {},              // just before render() rebuilds #main from this page's own markup: view
//     restore(saved) {},      // state to carry across, put back right after (undefined on entering)
//     submit(name, form) {},  // a form of the page with data-submit="<name>" was submitted
//   };
//
// Every member but `build` is optional. The image and video pages share one builder; the shell itself
// carries only the log box's scroll position and the open boxes across a re-render.
const PAGES = {};

function pageLabel(page) {
  const entry = PAGE_ORDER.find((p) => p[0] === page);
  return entry ? entry[1] : PAGE_ORDER[0][1];
}

// Calls a member of a registered page, when both exist.
function pageHook(page, member, ...args) {
  const p = PAGES[page];
  return p && typeof p[member] === 'function' ? p[member](...args) : undefined;
}

// The markup of a page; a page that no file has registered shows its empty page.
function buildPage(page) {
  const p = PAGES[page];
  if (p && typeof p.build === 'function') return p.build(page);
  return `<div class="page"><h1>${esc(pageLabel(page))}</h1></div>`;
}

// The page whose markup `#main` holds: a page's saved view state is read only from its own markup.
let shownPage = null;

// Rebuilds `#main` for `S.page` and refreshes the sidebar, carrying the log box's scroll position and
// the open boxes across; each page carries its own view state (drafts, focus, scroll) by save/restore.
function render() {
  callLater('syncSidePrev');
  renderSide();
  const main = $('#main');
  if (!main) return;
  for (const box of main.querySelectorAll('details[data-open]')) S.run[box.dataset.open] = box.open;

  const html = buildPage(S.page);

  const paneScroll = S.page === 'chat' || S.page === 'agent';
  const logs = $('#logs');
  const logsAt = !logs || logs.scrollTop + logs.clientHeight >= logs.scrollHeight - 8 ? 'end' : logs.scrollTop;
  const saved = shownPage === S.page ? pageHook(S.page, 'save') : undefined;

  main.innerHTML = html;
  shownPage = S.page;

  if (S.page === 'image' || S.page === 'video' || S.page === 'chat') callLater('fillThumbs');
  const newLogs = $('#logs');
  if (newLogs) newLogs.scrollTop = logsAt === 'end' ? newLogs.scrollHeight : logsAt;
  main.classList.toggle('pane-scroll', paneScroll);
  pageHook(S.page, 'restore', saved);
}

function renderSide() {
  for (const [page] of PAGE_ORDER) {
    const b = document.getElementById(`nav-${page}`);
    if (!b) continue;
    const on = page === S.page;
    b.classList.toggle('on', on);
    if (on) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  }
  const dot = $('#run-dot');
  if (dot) {
    const starting = !!S.run.starting;
    dot.classList.toggle('hidden', !(S.server.running || starting));
    dot.classList.toggle('busy', starting || (!!S.server.running && !S.server.ready));
  }
}

function quiet(promise) {
  if (promise && typeof promise.catch === 'function') promise.catch(() => {});
}

// Makes `page` current and renders it: the page left stops what it runs, the page entered starts the
// loaders it needs (not awaited).
function go(page) {
  if (S.page !== page) pageHook(S.page, 'leave');
  S.page = page;
  render();
  pageHook(page, 'enter');
}

// ---- Modal dialog ----

// Builders of the dialog bodies by step; other files add theirs. A record with `keep` true closes only
// through its own buttons: neither Esc nor a click on the backdrop closes it.
const modalSteps = {
  custom: (m) => m.html(m),
};

function renderModal() {
  let host = $('#modal-host');
  if (!host) {
    host = document.createElement('div');
    host.id = 'modal-host';
    document.body.appendChild(host);
  }
  const m = S.modal;
  if (!m) {
    host.innerHTML = '';
    return;
  }
  const build = modalSteps[m.step];
  const body = build ? build(m) : '';
  const wide = m.wide === true || m.step === 'chatcfg';
  host.innerHTML = `<div class="modal-bg" data-act="modalBg"><div class="modal${wide ? ' modal-wide' : ''}" ` +
    `role="dialog" aria-modal="true">${body}</div></div>`;
  const first = host.querySelector('input, textarea');
  if (first) first.focus();
}

function closeModal() {
  S.modal = null;
  renderModal();
}

// ---- Full screen and sidebar ----

// Switches the window's real full screen: to `force` when it is a boolean, else the opposite of now.
async function toggleFullscreen(force) {
  try {
    const q = shell();
    if (!q || typeof q.isFullscreen !== 'function') throw new Error('no desktop shell');
    const now = !!(await q.isFullscreen());
    const target = typeof force === 'boolean' ? force : !now;
    if (target !== now) await q.setFullscreen(target);
    S.fullscreen = target;
    const b = $('#fsToggle');
    if (b) {
      const title = target ? '退出全屏（F11）' : '全屏（F11）';
      b.title = title;
      b.setAttribute('aria-label', title);
      b.classList.toggle('on', target);
      const lbl = b.querySelector('.lbl');
      if (lbl) lbl.textContent = target ? '退出全屏' : '全屏';
    }
    if (target) toast('已全屏，按 F11 或 Esc 退出');
  } catch (e) {
    toast(`无法切换全屏：${errText(e)}`);
  }
}

function sideToggleState(collapsed) {
  const b = $('#sideToggle');
  if (!b) return;
  const title = collapsed ? '展开侧边栏' : '收起侧边栏';
  b.title = title;
  b.setAttribute('aria-label', title);
  b.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
}

// ---- Handler tables ----

const actions = {
  go(d, el, ev) {
    if (ev) ev.preventDefault();
    if (d.tab) S.modelsTab = d.tab;
    go(d.page);
  },
  toggleFullscreen() {
    toggleFullscreen();
  },
  toggleSide() {
    const app = $('#app');
    const collapsed = app.classList.toggle('collapsed');
    store.set('sideCollapsed', collapsed);
    sideToggleState(collapsed);
  },
  closeFull() {
    const full = $('.fullscreen');
    if (full) full.remove();
  },
  closeModal() {
    closeModal();
  },
  modalBg(d, el, ev) {
    if (ev && ev.target === el && !(S.modal && S.modal.keep)) closeModal();
  },
  extLink(d, el, ev) {
    if (ev) ev.preventDefault();
    quiet(call('open_url', { url: d.url }));
  },
  cancelDl(d) {
    quiet(call('cancel_download', { id: d.id }));
  },
};

const changeHandlers = {
  quantSize(el) {
    const id = el.id.startsWith('q-') ? el.id.slice(2) : el.id;
    const quant = el.value;
    let sizes = {};
    try {
      sizes = JSON.parse(el.dataset.sizes || '{}') || {};
    } catch (e) {
      sizes = {};
    }
    const bytes = quantBytes(sizes, el.dataset.params, quant);
    const out = document.getElementById(`sz-${id}`);
    if (out) out.textContent = fmtGB(bytes);
  },
  runSel(el) {
    S.run.path = el.value;
    S.run.error = '';
    quiet(refreshPlan());
  },
};

// ---- Data loaders ----

async function loadOverview(refresh = false) {
  const overview = await call('get_overview', { refresh });
  S.overview = overview;
  S.engine = overview ? overview.engine || null : null;
  if (S.page === 'overview') render();
  return overview;
}

async function loadCatalog() {
  S.catalog = await call('get_catalog', {});
  if (S.page === 'models') render();
  return S.catalog;
}

// Lets the image module move image-model files out of the chat models first (silently), then lists
// the local models. A failure leaves an empty list and its first line in `S.localError`.
async function loadLocal() {
  let adopted = null;
  try {
    adopted = await invoke('auto_adopt_image_models', {});
  } catch (e) {
    adopted = null;
  }
  let failure = null;
  try {
    S.local = await call('list_local', {});
    S.localError = '';
  } catch (e) {
    failure = e;
    S.local = [];
    S.localError = firstLine(errText(e));
  }
  if (Array.isArray(adopted) && adopted.length) {
    if (S.img) S.img.catalog = null;
    quiet(callLater('loadImageData', true));
  }
  if (S.page === 'models' || S.page === 'run') render();
  if (failure) throw failure;
  return S.local;
}

async function refreshPlan() {
  if (!S.run.path) {
    if (S.page === 'run') render();
    return null;
  }
  try {
    S.run.plan = await call('plan_model', { path: S.run.path, ctx: S.run.ctx || null });
  } catch (e) {
    S.run.plan = null;
  }
  if (S.page === 'run') render();
  return S.run.plan;
}

async function refreshAfterDownload() {
  await Promise.all([loadLocal(), loadCatalog(), loadOverview(false)]);
  render();
}

// ---- Client configuration ----

// Base addresses of the maker's client-configuration service, tried in order. A build setting: the
// default lies under the reserved ".invalid" domain, so nothing is contacted until it is configured.
const ACCT_BASES = ['https://acct.quillark.invalid'];
// The maker's web site, opened by the update notice when the record names no download page. A build
// setting under ".invalid" like the service above.
const MAKER_SITE = 'https://quillark.invalid';

// The maker's web site (the settings page's links), a build setting under ".invalid" like the above.
const SITE_URL = 'https://quillark.invalid';

// The first JSON document that a base address answers for `path`; each try is aborted after 8 s,
// reading the body included. Rejects with the last failure when every base fails.
async function acctFetch(path) {
  let last = new Error('no client-configuration address');
  for (const base of ACCT_BASES) {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), 8000);
    try {
      const reply = await fetch(base + path, { cache: 'no-store', signal: ctl.signal });
      return await reply.json();
    } catch (e) {
      last = e;
    } finally {
      clearTimeout(timer);
    }
  }
  throw last;
}

async function loadClientConfig() {
  try {
    const cfg = await acctFetch('/api.php?act=client_config');
    if (!cfg || typeof cfg !== 'object') return;
    if (typeof cfg.hf_mirror === 'string' && cfg.hf_mirror) quiet(invoke('set_hf_mirror', { mode: cfg.hf_mirror }));
    if (typeof cfg.engine_cn === 'string' && cfg.engine_cn) {
      quiet(invoke('set_engine_cn', { mode: cfg.engine_cn }));
      if (S.settings) S.settings.engine_cn = cfg.engine_cn;
    }
    if (Array.isArray(cfg.nodes)) {
      S.accel = await invoke('set_accel_nodes', { nodes: cfg.nodes });
      callLater('refreshNodes');
    }
    if (cfg.update) {
      setTimeout(() => {
        callLater('checkUpdate', cfg.update);
      }, 4000);
    }
  } catch (e) {
    // No base answered, the body is not JSON or the nodes were refused: the steps taken stay.
  }
}

// ---- Native events kept by the shell ----

function onServerLog(line) {
  S.logs.push(line);
  if (S.logs.length > 400) S.logs.splice(0, S.logs.length - 400);
  const box = $('#logs');
  if (!box) return;
  const html = later('logLine') ? callLater('logLine', line) : esc(line);
  box.insertAdjacentHTML('beforeend', (box.childNodes.length ? '<br>' : '') + html);
  box.scrollTop = box.scrollHeight;
}

function listenShellEvents() {
  quiet(listen('server-log', (e) => onServerLog(e.payload)));
  quiet(listen('server-status', (e) => {
    S.server = e.payload || { running: false, ready: false };
    renderSide();
    if (S.page === 'run' || S.page === 'chat') render();
  }));
  quiet(listen('net-status', (e) => {
    S.net = e.payload;
  }));
  quiet(listen('catalog-updated', () => {
    S.catalog = null;
    quiet(loadOverview(false));
    if (S.page === 'models') quiet(loadCatalog());
  }));
  // Files dragged over the window show the drop mask; the drop itself belongs to the chat and canvas.
  quiet(listen('drag-over', () => document.body.classList.add('dragging')));
  quiet(listen('drag-leave', () => document.body.classList.remove('dragging')));
  quiet(listen('drop', () => document.body.classList.remove('dragging')));
}

// ---- Routing of page events ----

function closestData(target, attr) {
  return target && target.closest ? target.closest(`[${attr}]`) : null;
}

document.addEventListener('click', (ev) => {
  const el = closestData(ev.target, 'data-act');
  if (!el) return;
  const handler = actions[el.dataset.act];
  if (typeof handler !== 'function') return;
  if (el.tagName === 'A') ev.preventDefault();
  handler(el.dataset, el, ev);
});

document.addEventListener('change', (ev) => {
  const el = closestData(ev.target, 'data-change');
  if (!el) return;
  const handler = changeHandlers[el.dataset.change];
  if (typeof handler === 'function') handler(el);
});

document.addEventListener('submit', (ev) => {
  const el = closestData(ev.target, 'data-submit');
  if (!el) return;
  ev.preventDefault();
  pageHook(S.page, 'submit', el.dataset.submit, el);
});

document.addEventListener('input', (ev) => {
  const el = closestData(ev.target, 'data-input');
  if (!el) return;
  const name = el.dataset.input;
  S.run[name] = el.value;
  if (name === 'argsDraft') {
    const save = $('[data-act="saveArgs"]');
    const saved = (S.run.plan && S.run.plan.custom_args) || '';
    if (save) save.disabled = String(el.value).trim() === String(saved).trim();
  }
});

// Toggle events do not bubble: caught on the way down. A box that render() rebuilt open fires a toggle
// event too; its state is already recorded, and scrolling its log to the end then would undo the log
// position render() has just put back.
document.addEventListener('toggle', (ev) => {
  const box = ev.target;
  if (!box || box.tagName !== 'DETAILS' || !box.dataset.open) return;
  if (S.run[box.dataset.open] === box.open) return;
  S.run[box.dataset.open] = box.open;
  const logs = box.open ? box.querySelector('#logs') : null;
  if (logs) logs.scrollTop = logs.scrollHeight;
}, true);

document.addEventListener('keydown', (ev) => {
  if (ev.key === 'F11') {
    ev.preventDefault();
    toggleFullscreen();
    return;
  }
  if (ev.key === 'Escape') {
    const preview = $('.fullscreen');
    const overlayOpen = !!preview || !!S.modal;
    if (preview) preview.remove();
    if (S.modal && !S.modal.keep) closeModal();
    if (!overlayOpen && S.fullscreen) toggleFullscreen(false);
    return;
  }
  if (ev.key === 'Enter') {
    const t = ev.target;
    if (t && t.id === 'msgInput') {
      if (ev.shiftKey || ev.isComposing || ev.keyCode === 229) return;
      ev.preventDefault();
      callLater('sendMessage');
      return;
    }
    if (t && t.classList && (t.classList.contains('ci') || t.classList.contains('aimg'))) t.click();
  }
});

// ---- Start-up ----

async function startShell() {
  const app = $('#app');
  if (app && app.classList.contains('collapsed')) sideToggleState(true);
  listenShellEvents();
  render();
  try {
    S.settings = await invoke('get_settings', {});
    try {
      const q = shell();
      S.version = await q.appVersion();
    } catch (e) {
      // The version stays unknown.
    }
    S.server = await invoke('server_status', {});
  } catch (e) {
    // Without settings or status the pages show their empty states.
  }
  renderSide();
  quiet(loadClientConfig());
  try {
    await loadOverview(false);
  } catch (e) {
    // Its toast has been shown.
  }
  quiet(loadLocal());
}

// The files the overview is not drawn with are marked `type="text/x-later"` in index.html: they start,
// in their order, once the page has loaded, so neither its first drawing nor its load waits for them.
// When the last has run (or failed) the page is drawn again, with what they add.
function loadLaterFiles() {
  const marked = Array.from(document.querySelectorAll('script[type="text/x-later"]'));
  const done = () => {
    S.laterFiles = true;
    render();
  };
  if (!marked.length) {
    done();
    return;
  }
  marked.forEach((mark, i) => {
    const script = document.createElement('script');
    script.src = mark.getAttribute('src');
    script.async = false;
    if (i === marked.length - 1) script.onload = script.onerror = done;
    mark.replaceWith(script);
  });
}

startShell();
// (No window events outside a page frame: nothing more is loaded there.)
if (document.readyState === 'complete') loadLaterFiles();
else if (typeof window.addEventListener === 'function') window.addEventListener('load', loadLaterFiles, { once: true });
