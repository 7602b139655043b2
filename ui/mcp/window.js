// The "MCP 服务" window and the chat tool panel's MCP group.
//
// The window lives in its own element `#mcp-host` at the end of the body, outside the page area that
// `render` rebuilds, with its own click and change listeners. It edits `mcp.json` as text (templates,
// switches and the trust box change that text and save it), shows each server with its state, tools
// and log, and reconnects a server. While it is open and a server is connecting, the server list alone
// is redrawn every 1.5 s (`renderMcp(true)`), so the text box keeps its cursor, selection and unsaved
// edits. Escape closes it unless a consent question is showing (the question takes that key first).
//
// `mcpMenuHtml()` is the MCP group the tool panel places; its boxes use the change handler `mcpOne`.
// `openMcpManager()` opens the window (also the action `openMcp`).
const MCP_WINDOW = (() => {
  const MCP_TIMES = { poll: 1500 };

  const mcpUi = { open: false, text: '', path: '', err: '', saving: false, timer: 0, restarting: '', drewStarting: false };

  const MCP_DOT = { ready: 'ok', starting: 'busy', error: 'bad' };

  function mcpNote(s) {
    if (s.state === 'ready') return `${Array.isArray(s.tools) ? s.tools.length : 0} 个工具`;
    if (s.state === 'starting') return '连接中…';
    if (s.state === 'disabled') return '已停用';
    return '连接失败';
  }

  function mcpToolNames(s) {
    return (Array.isArray(s.tools) ? s.tools : []).map((t) => String(t && t.name)).join('、');
  }

  // The tool panel's MCP group.
  function mcpMenuHtml() {
    const list = MCP.list;
    const head = `<div class="tm-head"><b>MCP 服务</b><button type="button" class="linkbtn" data-act="openMcp">${list.length ? '管理' : '添加'}</button></div>`;
    if (!list.length) return `${head}<div class="tm-empty muted">还没有添加。可以接入 Blender、浏览器、文件系统等，让模型操作其他软件</div>`;
    const rows = list.map((s) => {
      const name = String(s.name);
      const ready = s.state === 'ready';
      const usable = !!S.useTools && ready;
      const hover = s.state === 'error' ? String(s.error || '') : mcpToolNames(s);
      return `<label class="tm-row${usable ? '' : ' dim'}"><span class="tm-who" title="${esc(hover)}" data-noi18n>` +
        `<span class="dot ${MCP_DOT[s.state] || 'off'}"></span><span class="tm-name">${esc(name)}</span></span>` +
        `<span class="tm-note muted">${esc(mcpNote(s))}</span>` +
        `<input type="checkbox" data-change="mcpOne" data-n="${esc(name)}" aria-label="${esc(name)}"` +
        `${MCP.on(name) ? ' checked' : ''}${usable ? '' : ' disabled'}></label>`;
    }).join('');
    return head + rows;
  }

  // ---- The window ----

  function mcpKindText(kind) {
    if (kind === 'stdio') return '本机程序';
    if (kind === 'http') return '网络服务';
    if (kind === 'sse') return '网络服务（SSE）';
    return String(kind || '');
  }

  function mcpStateText(state) {
    return { ready: '已连接', starting: '连接中…', error: '连接失败', disabled: '已停用' }[state] || String(state || '');
  }

  function mcpServerHtml(s) {
    const name = String(s.name);
    const n = esc(name);
    const tools = Array.isArray(s.tools) ? s.tools : [];
    const info = s.server_info ? ` · <span data-noi18n>${esc(s.server_info)}</span>` : '';
    const busy = mcpUi.restarting === name;
    const toolList = tools.map((t) => {
      const desc = String((t && t.description) || '');
      const cut = [...desc].length > 140 ? `${[...desc].slice(0, 140).join('')}…` : desc;
      return `<li><b class="mono">${esc(t && t.name)}</b>${cut ? ` <span>${esc(cut)}</span>` : ''}</li>`;
    }).join('');
    const log = Array.isArray(s.log) ? s.log.join('\n') : '';
    return `<div class="mcp-card" data-server="${n}"><div class="mcp-card-top">` +
      `<span class="dot ${MCP_DOT[s.state] || 'off'}"></span><b class="mcp-name" data-noi18n>${n}</b>` +
      `<span class="muted">${esc(mcpKindText(s.kind))}${info}</span><span class="mcp-state">${esc(mcpStateText(s.state))}</span>` +
      '<span class="grow"></span>' +
      `<label class="mcp-auto" title="勾上后模型调用这个服务的工具时不再弹窗询问"><input type="checkbox" data-mcp-auto="${n}"${s.auto_approve === true ? ' checked' : ''}>调用前不询问</label>` +
      `<button type="button" class="btn sm" data-mcp="toggle" data-n="${n}">${s.state === 'disabled' ? '启用' : '停用'}</button>` +
      (s.state === 'disabled' ? '' : `<button type="button" class="btn sm" data-mcp="restart" data-n="${n}"${busy ? ' disabled' : ''}>${busy ? '连接中…' : '重新连接'}</button>`) +
      '</div>' +
      (s.state === 'error' && s.error ? `<div class="err" data-noi18n>${esc(s.error)}</div>` : '') +
      (tools.length ? `<details class="mcp-tools"><summary>${esc(`${tools.length} 个工具`)}</summary><ul data-noi18n>${toolList}</ul></details>` : '') +
      (log ? `<details class="mcp-log"><summary>服务日志</summary><pre data-noi18n>${esc(log)}</pre></details>` : '') +
      '</div>';
  }

  function mcpListHtml() {
    return MCP.list.length
      ? MCP.list.map(mcpServerHtml).join('')
      : '<p class="muted">还没有添加 MCP 服务。点下面的模板快速添加，或者把 Claude Desktop / Cursor 里的配置粘贴进来。</p>';
  }

  function mcpNeedsText(needs) {
    if (needs === 'uv') return '需要先安装 uv（Python 工具）';
    if (needs === 'node') return '需要先安装 Node.js';
    return '';
  }

  function mcpWindowHtml() {
    const tpls = MCP.TEMPLATES.map((t) => {
      const needs = mcpNeedsText(t.needs);
      return `<button type="button" class="mcp-tpl" data-mcp="tpl" data-key="${esc(t.key)}"><b>${esc(t.name)}</b>` +
        `<span>${esc(t.note)}</span>${needs ? `<small>${esc(needs)}</small>` : ''}</button>`;
    }).join('');
    return '<div class="modal-bg mcp-bg" data-mcp="backdrop"><div class="modal mcp" role="dialog" aria-modal="true" aria-labelledby="mcp-title">' +
      '<div class="mcp-head"><h3 id="mcp-title">MCP 服务</h3><span class="grow"></span>' +
      '<button type="button" class="x" data-mcp="close" aria-label="关闭" title="关闭">✕</button></div>' +
      '<p>接入 MCP 服务后，对话和 Agent 里的模型就能调用其他软件的功能：在 Blender 里建模、操作浏览器、读写指定文件夹、查数据库等。需要模型支持工具调用（如 Qwen3、GPT-OSS、DeepSeek）。</p>' +
      `<div id="mcp-list">${mcpListHtml()}</div>` +
      `<h4>添加常用服务</h4><div class="mcp-tpls">${tpls}</div>` +
      '<p class="small muted">Photoshop、Premiere、After Effects、达芬奇等软件也有社区做的 MCP 服务，在 GitHub 搜「软件名 MCP」，把它说明里的配置粘贴到下面即可。</p>' +
      '<h4>配置 <small class="muted">和 Claude Desktop / Cursor 的 mcpServers 格式一样</small></h4>' +
      `<textarea id="mcp-json" class="mono" spellcheck="false" aria-label="MCP 配置（JSON）" rows="10">${esc(mcpUi.text)}</textarea>` +
      (mcpUi.err ? `<div class="err" role="alert" data-noi18n>${esc(mcpUi.err)}</div>` : '') +
      `<div class="modal-acts"><code class="mcp-path small" data-mcp="path" data-noi18n>${esc(mcpUi.path)}</code><span class="grow"></span>` +
      '<button type="button" class="btn" data-mcp="close">关闭</button>' +
      `<button type="button" class="btn primary" data-mcp="save"${mcpUi.saving ? ' disabled' : ''}>${mcpUi.saving ? '正在连接…' : '保存并连接'}</button></div>` +
      '</div></div>';
  }

  function mcpHost() {
    let host = document.getElementById('mcp-host');
    if (!host) {
      host = document.createElement('div');
      host.id = 'mcp-host';
      host.addEventListener('click', onMcpClick);
      host.addEventListener('change', onMcpChange);
      document.body.appendChild(host);
    }
    return host;
  }

  // Draws the window: in full, or (`soft`) only the server list when it is there.
  function renderMcp(soft) {
    if (!mcpUi.open) return;
    mcpUi.drewStarting = MCP.list.some((s) => s.state === 'starting');
    const list = soft ? document.getElementById('mcp-list') : null;
    if (list) {
      list.innerHTML = mcpListHtml();
      return;
    }
    const host = mcpHost();
    host.innerHTML = mcpWindowHtml();
  }

  function keepMcpText() {
    const box = document.getElementById('mcp-json');
    if (box) mcpUi.text = box.value;
  }

  function stopMcpPoll() {
    clearInterval(mcpUi.timer);
    mcpUi.timer = 0;
  }

  async function openMcpManager() {
    mcpUi.open = true;
    mcpUi.err = '';
    try {
      const [text, path] = await invoke('mcp_config', {});
      mcpUi.text = String(text);
      mcpUi.path = String(path);
    } catch (e) {
      mcpUi.text = MCP.DEFAULT_CONFIG;
    }
    await MCP.refresh();
    if (!mcpUi.open) return;
    renderMcp(false);
    const box = document.getElementById('mcp-json');
    if (box) box.focus();
    stopMcpPoll();
    mcpUi.timer = setInterval(async () => {
      if (!mcpUi.open) {
        stopMcpPoll();
        return;
      }
      // A server drawn as connecting is asked about again even when another refresh (a reply's, the
      // start-up's) has seen it connect meanwhile: the window shows what it last drew.
      if (!mcpUi.drewStarting && !MCP.list.some((s) => s.state === 'starting')) return;
      keepMcpText();
      await MCP.refresh();
      renderMcp(true);
    }, MCP_TIMES.poll);
  }

  function closeMcp() {
    keepMcpText();
    mcpUi.open = false;
    stopMcpPoll();
    const host = document.getElementById('mcp-host');
    if (host) host.remove();
    render();
  }

  async function mcpSave() {
    mcpUi.saving = true;
    mcpUi.err = '';
    renderMcp(false);
    try {
      MCP.take(await invoke('mcp_save_config', { text: mcpUi.text }));
    } catch (e) {
      mcpUi.err = errText(e);
    }
    mcpUi.saving = false;
    renderMcp(false);
  }

  async function mcpRestart(name) {
    keepMcpText();
    mcpUi.restarting = name;
    renderMcp(true);
    try {
      MCP.take(await invoke('mcp_restart', { name }));
    } catch (e) {
      toast(firstLine(errText(e)), 5000);
      await MCP.refresh();
    }
    mcpUi.restarting = '';
    renderMcp(true);
  }

  // Applies `change` to server `name`'s entry of the text box's configuration and saves it with
  // whatever else was edited there.
  function mcpPatch(name, change) {
    keepMcpText();
    const r = MCP.patchText(mcpUi.text, name, change);
    if (r.err) {
      mcpUi.err = r.err;
      renderMcp(false);
      return;
    }
    if (r.same) return;
    mcpUi.text = r.text;
    quiet(mcpSave());
  }

  function mcpAddTemplateNow(key) {
    keepMcpText();
    const r = MCP.addTemplate(mcpUi.text, key);
    if (r.err) {
      mcpUi.err = r.err;
      renderMcp(false);
      return;
    }
    mcpUi.text = r.text;
    mcpUi.err = '';
    renderMcp(false);
    toast(key === 'files' || key === 'remote' ? `已加入「${r.name}」，改好里面的路径 / 网址后点「保存并连接」` : `已加入「${r.name}」，点「保存并连接」`, 5000);
  }

  function mcpServerOf(name) {
    return MCP.list.find((s) => String(s.name) === name) || null;
  }

  function onMcpClick(ev) {
    const t = ev.target;
    if (t && t.tagName === 'INPUT') return;
    const el = t && t.closest ? t.closest('[data-mcp]') : null;
    if (!el) return;
    const what = el.dataset.mcp;
    if (what === 'backdrop' && t !== el) return;
    ev.stopPropagation();
    if (what === 'backdrop' || what === 'close') closeMcp();
    else if (what === 'save') {
      keepMcpText();
      quiet(mcpSave());
    } else if (what === 'restart') quiet(mcpRestart(el.dataset.n));
    else if (what === 'toggle') {
      const s = mcpServerOf(el.dataset.n);
      const disabled = !!s && s.state === 'disabled';
      mcpPatch(el.dataset.n, (entry) => {
        if (disabled) delete entry.disabled;
        else entry.disabled = true;
      });
    } else if (what === 'tpl') mcpAddTemplateNow(el.dataset.key);
    else if (what === 'path') {
      const range = document.createRange();
      range.selectNodeContents(el);
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
    }
  }

  function onMcpChange(ev) {
    const box = ev.target;
    if (!box || !box.dataset || box.dataset.mcpAuto === undefined) return;
    const on = box.checked;
    mcpPatch(box.dataset.mcpAuto, (entry) => {
      if (on) entry.autoApprove = true;
      else delete entry.autoApprove;
    });
  }

  // Escape closes the window and goes no further (the shell would leave full screen); a dialog above it
  // (a consent question) has the key first.
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape' || !mcpUi.open || S.modal) return;
    ev.stopPropagation();
    closeMcp();
  }, true);

  Object.assign(actions, {
    openMcp() {
      S.toolMenu = false;
      render();
      quiet(openMcpManager());
    },
  });

  Object.assign(changeHandlers, {
    mcpOne(el) {
      MCP.setOn(el.dataset.n, !!el.checked);
      render();
    },
  });

  // The servers connect in the background after start-up.
  setTimeout(() => quiet(MCP.refresh()), 1500);
  setTimeout(() => quiet(MCP.refresh()), 8000);

  provides('mcp', { mcpMenuHtml, openMcpManager });
  return Object.freeze({ TIMES: MCP_TIMES, ui: mcpUi, mcpServerHtml });
})();
