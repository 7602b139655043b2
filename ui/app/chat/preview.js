// The chat's code blocks in action: copy, save as a file, and the preview of a page or picture a model
// wrote, in a sandboxed frame without same-origin access: beside the answers (`#sprev`, its width
// dragged and stored under "sprevW"; it folds the chat list while it is open) or over the whole window
// (the kit's full view). The side preview goes away when its page or thread is no longer shown
// (`syncSidePrev`, at every render). The previewed page gets a content policy ahead of its own markup
// that allows no network at all: scripts, styles, pictures, fonts, media, requests, frames and form
// targets only inline or from data: and blob: addresses, so a model's page cannot reach a server on
// this computer or beyond.
(() => {
  const { codeOf, codeFileName } = CHAT;

  const SANDBOX = 'allow-scripts allow-modals allow-forms allow-pointer-lock';

  const PREVIEW_POLICY = "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' data: blob:; " +
    "style-src 'unsafe-inline' data: blob:; img-src data: blob:; font-src data: blob:; media-src data: blob:; " +
    "connect-src data: blob:; frame-src data: blob:; worker-src data: blob:; form-action data: blob:; base-uri 'none'";
  const PREVIEW_META = `<meta http-equiv="Content-Security-Policy" content="${PREVIEW_POLICY}">`;

  // The policy goes first, before anything of the page can run; after a leading doctype, which must
  // stay first to keep the page out of quirks mode.
  function withPolicy(doc) {
    const m = /^\s*<!doctype[^>]*>/i.exec(doc);
    const at = m ? m[0].length : 0;
    return doc.slice(0, at) + PREVIEW_META + doc.slice(at);
  }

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
    return withPolicy(pageDoc(block));
  }

  function pageDoc(block) {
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
    // The title element is kept from translation (a model's title stays as written): ours is translated.
    return tr(isSvgBlock(block) ? 'SVG 图片' : '网页预览');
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
    const prevKey = S.chat.sidePrev ? S.chat.sidePrev.key : null;
    const thread = curThread();
    S.chat.sidePrev = { mi, ci, key: `${mi}:${ci}`, page: S.page, tid: thread ? thread.id : null };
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
      `<b class="sprev-title" data-noi18n></b><div class="muted">沙箱运行 · 不联网，不能访问你的文件</div></div>` +
      '<button type="button" class="btn" data-act="sprevReload">重新运行</button>' +
      `<button type="button" class="btn" data-act="saveCode" data-mi="${mi}" data-ci="${ci}" title="下载 .html">⤓</button>` +
      `<button type="button" class="btn" data-act="fullPreview" data-mi="${mi}" data-ci="${ci}">全屏</button>` +
      '<button type="button" class="btn" data-act="sprevClose">关闭预览</button></div><div class="sprev-body"></div>';
    panel.querySelector('.sprev-title').textContent = previewTitle(block);
    panel.querySelector('.sprev-body').appendChild(previewFrame(block));
    bindSprevGrip(panel);
    if (fresh && S.page === 'chat' && !S.chat.listCollapsed) {
      S.chat.listCollapsed = true;
      S.chat.sprevFoldedList = true;
      render();
    } else {
      redrawAnswer(prevKey);
      redrawAnswer(S.chat.sidePrev.key);
    }
    if (fresh) requestAnimationFrame(() => panel.classList.add('in'));
  }

  // Takes the side preview away; whether it had folded the chat list, which then unfolds again.
  function dropSidePrev() {
    S.chat.sidePrev = null;
    const panel = $('#sprev');
    if (panel) panel.remove();
    if (!S.chat.sprevFoldedList) return false;
    S.chat.sprevFoldedList = false;
    S.chat.listCollapsed = false;
    return true;
  }

  function closeSidePrev() {
    const prevKey = S.chat.sidePrev ? S.chat.sidePrev.key : null;
    if (dropSidePrev()) render();
    else redrawAnswer(prevKey);
  }

  // At every render: a preview opened on another page or thread goes away.
  function syncSidePrev() {
    const sp = S.chat.sidePrev;
    if (!sp) return;
    const thread = curThread();
    if (sp.page === S.page && thread && thread.id === sp.tid) return;
    dropSidePrev();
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

  // Shows `text` on a button for a moment, then `back`.
  function flashButton(el, text, back) {
    el.textContent = text;
    setTimeout(() => {
      el.textContent = back;
    }, 1200);
  }

  Object.assign(actions, {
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
      if (S.chat.sidePrev && S.chat.sidePrev.key === key) closeSidePrev();
      else openSidePrev(Number(d.mi), Number(d.ci));
    },
    sprevReload() {
      const sp = S.chat.sidePrev;
      const block = sp && codeOf(sp.mi, sp.ci);
      const frame = $('#sprev iframe');
      if (block && frame) frame.srcdoc = previewDoc(block);
    },
    sprevClose() {
      closeSidePrev();
    },
    fullPreview(d) {
      const block = codeOf(Number(d.mi), Number(d.ci));
      if (block) openFull(previewFrame(block), '全屏预览 · 按 Esc 关闭');
    },
  });

  provides('chat', { syncSidePrev, flashButton });
})();
