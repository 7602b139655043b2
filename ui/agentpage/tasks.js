// The agent's tasks and what decides a tool call: the page state `S.ag`, the tasks' storage under
// "agentTasks" (`saveTasks`), the global level ("agPerm") and media switch ("agMedia"), and one call
// judged and run (`agentPermit`, `agentExec`).
//
// Contracts others rely on:
// - A path tool is judged only by the native `agent_resolve` of the path the tool will read, at the
//   level read at that call; `changed` changes only after the tool succeeded, and `resolved.exists`
//   (read before the write) tells "新建" from "覆盖".
// - Stored tasks that cannot be read are set aside under "agentTasks.unreadable.{ms}" before anything
//   can overwrite them, and the page says so; a save that fails is told once until one succeeds again.
// - `agMedia()` is false until the picture and video tools' maker (`agentMakeMedia`) is on the page.
const AGENT_TASKS = (() => {
  const R = AGENT_RULES;

  // The tasks as read from storage: records that are not tasks are skipped, and a reply cut off by
  // closing the program shows as finished.
  function loadTasks(storage, now = Date.now()) {
    const { list, aside, locked } = CHATS.readStoredList(storage, 'agentTasks', now);
    const tasks = list.filter((t) => CHATS.isChatRecord(t) && typeof t.ws === 'string').map((t) => ({
      ...t,
      title: typeof t.title === 'string' ? t.title : '新任务',
      todos: Array.isArray(t.todos) ? t.todos : [],
      changed: Array.isArray(t.changed) ? t.changed : [],
      messages: t.messages.filter((m) => !!m && typeof m === 'object' && (m.role === 'user' || m.role === 'assistant'))
        .map((m) => (m.role === 'assistant' ? { ...m, done: true, live: null } : m)),
    }));
    let notice = '';
    if (locked) notice = '之前保存的 Agent 任务读不出来，存储空间也不够另存一份：这次运行中的任务不会保存，以免覆盖原来的记录。';
    else if (aside) notice = `之前保存的 Agent 任务读不出来，原文已另存为「${aside}」，新的任务照常保存。`;
    return { tasks, notice, locked };
  }

  const storedWs = store.get('agentWs', '');
  const loaded = loadTasks(localStorage);

  S.ag = {
    tasks: loaded.tasks,
    id: null,
    ws: typeof storedWs === 'string' ? storedWs : '',
    running: null,
    abort: null,
    tree: '',
    treeWs: '',
    treeFor: '', // the workspace of the tree read in flight
    perm: undefined,
    media: undefined,
    notice: loaded.notice,
    locked: loaded.locked,
    saveFailed: false,
  };

  function curTask() {
    return S.ag.tasks.find((t) => t.id === S.ag.id) || null;
  }

  function saveTasks() {
    if (S.ag.locked) return;
    let ok = true;
    try {
      localStorage.setItem('agentTasks', JSON.stringify(R.storedTasks(S.ag.tasks, CHATS.storedChats)));
    } catch (e) {
      ok = false;
    }
    if (!ok && !S.ag.saveFailed) toast('Agent 任务没能保存：存储空间满了。重启后最近的改动会丢失，可以删掉一些旧任务腾出空间。', 8000);
    S.ag.saveFailed = !ok;
  }

  // A plain-text value of local storage, or null when it cannot be read.
  function rawStored(key) {
    try {
      return localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }

  function storeRaw(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch (e) {
      // A failing write of a switch is ignored.
    }
  }

  function agPerm() {
    if (S.ag.perm === undefined) S.ag.perm = R.permKey(rawStored('agPerm'));
    return S.ag.perm;
  }

  function setPerm(key) {
    S.ag.perm = R.permKey(key);
    storeRaw('agPerm', S.ag.perm);
  }

  // The picture and video tools' maker, once the page has it.
  function mediaMaker() {
    return typeof globalThis.agentMakeMedia === 'function' ? globalThis.agentMakeMedia : null;
  }

  function mediaSwitch() {
    if (S.ag.media === undefined) S.ag.media = rawStored('agMedia') === '1';
    return S.ag.media;
  }

  function agMedia() {
    return mediaSwitch() && !!mediaMaker();
  }

  function setMedia(on) {
    S.ag.media = !!on;
    storeRaw('agMedia', on ? '1' : '0');
  }

  // ---- One call ----

  function own(args, key) {
    return !!args && Object.prototype.hasOwnProperty.call(args, key);
  }

  // The path the native tool will read: a string argument, else the workspace ("" reads as "." there).
  function pathArg(args) {
    if (!own(args, 'path')) return '.';
    return typeof args.path === 'string' ? args.path : '';
  }

  // The running turn's stop signal when `task` is that turn's.
  function turnSignal(task) {
    return S.ag.abort && S.ag.running === task.id ? S.ag.abort.signal : undefined;
  }

  function allowed(task, group) {
    return !!task.allow && Object.prototype.hasOwnProperty.call(task.allow, group) && task.allow[group] === true;
  }

  async function ask(task, group, q) {
    if (allowed(task, group)) return true;
    const answer = await askConfirm({ lang: 'text', body: '', ...q }, turnSignal(task));
    if (answer === 'always') {
      if (!task.allow || typeof task.allow !== 'object') task.allow = {};
      task.allow[group] = true;
    }
    return answer === 'once' || answer === 'always';
  }

  // The media tools' refusal of a path by the level (the copy into the workspace), or the empty text.
  function agentPathRefusal(inside) {
    return R.pathRefusal(agPerm(), inside);
  }

  // true (run), false (the user refused) or "blocked:" and the level's refusal.
  async function agentPermit(task, name, args, resolved) {
    const level = agPerm();
    const byLevel = R.levelRefusal(level, name) || (R.PATH_TOOLS.has(name) ? R.pathRefusal(level, resolved.inside) : '');
    if (byLevel) return `blocked:${byLevel}`;
    if (level === 'full') return true;
    if (name === 'run_command') {
      return ask(task, 'run_command', {
        title: 'Agent 想执行一条命令',
        body: `在 ${task.ws} 里执行。请确认命令是安全的再允许。`,
        detail: TOOLS.visibleText(TOOLS.argText(args, 'command'), true),
        lang: TOOLS.OS_NAME === 'Windows' ? 'powershell' : 'sh',
        alwaysLabel: '这个任务不再询问执行命令',
      });
    }
    if (name === 'delete_path') {
      return ask(task, 'delete', { title: 'Agent 想删除', detail: TOOLS.visibleText(resolved.path), alwaysLabel: '这个任务不再询问删除' });
    }
    return true;
  }

  const denied = (text) => ({ denied: true, text });

  async function mcpCall(task, name, args) {
    const level = agPerm();
    if (level === 'read') return denied(R.REFUSALS.readOnlyMcp);
    if (level === 'ws' && !(await MCP.confirm(task, name, args, turnSignal(task)))) return denied(R.REFUSALS.user);
    const r = await MCP.call(name, args);
    const n = r.images.length;
    const text = n ? `${r.text}\n（工具返回了 ${n} 张图片，已显示给用户）` : r.text; // i18n-ignore: goes to the model
    const thumb = n ? await makeThumb(r.images[0], 320) : '';
    return thumb ? { text, thumb } : { text };
  }

  function noteChange(task, name, resolved) {
    const op = name === 'delete_path' ? '删除' : name === 'make_dir' ? '新建文件夹' : name === 'edit_file' ? '修改' : resolved.exists ? '覆盖' : '新建';
    task.changed = [{ path: resolved.path, op }, ...(task.changed || []).filter((c) => c.path !== resolved.path)];
    S.ag.tree = '';
  }

  // Runs one call: a text, {text, thumb}, or {denied: true, text}; throws a failure's text.
  async function agentExec(task, name, args, onStatus = () => {}) {
    const a = args && typeof args === 'object' ? args : {};
    if (name === 'update_plan') {
      task.todos = R.planItems(a);
      return `计划已更新（${R.planCount(task.todos)} 完成）`; // i18n-ignore: goes to the model
    }
    if (name === 'web_search') return String(await invoke('tool_web_search', { query: TOOLS.argText(a, 'query') }));
    if (name === 'web_fetch') return String(await invoke('tool_web_fetch', { url: TOOLS.argText(a, 'url') }));
    if (R.MEDIA_TOOLS.has(name)) {
      if (!agMedia()) return denied(R.REFUSALS.mediaOff);
      return mediaMaker()(name === 'generate_video' ? 'video' : 'image', a, task, onStatus);
    }
    if (typeof MCP !== 'undefined' && MCP.def(name)) return mcpCall(task, name, a);
    if (!R.AGENT_TOOLS.has(name)) throw new Error(`没有这个工具：${name}`); // i18n-ignore: goes to the model
    const resolved = R.PATH_TOOLS.has(name)
      ? await invoke('agent_resolve', { ws: task.ws, path: pathArg(a) })
      : { inside: true, path: task.ws, exists: true };
    const permit = await agentPermit(task, name, a, resolved);
    if (typeof permit === 'string') return denied(permit.slice('blocked:'.length));
    if (permit !== true) return denied(R.REFUSALS.user);
    const text = String(await invoke('agent_tool', { ws: task.ws, name, args: a }));
    if (R.WRITE_TOOLS.has(name)) noteChange(task, name, resolved);
    return text;
  }

  // The tools of a turn, read once when it begins.
  function agentSchemas() {
    const level = agPerm();
    return R.toolList(level, agMedia(), level !== 'read' && typeof MCP !== 'undefined' ? MCP.schemas() : []);
  }

  function mcpLabel(name, args) {
    return typeof MCP !== 'undefined' && MCP.map.has(name) ? MCP.label(name, args) : null;
  }

  provides('agentpage', { curTask, saveTasks, agPerm, agMedia, agentPermit, agentExec, agentPathRefusal });
  return Object.freeze({ loadTasks, setPerm, setMedia, mediaSwitch, agentSchemas, mcpLabel, pathArg });
})();
