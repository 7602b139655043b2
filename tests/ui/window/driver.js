// Loaded last into the real page by quillark-driven-window: asks the native side for step 1, 2, ...
// (`test_step`), runs each and reports what it saw (`test_report`). It shares the page's global scope,
// so it reads `S` and calls the page's own functions; the chats it makes go through the page's
// `saveChats` exactly as the chat page's do.

// Every `saveChats` call, in order: whether the page then counted it saved, and the open chat's last
// message at that moment. The other files call the chat store's global by name, so the wrapper sees
// every save but the store's own first save of a new, empty chat.
const driverSaves = [];
const driverPageSave = saveChats;
window.saveChats = function () {
  driverPageSave();
  const chat = curChat();
  const last = chat && chat.messages[chat.messages.length - 1];
  driverSaves.push({ ok: !S.chat.saveFailed, streaming: !!S.streaming, chatId: chat ? chat.id : null, last: last || null });
  for (const wake of driverWaiters.splice(0)) wake();
};
const driverWaiters = [];
const driverNextSave = () => new Promise((resolve) => driverWaiters.push(resolve));

// Every text `toast` showed.
const driverToasts = [];
const driverPageToast = toast;
window.toast = function (text, ms) {
  driverToasts.push(String(text));
  driverPageToast(text, ms);
};

const driverFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
const driverPause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The stored chats as the page loaded them.
function driverLoaded() {
  return {
    chats: S.chat.chats.map((c) => {
      const last = c.messages[c.messages.length - 1];
      return { id: c.id, title: c.title, messages: c.messages.length, last: last ? last.content : null };
    }),
    notice: S.chat.notice,
    locked: S.chat.locked,
  };
}

// The centre of the first shown element matching `sel`, in the window's coordinates, once there is one.
async function driverWhere(step) {
  for (;;) {
    for (const el of document.querySelectorAll(step.sel)) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.height > 0) return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
    }
    await driverFrame();
  }
}

// Waits for the save that ends a reply (not streaming any more, the open chat ending in a finished
// answer) and reports that chat with its answer.
async function driverReply() {
  for (let seen = 0; ; seen++) {
    while (seen >= driverSaves.length) await driverNextSave();
    const s = driverSaves[seen];
    if (!s.streaming && s.last && s.last.role === 'assistant' && s.last.done) {
      return { id: s.chatId, answer: s.last.content, saved: s.ok };
    }
  }
}

// A chat as a heavy one looks: questions and long answers in prose with code blocks, `chars`
// characters of text in all, different in every chat.
function driverHeavyChat(n, chars) {
  const prose = `第 ${n} 段说明：这个函数先检查输入，再按键排序，最后把结果写回文件。The loop keeps the order stable and ` +
    'handles empty input without throwing; 时间复杂度是 O(n log n)。\n\n';
  const code = (k) => '```python\n' +
    `def sort_records_${n}_${k}(rows, key="name"):\n    """Sort rows by key, stable."""\n` +
    '    out = [r for r in rows if r is not None]\n    out.sort(key=lambda r: (r.get(key) is None, r.get(key)))\n' +
    `    return out  # ${k}\n` + '```\n\n';
  const messages = [];
  let used = 0;
  for (let k = 0; used < chars; k++) {
    const question = `第 ${k + 1} 个问题：能把排序函数改成按 ${k} 号字段排序吗？请附上完整代码。`;
    let answer = '';
    while (answer.length < 17000 && used + question.length + answer.length < chars) answer += prose + code(k);
    messages.push({ role: 'user', content: question, attachments: [] });
    messages.push({ role: 'assistant', content: answer, reasoning: '', steps: [], done: true, stats: '812 tokens · 9.1 秒 · 89.2 tok/s' });
    used += question.length + answer.length;
  }
  return { id: `heavy${n}`, title: `重度对话 ${n}`, messages };
}

function driverStoredSize(chats) {
  const text = JSON.stringify(CHATS.storedChats(chats));
  return { chars: text.length, utf8: new TextEncoder().encode(text).length };
}

// Adds heavy chats one at a time, each saved as the chat page saves, until `count` chats are held or,
// with `untilFailure`, until the first save that fails; then reports how many were saved.
async function driverHeavy(step) {
  let fit = null;
  let fitSize = null;
  while (S.chat.chats.length < step.count) {
    S.chat.chats.unshift(driverHeavyChat(S.chat.chats.length + 1, step.chars));
    saveChats();
    if (S.chat.saveFailed && fit === null) {
      fit = S.chat.chats.length - 1;
      fitSize = driverStoredSize(S.chat.chats.slice(1));
      if (step.untilFailure) break;
    }
  }
  render();
  const chatChars = JSON.stringify(CHATS.storedChats([S.chat.chats[0]])).length;
  const out = { held: S.chat.chats.length, fit, fitSize, failed: S.chat.saveFailed, chatChars, size: driverStoredSize(S.chat.chats),
    toasts: driverToasts };
  if (S.chat.saveFailed) out.notice = await driverToastShown();
  return out;
}

// The toast once its fade-in has ended: its text, place and background colour.
async function driverToastShown() {
  const el = document.getElementById('toast');
  for (let i = 0; getComputedStyle(el).opacity !== '1' && el.classList.contains('show'); i++) await driverFrame();
  const r = el.getBoundingClientRect();
  return {
    text: el.textContent,
    shown: el.classList.contains('show'),
    rect: { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) },
    background: getComputedStyle(el).backgroundColor,
  };
}

// Reports the chats as loaded, then keeps saving without end (the test kills the program): down to
// `keep` chats once, then a new chat of `chars` characters per save until `max` are held, then the
// newest one edited per save. Every save the page counted saved is logged natively with its time.
async function driverChurn(step, n) {
  await invoke('test_report', { phase: String(n), report: driverLoaded() });
  if (S.chat.chats.length > step.keep) {
    S.chat.chats.splice(step.keep);
    saveChats();
  }
  const body = 'x'.repeat(step.chars);
  for (let i = 0; ; i++) {
    if (S.chat.chats.length < step.max) {
      S.chat.chats.unshift({ id: `churn${Date.now().toString(36)}${i}`, title: `记录 ${i}`, messages: [
        { role: 'user', content: `问题 ${i}` }, { role: 'assistant', content: body, done: true }] });
    } else {
      S.chat.chats[0].title = `记录 ${i}`;
    }
    saveChats();
    if (!S.chat.saveFailed) await invoke('test_saved', { id: S.chat.chats[0].id });
    await driverPause(step.every);
  }
}

// A text box as the user left it: its value, selection and whether it has the focus.
function driverValue(step) {
  const el = document.querySelector(step.sel);
  if (!el) return { missing: true };
  return { value: el.value, start: el.selectionStart, end: el.selectionEnd, focused: document.activeElement === el };
}

// Waits until the open chat's reply has ended; its steps (name, status, result) and text.
async function driverReplied() {
  for (;;) {
    const chat = curChat();
    const last = chat && chat.messages[chat.messages.length - 1];
    if (!S.streaming && last && last.role === 'assistant' && last.done) {
      return { steps: (last.steps || []).map((x) => ({ name: x.name, status: x.status, result: x.result })), content: last.content,
        computer: !!S.useComputer };
    }
    await driverPause(50);
  }
}

// Waits until the MCP servers are connected (none starting any more); their states.
async function driverMcpSettled() {
  for (;;) {
    if (MCP.list.length && !MCP.list.some((x) => x.state === 'starting')) return { states: MCP.list.map((x) => x.state) };
    await driverPause(100);
  }
}

// Waits for a consent question whose detail holds `has` (any question without it); its texts.
async function driverQuestion(step) {
  for (;;) {
    const box = document.querySelector('#modal-host .confirm');
    const detail = box && box.querySelector('.cf-detail') ? box.querySelector('.cf-detail').textContent : '';
    if (box && (!step.has || detail.includes(step.has))) {
      return { title: box.querySelector('h3').textContent, detail, focused: document.activeElement === box };
    }
    await driverPause(50);
  }
}

// Puts `value` into the text box `sel` as a paste would (an input event follows).
function driverFill(step) {
  const el = document.querySelector(step.sel);
  el.value = step.value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  return {};
}

const DRIVER_STEPS = {
  fill: driverFill,
  question: driverQuestion,
  value: driverValue,
  replied: driverReplied,
  mcpSettled: driverMcpSettled,
  loaded: () => driverLoaded(),
  // Two frames drawn: what the steps before changed is on the screen.
  frames: async () => {
    await driverFrame();
    await driverFrame();
    return {};
  },
  where: driverWhere,
  reply: driverReply,
  // A test's own expression on the page's globals (awaited when it is a promise): its value.
  js: async (step) => (await (0, eval)(step.js)) ?? null,
  heavy: driverHeavy,
  churn: driverChurn,
};

(async () => {
  for (let n = 1; ; n++) {
    const step = await invoke('test_step', { n });
    let report;
    try {
      report = await DRIVER_STEPS[step.do](step, n);
    } catch (e) {
      report = { error: String((e && e.stack) || e) };
    }
    await invoke('test_report', { phase: String(n), report });
  }
})();
