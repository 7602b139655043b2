// agent.js — the chat's send path and reply loop, attachments, and context compaction.
//
// `sendMessage` appends the user's message and runs `streamReply`, which compacts a long chat into a
// summary, builds the conversation (`buildHistory`), streams the answer through the request layer
// (`llmFetch` of apis.js) with `streamOnce`, runs a round's tool calls through one seam
// (`runRoundCalls`) and writes the statistics at the end; `retryLast` answers again after a crash of
// the local model. Attachments arrive from the picker, a paste into the message box and files dropped
// on the window, wait in `S.pending`, and go out with the next message (`userContent`).
//
// Texts sent to the model are never translated: their lines carry the marker the dictionary check and
// the translator skip.

const MAX_TOOL_ROUNDS = 12;
const MAX_COMPUTER_ROUNDS = 40;
const KEEP_SCREENSHOTS = 2;
const SUMMARY_KEEP = 6;
// Documents and pictures go in full only with this many newest user messages.
const RECENT_FILE_MESSAGES = 3;
const PASTE_EDGE = 1568;
const CHIP_EDGE = 160;

// Waits of the send path, changeable by tests.
const SEND_TIMES = {
  crashWait: 1000, // after a failed reply found the local server dead, before reading its crash record
  now: () => performance.now(), // monotonic clock of the speed meter
};

Object.assign(S, {
  useTools: store.get('useTools', true),
  useComputer: false,
  pending: [],
  vision: {},
  brokenReply: null, // {chatId, msg}: the local reply that broke off when the model process died
});

const MODEL_TEXT = {
  // i18n-ignore: every text of this table goes to the model
  summarySystem: '你是对话记录整理助手。把下面这段对话压缩成一份摘要，供之后继续对话时参考。要保留：用户的身份和偏好、讨论过的关键事实和数据、已经做出的决定和结论、代码 / 文件名 / 命令等具体信息、还没完成的事情。用简洁的要点写，不超过 800 字。只输出摘要。', // i18n-ignore
  summaryBefore: '之前的摘要：\n', // i18n-ignore
  summaryInput: '需要压缩的对话：\n\n', // i18n-ignore
  summaryPairUser: '（这是我们之前对话的摘要，供你参考）\n', // i18n-ignore
  summaryPairAssistant: '好的，我记住了之前聊过的内容。', // i18n-ignore
  user: '用户：', // i18n-ignore
  assistant: '助手：', // i18n-ignore
  picture: '[图片]', // i18n-ignore
  lookAtPictures: '请看图片。', // i18n-ignore
  weekdays: '日一二三四五六', // i18n-ignore
  weekday: '星期', // i18n-ignore
};

// ---- Prompt pieces ----

// Today's local date for prompts, e.g. "2025-03-07（星期五）".
function todayText(now = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}（${MODEL_TEXT.weekday}${MODEL_TEXT.weekdays[now.getDay()]}）`;
}

// The system message: the custom prompt of the chat settings. The tool lines join it with the tools.
function systemPrompt(useTools, useComputer) {
  const lines = [];
  const custom = String(loadChatCfg().system || '').trim();
  if (custom) lines.push(custom);
  lines.push(...(callLater('toolPromptLines', useTools, useComputer, todayText()) || []));
  return lines.length ? { role: 'system', content: lines.join('\n') } : null;
}

// The model parameters the user set in the chat settings, as request fields.
function chatParams() {
  const params = loadChatCfg().params || {};
  const out = {};
  for (const p of CHAT_PARAMS) {
    if (typeof params[p.name] === 'number' && Number.isFinite(params[p.name])) out[p.name] = params[p.name];
  }
  return out;
}

// ---- One streamed request ----

// The speed meter of one reply (all its rounds): counts deltas and shows the live speed on `ai`.
function speedMeter(ai, now = SEND_TIMES.now) {
  return {
    first: 0,
    tokens: 0,
    timings: null,
    shown: 0,
    now,
    tick() {
      const t = now();
      this.tokens += 1;
      if (this.tokens === 1) this.first = t;
      if (t - this.shown > 500 && t - this.first > 300) {
        this.shown = t;
        ai.liveTps = (this.tokens - 1) / ((t - this.first) / 1000);
        ai.liveTokens = this.tokens;
      }
    },
  };
}

function withoutScreenshotFlag(m) {
  if (!m || !m.screenshot) return m;
  const copy = { ...m };
  delete copy.screenshot;
  return copy;
}

// The failure text of a response that is not successful.
function replyFailureText(res, text, tools) {
  if (res.provider) return text;
  if (tools && tools.length && /tool|template|jinja/i.test(text)) {
    return `这个模型不支持工具调用，请在输入框下方关掉「工具」后再试。（${text.slice(0, 200)}）`;
  }
  return `模型返回错误：HTTP ${res.status} ${text.slice(0, 300)}`;
}

// Reads server-sent-event lines from a response body: UTF-8 decoded across chunks, cut at "\n"; the
// last incomplete piece is never handed out. "[DONE]" does not end reading: the stream's end does.
async function readEventLines(body, onData) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buf = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buf += decoder.decode(value, { stream: true });
    let nl = buf.indexOf('\n');
    while (nl >= 0) {
      const line = buf.slice(0, nl).trim();
      buf = buf.slice(nl + 1);
      if (line.startsWith('data:')) {
        const rest = line.slice(5).trim();
        if (rest !== '[DONE]') {
          let data;
          try {
            data = JSON.parse(rest);
          } catch (e) {
            data = undefined;
          }
          if (data !== undefined) onData(data);
        }
      }
      nl = buf.indexOf('\n');
    }
  }
}

// One streamed request: writes reasoning and content into the reply `ai` as they come, assembles the
// tool calls, and resolves with this request's own text and the named calls in index order.
async function streamOnce(convo, tools, ai, mi, meter, opt = {}) {
  const signal = opt.signal || (S.abort ? S.abort.signal : undefined);
  const update = opt.update || updateStreamingMessage;
  const body = {
    messages: convo.map(withoutScreenshotFlag),
    stream: true,
    chat_template_kwargs: { enable_thinking: !!S.thinking },
    ...chatParams(),
  };
  if (tools && tools.length) body.tools = tools;
  const fetcher = later('llmFetch');
  if (!fetcher) throw new Error('request layer missing');
  const res = await fetcher(body, signal);
  if (!res.ok) {
    const text = await res.text();
    throw new Error(replyFailureText(res, String(text || ''), tools));
  }
  const hadContent = (ai.content || '') !== '';
  let text = '';
  let firstContent = true;
  const slots = toolCallSlots();
  let lastCall = null;
  await readEventLines(res.body, (data) => {
    if (data && data.timings && typeof data.timings === 'object') meter.timings = data.timings;
    const choice = data && Array.isArray(data.choices) ? data.choices[0] : null;
    const delta = choice && choice.delta;
    if (!delta) return;
    const hasReasoning = typeof delta.reasoning_content === 'string' && delta.reasoning_content !== '';
    const hasContent = typeof delta.content === 'string' && delta.content !== '';
    if (hasReasoning) {
      ai.reasoning = (ai.reasoning || '') + delta.reasoning_content;
      meter.tick();
    }
    if (hasContent) {
      if (firstContent && hadContent) ai.content += '\n\n';
      firstContent = false;
      text += delta.content;
      ai.content = (ai.content || '') + delta.content;
      meter.tick();
    }
    if (Array.isArray(delta.tool_calls)) {
      for (const tc of delta.tool_calls) {
        lastCall = slots.add(tc);
        meter.tick();
      }
    }
    if (opt.live) opt.live({ reasoning: hasReasoning, content: hasContent, call: lastCall });
    update(mi);
  });
  return { text, calls: slots.calls() };
}

// ---- The reply loop ----

// Runs one round's tool calls in order and appends their results to the conversation.
async function runRoundCalls(calls, round) {
  await toolRound(calls, { holder: round.chat, ai: round.ai, mi: round.mi, convo: round.convo, signal: round.abort.signal,
    useComputer: round.useComputer, update: round.update });
}

// The blank line and quote line a reply ends with when it breaks off.
async function breakOffNote(ai, error, local) {
  if (local) {
    let status = null;
    try {
      status = await invoke('server_status', {});
    } catch (e) {
      status = null;
    }
    if (status && !status.running) {
      await new Promise((r) => setTimeout(r, SEND_TIMES.crashWait));
      let crash = null;
      try {
        crash = await invoke('last_crash', {});
      } catch (e) {
        crash = null;
      }
      crash = crash || S.crash;
      if (crash && !S.autoRecovering) S.crash = crash;
      S.server = status;
      if (S.autoRecovering) return '\n\n> 回答中断：显卡计算出错，正在切换兼容模式重新启动，稍后自动重新回答…'; // i18n-ignore: part of the answer's text
      const first = crash && crash.message ? firstLine(crash.message) : '';
      return `\n\n> 回答中断：模型进程意外退出了。${first}`; // i18n-ignore: part of the answer's text
    }
  }
  return `\n\n> 回答中断：${errText(error)}`; // i18n-ignore: part of the answer's text
}

// The statistics of a finished reply; reports the measured speed of a local model to the native side.
function finishStats(ai, meter, startedAt, local) {
  const t = meter.timings || {};
  const end = meter.now();
  const seconds = ((meter.tokens ? end - meter.first : end - startedAt) / 1000);
  const measured = typeof t.predicted_per_second === 'number' && Number.isFinite(t.predicted_per_second);
  let speed = 0;
  if (measured) speed = t.predicted_per_second;
  else if (meter.tokens > 1 && seconds > 0) speed = meter.tokens / seconds;
  const tokens = typeof t.predicted_n === 'number' ? t.predicted_n : meter.tokens;
  if (speed > 0) S.run.lastTps = speed;
  const drafted = Number(t.draft_n) || 0;
  const hit = drafted > 0 ? Math.round((100 * (Number(t.draft_n_accepted) || 0)) / drafted) : 0;
  // Only the local model's own speed is recorded: a provider's figures say nothing about it.
  if (local && measured && drafted === 0 && tokens >= 32 && S.server.ready && S.server.model_path) {
    const plan = S.run.plan && S.run.plan.plan;
    const ctx = S.run.path === S.server.model_path && plan && plan.ctx ? plan.ctx : null;
    quiet(invoke('record_tps', { path: S.server.model_path, tps: t.predicted_per_second, ctx }));
  }
  delete ai.liveTps;
  delete ai.liveTokens;
  const steps = (ai.steps || []).filter((s) => s.name !== '_note').length;
  const parts = [`${tokens} tokens`, `${seconds.toFixed(1)} 秒`, `${speed.toFixed(1)} tok/s`];
  if (drafted > 0) parts.push(`加速命中 ${hit}%`);
  if (steps > 0) parts.push(`${steps} 次工具调用`);
  ai.stats = speed > 0 ? parts.join(' · ') : '';
}

function scrollMsgsToEnd() {
  const msgs = $('#msgs');
  if (msgs) msgs.scrollTop = msgs.scrollHeight;
}

// Appends a new reply to `chat` and runs the loop until the model answers without tool calls, the
// round limit, a stop or a failure; then writes the statistics, saves and redraws.
async function streamReply(chat) {
  const ai = { role: 'assistant', content: '', reasoning: '', steps: [], done: false };
  chat.messages.push(ai);
  const mi = chat.messages.length - 1;
  const abort = new AbortController();
  S.streaming = true;
  S.abort = abort;
  if (S.brokenReply && S.brokenReply.chatId === chat.id) S.brokenReply = null;
  render();
  scrollMsgsToEnd();
  const meter = speedMeter(ai);
  const startedAt = meter.now();
  const local = !callLater('usingApi');
  const useComputer = !!S.useComputer;
  const update = (i) => updateStreamingMessage(i);
  try {
    if (S.useTools && typeof MCP !== 'undefined') await MCP.refresh();
    const tools = callLater('toolSchemas', S.useTools, useComputer) || [];
    const system = systemPrompt(S.useTools, useComputer);
    try {
      await compactChat(chat, mi, ai, abort.signal);
    } catch (e) {
      // The reply goes on with the history as it is.
    }
    if (abort.signal.aborted) throw new Error('stopped');
    const convo = system ? [system] : [];
    convo.push(...buildHistory(chat, mi));
    const limit = useComputer ? MAX_COMPUTER_ROUNDS : MAX_TOOL_ROUNDS;
    for (let round = 0; ; round++) {
      const { text, calls } = await streamOnce(convo, tools, ai, mi, meter, { signal: abort.signal, update });
      if (!calls.length) break;
      if (round >= limit) {
        ai.content += `\n\n> 已经连续调用了 ${limit} 次工具，先停在这里。需要的话可以让它继续。`; // i18n-ignore: part of the answer
        break;
      }
      calls.forEach((c, i) => {
        if (!c.id) c.id = `call_${round}_${i}`;
      });
      convo.push({
        role: 'assistant',
        content: text,
        tool_calls: calls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.args || '{}' } })),
      });
      await runRoundCalls(calls, { chat, ai, mi, convo, abort, useComputer, update });
    }
  } catch (e) {
    if (abort.signal.aborted) {
      for (const s of ai.steps) if (s.status === 'running') s.status = 'denied';
    } else {
      ai.content += await breakOffNote(ai, e, local);
      if (local) S.brokenReply = { chatId: chat.id, msg: ai };
    }
  }
  ai.live = null;
  finishStats(ai, meter, startedAt, local);
  ai.done = true;
  if (S.abort === abort) S.abort = null;
  S.streaming = false;
  saveChats();
  render();
}

// Answers again the question whose local reply broke off when the model process died (called by the
// crash recovery once the model is back, with the id of the chat it saw streaming, if any). A finished
// answer, another chat, or a chat that went on, is left alone.
function retryLast(chatId) {
  const broken = S.brokenReply;
  if (!broken || S.streaming || !S.server.ready) return;
  if (chatId !== undefined && chatId !== null && chatId !== broken.chatId) return;
  const chat = S.chats.find((c) => c.id === broken.chatId);
  S.brokenReply = null;
  if (!chat || chat.messages[chat.messages.length - 1] !== broken.msg) return;
  while (chat.messages.length && chat.messages[chat.messages.length - 1].role === 'assistant') chat.messages.pop();
  if (!chat.messages.length) return;
  quiet(streamReply(chat));
}

// Whether the chat source can answer now; tells the user why not (and restarts a paused chat model).
async function sourceReady() {
  if (callLater('srcReady')) return true;
  if (callLater('usingApi')) toast('这个 API 还没填 Key，请到「设置 → 第三方 API」里填写');
  else if (S.server.running && !S.server.ready) toast('模型还在加载，稍等一下');
  else if (S.pausedChat && later('resumePausedChat')) return !!(await callLater('resumePausedChat'));
  else toast('先在「运行」页启动一个模型');
  return false;
}

// The chat page's send action; while a reply runs it stops the reply instead.
async function sendMessage() {
  if (S.streaming) {
    if (S.abort) S.abort.abort();
    return;
  }
  const input = $('#msgInput');
  const text = input ? input.value.trim() : '';
  if (!text && !S.pending.length) return;
  if (!(await sourceReady())) return;
  if (S.pending.some((a) => a.kind === 'image') && !callLater('usingApi') && !(await serverVision())) {
    showVisionHelp();
    return;
  }
  const chat = curChat() || newChat();
  chat.messages.push({ role: 'user', content: text, attachments: S.pending.splice(0) });
  if (chat.messages.length === 1) {
    const first = chat.messages[0].attachments[0];
    chat.title = [...(text || (first && first.name) || '新对话')].slice(0, 24).join('');
  }
  const box = $('#msgInput');
  if (box) box.value = '';
  await streamReply(chat);
}

// ---- Composer ----

// The row of buttons under the message box.
function composerBar() {
  const btn = (act, label, on, title) =>
    `<button type="button" class="cbtn${on ? ' on' : ''}" data-act="${act}" title="${esc(title)}">${esc(label)}</button>`;
  return `<div class="composer-bar">` +
    btn('attach', '附件', false, '上传图片或文档（也可以拖进窗口、粘贴截图）') +
    (callLater('toolButtonHtml') || '') + (callLater('computerButtonHtml') || '') +
    btn('toggleThinking', '思考', !!S.thinking, '思考模式：先想再答，更准但更慢（支持的模型才有效）。点一下开关') +
    btn('openChatCfg', '对话设置', chatCfgActive(), '自定义系统提示词、温度等模型参数') +
    '</div>';
}

// ---- Attachments ----

// Whether the local model server accepts pictures (cached per port).
async function serverVision() {
  const port = S.server && S.server.port;
  if (!port) return false;
  if (Object.prototype.hasOwnProperty.call(S.vision, port)) return S.vision[port];
  const actual = S.run && S.run.actual;
  if (actual && Object.prototype.hasOwnProperty.call(actual, 'vision')) {
    S.vision[port] = !!actual.vision;
    return S.vision[port];
  }
  let answer = false;
  try {
    const res = await callLater('localFetch', '/props');
    const props = await res.json();
    const modalities = props && props.modalities;
    answer = modalities && Object.prototype.hasOwnProperty.call(modalities, 'vision') ? !!modalities.vision : !!(props && props.multimodal);
  } catch (e) {
    answer = false;
  }
  S.vision[port] = answer;
  return answer;
}

// A JPEG data URL (quality 0.75) whose longer side is at most `edge`; empty when undecodable.
function makeThumb(dataUrl, edge = 240) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => {
      try {
        const scale = Math.min(1, edge / Math.max(img.naturalWidth, img.naturalHeight));
        const w = Math.max(1, Math.round(img.naturalWidth * scale));
        const h = Math.max(1, Math.round(img.naturalHeight * scale));
        const canvas = document.createElement('canvas');
        canvas.width = w;
        canvas.height = h;
        canvas.getContext('2d').drawImage(img, 0, 0, w, h);
        resolve(canvas.toDataURL('image/jpeg', 0.75));
      } catch (e) {
        resolve('');
      }
    };
    img.onerror = () => resolve('');
    img.src = dataUrl;
  });
}

async function addAttachments(list) {
  for (const a of list || []) {
    if (a.error) {
      toast(`${a.name}：${a.error}`, 5000);
      continue;
    }
    if (a.kind === 'image') a.thumb = await makeThumb(a.data, CHIP_EDGE);
    S.pending.push(a);
  }
  renderPending();
}

function renderPending() {
  const box = $('#pendingBox');
  if (!box) return;
  box.innerHTML = attachChips(S.pending, true, 'pending');
  box.classList.toggle('hidden', !S.pending.length);
}

// Chips of attachments: pictures open the viewer, documents show their size; pending ones can go.
function attachChips(list, removable = false, group = 'pending') {
  let picture = 0;
  return (list || []).map((a, i) => {
    const remove = removable
      ? `<button type="button" class="chip-x" data-act="removePending" data-i="${i}" aria-label="${esc(`移除 ${a.name}`)}">✕</button>`
      : '';
    if (a.kind === 'image') {
      const src = a.thumb || a.data;
      const inner = src ? `<img src="${esc(src)}" alt="">` : '<span>图片</span>';
      return `<span class="chip chip-img"><span class="aimg" tabindex="0" role="button" data-act="viewImage" ` +
        `data-group="${esc(group)}" data-i="${picture++}" title="${esc(`点击查看大图：${a.name}`)}">${inner}</span>${remove}</span>`;
    }
    const chars = Number(a.chars || 0).toLocaleString();
    return `<span class="chip chip-doc" title="${esc(a.name)}"><span aria-hidden="true">📄</span>` +
      `<span class="chip-name" data-noi18n>${esc(a.name)}</span>` +
      `<span class="chip-meta">${esc(`${chars} 字`)}${a.truncated ? '，已截取' : ''}</span>${remove}</span>`;
  }).join('');
}

async function pastePictures(ev) {
  const items = Array.from((ev.clipboardData && ev.clipboardData.items) || []);
  const files = items.filter((it) => it.kind === 'file' && String(it.type).startsWith('image/')).map((it) => it.getAsFile()).filter(Boolean);
  if (!files.length) return;
  ev.preventDefault();
  const list = [];
  for (const file of files) {
    const data = await new Promise((resolve) => {
      const r = new FileReader();
      r.onload = () => resolve(String(r.result));
      r.onerror = () => resolve('');
      r.readAsDataURL(file);
    });
    const shrunk = (await makeThumb(data, PASTE_EDGE)) || data;
    list.push({ name: file.name || '粘贴的图片.png', kind: 'image', data: shrunk, bytes: file.size });
  }
  await addAttachments(list);
}

// Files dropped on the window (full paths): models get a hint, everything else goes to the chat.
async function dropFiles(payload) {
  document.body.classList.remove('dragging');
  const paths = (payload && payload.paths) || [];
  if (!paths.length) return;
  if (paths.every((p) => /\.gguf$/i.test(p))) {
    toast('导入模型请在「模型」页点「导入本地 GGUF」');
    return;
  }
  if (S.page !== 'chat' && S.page !== 'agent') go('chat');
  try {
    await addAttachments(await call('load_attachments', { paths }));
  } catch (e) {
    // The call has shown its text.
  }
}

document.addEventListener('paste', (ev) => {
  if (ev.target && ev.target.id === 'msgInput') quiet(pastePictures(ev));
});
quiet(listen('drop', (e) => dropFiles(e.payload)));

// ---- History sent to the model ----

// The OpenAI content of one user message; documents and pictures go in full only when `recent`.
function userContent(msg, recent) {
  const atts = msg.attachments || [];
  let text = '';
  for (const a of atts) {
    if (a.kind === 'image') continue;
    const data = String(a.data || '');
    if (recent && data) {
      const cut = a.truncated ? `（内容很长，只截取了前 ${data.length} 字）` : ''; // i18n-ignore: sent to the model
      text += `【附件：${a.name}${cut}】\n${data}\n【附件结束】\n\n`; // i18n-ignore: sent to the model
    } else {
      text += `【之前上传过的文件：${a.name}】\n\n`; // i18n-ignore: sent to the model
    }
  }
  const pictures = atts.filter((a) => a.kind === 'image');
  text += msg.content ? msg.content : pictures.length ? MODEL_TEXT.lookAtPictures : '';
  if (msg.steer && msg.steer.text) text += `\n\n（补充要求：${msg.steer.text}）`; // i18n-ignore: sent to the model
  const parts = [];
  let left = 0;
  for (const p of pictures) {
    if (recent && p.data) parts.push({ type: 'image_url', image_url: { url: p.data } });
    else left += 1;
  }
  if (left) text = `【之前发过 ${left} 张图片】\n${text}`; // i18n-ignore: sent to the model
  return parts.length ? [{ type: 'text', text }, ...parts] : text;
}

function mediaNote(media) {
  if (media.mode) return `（已在本机修改图片，修改指令：${media.prompt}）`; // i18n-ignore: sent to the model
  return `（已在本机生成${media.kind === 'video' ? '视频' : '图片'}，提示词：${media.prompt}）`; // i18n-ignore: sent to the model
}

// The chat's messages before `uptoExclusive` as model messages, each with its index: [{i, m}].
function buildHistoryAll(chat, uptoExclusive) {
  const msgs = chat.messages.slice(0, uptoExclusive);
  const users = [];
  msgs.forEach((m, i) => {
    if (m.role === 'user') users.push(i);
  });
  const recent = new Set(users.slice(-RECENT_FILE_MESSAGES));
  const out = [];
  msgs.forEach((m, i) => {
    if (m.role === 'user') out.push({ i, m: { role: 'user', content: userContent(m, recent.has(i)) } });
    else if (m.role === 'assistant' && m.media) {
      if (m.media.status === 'done') out.push({ i, m: { role: 'assistant', content: mediaNote(m.media) } });
    } else if (m.role === 'assistant' && m.content) out.push({ i, m: { role: 'assistant', content: m.content } });
  });
  return out;
}

function buildHistoryRange(chat, from, to) {
  return buildHistoryAll(chat, to).filter((e) => e.i >= from).map((e) => e.m);
}

// The history for a reply at `end`: the summary pair when there is a summary, then the messages after it.
function buildHistory(chat, end) {
  const summary = chat.summary && chat.summary.text ? chat.summary : null;
  const out = summary
    ? [{ role: 'user', content: MODEL_TEXT.summaryPairUser + summary.text }, { role: 'assistant', content: MODEL_TEXT.summaryPairAssistant }]
    : [];
  const from = summary ? summary.upto || 0 : 0;
  return out.concat(buildHistoryRange(chat, from, end));
}

// ---- Compaction ----

// The compaction budget in characters.
function chatBudget() {
  if (callLater('usingApi')) return 120000;
  const actual = S.run && S.run.actual;
  const plan = S.run && S.run.plan && S.run.plan.plan;
  const ctx = (actual && actual.ctx) || (plan && plan.ctx) || 32768;
  return Math.max(6000, ctx * 2 * 0.6);
}

function historySize(messages) {
  let n = 0;
  for (const m of messages) n += typeof m.content === 'string' ? m.content.length : JSON.stringify(m.content).length / 4;
  return n;
}

// Where the summary ends for a reply at `replyIndex`, or -1 when there is nothing to summarise.
function compactionCut(chat, replyIndex, budget) {
  const start = (chat.summary && chat.summary.upto) || 0;
  if (historySize(buildHistory(chat, replyIndex)) < budget) return -1;
  let cut = Math.max(start, replyIndex - SUMMARY_KEEP);
  while (cut > start && cut < replyIndex - 1 && historySize(buildHistoryRange(chat, cut, replyIndex)) > budget * 0.4) cut += 1;
  while (cut < replyIndex - 1 && chat.messages[cut].role !== 'user') cut += 1;
  return cut <= start ? -1 : cut;
}

// The text handed to the summary: the range from the old summary's end to `cut`, last 1.2 budgets.
function summaryInput(chat, cut, budget) {
  const start = (chat.summary && chat.summary.upto) || 0;
  const text = buildHistoryRange(chat, start, cut).map((m) => {
    let content = m.content;
    if (Array.isArray(content)) {
      const part = content.find((p) => p.type === 'text');
      content = part ? part.text : MODEL_TEXT.picture;
    }
    return (m.role === 'user' ? MODEL_TEXT.user : MODEL_TEXT.assistant) + content;
  }).join('\n\n');
  const keep = Math.floor(budget * 1.2);
  return text.length > keep ? text.slice(text.length - keep) : text;
}

// Compacts the chat's older messages into a summary when its history outgrows the budget. A failure
// or a stop throws to the caller; a summary of 20 characters or fewer is discarded.
async function compactChat(chat, replyIndex, ai, signal) {
  const budget = chatBudget();
  const cut = compactionCut(chat, replyIndex, budget);
  if (cut < 0) return;
  ai.live = { label: '对话太长了，正在把较早的内容压缩成摘要…' };
  updateStreamingMessage(replyIndex);
  try {
    const before = chat.summary && chat.summary.text ? MODEL_TEXT.summaryBefore + chat.summary.text + '\n\n' : '';
    const messages = [
      { role: 'system', content: MODEL_TEXT.summarySystem },
      { role: 'user', content: before + MODEL_TEXT.summaryInput + summaryInput(chat, cut, budget) },
    ];
    const complete = later('llmComplete');
    if (!complete) return;
    const answer = String(await complete(messages, { maxTokens: 1500, temperature: 0.3, signal }));
    if ([...answer].length > 20) {
      chat.summary = { upto: cut, text: answer, at: Date.now() };
      saveChats();
    }
  } finally {
    ai.live = null;
    updateStreamingMessage(replyIndex);
  }
}

// ---- Handlers ----

Object.assign(actions, {
  async attach() {
    try {
      await addAttachments(await call('pick_attachments', {}));
    } catch (e) {
      // The call has shown its text.
    }
  },
  removePending(d) {
    S.pending.splice(Number(d.i), 1);
    renderPending();
  },
});
