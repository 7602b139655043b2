// A media answer of the chat (an assistant message with a `media` record, ui/chatmedia/job.js): the
// prompt, the source picture of an edit, the body by status (the no-model card, the stages with step
// progress, the works in a grid that opens the viewer), the notes and the model line with its links.
// Every text from the user, the model or the engine goes through `esc`; the source thumbnail is set
// only when it is one of our JPEG data URLs.
//
// Offers: chatMediaHtml(message), chatJobRefresh() (redraws the running job's answer in place when the
// chat page shows its chat); the action `viewChatWork`.
(() => {
  const R = IMG_RULES;
  const P = IMG_PAGE;
  const JPEG_DATA = /^data:image\/jpeg;base64,[A-Za-z0-9+/=]+$/;
  const FINAL = ['done', 'nomodel', 'cancelled', 'error'];

  const spin = '<i class="spin" aria-hidden="true"></i>';
  const word = (md) => (md.mode ? '改图' : R.KIND_WORD[md.kind] || '画图');
  const isVideo = (md) => md.kind === 'video';

  // Whether the answer belongs to the running job; an unfinished answer without one was cut off.
  function running(msg) {
    const job = S.img.chatJob;
    const chat = job && S.chat.chats.find((c) => c.id === job.chatId);
    return !!chat && chat.messages[job.mi] === msg;
  }

  function noModelHtml(md) {
    const engineMissing = S.img.engine === null;
    const doing = isVideo(md) ? '生成视频' : md.mode ? '改图' : '画图';
    let out = `<p>${esc(`还没有${word(md)}模型${engineMissing ? '，也还没装画图引擎' : ''}。下载一个就能直接在对话里${doing}了（按你的显卡推荐）：`)}</p>`;
    if (engineMissing) out += imgEngineNotice();
    if (S.img.catalog) out += imgNoModel(md.kind, !!md.mode);
    return out;
  }

  function generatingHtml(md) {
    const portrait = md.h > md.w;
    let what;
    if (isVideo(md)) what = '正在生成视频';
    else if (md.mode === 'edit') what = '正在修改图片';
    else if (md.mode === 'redraw') what = '正在按原图重画';
    else what = `正在画${md.count > 1 ? ` ${md.count} 张` : ''}`;
    const p = S.img.busy === 'generating' ? S.img.progress : null;
    const step = p ? `第 ${p[0]}/${p[1]} 步 ·` : '';
    const secs = R.fmtSecs((Date.now() - (md.t0 || Date.now())) / 1000);
    const bar = p && p[1] > 0
      ? `<div class="bar thin img-prog"><span style="width:${Math.min(100, Math.round((p[0] * 100) / p[1]))}%"></span></div>` : '';
    const slow = isVideo(md) ? '<p class="muted small">视频比较慢，一般要几分钟</p>' : '';
    const ratio = md.w > 0 && md.h > 0 ? ` style="aspect-ratio:${md.w} / ${md.h}"` : '';
    return `<div class="cm-gen${portrait ? ' portrait' : ''}"><div class="cm-wait"${ratio}>${spin}<span class="cm-wait-text">` +
      `<span>${esc(what)}</span><span>… </span>${step ? `<span>${esc(step)}</span> ` : ''}<span>${esc(secs)}</span></span></div>${bar}</div>${slow}`;
  }

  function workHtml(md, path) {
    const rec = recByPath(path);
    if (!rec) return `<div class="cm-gone muted">${esc(`${isVideo(md) ? '视频' : '图片'}已删除`)}</div>`;
    const w = Math.max(1, Number(rec.width) || md.w || 1);
    const h = Math.max(1, Number(rec.height) || md.h || 1);
    const p = esc(path);
    const inner = /\.webm$/i.test(path)
      ? `<video data-thumb="${p}" muted loop autoplay playsinline></video><span class="play-badge" aria-hidden="true">▶</span>`
      : `<img data-thumb="${p}" alt="">`;
    return `<div class="gthumb" style="aspect-ratio:${w} / ${h}" data-act="viewChatWork" data-kind="${esc(md.kind)}" data-path="${p}" ` +
      `tabindex="0" role="button">${inner}</div>`;
  }

  function doneHtml(md) {
    if (!S.img.history) {
      if (!S.img.histLoading) quiet(loadImageData());
      return `<p class="cm-stage muted">${spin}<span>读取中…</span></p>`;
    }
    const items = md.items || [];
    const cls = `cm-works${items.length > 1 ? ' multi' : ''}${md.h > md.w ? ' portrait' : ''}`;
    return `<div class="${cls}">${items.map((path) => workHtml(md, path)).join('')}</div>`;
  }

  function bodyHtml(md, status) {
    switch (status) {
      case 'nomodel': return noModelHtml(md);
      case 'prep': return `<p class="cm-stage">${spin}<span>准备中…</span></p>`;
      case 'prompt': return `<p class="cm-stage">${spin}<span>${md.mode === 'edit' ? '正在理解你要怎么改…' : '正在理解你的需求，整理提示词…'}</span></p>`;
      case 'loading': return `<p class="cm-stage">${spin}<span>${esc(`正在加载${md.model || `${word(md)}模型`}…（第一次要几十秒）`)}</span></p>`;
      case 'generating': return generatingHtml(md);
      case 'done': return doneHtml(md);
      case 'cancelled': return '<p class="cm-stage muted">已停止</p>';
      default: return `<div class="img-err"><span class="pre">${esc(md.error || '')}</span></div>`;
    }
  }

  function modelLine(md, status) {
    if (!md.model || status === 'nomodel') return '';
    const bits = [`<span data-noi18n>${esc(md.model)}</span>`];
    if (md.w > 0 && md.h > 0) bits.push(`<span>${esc(`· ${md.w}×${md.h}`)}</span>`);
    if (isVideo(md) && md.secs > 0) bits.push(`<span>${esc(`· ${md.secs} 秒`)}</span>`);
    if (md.secsUsed > 0) bits.push(`<span>${esc(`· 用时 ${R.fmtSecs(md.secsUsed)}`)}</span>`);
    const first = (md.items || [])[0];
    if (status === 'done' && first && recByPath(first)) {
      const p = esc(first);
      bits.push(`<a href="#" class="link" data-act="reuseGen" data-open="1" data-path="${p}">${esc(`在${isVideo(md) ? '视频' : '画图'}页调整`)}</a>`,
        `<a href="#" class="link" data-act="copyGenPrompt" data-path="${p}">复制提示词</a>`,
        '<a href="#" class="link" data-act="openImagesDir">打开文件夹</a>');
    }
    return `<div class="cm-meta muted small">${bits.join(' ')}</div>`;
  }

  function chatMediaHtml(msg) {
    const md = msg.media;
    const status = FINAL.includes(md.status) || running(msg) ? md.status : 'cancelled';
    let out = '';
    if (md.prompt) {
      out += `<details class="cm-prompt"><summary>${md.mode === 'edit' ? '修改指令' : '提示词'}</summary>` +
        `<div class="pre" data-noi18n>${esc(md.prompt)}</div></details>`;
    }
    if (md.srcThumb && JPEG_DATA.test(md.srcThumb) && status !== 'nomodel') {
      out += `<div class="cm-src"><span class="muted small">原图</span><img src="${md.srcThumb}" alt="原图"></div>`;
    }
    out += `<div class="cm-body">${bodyHtml(md, status)}</div>`;
    if (msg.done && md.note) out += `<div class="cm-note muted small">${md.note.split('\n').map((l) => `<p>${esc(l)}</p>`).join('')}</div>`;
    return `<div class="cm-answer" data-status="${esc(status)}">${out}${modelLine(md, status)}</div>`;
  }

  function chatJobRefresh() {
    const job = S.img.chatJob;
    const chat = job && S.chat.chats.find((c) => c.id === job.chatId);
    if (chat) updateStreamingMessage(chat, job.mi);
  }

  Object.assign(actions, {
    viewChatWork(d) {
      quiet(P.viewWorks(d.kind === 'video' ? 'video' : 'image', d.path));
    },
  });

  provides('chatmedia', { chatMediaHtml, chatJobRefresh });
})();
