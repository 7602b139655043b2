// The chat's dialogs: the chat settings (thinking mode, system prompt, sampling parameters) and the
// help shown when the model cannot read a picture (`showVisionHelp`), which can restore, download or
// pick the vision module and restart the model.
(() => {
  const { setParamCount } = CHATS;

  function chatCfgHtml(m) {
    const cfg = m.cfg;
    const n = setParamCount(cfg);
    const fields = CHAT_PARAMS.map((p) => {
      const v = typeof cfg.params[p.name] === 'number' ? String(cfg.params[p.name]) : '';
      return `<label class="field"><span>${esc(p.label)}</span>` +
        `<input type="number" id="cc-${p.name}" step="${p.step}" value="${esc(v)}" placeholder="默认">` +
        `<small class="muted">${esc(p.help)}</small></label>`;
    }).join('');
    return `<h3>对话设置</h3>` +
      `<div class="switch-row"><button type="button" class="switch-btn${S.thinking ? ' on' : ''}" role="switch" ` +
      `aria-checked="${S.thinking ? 'true' : 'false'}" data-act="toggleThinking"></button>` +
      `<div><b>思考模式</b><div class="muted">先想再答，更准但更慢；关掉直接回答，更快（支持的模型才有效，例如 Qwen3、DeepSeek）。立即生效</div></div></div>` +
      `<label class="field"><span>系统提示词</span><textarea id="cc-system" rows="5" ` +
      `placeholder="${esc('例如：你是一名资深的 Python 工程师，回答简洁，代码要有中文注释。\n或：请始终用简体中文回答。')}">${esc(cfg.system)}</textarea>` +
      `<small class="muted">每次对话都会先发给模型，用来设定角色、语气、回答格式。留空 = 不设置。</small></label>` +
      `<details class="adv"${n ? ' open' : ''}><summary>` + '高级：模型参数' + (n ? `<span>${esc(`（已改 ${n} 项）`)}</span>` : '') + '</summary>' +
      `<p class="muted">留空 = 用模型自带的推荐值（大多数情况下最好）。改了效果不好，点「恢复默认」即可。</p>` +
      `<div class="grid2">${fields}</div></details>` +
      `<div class="modal-acts"><button type="button" class="btn" data-act="resetChatCfg">恢复默认</button><span class="grow"></span>` +
      `<button type="button" class="btn" data-act="closeModal">取消</button>` +
      `<button type="button" class="btn primary" data-act="saveChatCfg">保存</button></div>`;
  }

  // The chat settings as the dialog's fields hold them: numbers that read as numbers, the prompt as typed.
  function readChatCfgForm(valueOf) {
    const params = {};
    for (const p of CHAT_PARAMS) {
      const text = String(valueOf(`cc-${p.name}`) || '').trim();
      const n = Number(text);
      if (text !== '' && Number.isFinite(n)) params[p.name] = n;
    }
    return { system: String(valueOf('cc-system') || ''), params };
  }

  modalSteps.chatcfg = { build: chatCfgHtml, wide: true };

  function showVisionHelp(why) {
    const actual = (S.run && S.run.actual) || {};
    quiet(askModal('vision', {
      why: why || '',
      reason: actual.vision_off || '',
      repo: actual.model_repo || '',
      level: actual.safe_level || 0,
      path: S.run.path || S.server.model_path || '',
      busy: false,
      error: '',
      progressLine: 'visionProg', // the download's progress line while it runs
    }));
  }

  function visionHtml(m) {
    const busy = m.busy ? ' disabled' : '';
    const btn = (act, label, primary) => `<button type="button" class="btn${primary ? ' primary' : ''}" data-act="${act}"${busy}>${label}</button>`;
    let title;
    let text;
    let buttons = '';
    if (m.reason === 'safe') {
      title = '看图组件被兼容模式关掉了';
      text = `${esc(`这个模型之前在你的电脑上运行出过错，软件为了稳定自动进入了兼容模式（第 ${m.level} 级），其中一项是不加载看图组件，所以现在不能看图。`)}<br>` +
        '可以恢复看图并重启模型；如果之后又出错，软件会再次自动关掉它。';
      buttons = btn('visionRestore', m.busy ? '正在重启…' : '恢复看图并重启模型', true);
    } else if (m.reason === 'mismatch') {
      title = '看图组件和模型不配套';
      text = '模型文件夹里的看图组件（mmproj 文件）和这个模型对不上，启动时已自动去掉，所以现在只能文字对话。<br>' +
        (m.repo ? '可以重新下载配套的看图组件。' : '请选择和这个模型同系列、同样大小的 mmproj 文件。');
      buttons = btn('visionPick', '选择看图组件文件') + (m.repo ? btn('visionFetch', m.busy ? '正在下载…' : '下载配套的看图组件', true) : '');
    } else if (m.reason === 'none') {
      title = '这个模型没带看图组件';
      text = '模型要看图，除了模型文件，同一个文件夹里还要有配套的「看图组件」（文件名带 mmproj 的 .gguf 文件）。你的模型文件夹里没有，所以只能文字对话。<br>' +
        (m.repo ? '点下面的按钮自动补下载（几百 MB 到 1 GB 多，模型本身不用重新下载）。'
          : '这个模型是手动导入的：把配套的 mmproj 文件放到模型同一个文件夹，或者点「选择看图组件文件」。');
      buttons = btn('visionPick', '选择看图组件文件') + (m.repo ? btn('visionFetch', m.busy ? '正在下载…' : '自动下载看图组件', true) : '');
    } else {
      title = '当前模型不能看图';
      text = '请换一个带「看图」标签的模型（例如 Qwen3.6、Gemma 4），或者去掉图片再发送。';
    }
    const progress = m.busy && m.reason !== 'safe' ? '<div class="muted" id="visionProg">正在连接…下载完会自动重启模型</div>' : '';
    return `<h3>${title}</h3>` +
      (m.why === 'computer' ? '<p class="muted">「操作电脑」要先看屏幕截图，所以需要模型能看图。</p>' : '') +
      `<p>${text}</p>${progress}` +
      (m.error ? `<p class="err">${esc(m.error)}</p>` : '') +
      `<div class="modal-acts"><span class="grow"></span><button type="button" class="btn" data-act="closeModal">关闭</button>${buttons}</div>`;
  }

  modalSteps.vision = visionHtml;

  async function visionRestart() {
    closeModal();
    S.vision = {};
    if (!S.run.path) S.run.path = S.server.model_path || null;
    const start = actions.startModel;
    if (start) await start();
    if (!S.server.ready) return;
    go('chat');
    toast(S.run.actual && S.run.actual.vision ? '已可以看图，请重新发送' : '模型已重启，但仍然不能看图', 5000);
  }

  async function visionStep(command, args, after) {
    const m = S.modal;
    m.busy = true;
    m.error = '';
    renderModal();
    try {
      const answer = await invoke(command, args);
      if (after && after(answer) === false) {
        m.busy = false;
        renderModal();
        return;
      }
      await visionRestart();
    } catch (e) {
      m.busy = false;
      m.error = errText(e).replace(/^NO_MMPROJ\|/, '');
      if (S.modal === m) renderModal();
    }
  }

  Object.assign(actions, {
    openChatCfg() {
      quiet(askModal('chatcfg', { cfg: loadChatCfg() }));
    },
    saveChatCfg() {
      store.set('chatCfg', readChatCfgForm((id) => {
        const el = document.getElementById(id);
        return el ? el.value : '';
      }));
      closeModal();
      render();
      toast('已保存，下一条消息开始生效');
    },
    resetChatCfg() {
      store.set('chatCfg', { system: '', params: {} });
      closeModal();
      render();
      toast('已恢复默认');
    },
    visionRestore() {
      const m = S.modal;
      if (m) quiet(visionStep('restore_vision', { path: m.path }));
    },
    visionFetch() {
      const m = S.modal;
      if (!m) return;
      quiet(visionStep('fetch_mmproj', { path: m.path }, () => {
        S.local = null;
      }));
    },
    async visionPick() {
      const m = S.modal;
      if (!m) return;
      m.error = '';
      let picked;
      try {
        picked = await invoke('pick_mmproj_file', { path: m.path });
      } catch (e) {
        m.error = errText(e);
        renderModal();
        return;
      }
      if (picked === null || picked === undefined) return;
      m.busy = true;
      renderModal();
      S.local = null;
      await visionRestart();
    },
  });

  provides('chat', { showVisionHelp });
})();
