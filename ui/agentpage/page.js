// The agent page (`agent`): the task list, the workspace bar, the messages of the shown task with the
// composer (attachments, level menu, media switch), and the side panel with the plan, the changed
// files and the workspace tree. Every path, tree line, plan item and note is escaped and kept out of
// translation. The tree is read one request at a time; an answer for a workspace no longer shown is
// dropped.
const AGENT_PAGE = (() => {
  const R = AGENT_RULES;
  const T = AGENT_TASKS;

  const EXAMPLES = [
    '做一个番茄钟网页，打开 index.html 就能用',
    '写个 Python 脚本，把这个文件夹里的图片批量压缩到 1080p',
    '读一下这个项目，写一份 README.md 说明怎么运行',
    '整理这个文件夹：按文件类型分到不同子文件夹里',
  ];

  // The workspace shown: the shown task's, else the one picked for the next task.
  function shownWs() {
    const task = curTask();
    return task ? task.ws : S.ag.ws;
  }

  function permMenuHtml() {
    const level = agPerm();
    const note = R.AG_PERMS.find((p) => p.key === level).note;
    const opts = R.AG_PERMS.map((p) => `<option value="${p.key}"${p.key === level ? ' selected' : ''}>${esc(p.label)}</option>`).join('');
    return `<select class="ag-perm perm-${level}" id="agPerm" data-change="agPerm" aria-label="Agent 权限" title="${esc(note)}">${opts}</select>`;
  }

  function mediaButtonHtml() {
    const on = agMedia();
    const title = '打开后 Agent 可以调用本机的画图 / 视频模型生成配图、素材和短视频（本地模型当大脑时会自动暂停、再重新启动对话模型）';
    return `<button type="button" class="cbtn${on ? ' on' : ''}" data-act="agMedia" title="${esc(title)}">${on ? '✓ ' : ''}画图 / 视频</button>`;
  }

  COMPOSER_BUTTONS.add('agentPerm', { order: 40, html: ({ page }) => (page === 'agent' ? permMenuHtml() : '') });
  COMPOSER_BUTTONS.add('agentMedia', { order: 42, html: ({ page }) => (page === 'agent' ? mediaButtonHtml() : '') });

  // ---- Side panel ----

  function planHtml(task) {
    const todos = (task && task.todos) || [];
    if (!todos.length) return '<h4>计划</h4><p class="muted">Agent 开始干活后，计划会显示在这里</p>';
    const icon = (s) => (s === 'done' ? '✓' : s === 'in_progress' ? '<span class="spin" aria-hidden="true"></span>' : '○');
    const items = todos.map((p) => {
      const st = p.status === 'done' || p.status === 'in_progress' ? p.status : 'pending';
      return `<li class="ag-plan-${st}"><span class="ag-plan-ico">${icon(st)}</span><span data-noi18n>${esc(p.text)}</span></li>`;
    }).join('');
    return `<h4>计划 <span class="muted" data-noi18n>${esc(R.planCount(todos))}</span></h4><ol class="ag-plan">${items}</ol>`;
  }

  function changedHtml(task) {
    const changed = ((task && task.changed) || []).slice(0, 80);
    if (!changed.length) return '<h4>改动的文件</h4><p class="muted">还没有改动</p>';
    const rows = changed.map((c) => {
      const kind = c.op === '删除' ? 'del' : c.op === '修改' ? 'mod' : 'add';
      const rel = esc(R.relPath(c.path, task.ws));
      const name = c.op === '删除'
        ? `<span class="ag-path" data-noi18n>${rel}</span>`
        : `<a href="#" class="ag-path" data-act="openAgentPath" data-path="${esc(c.path)}" title="${esc(c.path)}" data-noi18n>${rel}</a>`;
      return `<li><span class="ag-op ag-op-${kind}" data-i18n-ctx="change">${esc(c.op)}</span>${name}</li>`;
    }).join('');
    return `<h4>改动的文件</h4><ul class="ag-changed">${rows}</ul>`;
  }

  function treeHtml(ws) {
    if (!ws) return '<h4>工作文件夹</h4><p class="muted">还没有选择</p>';
    const text = S.ag.tree ? `<pre class="ag-tree" id="agTree" data-noi18n>${esc(S.ag.tree)}</pre>` : '<pre class="ag-tree" id="agTree">读取中…</pre>';
    return '<h4>工作文件夹 <a href="#" class="ag-refresh" data-act="refreshTree">刷新</a></h4>' + text;
  }

  function agentSideHtml(task) {
    const ws = task ? task.ws : S.ag.ws;
    if (ws !== S.ag.treeWs) {
      S.ag.tree = '';
      S.ag.treeWs = ws;
    }
    if (ws && !S.ag.tree) quiet(loadTree(ws));
    return `<div class="ag-sec">${planHtml(task)}</div><div class="ag-sec">${changedHtml(task)}</div><div class="ag-sec">${treeHtml(ws)}</div>`;
  }

  // Reads the tree of `ws` for the side panel; one read at a time. An answer for a workspace that is no
  // longer the shown one is dropped (the panel asks again for the new one).
  async function loadTree(ws) {
    if (S.ag.treeFor) return;
    S.ag.treeFor = ws;
    let text;
    try {
      const answer = String(await invoke('agent_tool', { ws, name: 'list_files', args: { path: '.', depth: 2 } }));
      text = answer.split('\n').slice(1).join('\n').replace(/\s+$/, '') || '（空文件夹）';
    } catch (e) {
      text = errText(e);
    }
    S.ag.treeFor = '';
    if (ws !== S.ag.treeWs) {
      if (S.page === 'agent' && S.ag.treeWs) quiet(loadTree(S.ag.treeWs));
      return;
    }
    S.ag.tree = text;
    const box = $('#agTree');
    if (box) {
      box.textContent = text;
      box.setAttribute('data-noi18n', '');
    }
  }

  // The side panel redrawn in place, when the agent page shows `task`.
  function refreshSide(task) {
    if (S.page !== 'agent' || curTask() !== task) return;
    const side = $('#agSide');
    if (side) side.innerHTML = agentSideHtml(task);
  }

  // ---- The page ----

  function taskListHtml() {
    const rows = S.ag.tasks.map((t) => {
      const live = S.ag.running === t.id ? '<span class="ag-live" aria-label="运行中"></span>' : '';
      const title = t.title === '新任务' ? '<span class="t">新任务</span>' : `<span class="t" data-noi18n>${esc(t.title)}</span>`;
      return `<div class="chat-item ci${t.id === S.ag.id ? ' on' : ''}" role="button" tabindex="0" data-act="openTask" data-id="${esc(t.id)}">` +
        `${live}${title}<button type="button" class="more" data-act="delTask" data-id="${esc(t.id)}" aria-label="删除任务" title="删除任务">✕</button></div>`;
    }).join('');
    return '<div class="chat-list ag-list"><div class="chat-list-head"><button type="button" class="btn" data-act="newTask">+ 新任务</button></div>' +
      `<div class="chat-items">${rows || '<div class="muted empty-line">还没有任务</div>'}</div></div>${paneSplit('ag-list', 'left')}`;
  }

  function topBarHtml(task) {
    const ws = shownWs();
    const path = ws ? `<button type="button" class="btn ghost ag-ws" data-act="openWs" title="在资源管理器里打开"><span data-noi18n>${esc(ws)}</span></button>` : '';
    const change = !(task && task.messages.length) ? `<button type="button" class="btn" data-act="pickWs">${ws ? '更换' : '选择…'}</button>` : '';
    return `<div class="chat-top">${srcButton() || ''}<span class="note">工作文件夹</span>${path}${change}</div>`;
  }

  function welcomeHtml() {
    const pick = S.ag.ws ? '' : '<p><button type="button" class="btn primary" data-act="pickWs">选择工作文件夹</button></p>';
    const chips = EXAMPLES.map((t) => `<button type="button" class="chip ag-example" data-act="agentExample" data-t="${esc(t)}">${esc(t)}</button>`).join('');
    const hint = usingApi() ? '' : '<p class="muted small">长任务对模型要求高：本地建议用 27B 以上、支持工具调用的模型；也可以在顶部切换到 DeepSeek 等第三方 API。</p>';
    return `<div class="chat-empty"><h2>交给 Agent 一个任务</h2><p class="muted">它会在工作文件夹里自己规划、建文件、写代码、运行测试，直到完成。</p>${pick}` +
      `<div class="ag-examples">${chips}</div>${hint}</div>`;
  }

  function messagesHtml(task) {
    if (!task || !task.messages.length) return welcomeHtml();
    return task.messages.map((m, i) => {
      if (m.role === 'user') {
        const chips = m.attachments && m.attachments.length ? `<div class="chips">${attachChips(m.attachments, false, i)}</div>` : '';
        const text = m.content ? `<div class="m-user" data-noi18n>${esc(m.content)}</div>` : '';
        return `<div class="msg msg-u">${chips}${text}</div>`;
      }
      return `<div class="msg msg-a"><div id="msg-${i}">${renderAiMessage(m, i)}</div></div>`;
    }).join('');
  }

  function placeholder() {
    if (!shownWs()) return '先选一个工作文件夹';
    if (srcReady()) return '描述要做的事，越具体越好（Enter 发送，Shift+Enter 换行）';
    if (usingApi()) return 'API 还没填 Key';
    return '先在「运行」页启动模型，或在顶部切换到第三方 API';
  }

  function pageAgent() {
    const task = curTask();
    const notice = S.ag.notice
      ? `<div class="notice" role="alert"><span>${esc(S.ag.notice)}</span><button type="button" class="btn" data-act="dismissAgentNotice">知道了</button></div>`
      : '';
    const running = !!task && S.ag.running === task.id;
    const send = running
      ? '<button type="submit" class="send stop" aria-label="停止" title="停止">■</button>'
      : '<button type="submit" class="send" aria-label="发送" title="发送">↑</button>';
    const note = R.AG_PERMS.find((p) => p.key === agPerm()).note;
    const pending = S.pending && S.pending.length ? attachChips(S.pending, true, 'pending') : '';
    return `<div class="chat-page ag-page">${taskListHtml()}<section class="chat-main">${topBarHtml(task)}${notice}` +
      `<div class="msgs" id="msgs"><div class="msg-col">${messagesHtml(task)}</div></div>` +
      '<div class="composer-wrap"><form class="composer" data-submit="agentSend">' +
      `<div id="pendingBox" class="chips pending${pending ? '' : ' hidden'}">${pending}</div>` +
      `<textarea id="msgInput" rows="2" aria-label="描述任务" placeholder="${esc(placeholder())}"></textarea>` +
      `<div class="composer-row"><div class="composer-bar">${COMPOSER_BUTTONS.html({ page: 'agent' })}</div>${send}</div></form>` +
      `<div class="hint muted">${esc(note)}</div></div></section>` +
      `${paneSplit('ag-side', 'right')}<aside class="ag-side" id="agSide">${agentSideHtml(task)}</aside></div>`;
  }

  function agentScroll() {
    const msgs = $('#msgs');
    if (S.page === 'agent' && msgs) msgs.scrollTop = msgs.scrollHeight;
  }

  function focusInput() {
    const input = $('#msgInput');
    if (input) input.focus();
  }

  PAGES.agent = {
    build: pageAgent,
    shows: ['server', 'apis', 'pending'],
    panes: true,
    thread: curTask,
    enter: agentScroll,
    save() {
      const input = $('#msgInput');
      const msgs = $('#msgs');
      return { draft: input ? input.value : '', focused: !!input && document.activeElement === input, scroll: msgs ? msgs.scrollTop : null };
    },
    restore(saved) {
      callLater('fillThumbs');
      if (!saved) return;
      const input = $('#msgInput');
      if (input && saved.draft) input.value = saved.draft;
      if (input && saved.focused) input.focus();
      const msgs = $('#msgs');
      if (msgs && saved.scroll !== null) msgs.scrollTop = saved.scroll;
    },
  };

  Object.assign(actions, {
    async agMedia() {
      const on = !T.mediaSwitch();
      T.setMedia(on);
      if (on) {
        try {
          await callLater('loadImageData', true);
        } catch (e) {
          // The toast below says what is missing.
        }
        const img = S.img || {};
        const pictures = installedImageModels('image');
        const video = installedImageModels('video').length > 0;
        if (!img.engine || (!pictures.length && !video)) {
          toast('已打开。但这台电脑还没有画图 / 视频模型，先到「模型 → 画图 / 视频模型」下载一个，Agent 才能用', 7000);
        } else {
          toast(`已打开：Agent 可以画图${video ? '、生成视频' : ''}了${usingApi() ? '' : '（本地模型当大脑时，每次生成会先暂停对话模型，完成后自动重新启动）'}`, 6000);
        }
      }
      render();
    },
    async pickWs() {
      let folder = null;
      try {
        folder = await call('agent_pick_folder', {});
      } catch (e) {
        return;
      }
      if (typeof folder !== 'string' || !folder) return;
      S.ag.ws = folder;
      store.set('agentWs', folder);
      S.ag.tree = '';
      render();
      focusInput();
    },
    openWs() {
      quiet(call('open_path', { path: shownWs() }));
    },
    openAgentPath(d) {
      quiet(call('open_path', { path: d.path }));
    },
    refreshTree() {
      S.ag.tree = '';
      render();
    },
    newTask() {
      S.ag.id = null;
      render();
      focusInput();
    },
    openTask(d) {
      const task = S.ag.tasks.find((t) => t.id === d.id);
      if (!task) return;
      S.ag.id = task.id;
      S.ag.ws = task.ws;
      S.ag.tree = '';
      render();
      agentScroll();
    },
    delTask(d, el, ev) {
      if (ev) ev.stopPropagation();
      if (S.ag.running === d.id) {
        toast('任务还在运行，先停止');
        return;
      }
      S.ag.tasks = S.ag.tasks.filter((t) => t.id !== d.id);
      if (S.ag.id === d.id) S.ag.id = null;
      saveTasks();
      render();
    },
    agentExample(d) {
      const input = $('#msgInput');
      if (!input) return;
      input.value = d.t;
      input.focus();
    },
    dismissAgentNotice() {
      S.ag.notice = '';
      render();
    },
  });

  Object.assign(changeHandlers, {
    agPerm(el) {
      const key = el.value;
      if (key === 'full' && agPerm() !== 'full' && !window.confirm(tr('切换到「完全权限」？Agent 将可以读写电脑上的任何文件、直接执行命令和删除，不再逐条询问。只在你信任这个任务时使用。'))) {
        el.value = agPerm();
        return;
      }
      T.setPerm(key);
      render();
    },
  });

  return Object.freeze({ agentSideHtml, refreshSide, agentScroll, EXAMPLES });
})();
