// The actions under each message of a chat: copy, edit, delete; for answers also generate again and
// rewrite in another tone (a request added to the question before it). A change to the history before a
// summary's end drops the summary. Replies come from `streamReply` (agent.js).
(() => {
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
    S.chat.editMsg = null;
    await streamReply(chat);
  }

  // The nearest user message before the answer at `i`.
  function questionBefore(chat, i) {
    for (let k = i - 1; k >= 0; k--) if (chat.messages[k].role === 'user') return chat.messages[k];
    return null;
  }

  function msgAt(i) {
    const chat = curThread();
    return chat ? chat.messages[Number(i)] : null;
  }

  Object.assign(actions, {
    msgCopy(d, el) {
      const m = msgAt(d.i);
      if (!m) return;
      quiet(navigator.clipboard.writeText(String(m.content || '')));
      flashButton(el, '已复制', '复制');
    },
    msgEdit(d) {
      S.chat.editMsg = Number(d.i);
      render();
      const box = $('#msgEditBox');
      if (box) {
        box.focus();
        box.setSelectionRange(box.value.length, box.value.length);
      }
    },
    msgEditCancel() {
      S.chat.editMsg = null;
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
      S.chat.editMsg = null;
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

  provides('chatmgr', { msgActionsHtml, msgEditorHtml });
})();
