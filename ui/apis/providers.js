// The remote providers' section of the settings page (`SETTINGS_SECTIONS`) and its add/edit dialog:
// a preset or a custom OpenAI-compatible address, the key, the model list fetched from the provider
// (which also tests the key), the default model.
(() => {
  const API_PRESETS = [
    { name: 'DeepSeek', base_url: 'https://api.deepseek.com/v1', models: ['deepseek-chat', 'deepseek-reasoner'],
      site: 'https://platform.deepseek.com/api_keys' },
    { name: '阿里通义（百炼）', base_url: 'https://dashscope.aliyuncs.com/compatible-mode/v1', models: ['qwen-plus', 'qwen-max'],
      site: 'https://bailian.console.aliyun.com/' },
    { name: 'Kimi（月之暗面）', base_url: 'https://api.moonshot.cn/v1', models: [], site: 'https://platform.moonshot.cn/console/api-keys' },
    { name: '智谱 GLM', base_url: 'https://open.bigmodel.cn/api/paas/v4', models: [], site: 'https://open.bigmodel.cn/usercenter/apikeys' },
    { name: '硅基流动', base_url: 'https://api.siliconflow.cn/v1', models: [], site: 'https://cloud.siliconflow.cn/account/ak' },
    { name: 'OpenRouter', base_url: 'https://openrouter.ai/api/v1', models: [], site: 'https://openrouter.ai/keys' },
    { name: 'OpenAI', base_url: 'https://api.openai.com/v1', models: [], site: 'https://platform.openai.com/api-keys' },
    { name: '自定义（OpenAI 兼容接口）', base_url: '', models: [], site: '' },
  ];

  function apisSection() {
    const rows = S.apis.map((a) => '<div class="api-row"><div class="api-main">' +
      `<b data-noi18n>${esc(a.name)}</b> <span class="muted">${a.model ? `<span data-noi18n>${esc(a.model)}</span>` : '未选模型'}` +
      `${hasKey(a) ? '' : ' · 未填 Key'}</span><div class="api-url" data-noi18n>${esc(a.base_url)}</div></div>` +
      `<button type="button" class="btn sm" data-act="editApi" data-id="${esc(a.id)}">编辑</button>` +
      `<button type="button" class="btn sm danger" data-act="delApi" data-id="${esc(a.id)}">删除</button></div>`).join('');
    const empty = '<p class="muted">还没有添加。本地模型显存不够、或者要跑 Agent 长任务时，可以接入 DeepSeek、通义千问、Kimi、智谱等大模型 API（用你自己的 Key，按它们的价格付费）。</p>';
    return '<div class="card api-card"><div class="api-head"><h3>第三方 API</h3>' +
      '<button type="button" class="btn sm" data-act="editApi">添加 API</button></div>' +
      `${rows || empty}<p class="muted api-foot">Key 只保存在这台电脑上，对话和 Agent 都可以在顶部切换用本地模型还是 API。</p></div>`;
  }

  // The name a preset fills in, without its parenthesised part, in the interface language: it becomes
  // the user's own text (a field), which the page's translation never touches.
  function presetName(p) {
    const open = p.name.indexOf('（');
    const close = p.name.lastIndexOf('）');
    return tr(open >= 0 && close > open ? (p.name.slice(0, open) + p.name.slice(close + 1)).trim() : p.name);
  }

  function apiEditHtml(m) {
    const a = m.api;
    const preset = API_PRESETS[m.preset] || API_PRESETS[0];
    const suggest = [];
    for (const n of [...(a.models || []), ...(m.isNew ? preset.models : [])]) if (n && !suggest.includes(n)) suggest.push(n);
    const fetched = (a.models || []).length;
    const presetField = m.isNew ? '<label class="api-field"><span>服务商</span><select class="input" id="api-preset" data-change="apiPreset">' +
      API_PRESETS.map((p, i) => `<option value="${i}"${i === m.preset ? ' selected' : ''}>${esc(p.name)}</option>`).join('') +
      '</select></label>' : '';
    const site = esc(preset.site);
    const keyHelp = m.isNew && preset.site
      ? `<p class="muted api-help">还没有 Key？ <a href="${site}" data-act="extLink" data-url="${site}">去 ${esc(preset.name)} 官网申请</a></p>` : '';
    return `<h3>${m.isNew ? '添加第三方 API' : '编辑第三方 API'}</h3>${presetField}` +
      `<label class="api-field"><span>名称</span><input class="input" id="api-name" value="${esc(a.name)}"></label>` +
      '<label class="api-field"><span>接口地址（OpenAI 兼容）</span><input class="input api-mono" id="api-url" ' +
      `placeholder="https://…/v1" value="${esc(a.base_url)}"></label>` +
      '<div class="api-field"><span>API Key</span><div class="api-line">' +
      `<input class="input" id="api-key" type="${m.showKey ? 'text' : 'password'}" placeholder="sk-…" autocomplete="off" value="${esc(a.key)}">` +
      `<button type="button" class="btn sm" data-act="toggleKey">${m.showKey ? '隐藏' : '显示'}</button></div>${keyHelp}</div>` +
      '<div class="api-field"><span>默认模型</span><div class="api-line">' +
      `<input class="input" id="api-model" list="api-models" placeholder="模型名，例如 deepseek-chat" value="${esc(a.model)}">` +
      `<datalist id="api-models">${suggest.map((n) => `<option value="${esc(n)}"></option>`).join('')}</datalist>` +
      `<button type="button" class="btn sm" data-act="fetchApiModels"${m.busy ? ' disabled' : ''}>${m.busy ? '获取中…' : '获取模型列表'}</button></div>` +
      `<p class="muted api-help">${fetched ? `已获取 ${fetched} 个模型，可以在输入框里下拉选择。` : '点「获取模型列表」同时也能测试 Key 对不对。'}</p></div>` +
      `${m.error ? `<div class="alert api-error">${esc(m.error)}</div>` : ''}${m.ok ? `<p class="api-ok">${esc(m.ok)}</p>` : ''}` +
      '<div class="api-btns"><button type="button" class="btn" data-act="closeModal">取消</button>' +
      '<button type="button" class="btn primary" data-act="saveApi">保存</button></div>';
  }

  // Copies the dialog's four fields, trimmed, into its working copy.
  function readApiForm(m) {
    const v = (id) => {
      const el = document.getElementById(id);
      return el ? String(el.value).trim() : null;
    };
    const fields = [['name', 'api-name'], ['base_url', 'api-url'], ['key', 'api-key'], ['model', 'api-model']];
    for (const [k, id] of fields) {
      const got = v(id);
      if (got !== null) m.api[k] = got;
    }
  }

  function apiDialog() {
    return S.modal && S.modal.step === 'api' ? S.modal : null;
  }

  modalSteps.api = apiEditHtml;

  SETTINGS_SECTIONS.add('apis', { order: 10, html: apisSection });

  Object.assign(actions, {
    editApi(d) {
      const old = d.id ? apiOf(d.id) : null;
      const p = API_PRESETS[0];
      const api = old ? { ...old, models: [...(old.models || [])] }
        : { id: '', name: presetName(p), base_url: p.base_url, key: '', models: [], model: p.models[0] || '' };
      quiet(askModal('api', { wide: true, isNew: !old, preset: 0, api, busy: false, error: '', ok: '', showKey: false }));
    },
    toggleKey() {
      const m = apiDialog();
      if (!m) return;
      readApiForm(m);
      m.showKey = !m.showKey;
      renderModal();
    },
    async fetchApiModels() {
      const m = apiDialog();
      if (!m || m.busy) return;
      readApiForm(m);
      m.error = '';
      m.ok = '';
      if (!m.api.base_url || !m.api.key) {
        m.error = '先填接口地址和 API Key';
        renderModal();
        return;
      }
      m.busy = true;
      renderModal();
      try {
        const list = await invoke('api_models', { baseUrl: m.api.base_url, key: m.api.key });
        m.api.models = Array.isArray(list) ? list : [];
        const names = m.api.models;
        if (!m.api.model || !names.includes(m.api.model)) {
          m.api.model = names.find((n) => /chat|plus|turbo|glm-4|instruct/i.test(n)) || names[0] || '';
        }
        m.ok = `连接成功，获取到 ${names.length} 个模型`;
      } catch (e) {
        m.error = errText(e);
      }
      m.busy = false;
      if (S.modal === m) renderModal();
    },
    async saveApi() {
      const m = apiDialog();
      if (!m) return;
      readApiForm(m);
      m.error = '';
      m.ok = '';
      const a = m.api;
      if (!a.name || !/^https?:\/\//i.test(a.base_url)) m.error = '请填写名称和以 http(s):// 开头的接口地址';
      else if (!a.key) m.error = '请填写 API Key';
      else if (!a.model) m.error = '请填写或选择一个默认模型';
      if (m.error) {
        renderModal();
        return;
      }
      const wasApi = usingApi();
      const saved = { id: a.id || `api${Date.now().toString(36)}`, name: a.name, base_url: a.base_url, key: a.key,
        models: [...(a.models || [])], model: a.model };
      const list = [...S.apis.filter((x) => x.id !== saved.id), saved];
      try {
        await invoke('api_save', { list });
      } catch (e) {
        m.error = errText(e);
        if (S.modal === m) renderModal();
        return;
      }
      S.apis = list;
      if (S.modal === m) closeModal();
      if (m.isNew && !wasApi) {
        setSrc({ type: 'api', id: saved.id, model: saved.model });
        toast(`已添加，对话和 Agent 现在用 ${saved.name} · ${saved.model}（顶部可以随时切回本地模型）`, 4500);
      } else toast('已保存');
      render();
    },
    async delApi(d) {
      const a = apiOf(d.id);
      if (!a || !confirm(`删除「${a.name}」？`)) return;
      const list = S.apis.filter((x) => x.id !== a.id);
      try {
        await call('api_save', { list });
      } catch (e) {
        return;
      }
      S.apis = list;
      if (S.src.type === 'api' && S.src.id === a.id) setSrc({ type: 'local' });
      render();
    },
  });

  Object.assign(changeHandlers, {
    apiPreset(el) {
      const m = apiDialog();
      if (!m) return;
      readApiForm(m);
      const i = Number(el.value);
      const p = API_PRESETS[i] || API_PRESETS[0];
      m.preset = API_PRESETS[i] ? i : 0;
      Object.assign(m.api, { name: presetName(p), base_url: p.base_url, models: [], model: p.models[0] || '' });
      m.error = '';
      m.ok = '';
      renderModal();
    },
  });
})();
