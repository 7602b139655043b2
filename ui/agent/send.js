// The send path: `sendMessage` appends the user's message and runs `streamReply`, which compacts a long
// chat into a summary, builds the conversation, streams the answer through the request layer
// (`llmFetch` of apis.js) with `streamOnce`, runs a round's tool calls through one seam
// (`runRoundCalls`), and writes the statistics at the end; `retryLast` answers again after a crash of
// the local model. One reply runs at a time (`S.streaming`, `S.abort`). `SEND` holds the stream's
// rules and its waits (`SEND.TIMES`, changeable by tests).
const SEND = (() => {
  const { systemPrompt, chatParams, buildHistory, compactChat } = HISTORY;
  const { toolSchemas } = TOOLS;
  const { toolCallSlots, toolRound } = ROUNDS;

  const MAX_TOOL_ROUNDS = 12;
  const MAX_COMPUTER_ROUNDS = 40;

  // Waits of the send path, changeable by tests.
  const SEND_TIMES = {
    crashWait: 1000, // after a failed reply found the local server dead, before reading its crash record
    now: () => performance.now(), // monotonic clock of the speed meter
  };

  Object.assign(S, {
    useTools: store.get('useTools', true),
    useComputer: false,
    brokenReply: null, // {chatId, msg}: the local reply that broke off when the model process died
  });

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
  // `opt.update(mi)` draws the reply after each piece (its thread bound in); `opt.signal` stops it.
  async function streamOnce(convo, tools, ai, mi, meter, opt = {}) {
    const signal = opt.signal || (S.abort ? S.abort.signal : undefined);
    const update = opt.update || (() => {});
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

  // The conversation's assistant message of a round's calls; a call the model gave no id gets
  // "call_{round}_{index}", used in its tool message too.
  function callsMessage(calls, text, round) {
    calls.forEach((c, i) => {
      if (!c.id) c.id = `call_${round}_${i}`;
    });
    return {
      role: 'assistant',
      content: text,
      tool_calls: calls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.args || '{}' } })),
    };
  }

  // Runs one round's tool calls in order and appends their results to the conversation; consent is
  // remembered on the chat.
  async function runRoundCalls(calls, round) {
    await toolRound(calls, {
      holder: round.chat, ai: round.ai, mi: round.mi, convo: round.convo, signal: round.abort.signal,
      useComputer: round.useComputer, update: round.update,
    });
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
        crash = crash || S.run.crash;
        if (crash && !S.run.autoRecovering) S.run.crash = crash;
        S.server = status;
        if (S.run.autoRecovering) return '\n\n> 回答中断：显卡计算出错，正在切换兼容模式重新启动，稍后自动重新回答…'; // i18n-ignore: part of the answer's text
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

  // The message list follows the end when it shows `thread`.
  function scrollMsgsToEnd(thread) {
    const msgs = $('#msgs');
    if (msgs && curThread() === thread) msgs.scrollTop = msgs.scrollHeight;
  }

  // Appends a new reply to `chat` and runs the loop until the model answers without tool calls, the
  // round limit, a stop or a failure; then writes the statistics, saves and redraws. Everything it
  // draws goes to `chat`, whichever page or chat is shown meanwhile.
  async function streamReply(chat) {
    const ai = { role: 'assistant', content: '', reasoning: '', steps: [], done: false };
    chat.messages.push(ai);
    const mi = chat.messages.length - 1;
    const abort = new AbortController();
    S.streaming = true;
    S.abort = abort;
    if (S.brokenReply && S.brokenReply.chatId === chat.id) S.brokenReply = null;
    render();
    scrollMsgsToEnd(chat);
    const meter = speedMeter(ai);
    const startedAt = meter.now();
    const local = !callLater('usingApi');
    const useComputer = !!S.useComputer;
    const update = (i) => updateStreamingMessage(chat, i);
    try {
      if (S.useTools && typeof MCP !== 'undefined') await MCP.refresh();
      const tools = toolSchemas(S.useTools, useComputer);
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
        convo.push(callsMessage(calls, text, round));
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
    const chat = S.chat.chats.find((c) => c.id === broken.chatId);
    S.brokenReply = null;
    if (!chat || chat.messages[chat.messages.length - 1] !== broken.msg) return;
    while (chat.messages.length && chat.messages[chat.messages.length - 1].role === 'assistant') chat.messages.pop();
    if (!chat.messages.length) return;
    quiet(streamReply(chat));
  }

  // Whether the chat source can answer now; tells the user why not (and restarts a paused chat model).
  // `noModel`: what to say when no model runs (the agent page names the providers too).
  async function sourceReady(noModel = '先在「运行」页启动一个模型') {
    if (callLater('srcReady')) return true;
    if (callLater('usingApi')) toast('这个 API 还没填 Key，请到「设置 → 第三方 API」里填写');
    else if (S.server.running && !S.server.ready) toast('模型还在加载，稍等一下');
    else if (S.pausedChat && later('resumePausedChat')) return !!(await callLater('resumePausedChat'));
    else toast(noModel);
    return false;
  }

  // The chat page's send action; while a reply or a picture job runs it stops that instead. With the
  // composer's picture or video mode on, a message with text goes to the chat's media job.
  async function sendMessage() {
    if (S.streaming) {
      if (S.img && S.img.chatJob && later('stopChatMedia')) callLater('stopChatMedia');
      else if (S.abort) S.abort.abort();
      return;
    }
    const input = $('#msgInput');
    const text = input ? input.value.trim() : '';
    if (!text && !S.pending.length) return;
    if (text && S.chatMedia && later('sendMediaMessage')) {
      await callLater('sendMediaMessage', callLater('chatMediaKind', text), text);
      return;
    }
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
    if (box) {
      box.value = '';
      box.dispatchEvent(new Event('input', { bubbles: true })); // the stored draft empties with it
    }
    await streamReply(chat);
  }

  provides('agent', { streamReply, retryLast, sendMessage });
  return Object.freeze({ TIMES: SEND_TIMES, speedMeter, readEventLines, streamOnce, finishStats, sourceReady, callsMessage });
})();
