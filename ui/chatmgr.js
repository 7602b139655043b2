// chatmgr.js — the chat list and the tools around single messages.
//
// The left column of the chat page (search, filter by star, category or tag, a folded rail, batch
// deletion), each chat's dialog (rename, star, category, tags, export as JSON or Markdown, delete), the
// actions under each message (copy, edit, delete; for answers also generate again and rewrite in
// another tone), and the draggable widths of the side columns of the chat and agent pages. The chats
// themselves are the chat page's (`S.chats`, `saveChats`); replies come from `streamReply`.

const TONES = [
  ['更简洁', '请把回答改得更简洁，只保留要点。'], // i18n-ignore: the request goes to the model
  ['更详细', '请把回答写得更详细，多给例子和步骤。'], // i18n-ignore
  ['更正式', '请用更正式、专业的语气重新回答。'], // i18n-ignore
  ['更口语', '请用更轻松、口语化的语气重新回答。'], // i18n-ignore
  ['换个说法', '请换一种思路和说法重新回答。'], // i18n-ignore
  ['改用英文', '请用英文重新回答。'], // i18n-ignore
];
// The tone labels are shown in the page.
const TONE_LABELS = ['更简洁', '更详细', '更正式', '更口语', '换个说法', '改用英文'];

const PANE_W = {
  'chat-list': { def: 200, min: 150, max: 420 },
  'ag-list': { def: 200, min: 150, max: 420 },
  'ag-side': { def: 300, min: 220, max: 560 },
};

Object.assign(S, {
  chatQ: '',
  chatFilter: '',
  editMsg: null,
  chatListCollapsed: store.get('chatListCollapsed', false) === true,
  chatSel: null,
});

// ---- Which chats are shown ----

function chatMatches(chat) {
  const f = S.chatFilter;
  if (f === 'star' && !chat.star) return false;
  if (f.startsWith('cat:') && (chat.cat || '').trim() !== f.slice(4)) return false;
  if (f.startsWith('tag:') && !(chat.tags || []).includes(f.slice(4))) return false;
  const q = S.chatQ.trim().toLowerCase();
  if (!q) return true;
  if (String(chat.title || '').toLowerCase().includes(q)) return true;
  return (chat.messages || []).some((m) => typeof m.content === 'string' && m.content.toLowerCase().includes(q));
}

function chatCats() {
  return [...new Set(S.chats.map((c) => String(c.cat || '').trim()).filter(Boolean))].sort();
}

function chatTags() {
  return [...new Set(S.chats.flatMap((c) => c.tags || []).filter(Boolean))].sort();
}

// Tags as typed: split at commas, "、" and blanks, leading "#" dropped, no duplicates, at most 10.
function parseTags(text) {
  const out = [];
  for (const piece of String(text || '').split(/[,，、\s]+/)) {
    const t = piece.trim().replace(/^#+/, '').trim();
    if (t && !out.includes(t)) out.push(t);
  }
  return out.slice(0, 10);
}

// ---- The column ----

function chatItemsHtml() {
  const shown = S.chats.filter(chatMatches);
  if (!shown.length) return S.chatQ.trim() || S.chatFilter ? '<div class="muted empty-line">没有符合条件的对话</div>' : '';
  if (S.chatSel) {
    return shown.map((c) => `<label class="chat-item sel"><input type="checkbox" data-change="chatSelOne" data-id="${esc(c.id)}"` +
      `${S.chatSel.has(c.id) ? ' checked' : ''}><span class="t" data-noi18n>${esc(c.title)}</span></label>`).join('');
  }
  return shown.map((c) => {
    const title = c.title === '新对话' ? '<span class="t">新对话</span>' : `<span class="t" data-noi18n>${esc(c.title)}</span>`;
    return `<div class="chat-item ci${c.id === S.chatId ? ' on' : ''}" role="button" tabindex="0" data-act="openChat" data-id="${esc(c.id)}">` +
      (c.star ? '<span class="star" aria-label="已收藏">★</span>' : '') + title +
      (c.cat ? `<span class="cat" data-noi18n>${esc(c.cat)}</span>` : '') +
      `<button type="button" class="more" data-act="chatMenu" data-id="${esc(c.id)}" aria-label="对话设置" title="改名、收藏、分类、标签、导出、删除">⋯</button></div>`;
  }).join('');
}

function chatFilterHtml() {
  const opt = (value, label) => `<option value="${esc(value)}"${S.chatFilter === value ? ' selected' : ''}>${esc(label)}</option>`;
  return `<select id="chatFilter" aria-label="${esc(tr('筛选对话'))}" data-noi18n>` + opt('', tr('全部')) + opt('star', tr('★ 收藏')) +
    chatCats().map((c) => opt(`cat:${c}`, `${tr('分类')} · ${c}`)).join('') +
    chatTags().map((t) => opt(`tag:${t}`, `#${t}`)).join('') + '</select>';
}

function chatListHtml() {
  let batch = '';
  if (S.chatSel) {
    const shown = S.chats.filter(chatMatches);
    const all = shown.length > 0 && shown.every((c) => S.chatSel.has(c.id));
    batch = `<div class="batch"><label><input type="checkbox" data-change="chatSelAll"${all ? ' checked' : ''}> 全选</label>` +
      `<span class="muted">${esc(`已选 ${S.chatSel.size}`)}</span>` +
      `<button type="button" class="btn danger" data-act="chatBatchDel"${S.chatSel.size ? '' : ' disabled'}>删除选中</button>` +
      '<button type="button" class="btn" data-act="chatBatchEnd">完成</button></div>';
  } else if (S.chats.length >= 2) {
    batch = '<div class="batch"><button type="button" class="btn ghost" data-act="chatBatchStart">批量管理</button></div>';
  }
  return '<div class="chat-list"><div class="chat-list-head">' +
    '<button type="button" class="btn" data-act="newChat">+ 新对话</button>' +
    '<button type="button" class="icon-btn" data-act="toggleChatList" aria-label="收起对话列表" title="收起对话列表">«</button></div>' +
    `<input type="search" id="chatSearch" placeholder="搜索对话" value="${esc(S.chatQ)}">${chatFilterHtml()}${batch}` +
    `<div class="chat-items" id="chatItems">${chatItemsHtml()}</div></div>`;
}

function chatListWrap() {
  if (S.chatListCollapsed) {
    return '<div class="chat-rail"><button type="button" class="icon-btn" data-act="toggleChatList" aria-label="展开对话列表" title="展开对话列表">»</button>' +
      '<button type="button" class="icon-btn" data-act="newChat" aria-label="新对话" title="新对话">+</button></div>';
  }
  return chatListHtml() + paneSplit('chat-list', 'left');
}

function rewriteChatItems() {
  const box = $('#chatItems');
  if (box) box.innerHTML = chatItemsHtml();
}

// ---- The chat's dialog ----

function chatMenuHtml(m) {
  const chat = S.chats.find((c) => c.id === m.id);
  if (!chat) return '';
  const cats = chatCats().map((c) => `<option value="${esc(c)}">`).join('');
  return '<h3>管理对话</h3>' +
    `<label class="field"><span>标题</span><input id="cm-title" value="${esc(chat.title)}"></label>` +
    `<label class="field"><span>分类</span><input id="cm-cat" list="cm-cats" value="${esc(chat.cat || '')}" placeholder="例如：工作、学习、写作（留空 = 不分类）"><datalist id="cm-cats">${cats}</datalist></label>` +
    `<label class="field"><span>标签</span><input id="cm-tags" value="${esc((chat.tags || []).join('，'))}" placeholder="多个标签用逗号隔开，例如：Python，周报"></label>` +
    `<label class="check"><input type="checkbox" id="cm-star"${chat.star ? ' checked' : ''}> ★ 收藏这个对话</label>` +
    `<div class="row"><span class="muted">${esc(`${chat.messages.length} 条消息`)}</span><span class="grow"></span>` +
    '<button type="button" class="btn" data-act="chatExport" data-kind="md">导出 Markdown</button>' +
    '<button type="button" class="btn" data-act="chatExport" data-kind="json">导出 JSON</button></div>' +
    '<div class="modal-acts"><button type="button" class="btn danger" data-act="chatMenuDel">删除对话</button><span class="grow"></span>' +
    '<button type="button" class="btn" data-act="closeModal">取消</button>' +
    '<button type="button" class="btn primary" data-act="chatMenuSave">保存</button></div>';
}

// The changes the dialog's fields make to a chat.
function chatMenuChanges(chat, fields) {
  const title = [...String(fields.title || '').trim()].slice(0, 60).join('');
  return {
    title: title || chat.title,
    cat: [...String(fields.cat || '').trim()].slice(0, 20).join(''),
    tags: parseTags(fields.tags),
    star: !!fields.star,
  };
}

function removeChats(ids) {
  S.chats = S.chats.filter((c) => !ids.has(c.id));
  if (ids.has(S.chatId)) S.chatId = null;
}

// ---- Export ----

function exportFileName(title, kind, now = new Date()) {
  const base = [...String(title || '对话').replace(/[\\/:*?"<>|]/g, '_')].slice(0, 40).join('');
  return `${base}-${now.toISOString().slice(0, 10)}.${kind === 'json' ? 'json' : 'md'}`;
}

function exportBody(m) {
  if (m.media) return `${m.media.kind === 'video' ? '[视频] ' : '[图片] '}${m.media.prompt || ''}`; // i18n-ignore: file content
  return String(m.content || '');
}

function exportText(chat, kind, now = new Date()) {
  if (kind === 'json') {
    return JSON.stringify({
      title: chat.title,
      cat: chat.cat || '',
      tags: chat.tags || [],
      star: !!chat.star,
      exported: now.toISOString(),
      messages: chat.messages.map((m) => ({ role: m.role, content: exportBody(m), attachments: (m.attachments || []).map((a) => a.name) })),
    }, null, 2);
  }
  const lines = [`# ${chat.title}`, ''];
  const meta = [];
  if (chat.cat) meta.push(`分类：${chat.cat}`); // i18n-ignore: file content
  if (chat.tags && chat.tags.length) meta.push(`标签：${chat.tags.join('、')}`); // i18n-ignore: file content
  if (meta.length) lines.push(`> ${meta.join(' · ')}`, '');
  for (const m of chat.messages) {
    let body = exportBody(m);
    if (m.attachments && m.attachments.length) body += `\n\n附件：${m.attachments.map((a) => a.name).join('、')}`; // i18n-ignore: file content
    lines.push(m.role === 'user' ? '**我**：' : '**助手**：', '', body, '', '---', ''); // i18n-ignore: file content
  }
  return lines.join('\n');
}

async function exportChat(chat, kind) {
  const now = new Date();
  const path = await call('save_text_file', { fileName: exportFileName(chat.title, kind, now), content: exportText(chat, kind, now) });
  if (path) toast(`已导出到 ${path}`);
}

// ---- Message actions ----

function msgActionsHtml(m, i) {
  const chat = curThread();
  if (S.streaming || m.media || (m.role === 'assistant' && !m.done)) return '';
  const last = chat && i === chat.messages.length - 1 ? ' last' : '';
  const b = (act, label) => `<button type="button" class="mbtn" data-act="${act}" data-i="${i}">${label}</button>`;
  if (m.role === 'user') {
    return `<div class="msg-acts${last}">` + (m.steer ? `<span class="muted">${esc(`要求：${m.steer.label}`)}</span>` : '') +
      b('msgCopy', '复制') + b('msgEdit', '编辑') + b('msgDel', '删除') + '</div>';
  }
  const tones = TONE_LABELS.map((t) => `<option value="${esc(t)}">${esc(t)}</option>`).join('');
  return `<div class="msg-acts${last}">` + b('msgCopy', '复制') + b('msgRegen', '重新生成') +
    `<select class="tone" data-change="msgTone" data-i="${i}" aria-label="调整回答…"><option value="">调整回答…</option>${tones}</select>` +
    b('msgEdit', '编辑') + b('msgDel', '删除') + '</div>';
}

function msgEditorHtml(m, i) {
  const rows = Math.min(14, Math.max(3, String(m.content || '').split('\n').length + 1));
  const b = (act, label, cls, resend) =>
    `<button type="button" class="btn${cls}" data-act="${act}" data-i="${i}" data-resend="${resend}">${label}</button>`;
  return `<div class="msg-edit"><textarea id="msgEditBox" rows="${rows}">${esc(m.content || '')}</textarea><div class="row">` +
    b('msgEditCancel', '取消', '', '0') +
    (m.role === 'user' ? b('msgEditSave', '只保存', '', '0') + b('msgEditSave', '保存并重新回答', ' primary', '1') : b('msgEditSave', '保存', ' primary', '0')) +
    '</div></div>';
}

function touchHistory(chat, index) {
  if (chat.summary && index < (chat.summary.upto || 0)) chat.summary = null;
  chat.updated = Date.now();
}

async function regenerateFrom(chat, index) {
  if (!callLater('srcReady')) {
    if (S.pausedChat && later('resumePausedChat')) {
      if (!(await callLater('resumePausedChat'))) return;
    } else {
      toast(callLater('usingApi') ? '这个 API 还没填 Key' : '先在「运行」页启动一个模型');
      return;
    }
  }
  chat.messages = chat.messages.slice(0, index);
  touchHistory(chat, index);
  S.editMsg = null;
  await streamReply(chat);
}

// The nearest user message before the answer at `i`.
function questionBefore(chat, i) {
  for (let k = i - 1; k >= 0; k--) if (chat.messages[k].role === 'user') return chat.messages[k];
  return null;
}

// ---- Pane widths ----

function paneWidth(key, w) {
  const p = PANE_W[key];
  const n = Number(w);
  return Math.round(Math.min(p.max, Math.max(p.min, Number.isFinite(n) && w !== null ? n : p.def)));
}

function setPaneVar(key, w) {
  document.documentElement.style.setProperty(`--${key}-w`, `${w}px`);
}

function applyPaneWidths() {
  const stored = store.get('paneW', {}) || {};
  for (const key of Object.keys(PANE_W)) setPaneVar(key, paneWidth(key, Object.prototype.hasOwnProperty.call(stored, key) ? stored[key] : null));
}

function paneSplit(key, side) {
  const s = side === 'right' ? 'right' : 'left';
  return `<div class="splitter" role="separator" aria-orientation="vertical" aria-label="拖动调整宽度" title="拖动调整宽度，双击恢复默认" data-pane="${esc(key)}" data-side="${s}"></div>`;
}

function storePaneWidth(key, w) {
  const stored = store.get('paneW', {}) || {};
  if (w === null) delete stored[key];
  else stored[key] = w;
  store.set('paneW', stored);
}

document.addEventListener('mousedown', (ev) => {
  const split = ev.target && ev.target.closest ? ev.target.closest('.splitter[data-pane]') : null;
  if (!split || ev.button !== 0) return;
  ev.preventDefault();
  const key = split.dataset.pane;
  const right = split.dataset.side === 'right';
  const startX = ev.clientX;
  const startW = paneWidth(key, parseFloat(getComputedStyle(document.documentElement).getPropertyValue(`--${key}-w`)));
  let w = startW;
  document.body.classList.add('pane-dragging');
  const move = (e) => {
    w = paneWidth(key, startW + (right ? startX - e.clientX : e.clientX - startX));
    setPaneVar(key, w);
  };
  const up = () => {
    document.removeEventListener('mousemove', move);
    document.removeEventListener('mouseup', up);
    document.body.classList.remove('pane-dragging');
    storePaneWidth(key, w);
  };
  document.addEventListener('mousemove', move);
  document.addEventListener('mouseup', up);
});

document.addEventListener('dblclick', (ev) => {
  const split = ev.target && ev.target.closest ? ev.target.closest('.splitter[data-pane]') : null;
  if (!split) return;
  storePaneWidth(split.dataset.pane, null);
  setPaneVar(split.dataset.pane, PANE_W[split.dataset.pane].def);
});

// The search box and the filter rewrite only the items, so the box keeps its focus.
document.addEventListener('input', (ev) => {
  if (!ev.target || ev.target.id !== 'chatSearch') return;
  S.chatQ = ev.target.value;
  rewriteChatItems();
});
document.addEventListener('change', (ev) => {
  if (!ev.target || ev.target.id !== 'chatFilter') return;
  S.chatFilter = ev.target.value;
  rewriteChatItems();
});

applyPaneWidths();

// ---- Handlers ----

function msgAt(i) {
  const chat = curThread();
  return chat ? chat.messages[Number(i)] : null;
}

Object.assign(actions, {
  toggleChatList() {
    S.chatListCollapsed = !S.chatListCollapsed;
    store.set('chatListCollapsed', S.chatListCollapsed);
    S.sprevFoldedList = false;
    render();
  },
  chatBatchStart() {
    S.chatSel = new Set();
    render();
  },
  chatBatchEnd() {
    S.chatSel = null;
    render();
  },
  chatBatchDel() {
    const sel = S.chatSel;
    if (!sel || !sel.size) return;
    if (!confirm(tr('删除选中的 {0} 个对话？删除后不能恢复。').replace('{0}', sel.size))) return;
    const n = sel.size;
    removeChats(sel);
    S.chatSel = S.chats.length ? new Set() : null;
    saveChats();
    toast(tr('已删除 {0} 个对话').replace('{0}', n));
    render();
  },
  chatMenu(d, el, ev) {
    if (ev) ev.stopPropagation();
    S.modal = { step: 'custom', id: d.id, html: chatMenuHtml };
    renderModal();
  },
  chatMenuSave() {
    const m = S.modal;
    const chat = m && S.chats.find((c) => c.id === m.id);
    if (chat) {
      Object.assign(chat, chatMenuChanges(chat, {
        title: $('#cm-title').value, cat: $('#cm-cat').value, tags: $('#cm-tags').value, star: $('#cm-star').checked,
      }));
      saveChats();
    }
    closeModal();
    render();
  },
  chatMenuDel() {
    const m = S.modal;
    if (!m || !confirm(tr('确定删除这个对话？删除后不能恢复。'))) return;
    removeChats(new Set([m.id]));
    saveChats();
    closeModal();
    render();
  },
  chatExport(d) {
    const m = S.modal;
    const chat = m && S.chats.find((c) => c.id === m.id);
    if (chat) quiet(exportChat(chat, d.kind));
  },
  msgCopy(d, el) {
    const m = msgAt(d.i);
    if (!m) return;
    quiet(navigator.clipboard.writeText(String(m.content || '')));
    flashButton(el, '已复制', '复制');
  },
  msgEdit(d) {
    S.editMsg = Number(d.i);
    render();
    const box = $('#msgEditBox');
    if (box) {
      box.focus();
      box.setSelectionRange(box.value.length, box.value.length);
    }
  },
  msgEditCancel() {
    S.editMsg = null;
    render();
  },
  msgEditSave(d) {
    const chat = curThread();
    const i = Number(d.i);
    const m = chat && chat.messages[i];
    const box = $('#msgEditBox');
    if (!m || !box) return;
    const text = box.value;
    if (!text.trim() && !(m.attachments && m.attachments.length)) {
      toast('内容不能为空');
      return;
    }
    m.content = text;
    m.edited = true;
    touchHistory(chat, i);
    S.editMsg = null;
    if (i === 0 && m.role === 'user') {
      const title = [...text.trim()].slice(0, 24).join('');
      if (title) chat.title = title;
    }
    saveChats();
    if (d.resend === '1') quiet(regenerateFrom(chat, i + 1));
    else render();
  },
  msgDel(d) {
    const chat = curThread();
    const i = Number(d.i);
    const m = chat && chat.messages[i];
    if (!m) return;
    const pair = m.role === 'user' && chat.messages[i + 1] && chat.messages[i + 1].role === 'assistant';
    if (!confirm(tr(pair ? '删除这个问题和它的回答？' : '删除这条消息？'))) return;
    chat.messages.splice(i, pair ? 2 : 1);
    touchHistory(chat, i);
    saveChats();
    render();
  },
  msgRegen(d) {
    if (S.streaming) return;
    const chat = curThread();
    const i = Number(d.i);
    if (!chat || !chat.messages[i]) return;
    const q = questionBefore(chat, i);
    if (q) delete q.steer;
    quiet(regenerateFrom(chat, i));
  },
});

Object.assign(changeHandlers, {
  chatSelOne(el) {
    if (!S.chatSel) return;
    if (el.checked) S.chatSel.add(el.dataset.id);
    else S.chatSel.delete(el.dataset.id);
    render();
  },
  chatSelAll(el) {
    if (!S.chatSel) return;
    for (const c of S.chats.filter(chatMatches)) {
      if (el.checked) S.chatSel.add(c.id);
      else S.chatSel.delete(c.id);
    }
    render();
  },
  msgTone(el) {
    if (S.streaming || !el.value) return;
    const chat = curThread();
    const i = Number(el.dataset.i);
    const tone = TONES[TONE_LABELS.indexOf(el.value)];
    if (!chat || !chat.messages[i] || !tone) return;
    const q = questionBefore(chat, i);
    if (q) q.steer = { label: tone[0], text: tone[1] };
    quiet(regenerateFrom(chat, i));
  },
});
