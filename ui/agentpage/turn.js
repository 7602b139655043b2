// One agent turn and the send that starts it: `runAgent` streams the model's reply through the chat's
// `streamOnce`, runs its tool calls one at a time through `agentExec` (at most 150 rounds per
// message), shortens and summarises the turn's conversation when it outgrows the budget, and ends with
// the statistics, the save and a redraw (or a toast away from the page). One turn runs at a time
// across tasks; it draws only while its task is shown; its ticker stops on every end. `agentSend`
// (the form's submit and Enter, taken in the capture phase before the chat's Enter rule) stops the
// running turn instead of sending. `AGENT_TURN.TIMES` holds its waits, changeable by tests.
const AGENT_TURN = (() => {
  const R = AGENT_RULES;
  const T = AGENT_TASKS;
  const P = AGENT_PAGE;

  const TIMES = { tick: 1000, now: () => Date.now() };

  function agentSystem(task) {
    return R.systemText({ ws: task.ws, today: HISTORY.todayText(), level: agPerm(), media: agMedia(), custom: loadChatCfg().system });
  }

  function agentBudget() {
    const run = S.run || {};
    return R.budgetOf({ remote: !!usingApi(), ctx: run.actual && run.actual.ctx, chosen: run.ctx });
  }

  function taskHistory(task, upto) {
    return R.taskHistory(task, upto, HISTORY.userContent);
  }

  // Replaces the older part of `convo` by a model-written summary when it nears the budget; a failed or
  // too short summary leaves it as it was.
  async function summarizeConvo(convo, budget, reply, signal, update) {
    const cut = R.summaryCut(convo, budget);
    if (cut < 0) return;
    reply.live = { label: '上下文快满了，正在把较早的工作过程压缩成摘要…' };
    update();
    let answer = '';
    try {
      answer = String(await llmComplete([
        { role: 'system', content: R.MODEL_TEXT.summarySystem },
        { role: 'user', content: R.summaryInput(convo, cut, budget) },
      ], { maxTokens: 1800, temperature: 0.2, signal }));
    } catch (e) {
      answer = '';
    }
    answer = answer.trim();
    if ([...answer].length < 20) return;
    R.withSummary(convo, cut, answer);
  }

  // The status line while a reply streams: the call being assembled, else thinking or answering.
  function liveLabeler(reply) {
    const scans = new WeakMap();
    return ({ reasoning, content, call }) => {
      if (call && call.name) {
        if (!scans.has(call)) scans.set(call, R.callScan());
        reply.live = { label: R.callingLabel(call.name, call.args, scans.get(call), T.mcpLabel) };
      } else if (reasoning) reply.live = { label: '正在思考…' };
      else if (content) reply.live = { label: '正在回复…' };
    };
  }

  // Runs one call of a round into a step and the conversation.
  async function runCall(task, reply, call, convo, draw) {
    const parsed = TOOLS.toolArgs(call.args);
    const step = { name: call.name, label: R.agentStepLabel(call.name, parsed.args, T.mcpLabel), status: 'running', result: '' };
    reply.steps.push(step);
    let out;
    if (!parsed.ok) {
      out = R.MODEL_TEXT.badArgs;
      step.status = 'error';
    } else {
      reply.live = { label: `正在${step.label}…` };
      draw();
      try {
        const r = await agentExec(task, call.name, parsed.args, (label) => {
          reply.live = { label };
          draw();
        });
        if (r && typeof r === 'object' && r.denied) {
          out = String(r.text);
          step.status = 'denied';
        } else if (r && typeof r === 'object') {
          out = String(r.text);
          if (r.thumb) step.thumb = r.thumb;
          step.status = 'done';
        } else {
          out = String(r);
          step.status = 'done';
        }
      } catch (e) {
        out = `错误：${errText(e)}`; // i18n-ignore: goes to the model
        step.status = 'error';
      }
    }
    step.result = out.slice(0, 4000);
    convo.push({ role: 'tool', tool_call_id: call.id, content: out });
    draw();
    P.refreshSide(task);
  }

  function turnStats(reply, meter, started) {
    const parts = [fmtSecs((TIMES.now() - started) / 1000), `${reply.steps.length} 步`];
    if (meter.tokens) parts.push(`${meter.tokens} tokens`);
    parts.push(srcName());
    return parts.join(' · ');
  }

  // One turn of `task`: one reply with all its rounds.
  async function runAgent(task) {
    const started = TIMES.now();
    const reply = { role: 'assistant', content: '', reasoning: '', steps: [], done: false, t0: started, live: { label: '正在启动…' } };
    task.messages.push(reply);
    const mi = task.messages.length - 1;
    const abort = new AbortController();
    S.ag.running = task.id;
    S.ag.abort = abort;
    task.status = 'running';
    if (S.page === 'agent') render();
    P.agentScroll();
    const draw = () => updateStreamingMessage(task, mi);
    const meter = SEND.speedMeter(reply);
    const ticker = setInterval(draw, TIMES.tick);
    try {
      const convo = [{ role: 'system', content: agentSystem(task) }, ...taskHistory(task, mi)];
      if (agPerm() !== 'read' && typeof MCP !== 'undefined') await MCP.refresh();
      const tools = T.agentSchemas();
      const live = liveLabeler(reply);
      for (let round = 0; ;) {
        const budget = agentBudget();
        R.compactConvo(convo, budget);
        await summarizeConvo(convo, budget, reply, abort.signal, draw);
        reply.live = { label: round === 0 ? '等模型响应…' : '等模型决定下一步…' };
        draw();
        const before = reply.content.length;
        const { text, calls } = await SEND.streamOnce(convo, tools, reply, mi, meter, { signal: abort.signal, update: draw, live });
        if (!calls.length) break;
        const said = reply.content.slice(before).trim();
        reply.content = reply.content.slice(0, before);
        if (said) reply.steps.push({ name: '_note', label: said, status: 'done' });
        round += 1;
        if (round >= R.AGENT_MAX_ROUNDS) {
          reply.content += R.MODEL_TEXT.roundLimit;
          break;
        }
        convo.push(SEND.callsMessage(calls, text, round));
        for (const call of calls) {
          if (abort.signal.aborted) throw new Error('stopped');
          await runCall(task, reply, call, convo, draw);
        }
      }
      task.status = 'done';
    } catch (e) {
      if (abort.signal.aborted) {
        task.status = 'stopped';
        for (const s of reply.steps) if (s.status === 'running') s.status = 'denied';
        reply.content += '\n\n> 已停止。'; // i18n-ignore: part of the answer's text
      } else {
        task.status = 'error';
        reply.content += `\n\n> 出错了：${errText(e)}`; // i18n-ignore: part of the answer's text
      }
    }
    clearInterval(ticker);
    reply.live = null;
    delete reply.liveTps;
    delete reply.liveTokens;
    reply.stats = turnStats(reply, meter, started);
    reply.done = true;
    S.ag.running = null;
    S.ag.abort = null;
    S.ag.tree = '';
    saveTasks();
    if (S.page === 'agent') render();
    else toast(task.status === 'done' ? `Agent 任务「${task.title}」完成了` : `Agent 任务「${task.title}」已停止`, 4000);
    P.agentScroll();
  }

  function taskTitle(text, attachments) {
    if (text) return [...text].slice(0, 30).join('');
    if (attachments.length && attachments[0].name) return [...String(attachments[0].name)].slice(0, 30).join('');
    return '新任务';
  }

  async function agentSend() {
    if (S.ag.running) {
      if (S.ag.abort) S.ag.abort.abort();
      return;
    }
    const input = $('#msgInput');
    const text = input ? input.value.trim() : '';
    if (!text && !S.pending.length) return;
    if (!S.ag.ws) {
      toast('先选一个工作文件夹');
      return;
    }
    const resumed = !srcReady() && !!S.pausedChat;
    if (!(await SEND.sourceReady('先在「运行」页启动一个模型，或者在顶部切换到第三方 API'))) return;
    if (resumed) go('agent'); // the chat model paused for pictures was restarted
    if (S.pending.some((a) => a.kind === 'image') && !usingApi() && !(await serverVision())) {
      showVisionHelp();
      return;
    }
    let task = curTask();
    if (!task || task.ws !== S.ag.ws) {
      const now = TIMES.now();
      task = { id: now.toString(36), title: '', ws: S.ag.ws, messages: [], todos: [], changed: [], status: '', created: now };
      S.ag.tasks.unshift(task);
      S.ag.id = task.id;
    }
    const attachments = S.pending.splice(0);
    const message = { role: 'user', content: text };
    if (attachments.length) message.attachments = attachments;
    if (!task.messages.length) task.title = taskTitle(text, attachments);
    task.messages.push(message);
    const box = $('#msgInput');
    if (box) box.value = '';
    saveTasks();
    await runAgent(task);
  }

  PAGES.agent.submit = (name) => {
    if (name === 'agentSend') quiet(agentSend());
  };

  // Enter in the agent's message box sends, before the chat's Enter rule or any other listener sees it.
  if (typeof window !== 'undefined' && window.addEventListener) {
    window.addEventListener('keydown', (ev) => {
      const t = ev.target;
      if (ev.key !== 'Enter' || S.page !== 'agent' || !t || t.id !== 'msgInput') return;
      if (ev.shiftKey || ev.isComposing || ev.keyCode === 229) return;
      ev.preventDefault();
      ev.stopImmediatePropagation();
      quiet(agentSend());
    }, true);
  }

  return Object.freeze({ TIMES, agentSystem, agentBudget, taskHistory, summarizeConvo, runAgent, agentSend });
})();
