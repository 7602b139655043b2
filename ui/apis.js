// apis.js — remote providers and the model source.
//
// Keeps the user's remote OpenAI-compatible providers (stored natively in apis.json: `api_list`,
// `api_save`) in `S.apis`, and the model source `S.src` (stored under "modelSrc": {type "local"} or
// {type "api", id, model}). Every model request of the front end goes through `llmFetch`: to the
// local model server straight from the page (with the server's LAN key as bearer when it has one), or
// to the chosen provider through `apiFetch`, which starts `api_stream` and turns its "api-stream"
// events into a readable byte stream, so callers read both the same way. `llmComplete` gives a whole
// answer without its "<think>" blocks. The source button and menu (`srcButton`) sit at the top of the
// chat and agent pages; the providers' section (`apisSection`) and its add/edit dialog belong to the
// settings page. Keys stay on this computer: they reach only the native side.
//
// Several remote requests may run at once, each under its own request id (`API_STREAMS`); an id ends
// at its "end" or "error" event or its abort, and no event reaches it after that.

const API_PRESETS = [
  { name: 'DeepSeek', base_url: 'https://api.deepseek.com/v1', models: ['deepseek-chat', 'deepseek-reasoner'],
    site: 'https://platform.deepseek.com/api_keys' },
  { name: '阿里通义（百炼）', base_url: 'https://dashscope.aliyuncs.com/compatible-mode/v1', models: ['qwen-plus', 'qwen-max'],
    site: 'https://bailian.console.aliyun.com/' },
  { name: 'Kimi（月之暗面）', base_url: 'https://api.moonshot.cn/v1', models: [], site: 'https://platform.moonshot.cn/console/api-keys' },
  { name: '智谱 GLM', base_url: 'https://open.bigmodel.cn/api/paas/v4', models: [], site: 'https://open.bigmodel.cn/usercenter/apikeys' },
  { name: '硅基流动', base_url: 'https://api.siliconflow.cn/v1', models: [], site: 'https://cloud.siliconflow.cn/account/ak' },
  { name: 'OpenRouter', base_url: 'https://openrouter.ai/api/v1', models: [], site: 'https://openrouter.ai/keys' },
  { name: 'OpenAI', base_url: 'https://api.openai.com/v1', models: [], site: 'https://platform.openai.com/api-keys' },
  { name: '自定义（OpenAI 兼容接口）', base_url: '', models: [], site: '' },
];

// The request fields a provider receives; what only the local engine knows (top_k, min_p,
// repeat_penalty, chat_template_kwargs) never leaves the page for a provider.
const STD_PARAMS = ['temperature', 'top_p', 'max_tokens', 'presence_penalty', 'frequency_penalty', 'seed', 'stop'];

// Request id → the handler of that request's "api-stream" events.
const API_STREAMS = new Map();

const SRC_MENU_MAX = 30;

function storedSrc() {
  const s = store.get('modelSrc', null);
  if (s && s.type === 'api' && typeof s.id === 'string') return { type: 'api', id: s.id, model: typeof s.model === 'string' ? s.model : '' };
  return { type: 'local' };
}

Object.assign(S, { apis: [], src: storedSrc(), srcMenu: false });

// ---- Source state ----

// Reads the providers; a failure counts as none. A source whose provider is gone becomes local.
async function loadApis() {
  let list = [];
  try {
    const got = await invoke('api_list', {});
    list = Array.isArray(got) ? got : [];
  } catch (e) {
    list = [];
  }
  S.apis = list;
  if (S.src.type === 'api' && !apiOf(S.src.id)) setSrc({ type: 'local' });
  return list;
}

function apiOf(id) {
  return S.apis.find((a) => a.id === id) || null;
}

function setSrc(src) {
  S.src = src;
  store.set('modelSrc', src);
}

function usingApi() {
  return S.src.type === 'api' && !!apiOf(S.src.id);
}

function hasKey(api) {
  return !!api && String(api.key || '').trim() !== '';
}

function srcReady() {
  if (usingApi()) return hasKey(apiOf(S.src.id));
  return !!(S.server && S.server.ready);
}

function localModelName() {
  const s = S.server || {};
  if (s.model_name) return s.model_name;
  return String(s.model_path || '').split(/[\\/]/).pop();
}

function srcName() {
  if (usingApi()) {
    const a = apiOf(S.src.id);
    return `${a.name} · ${S.src.model || a.model || ''}`;
  }
  return S.server && S.server.running ? localModelName() : '本地模型';
}

// ---- Request layer ----

// A request to the local model server at `path`, with its LAN key as bearer when it has one.
function localFetch(path, init = {}) {
  const headers = { ...(init.headers || {}) };
  const key = S.server && S.server.api_key;
  if (key) headers.Authorization = `Bearer ${key}`;
  return fetch(`http://127.0.0.1:${S.server.port}${path}`, { ...init, headers });
}

function llmFetch(body, signal) {
  if (usingApi()) {
    const remote = { messages: body.messages, stream: true };
    if (body.tools !== undefined) remote.tools = body.tools;
    for (const k of STD_PARAMS) if (body[k] !== undefined) remote[k] = body[k];
    return apiFetch(S.src.id, S.src.model || '', remote, signal);
  }
  return localFetch('/v1/chat/completions', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal,
  });
}

function newReqId() {
  for (;;) {
    let id = `r${Date.now().toString(36)}`;
    for (let i = 0; i < 5; i++) id += Math.floor(Math.random() * 36).toString(36);
    if (!API_STREAMS.has(id)) return id;
  }
}

// What an abort gives the caller: the signal's reason, as fetch gives it.
function stopReason(signal) {
  return signal && signal.reason !== undefined ? signal.reason : new DOMException('The operation was aborted.', 'AbortError');
}

// A remote request through the native relay, answered like fetch: a response {ok, status, body, text()}
// once the first event arrives; a failure before any data answers {ok: false, status: 0, provider: true}
// with the message as its text; after data it fails the stream with the message.
function apiFetch(provider, model, body, signal) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) {
      reject(stopReason(signal));
      return;
    }
    const reqId = newReqId();
    const encoder = new TextEncoder();
    let sink = null;
    let answered = false;
    let ended = false;
    const stream = new ReadableStream({
      start(controller) {
        sink = controller;
      },
    });
    const succeed = () => {
      if (answered) return;
      answered = true;
      resolve({ ok: true, status: 200, provider: true, body: stream, text: async () => '' });
    };
    const fail = (text) => {
      answered = true;
      resolve({ ok: false, status: 0, provider: true, body: null, text: async () => text });
    };
    const onAbort = () => {
      if (!API_STREAMS.has(reqId)) return;
      finish();
      invoke('api_abort', { reqId }).catch(() => {});
      if (!answered) {
        answered = true;
        reject(stopReason(signal));
      } else if (!ended) {
        ended = true;
        sink.error(stopReason(signal));
      }
    };
    const finish = () => {
      API_STREAMS.delete(reqId);
      if (signal) signal.removeEventListener('abort', onAbort);
    };
    API_STREAMS.set(reqId, (ev) => {
      if (ev.kind === 'data') {
        succeed();
        sink.enqueue(encoder.encode(String(ev.text || '')));
      } else if (ev.kind === 'end') {
        finish();
        succeed();
        ended = true;
        sink.close();
      } else if (ev.kind === 'error') {
        finish();
        if (!answered) fail(String(ev.text || ''));
        else if (!ended) {
          ended = true;
          sink.error(new Error(String(ev.text || '')));
        }
      }
    });
    if (signal) signal.addEventListener('abort', onAbort);
    invoke('api_stream', { reqId, provider, model, body }).catch((e) => {
      if (!API_STREAMS.has(reqId)) return;
      finish();
      if (!answered) fail(errText(e));
    });
  });
}

// Calls `onData(text)` with the text after "data:" of every line of a server-sent-event body, decoding
// UTF-8 across chunks and cutting lines at "\n"; resolves when the body ends.
async function readSseData(body, onData) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buf = '';
  const line = (raw) => {
    const t = raw.trim();
    if (t.startsWith('data:')) onData(t.slice(5).trim());
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buf += decoder.decode(value, { stream: true });
    let at;
    while ((at = buf.indexOf('\n')) >= 0) {
      line(buf.slice(0, at));
      buf = buf.slice(at + 1);
    }
  }
  buf += decoder.decode();
  if (buf) line(buf);
}

// The whole answer to `messages`, without thinking and without its "<think>…</think>" blocks, trimmed.
async function llmComplete(messages, { maxTokens = 400, temperature = 0.6, signal } = {}) {
  const res = await llmFetch({
    messages, stream: true, max_tokens: maxTokens, temperature, chat_template_kwargs: { enable_thinking: false },
  }, signal);
  if (!res.ok) throw new Error(await res.text());
  let out = '';
  await readSseData(res.body, (data) => {
    let j;
    try {
      j = JSON.parse(data);
    } catch (e) {
      return;
    }
    const c = j && j.choices && j.choices[0] && j.choices[0].delta && j.choices[0].delta.content;
    if (typeof c === 'string') out += c;
  });
  return out.replace(/<think>[\s\S]*?<\/think>/g, '').trim();
}

// ---- Source button and menu ----

function srcLabel() {
  if (usingApi()) return { text: srcName(), data: true };
  if (S.run.quickName) return { text: `正在加载 ${S.run.quickName}…`, data: false };
  if (S.server.running) return S.server.ready ? { text: localModelName(), data: true } : { text: `${localModelName()}（加载中）`, data: false };
  if (S.pausedChat) return { text: '对话模型已暂停（显存让给了画图）', data: false };
  return { text: '本地模型：还没有启动', data: false };
}

function srcButton() {
  const label = srcLabel();
  let dot = '';
  if (usingApi()) dot = ' api';
  else if (S.server.running) dot = S.server.ready ? ' on' : ' busy';
  const tip = `${label.text}（点一下切换模型）`;
  return `<div class="src-wrap"><button type="button" class="src-btn" data-act="toggleSrcMenu" aria-expanded="${S.srcMenu}" title="${esc(tip)}">` +
    `<i class="src-dot${dot}"></i><span class="src-lbl"${label.data ? ' data-noi18n' : ''}>${esc(label.text)}</span>` +
    `<span class="src-caret">▾</span></button>${S.srcMenu ? srcMenuHtml() : ''}</div>`;
}

function localEntry(m) {
  const info = m.info || {};
  const parts = [];
  if (info.file_type) parts.push(esc(info.file_type));
  if (info.total_bytes) parts.push(fmtSize(info.total_bytes));
  if (m.plan && m.plan.tier_label) parts.push(esc(m.plan.tier_label));
  const running = S.server.running && S.server.model_path === m.path;
  let state = '';
  if (S.run.starting && S.run.path === m.path) state = '正在加载…';
  else if (running) state = S.server.ready ? '使用中' : '加载中…';
  const on = running && !usingApi();
  return `<button type="button" class="src-item${on ? ' on' : ''}" data-act="quickLoad" data-path="${esc(m.path)}" ` +
    `title="${esc(m.path)}"${S.run.starting ? ' disabled' : ''}><b data-noi18n>${esc(m.name)}</b>` +
    `${parts.length ? ` <span class="muted">${parts.join(' · ')}</span>` : ''}${state ? ` <span class="src-state">${state}</span>` : ''}</button>`;
}

function providerModels(a) {
  const names = [];
  for (const n of [a.model, ...(Array.isArray(a.models) ? a.models : [])]) {
    if (typeof n === 'string' && n && !names.includes(n)) names.push(n);
  }
  return names.slice(0, SRC_MENU_MAX);
}

function srcMenuHtml() {
  let local;
  if (S.local === null) local = '<div class="src-note">正在读取本地模型…</div>';
  else {
    const chat = S.local.filter((m) => !(m.info && m.info.is_diffusion));
    local = chat.length ? chat.map(localEntry).join('') : '<div class="src-note">还没有下载对话模型。</div>';
  }
  const remote = S.apis.filter(hasKey).map((a) => {
    const cur = usingApi() && S.src.id === a.id ? S.src.model || a.model : null;
    const items = providerModels(a).map((n) => `<button type="button" class="src-item${n === cur ? ' on' : ''}" ` +
      `data-act="pickSrc" data-id="${esc(a.id)}" data-model="${esc(n)}"><span data-noi18n>${esc(n)}</span></button>`).join('');
    return `<div class="src-group" data-noi18n>${esc(a.name)}</div>${items}`;
  }).join('');
  return `<div class="src-menu" role="menu"><div class="src-group">本地模型</div>${local}${remote}` +
    '<button type="button" class="src-item src-more" data-act="srcMoreModels">＋ 下载更多模型</button></div>';
}

function closeSrcMenu() {
  S.srcMenu = false;
  const menu = $('.src-menu');
  if (menu) menu.remove();
  const btn = $('.src-btn');
  if (btn) btn.setAttribute('aria-expanded', 'false');
}

// A click anywhere outside the button and its menu closes the menu.
document.addEventListener('click', (ev) => {
  if (!S.srcMenu) return;
  const t = ev.target;
  if (t && t.closest && t.closest('.src-wrap')) return;
  closeSrcMenu();
});

// ---- Providers' section and dialog ----

function apisSection() {
  const rows = S.apis.map((a) => '<div class="api-row"><div class="api-main">' +
    `<b data-noi18n>${esc(a.name)}</b> <span class="muted">${a.model ? `<span data-noi18n>${esc(a.model)}</span>` : '未选模型'}` +
    `${hasKey(a) ? '' : ' · 未填 Key'}</span><div class="api-url" data-noi18n>${esc(a.base_url)}</div></div>` +
    `<button type="button" class="btn sm" data-act="editApi" data-id="${esc(a.id)}">编辑</button>` +
    `<button type="button" class="btn sm danger" data-act="delApi" data-id="${esc(a.id)}">删除</button></div>`).join('');
  const empty = '<p class="muted">还没有添加。本地模型显存不够、或者要跑 Agent 长任务时，可以接入 DeepSeek、通义千问、Kimi、智谱等大模型 API（用你自己的 Key，按它们的价格付费）。</p>';
  return '<div class="card api-card"><div class="api-head"><h3>第三方 API</h3>' +
    '<button type="button" class="btn sm" data-act="editApi">添加 API</button></div>' +
    `${rows || empty}<p class="muted api-foot">Key 只保存在这台电脑上，对话和 Agent 都可以在顶部切换用本地模型还是 API。</p></div>`;
}

function presetName(p) {
  const open = p.name.indexOf('（');
  const close = p.name.lastIndexOf('）');
  return open >= 0 && close > open ? (p.name.slice(0, open) + p.name.slice(close + 1)).trim() : p.name;
}

function apiEditHtml(m) {
  const a = m.api;
  const preset = API_PRESETS[m.preset] || API_PRESETS[0];
  const suggest = [];
  for (const n of [...(a.models || []), ...(m.isNew ? preset.models : [])]) if (n && !suggest.includes(n)) suggest.push(n);
  const fetched = (a.models || []).length;
  const presetField = m.isNew ? '<label class="api-field"><span>服务商</span><select class="input" id="api-preset" data-change="apiPreset">' +
    API_PRESETS.map((p, i) => `<option value="${i}"${i === m.preset ? ' selected' : ''}>${esc(p.name)}</option>`).join('') +
    '</select></label>' : '';
  const site = esc(preset.site);
  const keyHelp = m.isNew && preset.site
    ? `<p class="muted api-help">还没有 Key？<a href="${site}" data-act="extLink" data-url="${site}">去 ${esc(preset.name)} 官网申请</a></p>` : '';
  return `<h3>${m.isNew ? '添加第三方 API' : '编辑第三方 API'}</h3>${presetField}` +
    `<label class="api-field"><span>名称</span><input class="input" id="api-name" value="${esc(a.name)}"></label>` +
    '<label class="api-field"><span>接口地址（OpenAI 兼容）</span><input class="input api-mono" id="api-url" ' +
    `placeholder="https://…/v1" value="${esc(a.base_url)}"></label>` +
    '<div class="api-field"><span>API Key</span><div class="api-line">' +
    `<input class="input" id="api-key" type="${m.showKey ? 'text' : 'password'}" placeholder="sk-…" autocomplete="off" value="${esc(a.key)}">` +
    `<button type="button" class="btn sm" data-act="toggleKey">${m.showKey ? '隐藏' : '显示'}</button></div>${keyHelp}</div>` +
    '<div class="api-field"><span>默认模型</span><div class="api-line">' +
    `<input class="input" id="api-model" list="api-models" placeholder="模型名，例如 deepseek-chat" value="${esc(a.model)}">` +
    `<datalist id="api-models">${suggest.map((n) => `<option value="${esc(n)}"></option>`).join('')}</datalist>` +
    `<button type="button" class="btn sm" data-act="fetchApiModels"${m.busy ? ' disabled' : ''}>${m.busy ? '获取中…' : '获取模型列表'}</button></div>` +
    `<p class="muted api-help">${fetched ? `已获取 ${fetched} 个模型，可以在输入框里下拉选择。` : '点「获取模型列表」同时也能测试 Key 对不对。'}</p></div>` +
    `${m.error ? `<div class="alert api-error">${esc(m.error)}</div>` : ''}${m.ok ? `<p class="api-ok">${esc(m.ok)}</p>` : ''}` +
    '<div class="api-btns"><button type="button" class="btn" data-act="closeModal">取消</button>' +
    '<button type="button" class="btn primary" data-act="saveApi">保存</button></div>';
}

// Copies the dialog's four fields, trimmed, into its working copy.
function readApiForm(m) {
  const v = (id) => {
    const el = document.getElementById(id);
    return el ? String(el.value).trim() : null;
  };
  const fields = [['name', 'api-name'], ['base_url', 'api-url'], ['key', 'api-key'], ['model', 'api-model']];
  for (const [k, id] of fields) {
    const got = v(id);
    if (got !== null) m.api[k] = got;
  }
}

function apiDialog() {
  return S.modal && S.modal.step === 'api' ? S.modal : null;
}

modalSteps.api = apiEditHtml;

// The settings page places the providers' section itself; while no file has registered that page, its
// empty page shows the section.
if (!PAGES.settings) PAGES.settings = { build: () => `<div class="page"><h1>设置</h1>${apisSection()}</div>` };

// ---- Handlers ----

Object.assign(actions, {
  toggleSrcMenu() {
    S.srcMenu = !S.srcMenu;
    render();
    if (!S.srcMenu) return;
    const again = () => {
      if (S.srcMenu) render();
    };
    loadApis().then(again, again);
    if (S.local === null) loadLocal().then(again, again);
  },
  async quickLoad(d) {
    S.srcMenu = false;
    const m = (S.local || []).find((x) => x.path === d.path);
    if (!m) {
      render();
      return;
    }
    if (!S.engine) {
      toast('先安装推理引擎');
      go('run');
      return;
    }
    if (S.streaming) {
      toast('正在回答，等它说完或先点停止再切换');
      render();
      return;
    }
    setSrc({ type: 'local' });
    if (S.server.running && S.server.model_path === m.path) {
      render();
      return;
    }
    if (S.img && S.img.status && S.img.status.running) {
      try {
        await invoke('stop_image', {});
      } catch (e) {
        // The start stops the image engine all the same.
      }
      S.img.status = {};
    }
    S.pausedChat = null;
    S.run.path = m.path;
    S.run.ctx = 0;
    S.run.error = '';
    S.run.quickName = m.name;
    toast(`正在加载 ${m.name}…`);
    render();
    if (typeof actions.startModel === 'function') await actions.startModel();
    S.run.quickName = null;
    if (!S.server.ready) {
      toast(`加载失败：${firstLine(S.run.error || '')}`, 6000);
      go('run');
    } else render();
  },
  srcMoreModels() {
    S.srcMenu = false;
    go('models');
  },
  pickSrc(d) {
    S.srcMenu = false;
    setSrc({ type: 'api', id: d.id, model: d.model || '' });
    toast(`已切换到 ${srcName()}`);
    render();
  },
  editApi(d) {
    const old = d.id ? apiOf(d.id) : null;
    const p = API_PRESETS[0];
    const api = old ? { ...old, models: [...(old.models || [])] }
      : { id: '', name: p.name, base_url: p.base_url, key: '', models: [], model: p.models[0] || '' };
    S.modal = { step: 'api', wide: true, isNew: !old, preset: 0, api, busy: false, error: '', ok: '', showKey: false };
    renderModal();
  },
  toggleKey() {
    const m = apiDialog();
    if (!m) return;
    readApiForm(m);
    m.showKey = !m.showKey;
    renderModal();
  },
  async fetchApiModels() {
    const m = apiDialog();
    if (!m || m.busy) return;
    readApiForm(m);
    m.error = '';
    m.ok = '';
    if (!m.api.base_url || !m.api.key) {
      m.error = '先填接口地址和 API Key';
      renderModal();
      return;
    }
    m.busy = true;
    renderModal();
    try {
      const list = await invoke('api_models', { baseUrl: m.api.base_url, key: m.api.key });
      m.api.models = Array.isArray(list) ? list : [];
      const names = m.api.models;
      if (!m.api.model || !names.includes(m.api.model)) {
        m.api.model = names.find((n) => /chat|plus|turbo|glm-4|instruct/i.test(n)) || names[0] || '';
      }
      m.ok = `连接成功，获取到 ${names.length} 个模型`;
    } catch (e) {
      m.error = errText(e);
    }
    m.busy = false;
    if (S.modal === m) renderModal();
  },
  async saveApi() {
    const m = apiDialog();
    if (!m) return;
    readApiForm(m);
    m.error = '';
    m.ok = '';
    const a = m.api;
    if (!a.name || !/^https?:\/\//i.test(a.base_url)) m.error = '请填写名称和以 http(s):// 开头的接口地址';
    else if (!a.key) m.error = '请填写 API Key';
    else if (!a.model) m.error = '请填写或选择一个默认模型';
    if (m.error) {
      renderModal();
      return;
    }
    const wasApi = usingApi();
    const saved = { id: a.id || `api${Date.now().toString(36)}`, name: a.name, base_url: a.base_url, key: a.key,
      models: [...(a.models || [])], model: a.model };
    const list = [...S.apis.filter((x) => x.id !== saved.id), saved];
    try {
      await invoke('api_save', { list });
    } catch (e) {
      m.error = errText(e);
      if (S.modal === m) renderModal();
      return;
    }
    S.apis = list;
    if (S.modal === m) closeModal();
    if (m.isNew && !wasApi) {
      setSrc({ type: 'api', id: saved.id, model: saved.model });
      toast(`已添加，对话和 Agent 现在用 ${saved.name} · ${saved.model}（顶部可以随时切回本地模型）`, 4500);
    } else toast('已保存');
    render();
  },
  async delApi(d) {
    const a = apiOf(d.id);
    if (!a || !confirm(`删除「${a.name}」？`)) return;
    const list = S.apis.filter((x) => x.id !== a.id);
    try {
      await call('api_save', { list });
    } catch (e) {
      return;
    }
    S.apis = list;
    if (S.src.type === 'api' && S.src.id === a.id) setSrc({ type: 'local' });
    render();
  },
});

Object.assign(changeHandlers, {
  apiPreset(el) {
    const m = apiDialog();
    if (!m) return;
    readApiForm(m);
    const i = Number(el.value);
    const p = API_PRESETS[i] || API_PRESETS[0];
    m.preset = API_PRESETS[i] ? i : 0;
    Object.assign(m.api, { name: presetName(p), base_url: p.base_url, models: [], model: p.models[0] || '' });
    m.error = '';
    m.ok = '';
    renderModal();
  },
});

// ---- Start ----

listen('api-stream', (e) => {
  const p = e && e.payload;
  const handler = p && API_STREAMS.get(p.id);
  if (handler) handler(p);
}).catch(() => {});

loadApis().then(() => {
  if (S.page === 'chat' || S.page === 'agent' || S.page === 'settings') render();
}, () => {});
