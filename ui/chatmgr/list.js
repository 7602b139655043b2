// The chat list: the left column of the chat page (search, filter by star, category or tag, a folded
// rail, batch deletion) and each chat's dialog (rename, star, category, tags, export as JSON or
// Markdown, delete). The chats are the chat store's (`S.chat.chats`, `saveChats`); the list's own state
// is in `S.chat` too (`q`, `filter`, `listCollapsed`, `sel`). `CHATMGR` holds its rules.
const CHATMGR = (() => {
  Object.assign(S.chat, {
    q: '', // the search text
    filter: '', // "", "star", "cat:{name}" or "tag:{name}"
    editMsg: null, // the index of the message being edited
    listCollapsed: store.get('chatListCollapsed', false) === true,
    sel: null, // the chats chosen for batch deletion (a Set), or null outside batch mode
  });

  // ---- Which chats are shown ----

  function chatMatches(chat) {
    const f = S.chat.filter;
    if (f === 'star' && !chat.star) return false;
    if (f.startsWith('cat:') && (chat.cat || '').trim() !== f.slice(4)) return false;
    if (f.startsWith('tag:') && !(chat.tags || []).includes(f.slice(4))) return false;
    const q = S.chat.q.trim().toLowerCase();
    if (!q) return true;
    if (String(chat.title || '').toLowerCase().includes(q)) return true;
    return (chat.messages || []).some((m) => typeof m.content === 'string' && m.content.toLowerCase().includes(q));
  }

  function chatCats() {
    return [...new Set(S.chat.chats.map((c) => String(c.cat || '').trim()).filter(Boolean))].sort();
  }

  function chatTags() {
    return [...new Set(S.chat.chats.flatMap((c) => c.tags || []).filter(Boolean))].sort();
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
    const shown = S.chat.chats.filter(chatMatches);
    if (!shown.length) return S.chat.q.trim() || S.chat.filter ? '<div class="muted empty-line">没有符合条件的对话</div>' : '';
    if (S.chat.sel) {
      return shown.map((c) => `<label class="chat-item sel"><input type="checkbox" data-change="chatSelOne" data-id="${esc(c.id)}"` +
        `${S.chat.sel.has(c.id) ? ' checked' : ''}><span class="t" data-noi18n>${esc(c.title)}</span></label>`).join('');
    }
    return shown.map((c) => {
      // The item's spans are left alone by the page's translation: the default title is translated here.
      const title = `<span class="t" data-noi18n>${esc(c.title === '新对话' ? tr(c.title) : c.title)}</span>`;
      return `<div class="chat-item ci${c.id === S.chat.id ? ' on' : ''}" role="button" tabindex="0" data-act="openChat" data-id="${esc(c.id)}">` +
        (c.star ? '<span class="star" aria-label="已收藏">★</span>' : '') + title +
        (c.cat ? `<span class="cat" data-noi18n>${esc(c.cat)}</span>` : '') +
        `<button type="button" class="more" data-act="chatMenu" data-id="${esc(c.id)}" aria-label="对话设置" title="改名、收藏、分类、标签、导出、删除">⋯</button></div>`;
    }).join('');
  }

  function chatFilterHtml() {
    const opt = (value, label) => `<option value="${esc(value)}"${S.chat.filter === value ? ' selected' : ''}>${esc(label)}</option>`;
    return `<select id="chatFilter" aria-label="${esc(tr('筛选对话'))}" data-noi18n>` + opt('', tr('全部')) + opt('star', tr('★ 收藏')) +
      chatCats().map((c) => opt(`cat:${c}`, `${tr('分类')} · ${c}`)).join('') +
      chatTags().map((t) => opt(`tag:${t}`, `#${t}`)).join('') + '</select>';
  }

  function chatListHtml() {
    let batch = '';
    if (S.chat.sel) {
      const shown = S.chat.chats.filter(chatMatches);
      const all = shown.length > 0 && shown.every((c) => S.chat.sel.has(c.id));
      batch = `<div class="batch"><label><input type="checkbox" data-change="chatSelAll"${all ? ' checked' : ''}> 全选</label>` +
        `<span class="muted">${esc(`已选 ${S.chat.sel.size}`)}</span>` +
        `<button type="button" class="btn danger" data-act="chatBatchDel"${S.chat.sel.size ? '' : ' disabled'}>删除选中</button>` +
        '<button type="button" class="btn" data-act="chatBatchEnd">完成</button></div>';
    } else if (S.chat.chats.length >= 2) {
      batch = '<div class="batch"><button type="button" class="btn ghost" data-act="chatBatchStart">批量管理</button></div>';
    }
    return '<div class="chat-list"><div class="chat-list-head">' +
      '<button type="button" class="btn" data-act="newChat">+ 新对话</button>' +
      '<button type="button" class="icon-btn" data-act="toggleChatList" aria-label="收起对话列表" title="收起对话列表">«</button></div>' +
      `<input type="search" id="chatSearch" placeholder="搜索对话" value="${esc(S.chat.q)}">${chatFilterHtml()}${batch}` +
      `<div class="chat-items" id="chatItems">${chatItemsHtml()}</div></div>`;
  }

  function chatListWrap() {
    if (S.chat.listCollapsed) {
      return '<div class="chat-rail"><button type="button" class="icon-btn" data-act="toggleChatList" aria-label="展开对话列表" title="展开对话列表">»</button>' +
        '<button type="button" class="icon-btn" data-act="newChat" aria-label="新对话" title="新对话">+</button></div>';
    }
    return chatListHtml() + paneSplit('chat-list', 'left');
  }

  function rewriteChatItems() {
    const box = $('#chatItems');
    if (box) box.innerHTML = chatItemsHtml();
  }

  // The search box and the filter rewrite only the items, so the box keeps its focus.
  document.addEventListener('input', (ev) => {
    if (!ev.target || ev.target.id !== 'chatSearch') return;
    S.chat.q = ev.target.value;
    rewriteChatItems();
  });
  document.addEventListener('change', (ev) => {
    if (!ev.target || ev.target.id !== 'chatFilter') return;
    S.chat.filter = ev.target.value;
    rewriteChatItems();
  });

  // ---- The chat's dialog ----

  function chatMenuHtml(m) {
    const chat = S.chat.chats.find((c) => c.id === m.id);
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
    S.chat.chats = S.chat.chats.filter((c) => !ids.has(c.id));
    if (ids.has(S.chat.id)) S.chat.id = null;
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

  Object.assign(actions, {
    toggleChatList() {
      S.chat.listCollapsed = !S.chat.listCollapsed;
      store.set('chatListCollapsed', S.chat.listCollapsed);
      S.chat.sprevFoldedList = false;
      render();
    },
    chatBatchStart() {
      S.chat.sel = new Set();
      render();
    },
    chatBatchEnd() {
      S.chat.sel = null;
      render();
    },
    chatBatchDel() {
      const sel = S.chat.sel;
      if (!sel || !sel.size) return;
      if (!confirm(tr('删除选中的 {0} 个对话？删除后不能恢复。').replace('{0}', sel.size))) return;
      const n = sel.size;
      removeChats(sel);
      S.chat.sel = S.chat.chats.length ? new Set() : null;
      saveChats();
      toast(tr('已删除 {0} 个对话').replace('{0}', n));
      render();
    },
    chatMenu(d, el, ev) {
      if (ev) ev.stopPropagation();
      quiet(askModal('custom', { id: d.id, html: chatMenuHtml }));
    },
    chatMenuSave() {
      const m = S.modal;
      const chat = m && S.chat.chats.find((c) => c.id === m.id);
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
      const chat = m && S.chat.chats.find((c) => c.id === m.id);
      if (chat) quiet(exportChat(chat, d.kind));
    },
  });

  Object.assign(changeHandlers, {
    chatSelOne(el) {
      if (!S.chat.sel) return;
      if (el.checked) S.chat.sel.add(el.dataset.id);
      else S.chat.sel.delete(el.dataset.id);
      render();
    },
    chatSelAll(el) {
      if (!S.chat.sel) return;
      for (const c of S.chat.chats.filter(chatMatches)) {
        if (el.checked) S.chat.sel.add(c.id);
        else S.chat.sel.delete(c.id);
      }
      render();
    },
  });

  provides('chatmgr', { chatListWrap });
  return Object.freeze({ chatMatches, chatCats, chatTags, parseTags, chatMenuChanges, exportFileName, exportText });
})();
