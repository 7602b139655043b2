// The chat page (`chat`): the list of chats (chatmgr.js's), the model-source button (apis.js's), the
// crash banner of the model server, the messages with their answers, and the composer with the pending
// attachments and the buttons of `COMPOSER_BUTTONS`. Sending and the reply loop are agent.js's; the
// page keeps the message draft, its focus and the list's position across its rebuilds. The draft is
// also stored as it is typed ("chatDraft"), so it is there again after other pages and a restart.
(() => {
  const DRAFT_KEY = 'chatDraft';

  // Every change of the box's text, typed or made by a script that says so with an input event (the
  // agent page's box of the same id is not the chat's draft).
  document.addEventListener('input', (ev) => {
    if (ev.target && ev.target.id === 'msgInput' && S.page === 'chat') store.set(DRAFT_KEY, ev.target.value);
  });

  const { cachedAiMessage } = CHAT;

  COMPOSER_BUTTONS.add('thinking', {
    order: 20,
    html: () => composerButton('toggleThinking', '思考', !!S.thinking, '思考模式：先想再答，更准但更慢（支持的模型才有效）。点一下开关'),
  });

  COMPOSER_BUTTONS.add('chatcfg', {
    order: 30,
    html: () => composerButton('openChatCfg', '对话设置', chatCfgActive(), '自定义系统提示词、温度等模型参数'),
  });

  function crashBanner() {
    const pieces = String((S.run.crash && S.run.crash.message) || '').split(/\n\s*\n/);
    const reason = pieces[0] || '';
    const log = pieces.slice(1).join('\n\n');
    const lines = log ? log.split('\n').map((l) => logLine(l)).join('<br>') : '';
    return `<div class="crash" role="alert"><b>模型进程意外退出</b><div>${esc(reason)}</div>` +
      (lines ? `<details><summary>查看日志</summary><div class="logs" data-noi18n>${lines}</div></details>` : '') +
      '<div class="crash-acts"><button type="button" class="btn" data-act="dismissCrash">关闭</button>' +
      '<button type="button" class="btn primary" data-act="restartModel">重新启动模型</button></div></div>';
  }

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

  // The provider the chat is sent to, when the source is one; null for the local model.
  function remoteName() {
    if (!callLater('usingApi')) return null;
    const api = (S.apis || []).find((a) => a.id === S.src.id);
    return api ? String(api.name || '') : null;
  }

  // The top bar's note on where the chat goes: this computer, or the chosen provider.
  function whereNote() {
    const name = remoteName();
    return name === null ? '<span class="note">本机运行 · 不联网</span>' : `<span class="note remote">${esc(`对话发送到 ${name} · 联网`)}</span>`;
  }

  function emptyChatHtml() {
    const name = remoteName();
    const where = name === null ? '模型完全在你的电脑上运行，对话内容不会上传。' : `对话内容会发送到 ${name}，由它的模型回答。`;
    return `<div class="chat-empty"><h2>有什么可以帮你？</h2><p class="muted">${esc(where)}</p></div>`;
  }

  function messagesHtml(chat) {
    if (!chat.messages.length) return emptyChatHtml();
    const upto = chat.summary && chat.summary.text ? chat.summary.upto || 0 : 0;
    return chat.messages.map((m, i) => {
      let out = '';
      if (upto > 0 && i === upto) {
        out += `<details class="sum-bar"><summary>${esc(`以上 ${upto} 条消息已压缩成摘要（模型现在只记得摘要，你仍然可以往上翻看原文）`)}</summary>` +
          `<div>${esc(chat.summary.text)}</div></details>`;
      }
      const actionsRow = callLater('msgActionsHtml', m, i) || '';
      if (S.chat.editMsg === i) return out + (callLater('msgEditorHtml', m, i) || '');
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
      if (!S.chat.chats.length) newChat();
      else S.chat.id = S.chat.chats[0].id;
    }
    const chat = curChat();
    const notice = S.chat.notice
      ? `<div class="notice" role="alert"><span>${esc(S.chat.notice)}</span>` +
        '<button type="button" class="btn" data-act="dismissChatsNotice">知道了</button></div>'
      : '';
    const send = S.streaming
      ? '<button type="submit" class="send stop" aria-label="停止" title="停止">■</button>'
      : '<button type="submit" class="send" aria-label="发送" title="发送">↑</button>';
    return `<div class="chat-page">${callLater('chatListWrap') || ''}<section class="chat-main">` +
      `<div class="chat-top">${callLater('srcButton') || ''}<span class="note">${S.thinking ? '思考：开' : '思考：关'}</span>` +
      `${whereNote()}</div>` +
      (S.run.crash ? crashBanner() : '') + notice +
      `<div class="msgs" id="msgs"><div class="msg-col">${messagesHtml(chat)}</div></div>` +
      '<div class="composer-wrap"><form class="composer" data-submit="send">' +
      `<div id="pendingBox" class="chips pending${S.pending && S.pending.length ? '' : ' hidden'}">` +
      `${S.pending && S.pending.length ? callLater('attachChips', S.pending, true, 'pending') || '' : ''}</div>` +
      `<textarea id="msgInput" rows="2" placeholder="${esc(chatPlaceholder())}"></textarea>` +
      `<div class="composer-row"><div class="composer-bar">${COMPOSER_BUTTONS.html({ page: 'chat' })}</div>${send}</div></form>` +
      `<div class="hint muted">${esc(chatHint())}</div></div></section></div>`;
  }

  function scrollChatToEnd() {
    const msgs = $('#msgs');
    if (msgs) msgs.scrollTop = msgs.scrollHeight;
  }

  PAGES.chat = {
    build: pageChat,
    shows: ['server', 'apis', 'crash', 'pending', 'img'],
    panes: true,
    thread: curChat,
    enter() {
      scrollChatToEnd();
    },
    leave() {
      S.chat.editMsg = null;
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
      callLater('fillThumbs');
      const input = $('#msgInput');
      if (!saved) {
        // Entering the page: the stored draft.
        const draft = store.get(DRAFT_KEY, '');
        if (input && typeof draft === 'string' && draft) input.value = draft;
        return;
      }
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

  Object.assign(actions, {
    newChat() {
      newChat();
      render();
      const input = $('#msgInput');
      if (input) input.focus();
    },
    openChat(d) {
      S.chat.id = d.id;
      render();
      scrollChatToEnd();
    },
    dismissCrash() {
      S.run.crash = null;
      render();
    },
    dismissChatsNotice() {
      S.chat.notice = '';
      render();
    },
  });
})();
