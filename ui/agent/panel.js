// The chat composer's tool buttons (entries of `COMPOSER_BUTTONS`, on the chat page) and the tool
// panel: the master switch and the per-tool switches (stored under "useTools" and "toolOff"), the MCP
// group, and computer control (never stored; it asks once when switched on and checks first that the
// local model can see pictures).
//
// The panel hangs under the "工具" button while `S.toolMenu` is set. A press outside it and its
// button closes it without redrawing the page, so the press still reaches what it was meant for;
// Escape closes it and redraws, and goes no further. Switching computer control on grants no consent
// for actions: each `computer_action` still asks.
(() => {
  const { TOOL_DEFS, TOOL_META, toolOn, activeToolDefs } = TOOLS;

  const TOOL_ICONS = {
    clock: '<circle cx="8" cy="8" r="6"/><path d="M8 4.5V8l2.5 1.5"/>',
    calc: '<rect x="3" y="2" width="10" height="12" rx="1.5"/><path d="M5.5 5h5M5.5 8.5h1M9.5 8.5h1M5.5 11h1M9.5 11h1"/>',
    search: '<circle cx="7" cy="7" r="4.5"/><path d="M10.5 10.5L14 14"/>',
    globe: '<circle cx="8" cy="8" r="6"/><path d="M2 8h12M8 2c2 2 2 10 0 12M8 2c-2 2-2 10 0 12"/>',
    doc: '<path d="M4 2h5l3 3v9H4z"/><path d="M9 2v3h3M6 8.5h4M6 11h4"/>',
    folder: '<path d="M2 4.5h4l1.5 1.5H14v7H2z"/>',
    pen: '<path d="M3 13l1-3.5L11 2.5 13.5 5 6.5 12z"/><path d="M9.5 4l2.5 2.5"/>',
    term: '<rect x="2" y="3" width="12" height="10" rx="1.5"/><path d="M4.5 6.5L6.5 8l-2 1.5M8 10.5h3"/>',
  };

  function toolIcon(name) {
    return `<svg class="tm-icon" viewBox="0 0 16 16" aria-hidden="true">${TOOL_ICONS[name] || ''}</svg>`;
  }

  function toolRowHtml(name) {
    const meta = TOOL_META.get(name);
    const asks = !!TOOL_DEFS.get(name).confirm;
    const title = asks ? `${meta.note}（每次执行前先问你）` : meta.note;
    return `<label class="tm-row${S.useTools ? '' : ' dim'}" title="${esc(title)}">${toolIcon(meta.icon)}` +
      `<span class="tm-name">${esc(meta.label)}</span><input type="checkbox" data-change="toolOne" data-n="${name}" ` +
      `aria-label="${esc(meta.label)}"${toolOn(name) ? ' checked' : ''}${S.useTools ? '' : ' disabled'}></label>`;
  }

  function toolMenuHtml() {
    const names = [...TOOL_DEFS.keys()];
    const quiet = names.filter((n) => !TOOL_DEFS.get(n).confirm);
    const asking = names.filter((n) => TOOL_DEFS.get(n).confirm);
    const mcp = callLater('mcpMenuHtml') || '';
    const master = S.useTools
      ? '<button type="button" class="switch-btn on" role="switch" aria-checked="true" data-act="toggleTools" aria-label="启用工具调用" title="启用工具调用"></button>'
      : '<button type="button" class="switch-btn" role="switch" aria-checked="false" data-act="toggleTools" aria-label="启用工具调用" title="启用工具调用"></button>';
    return '<div class="tool-menu" role="dialog" aria-label="可调用的工具">' +
      `<div class="tm-head"><b>工具调用</b><span class="grow"></span>${master}</div>` +
      `<div class="tm-group"><div class="tm-title">联网与计算</div>${quiet.map(toolRowHtml).join('')}</div>` +
      `<div class="tm-group"><div class="tm-title">电脑文件与命令<span class="muted">每次先问你</span></div>${asking.map(toolRowHtml).join('')}</div>` +
      (mcp ? `<div class="tm-group">${mcp}</div>` : '') +
      '<div class="tm-foot muted">需要模型支持工具调用，如 Qwen3、GPT-OSS、DeepSeek</div></div>';
  }

  // The number on the tool button: switched-on built-in tools and the MCP tools of switched-on servers.
  function toolCount() {
    return activeToolDefs().length + (typeof MCP !== 'undefined' ? MCP.count() : 0);
  }

  function toolButtonHtml() {
    const on = !!S.useTools;
    const count = on ? `<span class="tcount">${toolCount()}</span>` : '';
    const expanded = S.toolMenu ? 'true' : 'false';
    const cls = on ? 'cbtn on' : 'cbtn';
    const button = `<button type="button" class="${cls}" data-act="toolMenu" aria-expanded="${expanded}" title="选择模型可以调用哪些工具">工具${count} ▴</button>`;
    return `<span class="tool-btn-wrap">${button}${S.toolMenu ? toolMenuHtml() : ''}</span>`;
  }

  COMPOSER_BUTTONS.add('tools', { order: 12, html: ({ page }) => (page === 'chat' ? toolButtonHtml() : '') });
  COMPOSER_BUTTONS.add('computer', { order: 14, html: ({ page }) => (page === 'chat' ? computerButtonHtml() : '') });

  function computerButtonHtml() {
    const title = '让模型看屏幕、操作鼠标键盘（需要能看图的模型）';
    return `<button type="button" class="cbtn${S.useComputer ? ' on warn' : ''}" data-act="toggleComputer" title="${esc(title)}">操作电脑</button>`;
  }

  async function toggleComputer() {
    if (S.useComputer) {
      S.useComputer = false;
      render();
      return;
    }
    if (S.server && S.server.ready && !(await serverVision())) {
      showVisionHelp('computer');
      return;
    }
    const answer = await askConfirm({
      title: '允许模型操作这台电脑？',
      body: '开启后，模型可以截取你的屏幕，并控制鼠标和键盘完成任务。默认每一步操作前都会先问你；执行时 Quillark 窗口会暂时隐藏。随时点输入框右边的停止按钮可以中止。',
      detail: '建议：先关闭含有隐私的窗口；不要让它处理付款、转账、删除文件等操作。本地模型操作电脑的准确度有限，复杂任务可能失败。',
      ownDetail: true,
    });
    if (answer === 'deny') return;
    S.useComputer = true;
    render();
    toast('已开启操作电脑，告诉它你想做什么，例如「打开记事本写一首诗」', 5000);
  }

  // Closes the panel without redrawing: its markup goes, the button reads collapsed.
  function dropToolMenu() {
    S.toolMenu = false;
    const menu = document.querySelector('.tool-menu');
    if (menu) menu.remove();
    const btn = document.querySelector('[data-act="toolMenu"]');
    if (btn) btn.setAttribute('aria-expanded', 'false');
  }

  document.addEventListener('mousedown', (ev) => {
    if (!S.toolMenu) return;
    const t = ev.target;
    if (t && t.closest && t.closest('.tool-btn-wrap')) return;
    dropToolMenu();
  }, true);

  // Escape closes the panel and goes no further (the shell would leave full screen); a consent
  // question, shown above it, has taken the key first.
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape' || !S.toolMenu || S.modal) return;
    ev.stopPropagation();
    S.toolMenu = false;
    render();
  }, true);

  Object.assign(actions, {
    toggleTools() {
      S.useTools = !S.useTools;
      store.set('useTools', S.useTools);
      render();
    },
    async toolMenu() {
      S.toolMenu = !S.toolMenu;
      render();
      if (!S.toolMenu || typeof MCP === 'undefined') return;
      await MCP.refresh();
      if (S.toolMenu) render();
    },
    toggleComputer() {
      quiet(toggleComputer());
    },
  });

  Object.assign(changeHandlers, {
    toolOne(el) {
      const name = el.dataset.n;
      if (!TOOL_DEFS.has(name)) return;
      const off = new Set(S.toolOff);
      if (el.checked) off.delete(name);
      else off.add(name);
      S.toolOff = [...off];
      if (!activeToolDefs().length) {
        S.useTools = false;
        store.set('useTools', false);
        S.toolOff = [];
      }
      store.set('toolOff', S.toolOff);
      render();
    },
  });
})();
