// Consent before a tool touches the computer: which calls ask, what the question shows, and the
// chat's (or agent task's) in-memory "always" answers.
//
// Contracts others rely on:
// - `consentQuestion(name, args)` → null when the call runs without asking, else {group, title, body,
//   detail, lang, alwaysLabel}. The detail is built from the same argument reading the call uses
//   (`argText`), with control and direction-changing characters shown as marks, so what the user
//   approves is what runs: a `write_file` shows the path, a blank line and the first 1,500
//   characters; a computer `type` shows its whole text.
// - `confirmTool(holder, name, args, signal)` → true when the call may run. `holder.allow` (a plain
//   object the chat or task keeps in memory and never stores) remembers "always" per group: a tool's
//   own name, "computer", or "mcp:{server}" (through `MCP.confirm`). `signal`, when given, withdraws a
//   question still waiting in the queue once it aborts: it answers "deny" unseen.
// - `askConfirm(q, signal)` → "once", "always" or "deny": the one consent dialog of the chat, the
//   agent page and MCP, a step of the kit's dialog queue (first asked, first shown; each answered
//   exactly once). Escape denies, taken in the capture phase before any other Escape rule.
const CONSENT = (() => {
  const { OS_NAME, TOOL_DEFS, COMPUTER_DEFS, argText, visibleText, stepLabel } = TOOLS;
  const CONSENT_MORE = '本次对话不再询问这类操作';
  const DETAIL_CHARS = 1500;

  function cutDetail(text) {
    return text.length > DETAIL_CHARS ? `${text.slice(0, DETAIL_CHARS)}\n……` : text;
  }

  // The detail of a computer action: its label, and a `type`'s whole text.
  function computerDetail(args) {
    if (argText(args, 'action') !== 'type') return stepLabel('computer_action', args);
    return `输入「${visibleText(argText(args, 'text'), true)}」`;
  }

  const CONSENT_ROWS = new Map([
    ['read_file', (a) => ({ title: '模型想读取你电脑上的文件', detail: visibleText(argText(a, 'path')) })],
    ['list_dir', (a) => ({ title: '模型想查看你电脑上的文件夹', detail: visibleText(argText(a, 'path')) })],
    ['write_file', (a) => ({
      title: '模型想在你电脑上写入文件',
      detail: `${visibleText(argText(a, 'path'))}\n\n${visibleText(cutDetail(argText(a, 'content')), true)}`,
    })],
    ['run_command', (a) => ({
      title: '模型想在你电脑上执行命令',
      body: '请确认命令是安全的再允许。',
      detail: visibleText(argText(a, 'command'), true),
      lang: OS_NAME === 'Windows' ? 'powershell' : 'sh',
    })],
    ['computer_action', (a) => ({
      group: 'computer',
      title: '模型想操作你的鼠标键盘',
      body: '执行时 Quillark 窗口会暂时隐藏，执行完自动回来。',
      detail: computerDetail(a),
      alwaysLabel: '本次对话自动执行后续的电脑操作',
    })],
  ]);

  function consentQuestion(name, args) {
    const def = TOOL_DEFS.get(name) || COMPUTER_DEFS.get(name);
    if (!def || !def.confirm) return null;
    const row = CONSENT_ROWS.has(name) ? CONSENT_ROWS.get(name)(args || {}) : { title: '模型想执行一个操作' };
    return { group: name, body: '', detail: '', lang: 'text', alwaysLabel: CONSENT_MORE, ...row };
  }

  function allowed(holder, group) {
    return !!holder && !!holder.allow && Object.prototype.hasOwnProperty.call(holder.allow, group) && holder.allow[group] === true;
  }

  function remember(holder, group) {
    if (!holder) return;
    if (!holder.allow || typeof holder.allow !== 'object') holder.allow = {};
    holder.allow[group] = true;
  }

  async function confirmTool(holder, name, args, signal) {
    if (!TOOL_DEFS.has(name) && !COMPUTER_DEFS.has(name)) {
      return typeof MCP !== 'undefined' && MCP.def(name) ? MCP.confirm(holder, name, args, signal) : false;
    }
    const q = consentQuestion(name, args);
    if (!q) return true;
    if (allowed(holder, q.group)) return true;
    const answer = await askConfirm({ title: q.title, body: q.body, detail: q.detail, lang: q.lang, alwaysLabel: q.alwaysLabel }, signal);
    if (answer === 'always') remember(holder, q.group);
    return answer === 'once' || answer === 'always';
  }

  // ---- The consent dialog ----

  // Presses on "允许" within this many milliseconds of a question appearing are ignored: a key or a
  // click meant for what was under it must not approve a question nobody has read.
  const CONFIRM_TIMES = { guard: 500, now: () => performance.now() };

  // The markup of a question. The title and detail may carry the model's or a server's text: the
  // detail is never translated (it is what runs), the title only around its values. The question
  // itself takes the focus (`data-focus`), never "允许".
  function confirmHtml(m) {
    const q = m.q;
    const detail = q.detail
      ? q.ownDetail
        ? `<p class="cf-note">${esc(q.detail)}</p>`
        : `<pre class="cf-detail" data-noi18n><code>${typeof HL !== 'undefined' ? HL.highlight(q.detail, q.lang || 'text') : esc(q.detail)}</code></pre>`
      : '';
    return '<div class="confirm" role="alertdialog" aria-labelledby="cf-title" tabindex="-1" data-focus>' +
      `<h3 id="cf-title">${esc(q.title)}</h3>` +
      (q.body ? `<p>${esc(q.body)}</p>` : '') + detail +
      (q.alwaysLabel ? `<label class="cf-always"><input type="checkbox" id="cf-always" data-change="confirmAlways"${m.always ? ' checked' : ''}>${esc(q.alwaysLabel)}</label>` : '') +
      '<div class="modal-acts"><span class="grow"></span><button type="button" class="btn" data-act="confirmDeny">拒绝</button>' +
      '<button type="button" class="btn primary" data-act="confirmAllow">允许</button></div></div>';
  }

  modalSteps.confirm = {
    build: confirmHtml,
    // The time it appeared (for the guard) and where the focus was, to give it back.
    open(m) {
      m.shownAt = CONFIRM_TIMES.now();
      m.focusBack = document.activeElement;
    },
    close(m) {
      const back = m.focusBack;
      if (back && back.isConnected && typeof back.focus === 'function') back.focus();
    },
  };

  // Asks the user: resolves "once", "always" or "deny". The question waits its turn in the kit's
  // dialog queue (a click beside it does not answer it); one whose `signal` aborts answers "deny" at
  // once, shown or not.
  async function askConfirm(q, signal) {
    if (signal && signal.aborted) return 'deny';
    const data = { q, keep: true, always: false };
    const onAbort = () => withdrawModal(data, 'deny');
    if (signal) signal.addEventListener('abort', onAbort);
    try {
      const answer = await askModal('confirm', data);
      return answer === 'once' || answer === 'always' ? answer : 'deny';
    } finally {
      if (signal) signal.removeEventListener('abort', onAbort);
    }
  }

  function confirmShown() {
    return !!S.modal && S.modal.step === 'confirm';
  }

  Object.assign(actions, {
    confirmDeny() {
      if (confirmShown()) answerModal('deny');
    },
    confirmAllow() {
      const m = S.modal;
      if (!confirmShown() || CONFIRM_TIMES.now() - m.shownAt < CONFIRM_TIMES.guard) return;
      answerModal(m.always ? 'always' : 'once');
    },
  });

  Object.assign(changeHandlers, {
    confirmAlways(el) {
      if (confirmShown()) S.modal.always = !!el.checked;
    },
  });

  // Escape answers "deny" before any other handler sees the key.
  if (window.addEventListener) {
    window.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Escape' || !confirmShown()) return;
      ev.preventDefault();
      ev.stopPropagation();
      answerModal('deny');
    }, true);
  }

  provides('consent', { askConfirm, confirmTool });
  return Object.freeze({ TIMES: CONFIRM_TIMES, consentQuestion });
})();
