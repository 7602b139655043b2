// The run page's model start and crash recovery. Other pages start models only through
// `actions.startModel` and then read `S.server.ready`. A start is single-flight: a call while one runs
// answers that start's outcome, so a crash restart, the button and the chat never overlap (the native
// side would cancel the older launch). After a crash ("server-crashed") the model restarts by itself
// (one compatibility level higher after a GPU fault, at the same level up to three times in ten minutes
// otherwise) or the crash record goes to the chat page's banner. Also the two polls: load progress every
// second while a start runs or the server loads (the load card rewritten in place), live figures every
// 2 s on the run page, both scheduled only while a start runs or a server does; and the model server's
// log lines, kept from the window's start (the run page's file, pages.js, loads after the first drawing
// and shows them).
(() => {
  const { crashDecision } = RUN;
  const RUN_TIMES = RUN.TIMES;

  let startFlight = null;

  // True once the running start's server has come up: a crash reported from then on is that server's.
  let startAnswered = false;

  // One model start; a call while a start runs answers that start's outcome.
  function startModel(opts) {
    if (!startFlight) {
      startFlight = startOnce(opts && typeof opts === 'object' ? opts : {}).finally(() => {
        startFlight = null;
      });
    }
    return startFlight;
  }

  async function startOnce(opts) {
    const safe = typeof opts.safe === 'number' ? opts.safe : null;
    startAnswered = false;
    Object.assign(S.run, { starting: true, error: '', load: null, note: '', actual: null });
    if (S.vision && typeof S.vision === 'object') for (const k of Object.keys(S.vision)) delete S.vision[k];
    S.run.logs = [];
    render();
    try {
      S.run.actual = await invoke('start_model', { path: S.run.path, ctx: S.run.ctx || null, safe });
      startAnswered = true;
      toast('模型已就绪，可以开始对话了');
    } catch (e) {
      const text = errText(e);
      // The failure's first line as `call` shows it, without the engine-crash prefix this page handles.
      if (text !== '已取消') toast(firstLine(text.replace(/^ENGINE_CRASH\|/, '')), 5000);
      S.run.error = text;
      const vulkan = !!S.engine && S.engine.variant === 'vulkan';
      if (text.startsWith('ENGINE_CRASH|') && vulkan && (safe || 0) < 3 && !opts.vkRetried) {
        toast('引擎启动失败，正在换兼容模式重试…', 5000);
        return startOnce({ ...opts, safe: 3, vkRetried: true });
      }
      // The log box opens with the error (the rebuild keeps a box's open state from the page).
      S.run.logsOpen = true;
      const box = $('details[data-open="logsOpen"]');
      if (box) box.open = true;
    }
    S.run.starting = false;
    try {
      S.server = await invoke('server_status', {});
    } catch (e) {
      // The last known status stays.
    }
    render();
    return S.run.actual;
  }

  async function restartModel() {
    S.run.crash = null;
    S.run.perfDirty = false;
    S.run.gpuDirty = false;
    if (!S.run.path) {
      S.run.path = S.server.model_path || ((S.local && S.local[0]) ? S.local[0].path : null);
    }
    go('run');
    await startModel();
    if (S.server.ready) go('chat');
  }

  Object.assign(actions, {
    startModel,
    async stopModel() {
      try {
        await call('stop_model', {});
      } catch (e) {
        // Shown by the call.
      }
      try {
        S.server = await invoke('server_status', {});
      } catch (e) {
        // The last known status stays.
      }
      render();
    },
    restartModel,
  });

  function showCrash(info) {
    S.run.crash = info;
    toast('模型进程意外退出了，原因见对话页顶部', 6000);
    render();
  }

  // A local chat reply that was under way when the server died, and its chat (null when none).
  function brokenReplyChat() {
    if (!S.streaming) return null;
    if (later('usingApi') && callLater('usingApi')) return null;
    return S.chat.id;
  }

  async function onServerCrashed(info) {
    const chatId = brokenReplyChat();
    try {
      S.server = await invoke('server_status', {});
    } catch (e) {
      // The last known status stays.
    }
    const level = S.run.actual && typeof S.run.actual.safe_level === 'number' ? S.run.actual.safe_level : 0;
    const auto = S.settings ? S.settings.auto_restart : true;
    const d = crashDecision(info, level, auto, S.run.crashTimes || [], Date.now());
    if (d.kind === 'banner') {
      if (d.times) S.run.crashTimes = d.times;
      showCrash({ ...info, message: d.message });
      return;
    }
    // The page that shows the crash record (the chat) keeps its broken answer in view until the restart
    // has an outcome.
    const showsCrash = showing('crash');
    if (d.kind === 'again') S.run.crashTimes = d.times;
    S.run.autoRecovering = true;
    S.run.crash = null;
    if (d.kind === 'gpu') toast(`显卡计算出错，正在切换兼容模式 ${d.level} 重新启动…`, 6000);
    else toast(`模型进程意外退出，正在自动重启（第 ${d.times.length} 次）…`, 6000);
    S.run.path = info.model_path;
    if (d.kind === 'again' || !showsCrash) render();
    // A start still finishing whose server came up has nothing more to give: that server is the one
    // that died. Its end is awaited and the restart is a start of its own (joined, it would answer the
    // dead server's outcome and nothing would restart).
    if (startFlight && startAnswered) await startFlight.catch(() => {});
    await startModel({ safe: d.kind === 'gpu' ? d.level : level });
    S.run.autoRecovering = false;
    if (!S.server.ready) {
      if (d.kind === 'gpu') {
        S.run.crash = info;
        render();
      } else showCrash(info);
      return;
    }
    if (d.kind === 'gpu') {
      toast('已切换兼容模式，正在重新回答');
      if (showsCrash) render();
      // Only the chat whose local reply broke off at the crash is answered again.
      if (chatId !== null) setTimeout(() => callLater('retryLast', chatId), RUN_TIMES.retryDelay);
    } else {
      toast('模型已自动重启。刚才没答完的问题，可以点「重新生成」');
      if (showsCrash) render();
    }
  }

  quiet(listen('server-note', (e) => {
    const text = String(e.payload || '');
    S.run.note = text;
    toast(text.replace(/^\[启动器\] /, ''), 6000);
    const card = $('#loadcard');
    if (card) card.innerHTML = callLater('loadCardBody');
  }));

  quiet(listen('server-crashed', (e) => onServerCrashed(e.payload || {})));

  // Every line of the model server's log; appended to the log box when it is on the page, which then
  // follows its end.
  function onServerLog(line) {
    S.run.logs.push(line);
    if (S.run.logs.length > 400) S.run.logs.splice(0, S.run.logs.length - 400);
    const box = $('#logs');
    if (!box) return;
    box.insertAdjacentHTML('beforeend', (box.childNodes.length ? '<br>' : '') + logLine(line));
    box.scrollTop = box.scrollHeight;
  }

  quiet(listen('server-log', (e) => onServerLog(e.payload)));

  let loadPolling = false;

  async function pollLoad() {
    if (loadPolling || !(S.run.starting || (S.server.running && !S.server.ready))) return;
    loadPolling = true;
    try {
      S.run.load = await invoke('load_progress', {});
      const card = $('#loadcard');
      if (card) card.innerHTML = callLater('loadCardBody');
      renderSide();
    } catch (e) {
      // The last sample stays.
    }
    loadPolling = false;
  }

  async function pollStats() {
    if (!S.server.running || S.page !== 'run') return;
    try {
      S.run.stats = await invoke('live_stats', {});
    } catch (e) {
      return;
    }
    if (!S.streaming && S.page === 'run') render();
  }

  const runPollTimers = [];

  // The two polls act only while a start is under way or a server runs (the sidebar's run dot shows),
  // so they are scheduled only then: an idle window has no timer of theirs waking it every second.
  // `syncRunPolls` runs with every drawing of the sidebar, which follows each change of either state.
  function syncRunPolls() {
    const wanted = !!(S.run.starting || (S.server && S.server.running));
    if (wanted && !runPollTimers.length) {
      runPollTimers.push(setInterval(() => quiet(pollLoad()), RUN_TIMES.loadPoll));
      runPollTimers.push(setInterval(() => quiet(pollStats()), RUN_TIMES.statsPoll));
    } else if (!wanted && runPollTimers.length) {
      for (const t of runPollTimers.splice(0)) clearInterval(t);
    }
  }

  // Restarts the two polls with the periods of RUN_TIMES, after `periods` (milliseconds) changed them.
  function runPolls(periods = {}) {
    Object.assign(RUN_TIMES, periods);
    for (const t of runPollTimers.splice(0)) clearInterval(t);
    syncRunPolls();
  }

  runPolls();

  provides('run', { runPolls, syncRunPolls });
})();
