// The source button and its menu at the top of the chat and agent pages (`srcButton`): the local chat
// models (a click loads one through the run page's start) and each provider's models.
(() => {
  const SRC_MENU_MAX = 30;

  function srcLabel() {
    if (usingApi()) return { text: srcName(), data: true };
    if (S.run.quickName) return { text: `正在加载 ${S.run.quickName}…`, data: false };
    if (S.server.running) return S.server.ready ? { text: localModelName(), data: true } : { text: `${localModelName()}（加载中）`, data: false };
    if (S.pausedChat) return { text: '对话模型已暂停（显存让给了画图）', data: false };
    return { text: '本地模型：还没有启动', data: false };
  }

  function srcButton() {
    const label = srcLabel();
    let dot = '';
    if (usingApi()) dot = ' api';
    else if (S.server.running) dot = S.server.ready ? ' on' : ' busy';
    const tip = `${label.text}（点一下切换模型）`;
    return `<div class="src-wrap"><button type="button" class="src-btn" data-act="toggleSrcMenu" aria-expanded="${S.srcMenu}" title="${esc(tip)}">` +
      `<i class="src-dot${dot}"></i><span class="src-lbl"${label.data ? ' data-noi18n' : ''}>${esc(label.text)}</span>` +
      `<span class="src-caret">▾</span></button>${S.srcMenu ? srcMenuHtml() : ''}</div>`;
  }

  function localEntry(m) {
    const info = m.info || {};
    const parts = [];
    if (info.file_type) parts.push(esc(info.file_type));
    if (info.total_bytes) parts.push(fmtSize(info.total_bytes));
    if (m.plan && m.plan.tier_label) parts.push(esc(m.plan.tier_label));
    const running = S.server.running && S.server.model_path === m.path;
    let state = '';
    if (S.run.starting && S.run.path === m.path) state = '正在加载…';
    else if (running) state = S.server.ready ? '使用中' : '加载中…';
    const on = running && !usingApi();
    return `<button type="button" class="src-item${on ? ' on' : ''}" data-act="quickLoad" data-path="${esc(m.path)}" ` +
      `title="${esc(m.path)}"${S.run.starting ? ' disabled' : ''}><b data-noi18n>${esc(m.name)}</b>` +
      `${parts.length ? ` <span class="muted">${parts.join(' · ')}</span>` : ''}${state ? ` <span class="src-state">${state}</span>` : ''}</button>`;
  }

  function providerModels(a) {
    const names = [];
    for (const n of [a.model, ...(Array.isArray(a.models) ? a.models : [])]) {
      if (typeof n === 'string' && n && !names.includes(n)) names.push(n);
    }
    return names.slice(0, SRC_MENU_MAX);
  }

  function srcMenuHtml() {
    let local;
    if (S.local === null) local = '<div class="src-note">正在读取本地模型…</div>';
    else {
      const chat = S.local.filter((m) => !(m.info && m.info.is_diffusion));
      local = chat.length ? chat.map(localEntry).join('') : '<div class="src-note">还没有下载对话模型。</div>';
    }
    const remote = S.apis.filter(hasKey).map((a) => {
      const cur = usingApi() && S.src.id === a.id ? S.src.model || a.model : null;
      const items = providerModels(a).map((n) => `<button type="button" class="src-item${n === cur ? ' on' : ''}" ` +
        `data-act="pickSrc" data-id="${esc(a.id)}" data-model="${esc(n)}"><span data-noi18n>${esc(n)}</span></button>`).join('');
      return `<div class="src-group" data-noi18n>${esc(a.name)}</div>${items}`;
    }).join('');
    return `<div class="src-menu" role="menu"><div class="src-group">本地模型</div>${local}${remote}` +
      '<button type="button" class="src-item src-more" data-act="srcMoreModels">＋ 下载更多模型</button></div>';
  }

  function closeSrcMenu() {
    S.srcMenu = false;
    const menu = $('.src-menu');
    if (menu) menu.remove();
    const btn = $('.src-btn');
    if (btn) btn.setAttribute('aria-expanded', 'false');
  }

  // A click anywhere outside the button and its menu closes the menu.
  document.addEventListener('click', (ev) => {
    if (!S.srcMenu) return;
    const t = ev.target;
    if (t && t.closest && t.closest('.src-wrap')) return;
    closeSrcMenu();
  });

  Object.assign(actions, {
    toggleSrcMenu() {
      S.srcMenu = !S.srcMenu;
      render();
      if (!S.srcMenu) return;
      const again = () => {
        if (S.srcMenu) render();
      };
      loadApis().then(again, again);
      if (S.local === null) loadLocal().then(again, again);
    },
    async quickLoad(d) {
      S.srcMenu = false;
      const m = (S.local || []).find((x) => x.path === d.path);
      if (!m) {
        render();
        return;
      }
      if (!S.engine) {
        toast('先安装推理引擎');
        go('run');
        return;
      }
      if (S.streaming) {
        toast('正在回答，等它说完或先点停止再切换');
        render();
        return;
      }
      setSrc({ type: 'local' });
      if (S.server.running && S.server.model_path === m.path) {
        render();
        return;
      }
      if (S.img && S.img.status && S.img.status.running) {
        try {
          await invoke('stop_image', {});
        } catch (e) {
          // The start stops the image engine all the same.
        }
        S.img.status = {};
      }
      S.pausedChat = null;
      S.run.path = m.path;
      S.run.ctx = 0;
      S.run.error = '';
      S.run.quickName = m.name;
      toast(`正在加载 ${m.name}…`);
      render();
      if (typeof actions.startModel === 'function') await actions.startModel();
      S.run.quickName = null;
      if (!S.server.ready) {
        toast(`加载失败：${firstLine(S.run.error || '')}`, 6000);
        go('run');
      } else render();
    },
    srcMoreModels() {
      S.srcMenu = false;
      go('models');
    },
    pickSrc(d) {
      S.srcMenu = false;
      setSrc({ type: 'api', id: d.id, model: d.model || '' });
      toast(`已切换到 ${srcName()}`);
      render();
    },
  });

  provides('apis', { srcButton });
})();
