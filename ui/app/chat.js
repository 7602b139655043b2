// The chat page and the chats themselves (a source of the served app.js).
//
// Owns `S.chats` and their stored form under the local-storage key "chats" (`saveChats`), the open
// chat (`curChat`), the page frame with its messages and composer, the answer renderer
// (`renderAiMessage`, also used by the agent page) and its per-frame streaming redraw, the code
// blocks' copy, save and sandboxed preview, the chat settings dialog, the vision help dialog and the
// crash banner. Sending and the reply loop are agent.js's, the chat list and message actions
// chatmgr.js's, the model-source button apis.js's.
//
// Stored chats that cannot be read are set aside under another key before anything can overwrite
// them, and a save that fails is told to the user once until a save succeeds again.

// File extensions for saving a code block, by the block's language name.
const EXT = (() => {
  const out = {};
  const rows = [
    ['html', 'html htm'], ['js', 'javascript js'], ['ts', 'typescript ts'], ['py', 'python py'],
    ['sh', 'bash sh shell zsh'], ['ps1', 'powershell ps1'], ['bat', 'bat cmd batch'], ['rs', 'rust rs'],
    ['cpp', 'cpp c++'], ['cs', 'csharp cs'], ['rb', 'ruby rb'], ['yml', 'yaml yml'], ['md', 'markdown md'],
    ['kt', 'kotlin'], ['Dockerfile', 'dockerfile'],
  ];
  for (const [ext, names] of rows) for (const n of names.split(' ')) out[n] = ext;
  for (const same of 'css json sql go java c php lua vue jsx tsx xml svg swift r toml ini'.split(' ')) out[same] = same;
  return out;
})();

const PREVIEWABLE = ['html', 'htm', 'svg', 'xml'];

const CHAT_PARAMS = [
  { name: 'temperature', label: '温度 temperature', help: '越高越有创意、越低越严谨，常用 0.6～1.0', step: 0.1 },
  { name: 'top_p', label: 'Top P', help: '只从累计概率前 P 的词里选，常用 0.8～0.95', step: 0.05 },
  { name: 'top_k', label: 'Top K', help: '只从概率最高的 K 个词里选，常用 20～40', step: 1 },
  { name: 'min_p', label: 'Min P', help: '过滤概率太低的词，常用 0～0.05', step: 0.01 },
  { name: 'repeat_penalty', label: '重复惩罚', help: '大于 1 减少车轱辘话，常用 1.0～1.1', step: 0.05 },
  { name: 'presence_penalty', label: '话题新鲜度 presence', help: '大于 0 鼓励换新话题，常用 0～1.5', step: 0.1 },
  { name: 'max_tokens', label: '最大回复长度', help: '单次回复最多多少 token，留空 = 不限', step: 256 },
  { name: 'seed', label: '随机种子', help: '固定后同样的问题回答一样，留空 = 随机', step: 1 },
];

const STORED_CHATS = 100;
const STORED_DOC_CHARS = 30000;

// ---- Chat records ----

function isChatRecord(c) {
  return !!c && typeof c === 'object' && !Array.isArray(c) && typeof c.id === 'string' && Array.isArray(c.messages);
}

// The stored chats from `storage`: {chats, notice, locked}. A value that is not a readable list is set
// aside under "chats.unreadable.{ms}" first (`locked` when even that fails, so that no save overwrites
// it); records that are not chats, and messages that are not messages, are skipped.
function loadChats(storage, now = Date.now()) {
  let raw = null;
  try {
    raw = storage.getItem('chats');
  } catch (e) {
    return { chats: [], notice: '', locked: false };
  }
  if (raw === null) return { chats: [], notice: '', locked: false };
  let list;
  try {
    list = JSON.parse(raw);
  } catch (e) {
    list = undefined;
  }
  if (!Array.isArray(list)) {
    const key = `chats.unreadable.${now}`;
    try {
      storage.setItem(key, raw);
      return { chats: [], notice: `之前保存的对话记录读不出来，原文已另存为「${key}」，新的对话照常保存。`, locked: false };
    } catch (e) {
      return { chats: [], notice: '之前保存的对话记录读不出来，存储空间也不够另存一份：这次运行中的对话不会保存，以免覆盖原来的记录。', locked: true };
    }
  }
  const chats = list.filter(isChatRecord).map((c) => ({
    ...c,
    messages: c.messages.filter((m) => !!m && typeof m === 'object' && (m.role === 'user' || m.role === 'assistant')),
  }));
  return { chats, notice: '', locked: false };
}

// The stored form of the chats: the newest 100, without consents; pictures without their data (the
// thumbnail stays), documents cut to 30,000 characters. The chats in memory are not changed.
function storedChats(chats) {
  return chats.slice(0, STORED_CHATS).map((c) => {
    const copy = { ...c };
    delete copy.allow;
    copy.messages = (c.messages || []).map((m) => {
      if (!Array.isArray(m.attachments) || !m.attachments.length) return m;
      return {
        ...m,
        attachments: m.attachments.map((a) => (a.kind === 'image'
          ? { ...a, data: '' }
          : { ...a, data: String(a.data || '').slice(0, STORED_DOC_CHARS) })),
      };
    });
    return copy;
  });
}

const loadedChats = loadChats(localStorage);

Object.assign(S, {
  chats: loadedChats.chats,
  chatsNotice: loadedChats.notice,
  chatsLocked: loadedChats.locked,
  chatSaveFailed: false,
  chatId: null,
  sidePrev: null,
  sprevFoldedList: false,
});

function saveChats() {
  if (S.chatsLocked) return;
  let ok = true;
  try {
    localStorage.setItem('chats', JSON.stringify(storedChats(S.chats)));
  } catch (e) {
    ok = false;
  }
  if (!ok && !S.chatSaveFailed) toast('对话没能保存：存储空间满了。重启后最近的改动会丢失，可以删掉一些旧对话腾出空间。', 8000);
  S.chatSaveFailed = !ok;
}

function curChat() {
  return S.chats.find((c) => c.id === S.chatId) || null;
}

function curThread() {
  return S.page === 'agent' ? callLater('curTask') || null : curChat();
}

function newChat() {
  const chat = { id: Date.now().toString(36), title: '新对话', messages: [] };
  S.chats.unshift(chat);
  S.chatId = chat.id;
  saveChats();
  return chat;
}

// ---- Chat settings ----

function loadChatCfg() {
  const cfg = store.get('chatCfg', null);
  const ok = cfg && typeof cfg === 'object';
  return {
    system: ok && typeof cfg.system === 'string' ? cfg.system : '',
    params: ok && cfg.params && typeof cfg.params === 'object' ? cfg.params : {},
  };
}

function setParamCount(cfg) {
  return CHAT_PARAMS.filter((p) => typeof cfg.params[p.name] === 'number').length;
}

function chatCfgActive() {
  const cfg = loadChatCfg();
  return cfg.system.trim() !== '' || setParamCount(cfg) > 0;
}

function chatCfgHtml(m) {
  const cfg = m.cfg;
  const n = setParamCount(cfg);
  const fields = CHAT_PARAMS.map((p) => {
    const v = typeof cfg.params[p.name] === 'number' ? String(cfg.params[p.name]) : '';
    return `<label class="field"><span>${esc(p.label)}</span>` +
      `<input type="number" id="cc-${p.name}" step="${p.step}" value="${esc(v)}" placeholder="默认">` +
      `<small class="muted">${esc(p.help)}</small></label>`;
  }).join('');
  return `<h3>对话设置</h3>` +
    `<div class="switch-row"><button type="button" class="switch-btn${S.thinking ? ' on' : ''}" role="switch" ` +
    `aria-checked="${S.thinking ? 'true' : 'false'}" data-act="toggleThinking"></button>` +
    `<div><b>思考模式</b><div class="muted">先想再答，更准但更慢；关掉直接回答，更快（支持的模型才有效，例如 Qwen3、DeepSeek）。立即生效</div></div></div>` +
    `<label class="field"><span>系统提示词</span><textarea id="cc-system" rows="5" ` +
    `placeholder="${esc('例如：你是一名资深的 Python 工程师，回答简洁，代码要有中文注释。\n或：请始终用简体中文回答。')}">${esc(cfg.system)}</textarea>` +
    `<small class="muted">每次对话都会先发给模型，用来设定角色、语气、回答格式。留空 = 不设置。</small></label>` +
    `<details class="adv"${n ? ' open' : ''}><summary>` + '高级：模型参数' + (n ? `<span>${esc(`（已改 ${n} 项）`)}</span>` : '') + '</summary>' +
    `<p class="muted">留空 = 用模型自带的推荐值（大多数情况下最好）。改了效果不好，点「恢复默认」即可。</p>` +
    `<div class="grid2">${fields}</div></details>` +
    `<div class="modal-acts"><button type="button" class="btn" data-act="resetChatCfg">恢复默认</button><span class="grow"></span>` +
    `<button type="button" class="btn" data-act="closeModal">取消</button>` +
    `<button type="button" class="btn primary" data-act="saveChatCfg">保存</button></div>`;
}

// The chat settings as the dialog's fields hold them: numbers that read as numbers, the prompt as typed.
function readChatCfgForm(valueOf) {
  const params = {};
  for (const p of CHAT_PARAMS) {
    const text = String(valueOf(`cc-${p.name}`) || '').trim();
    const n = Number(text);
    if (text !== '' && Number.isFinite(n)) params[p.name] = n;
  }
  return { system: String(valueOf('cc-system') || ''), params };
}

modalSteps.chatcfg = chatCfgHtml;

// ---- Vision help ----

function showVisionHelp(why) {
  const actual = (S.run && S.run.actual) || {};
  S.modal = {
    step: 'vision',
    why: why || '',
    reason: actual.vision_off || '',
    repo: actual.model_repo || '',
    level: actual.safe_level || 0,
    path: S.run.path || S.server.model_path || '',
    busy: false,
    error: '',
  };
  renderModal();
}

function visionHtml(m) {
  const busy = m.busy ? ' disabled' : '';
  const btn = (act, label, primary) => `<button type="button" class="btn${primary ? ' primary' : ''}" data-act="${act}"${busy}>${label}</button>`;
  let title;
  let text;
  let buttons = '';
  if (m.reason === 'safe') {
    title = '看图组件被兼容模式关掉了';
    text = `${esc(`这个模型之前在你的电脑上运行出过错，软件为了稳定自动进入了兼容模式（第 ${m.level} 级），其中一项是不加载看图组件，所以现在不能看图。`)}<br>` +
      '可以恢复看图并重启模型；如果之后又出错，软件会再次自动关掉它。';
    buttons = btn('visionRestore', m.busy ? '正在重启…' : '恢复看图并重启模型', true);
  } else if (m.reason === 'mismatch') {
    title = '看图组件和模型不配套';
    text = '模型文件夹里的看图组件（mmproj 文件）和这个模型对不上，启动时已自动去掉，所以现在只能文字对话。<br>' +
      (m.repo ? '可以重新下载配套的看图组件。' : '请选择和这个模型同系列、同样大小的 mmproj 文件。');
    buttons = btn('visionPick', '选择看图组件文件') + (m.repo ? btn('visionFetch', m.busy ? '正在下载…' : '下载配套的看图组件', true) : '');
  } else if (m.reason === 'none') {
    title = '这个模型没带看图组件';
    text = '模型要看图，除了模型文件，同一个文件夹里还要有配套的「看图组件」（文件名带 mmproj 的 .gguf 文件）。你的模型文件夹里没有，所以只能文字对话。<br>' +
      (m.repo ? '点下面的按钮自动补下载（几百 MB 到 1 GB 多，模型本身不用重新下载）。'
        : '这个模型是手动导入的：把配套的 mmproj 文件放到模型同一个文件夹，或者点「选择看图组件文件」。');
    buttons = btn('visionPick', '选择看图组件文件') + (m.repo ? btn('visionFetch', m.busy ? '正在下载…' : '自动下载看图组件', true) : '');
  } else {
    title = '当前模型不能看图';
    text = '请换一个带「看图」标签的模型（例如 Qwen3.6、Gemma 4），或者去掉图片再发送。';
  }
  const progress = m.busy && m.reason !== 'safe' ? '<div class="muted" id="visionProg">正在连接…下载完会自动重启模型</div>' : '';
  return `<h3>${title}</h3>` +
    (m.why === 'computer' ? '<p class="muted">「操作电脑」要先看屏幕截图，所以需要模型能看图。</p>' : '') +
    `<p>${text}</p>${progress}` +
    (m.error ? `<p class="err">${esc(m.error)}</p>` : '') +
    `<div class="modal-acts"><span class="grow"></span><button type="button" class="btn" data-act="closeModal">关闭</button>${buttons}</div>`;
}

modalSteps.vision = visionHtml;

async function visionRestart() {
  closeModal();
  S.vision = {};
  if (!S.run.path) S.run.path = S.server.model_path || null;
  const start = actions.startModel;
  if (start) await start();
  if (!S.server.ready) return;
  go('chat');
  toast(S.run.actual && S.run.actual.vision ? '已可以看图，请重新发送' : '模型已重启，但仍然不能看图', 5000);
}

async function visionStep(command, args, after) {
  const m = S.modal;
  m.busy = true;
  m.error = '';
  renderModal();
  try {
    const answer = await invoke(command, args);
    if (after && after(answer) === false) {
      m.busy = false;
      renderModal();
      return;
    }
    await visionRestart();
  } catch (e) {
    m.busy = false;
    m.error = errText(e).replace(/^NO_MMPROJ\|/, '');
    if (S.modal === m) renderModal();
  }
}

// ---- Crash banner ----

function crashBanner() {
  const pieces = String((S.crash && S.crash.message) || '').split(/\n\s*\n/);
  const reason = pieces[0] || '';
  const log = pieces.slice(1).join('\n\n');
  const lines = log ? log.split('\n').map((l) => (later('logLine') ? callLater('logLine', l) : esc(l))).join('<br>') : '';
  return `<div class="crash" role="alert"><b>模型进程意外退出</b><div>${esc(reason)}</div>` +
    (lines ? `<details><summary>查看日志</summary><div class="logs" data-noi18n>${lines}</div></details>` : '') +
    '<div class="crash-acts"><button type="button" class="btn" data-act="dismissCrash">关闭</button>' +
    '<button type="button" class="btn primary" data-act="restartModel">重新启动模型</button></div></div>';
}

// ---- Answers ----

function previewable(block) {
  if (PREVIEWABLE.includes(block.lang)) return true;
  return !block.lang && /^\s*(<!doctype|<html|<svg)/i.test(block.text);
}

function codeBoxHtml(block, mi) {
  const key = `${mi}:${block.index}`;
  const shown = !!S.sidePrev && S.sidePrev.key === key;
  const at = `data-mi="${mi}" data-ci="${block.index}"`;
  let acts;
  if (block.closed) {
    acts = `<button type="button" data-act="copyCode" ${at}>复制</button>` +
      `<button type="button" data-act="saveCode" ${at}>下载 .${esc(EXT[block.lang] || 'txt')}</button>` +
      (previewable(block) ? `<button type="button" class="primary" data-act="previewCode" ${at}>${shown ? '收起预览' : '▶ 运行预览'}</button>` : '');
  } else {
    acts = '<span class="gen">生成中…</span>';
  }
  return `<div class="code${shown ? ' previewing' : ''}" data-key="${key}"><div class="code-bar">` +
    `<span class="lights"><i></i><i></i><i></i></span><span class="lang">${esc(block.lang || 'text')}</span>` +
    `<span class="acts">${acts}</span></div><pre><code>${HL.highlight(block.text, block.lang)}</code></pre></div>`;
}

// The markup of one answer: reasoning, tool steps, body, live line, meta line.
function renderAiMessage(msg, mi) {
  const steps = msg.steps || [];
  const live = !msg.done && msg.live;
  let out = '';
  if (msg.reasoning) {
    out += `<details class="think"${msg.done ? '' : ' open'}><summary>${msg.done ? '思考过程' : '正在思考…'}</summary>` +
      `<div>${esc(msg.reasoning)}</div></details>`;
  }
  if (steps.length) out += callLater('stepsHtml', msg, mi) || '';
  const body = msg.content ? MD.render(msg.content, (block) => codeBoxHtml(block, mi)).html : '';
  if (body) out += `<div class="md-body">${body}</div>`;
  else if (!(msg.done || steps.length || live)) out += '<div class="muted">…</div>';
  if (live) {
    const n = steps.filter((s) => s.name !== '_note').length;
    const time = msg.t0 && later('fmtSecs') ? ` ${callLater('fmtSecs', (Date.now() - msg.t0) / 1000)}${n ? ` · ${n} 步` : ''}` : '';
    out += `<div class="live"><span class="spin" aria-hidden="true"></span>${esc(msg.live.label || '')}${esc(time)}</div>`;
  }
  if (msg.stats) out += `<div class="meta">${msg.stats.split(' · ').map((p) => `<span>${esc(p)}</span>`).join(' · ')}</div>`;
  else if (!msg.done && msg.liveTps) out += `<div class="meta">${esc(`${msg.liveTokens} tokens · ${msg.liveTps.toFixed(1)} tok/s`)}</div>`;
  return `<div class="m-ai">${out}</div>`;
}

// Finished answers keep their markup while nothing it depends on changes (a whole-page redraw during
// a stream would otherwise render every answer of a long chat again).
const answerCache = new WeakMap();

function cachedAiMessage(msg, mi) {
  if (!msg.done) return renderAiMessage(msg, mi);
  const key = `${mi}|${S.sidePrev ? S.sidePrev.key : ''}|${msg.stats || ''}|${(msg.steps || []).length}|${callLater('stepsOpenKey', msg) || ''}`;
  const hit = answerCache.get(msg);
  if (hit && hit.key === key && hit.content === msg.content && hit.reasoning === msg.reasoning) return hit.html;
  const html = renderAiMessage(msg, mi);
  answerCache.set(msg, { key, content: msg.content, reasoning: msg.reasoning, html });
  return html;
}

let streamFrame = 0;

// Makes the children of `old` equal to those of `fresh`, keeping the leading children that are equal
// already and descending into the first that differs when only its content does. A streaming answer
// grows at its end, so its finished blocks keep their nodes and only the changed tail is laid out
// again (replacing the whole markup lays out every block of a long answer in every frame).
function patchChildren(old, fresh) {
  const a = old.childNodes;
  const b = fresh.childNodes;
  let i = 0;
  while (i < a.length && i < b.length && a[i].isEqualNode(b[i])) i++;
  if (i < a.length && i < b.length && sameElement(a[i], b[i])) {
    patchChildren(a[i], b[i]);
    i++;
  }
  while (a.length > i) old.removeChild(a[i]);
  while (b.length > i) old.appendChild(b[i]);
}

// Two elements of one tag with the same attributes.
function sameElement(x, y) {
  if (x.nodeType !== 1 || y.nodeType !== 1 || x.tagName !== y.tagName) return false;
  if (x.attributes.length !== y.attributes.length) return false;
  for (const at of x.attributes) if (y.getAttribute(at.name) !== at.value) return false;
  return true;
}

// Puts an answer's markup into its element the way `patchChildren` keeps what did not change.
function patchHtml(el, html) {
  const fresh = document.createElement('template');
  fresh.innerHTML = html;
  patchChildren(el, fresh.content);
}

// Redraws one answer of the current thread, at most once per animation frame; the list follows the
// bottom only when it was there (120-pixel margin).
function updateStreamingMessage(mi) {
  if (streamFrame) return;
  streamFrame = requestAnimationFrame(() => {
    streamFrame = 0;
    const el = document.getElementById(`msg-${mi}`);
    const thread = curThread();
    const msg = thread && thread.messages[mi];
    if (!el || !msg) return;
    const list = $('#msgs');
    const atEnd = !!list && list.scrollTop + list.clientHeight >= list.scrollHeight - 120;
    patchHtml(el, renderAiMessage(msg, mi));
    if (list && atEnd) list.scrollTop = list.scrollHeight;
  });
}

function codeOf(mi, ci) {
  const thread = curThread();
  const msg = thread && thread.messages[mi];
  if (!msg || typeof msg.content !== 'string') return null;
  return MD.render(msg.content, () => '').codes[ci] || null;
}

// ---- The page ----

function chatPlaceholder() {
  const pictureMode = S.chatMedia === 'image';
  if (pictureMode) {
    return (S.pending || []).some((a) => a.kind === 'image') ? '说说要怎么改这张图，例如：把背景换成海边' : '描述你想要的画面，或者附一张图说怎么改';
  }
  if (S.chatMedia === 'video') return '描述视频里发生的事，例如：海浪拍打礁石，日落，镜头缓慢推进';
  if (callLater('usingApi') || S.server.ready) {
    return S.useComputer ? '告诉它要在电脑上做什么，例如：打开记事本写一首诗' : '问点什么（Enter 发送，Shift+Enter 换行）';
  }
  if (S.server.running) return '模型加载中…';
  if (S.pausedChat) return '对话模型已暂停（显存让给了画图），直接发消息会自动重新启动';
  return '点左上角的模型名，选一个本地模型就会自动加载；画图、做视频不用加载';
}

function chatHint() {
  if (S.chatMedia === 'video') return '视频模式：描述画面就能生成视频，可以说「竖屏」「5 秒」；附上图片能让它动起来';
  if (S.chatMedia === 'image') return '画图模式：描述画面就能画，可以说「竖屏」「画 4 张」；附上图片说「把背景换成海边」就能改图';
  if (S.useComputer) return '操作电脑已开启：每一步都会先问你，点 ■ 随时停止';
  return '支持图片和文档；要画图、改图或生成视频，先点下面的「画图」或「视频」按钮';
}

function messagesHtml(chat) {
  if (!chat.messages.length) {
    return '<div class="chat-empty"><h2>有什么可以帮你？</h2><p class="muted">模型完全在你的电脑上运行，对话内容不会上传。</p></div>';
  }
  const upto = chat.summary && chat.summary.text ? chat.summary.upto || 0 : 0;
  return chat.messages.map((m, i) => {
    let out = '';
    if (upto > 0 && i === upto) {
      out += `<details class="sum-bar"><summary>${esc(`以上 ${upto} 条消息已压缩成摘要（模型现在只记得摘要，你仍然可以往上翻看原文）`)}</summary>` +
        `<div>${esc(chat.summary.text)}</div></details>`;
    }
    const actionsRow = callLater('msgActionsHtml', m, i) || '';
    if (S.editMsg === i) return out + (callLater('msgEditorHtml', m, i) || '');
    if (m.role === 'user') {
      const chips = m.attachments && m.attachments.length ? `<div class="chips">${callLater('attachChips', m.attachments, false, i) || ''}</div>` : '';
      const text = m.content ? `<div class="m-user">${esc(m.content)}</div>` : '';
      return `${out}<div class="msg msg-u">${chips}${text}${actionsRow}</div>`;
    }
    return `${out}<div class="msg msg-a"><div id="msg-${i}">${cachedAiMessage(m, i)}</div>${actionsRow}</div>`;
  }).join('');
}

function pageChat() {
  if (!curChat()) {
    if (!S.chats.length) newChat();
    else S.chatId = S.chats[0].id;
  }
  const chat = curChat();
  const notice = S.chatsNotice
    ? `<div class="notice" role="alert"><span>${esc(S.chatsNotice)}</span>` +
      '<button type="button" class="btn" data-act="dismissChatsNotice">知道了</button></div>'
    : '';
  const send = S.streaming
    ? '<button type="submit" class="send stop" aria-label="停止" title="停止">■</button>'
    : '<button type="submit" class="send" aria-label="发送" title="发送">↑</button>';
  return `<div class="chat-page">${callLater('chatListWrap') || ''}<section class="chat-main">` +
    `<div class="chat-top">${callLater('srcButton') || ''}<span class="note">${S.thinking ? '思考：开' : '思考：关'}</span>` +
    '<span class="note">本机运行 · 不联网</span></div>' +
    (S.crash ? crashBanner() : '') + notice +
    `<div class="msgs" id="msgs"><div class="msg-col">${messagesHtml(chat)}</div></div>` +
    '<div class="composer-wrap"><form class="composer" data-submit="send">' +
    `<div id="pendingBox" class="chips pending${S.pending && S.pending.length ? '' : ' hidden'}">` +
    `${S.pending && S.pending.length ? callLater('attachChips', S.pending, true, 'pending') || '' : ''}</div>` +
    `<textarea id="msgInput" rows="2" placeholder="${esc(chatPlaceholder())}"></textarea>` +
    `<div class="composer-row">${callLater('composerBar') || ''}${send}</div></form>` +
    `<div class="hint muted">${esc(chatHint())}</div></div></section></div>`;
}

function scrollChatToEnd() {
  const msgs = $('#msgs');
  if (msgs) msgs.scrollTop = msgs.scrollHeight;
}

PAGES.chat = {
  build: pageChat,
  enter() {
    scrollChatToEnd();
  },
  leave() {
    S.editMsg = null;
  },
  // The message draft with its focus and selection, and the message list's scroll position.
  save() {
    const input = $('#msgInput');
    const msgs = $('#msgs');
    return {
      draft: input ? input.value : '',
      focused: !!input && document.activeElement === input,
      selection: input ? [input.selectionStart, input.selectionEnd] : null,
      scroll: msgs ? msgs.scrollTop : null,
    };
  },
  restore(saved) {
    if (!saved) return;
    const input = $('#msgInput');
    if (input && saved.draft) input.value = saved.draft;
    if (input && saved.focused) {
      input.focus();
      if (saved.selection) input.setSelectionRange(saved.selection[0], saved.selection[1]);
    }
    const msgs = $('#msgs');
    if (msgs && saved.scroll !== null) msgs.scrollTop = saved.scroll;
  },
  submit(name) {
    if (name === 'send') callLater('sendMessage');
  },
};

// ---- Side preview ----

const SANDBOX = 'allow-scripts allow-modals allow-forms allow-pointer-lock';

// Local and session storage that live in the document, for previewed pages in a sandboxed frame
// (where the real ones throw): a reload or a closed preview starts empty.
const PREVIEW_STORAGE = '<script>(function(){try{window.localStorage;return;}catch(e){}' +
  'function mk(){var d=new Map();return{getItem:function(k){k=String(k);return d.has(k)?d.get(k):null;},' +
  'setItem:function(k,v){d.set(String(k),String(v));},removeItem:function(k){d.delete(String(k));},' +
  'clear:function(){d.clear();},key:function(i){var a=Array.from(d.keys());return i>=0&&i<a.length?a[i]:null;},' +
  'get length(){return d.size;}};}' +
  'try{Object.defineProperty(window,"localStorage",{value:mk(),configurable:true});' +
  'Object.defineProperty(window,"sessionStorage",{value:mk(),configurable:true});}catch(e){}})();</script>';

function isSvgBlock(block) {
  return block.lang === 'svg' || /^\s*<svg/i.test(block.text);
}

function previewDoc(block) {
  if (isSvgBlock(block)) {
    return '<!doctype html><html><head><meta charset="utf-8"><style>html,body{margin:0;height:100%}' +
      'body{display:flex;align-items:center;justify-content:center;min-height:100vh;background:#fff}</style></head>' +
      `<body>${block.text}</body></html>`;
  }
  const text = block.text;
  for (const re of [/<head\b[^>]*>/i, /<html\b[^>]*>/i, /<!doctype[^>]*>/i]) {
    const m = re.exec(text);
    if (m) return text.slice(0, m.index + m[0].length) + PREVIEW_STORAGE + text.slice(m.index + m[0].length);
  }
  return PREVIEW_STORAGE + text;
}

function previewTitle(block) {
  const m = /<title[^>]*>([\s\S]*?)<\/title>/i.exec(block.text);
  const t = m ? m[1].trim() : '';
  if (t && t.length <= 80) return t;
  return isSvgBlock(block) ? 'SVG 图片' : '网页预览';
}

// A sandboxed frame built with DOM calls: `srcdoc` is set as a property, never through markup.
function previewFrame(block) {
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', SANDBOX);
  frame.srcdoc = previewDoc(block);
  return frame;
}

function sprevBounds() {
  const app = $('#app');
  const side = $('.side');
  const room = (app ? app.clientWidth : window.innerWidth) - (side ? side.offsetWidth : 0);
  const min = Math.min(340, room);
  const max = Math.max(min, room - 380);
  return { room, min, max };
}

function sprevWidth(w) {
  const b = sprevBounds();
  const want = typeof w === 'number' && Number.isFinite(w) ? w : b.room / 2;
  return Math.round(Math.min(b.max, Math.max(b.min, want)));
}

function redrawAnswer(key) {
  if (!key) return;
  const mi = Number(String(key).split(':')[0]);
  const el = document.getElementById(`msg-${mi}`);
  const thread = curThread();
  if (el && thread && thread.messages[mi]) el.innerHTML = renderAiMessage(thread.messages[mi], mi);
}

function openSidePrev(mi, ci) {
  const block = codeOf(mi, ci);
  if (!block) return;
  const prevKey = S.sidePrev ? S.sidePrev.key : null;
  const thread = curThread();
  S.sidePrev = { mi, ci, key: `${mi}:${ci}`, page: S.page, tid: thread ? thread.id : null };
  let panel = $('#sprev');
  const fresh = !panel;
  if (fresh) {
    panel = document.createElement('aside');
    panel.id = 'sprev';
    panel.className = 'sprev';
    panel.setAttribute('aria-label', '代码预览');
    panel.style.width = `${sprevWidth(store.get('sprevW', null))}px`;
    $('#app').appendChild(panel);
  }
  panel.innerHTML = '<div class="sprev-grip" title="拖动调整宽度"></div><div class="sprev-head"><div class="grow">' +
    `<b class="sprev-title" data-noi18n></b><div class="muted">沙箱运行 · 不能访问你的文件</div></div>` +
    '<button type="button" class="btn" data-act="sprevReload">重新运行</button>' +
    `<button type="button" class="btn" data-act="saveCode" data-mi="${mi}" data-ci="${ci}" title="下载 .html">⤓</button>` +
    `<button type="button" class="btn" data-act="fullPreview" data-mi="${mi}" data-ci="${ci}">全屏</button>` +
    '<button type="button" class="btn" data-act="sprevClose">关闭预览</button></div><div class="sprev-body"></div>';
  panel.querySelector('.sprev-title').textContent = previewTitle(block);
  panel.querySelector('.sprev-body').appendChild(previewFrame(block));
  bindSprevGrip(panel);
  if (fresh && S.page === 'chat' && !S.chatListCollapsed) {
    S.chatListCollapsed = true;
    S.sprevFoldedList = true;
    render();
  } else {
    redrawAnswer(prevKey);
    redrawAnswer(S.sidePrev.key);
  }
  if (fresh) requestAnimationFrame(() => panel.classList.add('in'));
}

function closeSidePrev() {
  const prevKey = S.sidePrev ? S.sidePrev.key : null;
  S.sidePrev = null;
  const panel = $('#sprev');
  if (panel) panel.remove();
  if (S.sprevFoldedList) {
    S.sprevFoldedList = false;
    S.chatListCollapsed = false;
    render();
  } else {
    redrawAnswer(prevKey);
  }
}

// At every render: a preview opened on another page or thread goes away.
function syncSidePrev() {
  const sp = S.sidePrev;
  if (!sp) return;
  const thread = curThread();
  if (sp.page === S.page && thread && thread.id === sp.tid) return;
  S.sidePrev = null;
  const panel = $('#sprev');
  if (panel) panel.remove();
  if (S.sprevFoldedList) {
    S.sprevFoldedList = false;
    S.chatListCollapsed = false;
  }
}

function bindSprevGrip(panel) {
  const grip = panel.querySelector('.sprev-grip');
  grip.addEventListener('mousedown', (ev) => {
    if (ev.button !== 0) return;
    ev.preventDefault();
    const startX = ev.clientX;
    const startW = panel.offsetWidth;
    const cover = document.createElement('div');
    cover.className = 'drag-cover';
    document.body.appendChild(cover);
    const move = (e) => {
      panel.style.width = `${sprevWidth(startW + startX - e.clientX)}px`;
    };
    const up = () => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      cover.remove();
      store.set('sprevW', panel.offsetWidth);
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
  });
}

if (window.addEventListener) {
  window.addEventListener('resize', () => {
    const panel = $('#sprev');
    if (panel) panel.style.width = `${sprevWidth(panel.offsetWidth)}px`;
  });
}

// ---- Handlers ----

function flashButton(el, text, back) {
  el.textContent = text;
  setTimeout(() => {
    el.textContent = back;
  }, 1200);
}

// "code-{UTC yyyymmddhhmmss}.{ext}", or "Dockerfile".
function codeFileName(lang, now = new Date()) {
  const ext = EXT[lang] || 'txt';
  if (ext === 'Dockerfile') return 'Dockerfile';
  const stamp = now.toISOString().replace(/[-:T]/g, '').slice(0, 14);
  return `code-${stamp}.${ext}`;
}

Object.assign(actions, {
  newChat() {
    newChat();
    render();
    const input = $('#msgInput');
    if (input) input.focus();
  },
  openChat(d) {
    S.chatId = d.id;
    render();
    scrollChatToEnd();
  },
  copyCode(d, el) {
    const block = codeOf(Number(d.mi), Number(d.ci));
    if (!block) return;
    quiet(navigator.clipboard.writeText(block.text));
    flashButton(el, '已复制', '复制');
  },
  async saveCode(d) {
    const block = codeOf(Number(d.mi), Number(d.ci));
    if (!block) return;
    try {
      const path = await call('save_text_file', { fileName: codeFileName(block.lang), content: block.text });
      if (path) toast(`已保存到 ${path}`);
    } catch (e) {
      // The call has shown its text.
    }
  },
  previewCode(d) {
    const key = `${d.mi}:${d.ci}`;
    if (S.sidePrev && S.sidePrev.key === key) closeSidePrev();
    else openSidePrev(Number(d.mi), Number(d.ci));
  },
  sprevReload() {
    const sp = S.sidePrev;
    const block = sp && codeOf(sp.mi, sp.ci);
    const frame = $('#sprev iframe');
    if (block && frame) frame.srcdoc = previewDoc(block);
  },
  sprevClose() {
    closeSidePrev();
  },
  fullPreview(d) {
    const block = codeOf(Number(d.mi), Number(d.ci));
    if (!block) return;
    const full = document.createElement('div');
    full.className = 'fullscreen';
    full.innerHTML = '<div class="box"><div class="full-bar"><span class="grow">全屏预览 · 按 Esc 关闭</span>' +
      '<button type="button" class="btn" data-act="closeFull">关闭</button></div></div>';
    full.querySelector('.box').appendChild(previewFrame(block));
    document.body.appendChild(full);
  },
  openChatCfg() {
    S.modal = { step: 'chatcfg', cfg: loadChatCfg() };
    renderModal();
  },
  saveChatCfg() {
    store.set('chatCfg', readChatCfgForm((id) => {
      const el = document.getElementById(id);
      return el ? el.value : '';
    }));
    closeModal();
    render();
    toast('已保存，下一条消息开始生效');
  },
  resetChatCfg() {
    store.set('chatCfg', { system: '', params: {} });
    closeModal();
    render();
    toast('已恢复默认');
  },
  visionRestore() {
    const m = S.modal;
    if (m) quiet(visionStep('restore_vision', { path: m.path }));
  },
  visionFetch() {
    const m = S.modal;
    if (!m) return;
    quiet(visionStep('fetch_mmproj', { path: m.path }, () => {
      S.local = null;
    }));
  },
  async visionPick() {
    const m = S.modal;
    if (!m) return;
    m.error = '';
    let picked;
    try {
      picked = await invoke('pick_mmproj_file', { path: m.path });
    } catch (e) {
      m.error = errText(e);
      renderModal();
      return;
    }
    if (picked === null || picked === undefined) return;
    m.busy = true;
    renderModal();
    S.local = null;
    await visionRestart();
  },
  dismissCrash() {
    S.crash = null;
    render();
  },
  dismissChatsNotice() {
    S.chatsNotice = '';
    render();
  },
});
