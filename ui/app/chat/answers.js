// The chat's answers: the markup of one answer (`renderAiMessage`: reasoning, tool steps, the Markdown
// body with its code boxes, the live line, the statistics; also the agent page's), the cache of finished
// answers' markup, and the per-frame streaming redraw (`updateStreamingMessage`), which patches the
// answer's element (the kit's `patchHtml`) so its finished blocks keep their nodes. `CHAT` holds the
// code blocks' rules: the block of a message (`codeOf`), its file name (`codeFileName`).
const CHAT = (() => {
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

  function previewable(block) {
    if (PREVIEWABLE.includes(block.lang)) return true;
    return !block.lang && /^\s*(<!doctype|<html|<svg)/i.test(block.text);
  }

  function codeBoxHtml(block, mi) {
    const key = `${mi}:${block.index}`;
    const shown = !!S.chat.sidePrev && S.chat.sidePrev.key === key;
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

  // The markup of one answer: reasoning, tool steps, body, live line, meta line (a picture or video
  // answer is drawn by imagegen.js's `chatMediaHtml`).
  function renderAiMessage(msg, mi) {
    if (msg.media) return callLater('chatMediaHtml', msg) || '';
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
    if (!msg.done || msg.media) return renderAiMessage(msg, mi);
    const key = `${mi}|${S.chat.sidePrev ? S.chat.sidePrev.key : ''}|${msg.stats || ''}|${(msg.steps || []).length}|${callLater('stepsOpenKey', msg) || ''}`;
    const hit = answerCache.get(msg);
    if (hit && hit.key === key && hit.content === msg.content && hit.reasoning === msg.reasoning) return hit.html;
    const html = renderAiMessage(msg, mi);
    answerCache.set(msg, { key, content: msg.content, reasoning: msg.reasoning, html });
    return html;
  }

  // The answers to draw at the next frame: thread → message index.
  const streamDraws = new Map();
  let streamFrame = 0;

  // Redraws the answer at `mi` of `thread` (a chat or an agent task) at the next animation frame, at
  // most once per frame, when that thread is the one shown; the list follows the bottom only when it
  // was there (120-pixel margin). Replies of several threads may stream at once: each draws its own.
  function updateStreamingMessage(thread, mi) {
    streamDraws.set(thread, mi);
    if (streamFrame) return;
    streamFrame = requestAnimationFrame(() => {
      streamFrame = 0;
      const shown = curThread();
      const i = streamDraws.get(shown);
      streamDraws.clear();
      const el = i === undefined ? null : document.getElementById(`msg-${i}`);
      const msg = shown && shown.messages[i];
      if (!el || !msg) return;
      const list = $('#msgs');
      const atEnd = !!list && list.scrollTop + list.clientHeight >= list.scrollHeight - 120;
      patchHtml(el, renderAiMessage(msg, i));
      if (list && atEnd) list.scrollTop = list.scrollHeight;
    });
  }

  function codeOf(mi, ci) {
    const thread = curThread();
    const msg = thread && thread.messages[mi];
    if (!msg || typeof msg.content !== 'string') return null;
    return MD.render(msg.content, () => '').codes[ci] || null;
  }

  // "code-{UTC yyyymmddhhmmss}.{ext}", or "Dockerfile".
  function codeFileName(lang, now = new Date()) {
    const ext = EXT[lang] || 'txt';
    if (ext === 'Dockerfile') return 'Dockerfile';
    const stamp = now.toISOString().replace(/[-:T]/g, '').slice(0, 14);
    return `code-${stamp}.${ext}`;
  }

  provides('chat', { renderAiMessage, updateStreamingMessage });
  return Object.freeze({ codeOf, codeFileName, cachedAiMessage });
})();
