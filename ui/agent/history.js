// The send path's history: what a reply sends to the model. The system prompt and sampling parameters
// of the chat settings, the conversation as model messages (`buildHistory`: documents and pictures in
// full only with the three newest user messages, a summary pair in place of what a summary covers),
// today's date for prompts (`todayText`), and the compaction of a chat that outgrows its budget into a
// summary (`compactChat`). Texts sent to a model are never translated: their lines carry the marker the
// dictionary check and the translator skip. `HISTORY` holds these rules.
const HISTORY = (() => {
  const SUMMARY_KEEP = 6;

  // Documents and pictures go in full only with this many newest user messages.
  const RECENT_FILE_MESSAGES = 3;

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

  // The system message: the custom prompt of the chat settings, then the tool lines when tools or
  // computer control are on.
  function systemPrompt(useTools, useComputer) {
    const lines = [];
    const custom = String(loadChatCfg().system || '').trim();
    if (custom) lines.push(custom);
    lines.push(...TOOLS.toolPromptLines(useTools, useComputer, todayText()));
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
    updateStreamingMessage(chat, replyIndex);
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
      updateStreamingMessage(chat, replyIndex);
    }
  }
  return Object.freeze({
    todayText, systemPrompt, chatParams, userContent, buildHistory, buildHistoryRange, chatBudget, compactionCut,
    compactChat,
  });
})();
