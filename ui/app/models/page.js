// The models page (`models`): the catalog rated for this machine, the model files on disk with import
// and removal, the hub search with a download per quantisation, and the tab of the image and video
// models (drawn by imagegen.js). Its state is `S.models`; it shows the shell's `S.catalog` and
// `S.local`, and the downloads through the kit's slots.
(() => {
  S.models = {
    tab: 'rec', // the tab: rec, local, image, search
    filter: 'fit', // the catalog filter: fit, all or a tag
    search: { q: '', hits: null, loading: false, repo: null, quants: null, qLoading: false, note: '', error: '' },
    importing: null, // file name of the GGUF import under way
    justImported: null, // path of the model imported last (highlighted)
    dlDone: {}, // download id → main file path of models downloaded from the hub search in this run
    vpnToasted: false,
  };

  // ---- Model download ----

  // One transfer per id: a second press while its entry is downloading starts nothing (the two would
  // write the same part file).
  async function downloadModel(repo, quant, vision) {
    const id = `${repo}:${quant}`;
    const now = S.downloads[id];
    if (now && now.status === 'downloading') return;
    S.downloads[id] = { id, status: 'downloading', done: 0, total: 0, speed: 0, file_index: 0, file_count: 1, message: '' };
    if (vpnLikely() && !S.models.vpnToasted) {
      S.models.vpnToasted = true;
      toast('如果你在中国大陆，请务必关闭 VPN 之类的翻墙软件，否则无法实现加速效果！', 8000);
    }
    delete S.dlBase[id];
    render();
    try {
      const path = await call('download_model', { repo, quant, vision: vision === '1' });
      toast('下载完成');
      delete S.downloads[id];
      forgetDownload(id);
      if (typeof path === 'string' && path) S.models.dlDone[id] = path;
      quiet(refreshAfterDownload());
    } catch (e) {
      const text = errText(e);
      if (text === '已取消') {
        const last = S.downloads[id] || {};
        S.downloads[id] = {
          id, status: 'cancelled', done: num(last.done), total: num(last.total), speed: 0,
          file_index: num(last.file_index), file_count: num(last.file_count) || 1, message: last.message || '', route: last.route,
        };
        keepDownload(S.downloads[id]);
      } else {
        S.downloads[id] = { id, status: 'error', message: text, done: 0, total: 0, speed: 0, file_index: 0, file_count: 0 };
      }
      render();
    }
  }

  // ---- Page ----

  function modelsRender() {
    if (S.page === 'models') render();
  }

  function pageModels() {
    const importing = !!S.models.importing;
    const importBtn = (cls) => `<button class="btn ${cls}" data-act="importGguf"${importing ? ' disabled' : ''}>` +
      `${importing ? '正在导入…' : cls.includes('primary') ? '选择文件' : '导入本地 GGUF'}</button>`;
    let html = '<div class="page models"><div class="page-head"><h1>模型</h1><div class="head-side">' +
      `<span class="muted small">下载走高速下载服务</span>${importBtn('sm')}</div></div>`;
    if (importing) {
      html += `<div class="note import-note" role="status"><b>正在导入：${esc(S.models.importing)}</b>` +
        '<span>正在读取模型信息（架构、层数、量化），通常几秒钟。不会复制文件，模型还在原来的位置。</span>' +
        '<i class="spin" aria-hidden="true"></i></div>';
    }
    const tabs = [
      ['rec', '推荐模型'],
      ['local', S.local ? `已安装（${S.local.length}）` : '已安装'],
      ['image', '画图 / 视频模型'],
      ['search', '搜索 HuggingFace'],
    ];
    html += '<div class="tabs" role="tablist">' + tabs.map(([key, label]) => {
      const on = S.models.tab === key;
      return `<button role="tab" aria-selected="${on}" class="${on ? 'on' : ''}" data-act="tab" data-tab="${key}">${label}</button>`;
    }).join('') + '</div>';
    if (S.models.tab === 'local') html += localRows() + importBox(importBtn('primary'));
    else if (S.models.tab === 'image') html += later('imageModelsPane') ? callLater('imageModelsPane') : '';
    else if (S.models.tab === 'search') html += searchPane();
    else html += catalogRows();
    return html + '</div>';
  }

  // ---- Recommendations tab ----

  function catalogKept(item) {
    const plan = item.rec.plan || {};
    if (S.models.filter === 'fit') return plan.tier === 'fast' || plan.tier === 'ok';
    if (S.models.filter === 'all') return true;
    return (item.rec.model.tags || []).includes(S.models.filter);
  }

  function catalogRows() {
    const chips = [['fit', '适合我的电脑'], ['all', '全部'], ...TAGS.map((t) => [t, t])];
    const html = '<div class="chips">' + chips.map(([key, label]) =>
      `<button class="chip${S.models.filter === key ? ' on' : ''}" data-act="filter" data-filter="${esc(key)}">${esc(label)}</button>`).join('') +
      '</div>';
    if (!S.catalog) return html + '<p class="muted">加载中…</p>';
    const items = S.catalog.filter(catalogKept);
    if (!items.length) return html + '<p class="muted">这个分类下暂时没有适合的模型</p>';
    return html + '<div class="list">' + items.map(catalogRow).join('') + '</div>';
  }

  // A row shows the quantisation whose download is under way (or paused or failed) when the user chose
  // one other than the recommended in the selector, so its progress stays in view.
  function catalogRow(item) {
    const rec = item.rec;
    const m = rec.model;
    const quants = m.quants && m.quants.length ? m.quants : [rec.quant];
    const shown = quants.find((q) => q !== rec.quant && dlShown(`${m.repo}:${q}`)) || rec.quant;
    const bytes = shown === rec.quant ? rec.bytes : quantBytes(m.size_gb, m.params_b, shown);
    const plan = rec.plan || {};
    const options = quants.map((q) => `<option value="${esc(q)}"${q === shown ? ' selected' : ''}>` +
      `${esc(q)}${q === rec.quant ? '（推荐）' : ''}</option>`).join('');
    const selId = `q-${m.id}`;
    const action = item.installed_path
      ? `<button class="btn sm" data-act="goRun" data-path="${esc(item.installed_path)}">已安装 · 运行</button>`
      : dlSlot(`${m.repo}:${shown}`, (part) => '<button class="btn primary sm" data-act="downloadSel" ' +
        `data-repo="${esc(m.repo)}" data-vision="${m.vision ? 1 : 0}" data-sel="${esc(selId)}">${part ? '继续' : '下载'}</button>`);
    return '<div class="row cat-row"><div class="row-main">' +
      `<div class="row-name"><b>${esc(m.name)}</b>${m.vision ? '<span class="tag blue">看图</span>' : ''}${releaseHtml(m)}</div>` +
      `<div class="row-desc"><span class="muted">${esc(m.org)} · </span>${esc(m.desc)}</div></div>` +
      `<div class="row-quant"><label class="sr" for="${esc(selId)}">量化</label>` +
      `<select class="input sm" id="${esc(selId)}" data-change="quantSize" data-sizes="${esc(JSON.stringify(m.size_gb || {}))}" ` +
      `data-params="${esc(m.params_b)}">${options}</select><span class="num" id="sz-${esc(m.id)}">${fmtGB(bytes)}</span></div>` +
      `<div class="row-fit">${tierHtml(plan)}<span class="muted small">${fmtTps(plan.est_tps)}</span>${splitBar(plan, 'thin')}</div>` +
      `<div class="row-act">${action}</div></div>`;
  }

  // ---- Installed tab ----

  function localRows() {
    if (S.localError) {
      return `<p class="alert">读取本地模型失败：${esc(S.localError)}<br>` +
        '<button class="btn sm" data-act="reloadLocal">重试</button></p>';
    }
    if (!S.local) return '<p class="muted">正在读取本地模型…</p>';
    if (!S.local.length) return '<p class="muted">还没有模型。去「推荐模型」下载一个，或者导入你已有的 .gguf 文件。</p>';
    return '<div class="list">' + S.local.map(localRow).join('') + '</div>';
  }

  function localRow(m) {
    const info = m.info || {};
    const plan = m.plan || {};
    const hl = !!S.models.justImported && m.path === S.models.justImported;
    const kind = num(info.expert_count) ? `MoE · ${num(info.expert_count)} 专家选 ${num(info.expert_used_count)}` : '稠密';
    const parts = Array.isArray(info.files) ? info.files.length : 1;
    const files = parts > 1 ? `${parts} 个分卷` : '单文件';
    const tags = (hl ? '<span class="tag clay">刚导入</span>' : '') + (m.imported ? '<span class="tag">导入</span>' : '') +
      (m.mmproj ? '<span class="tag blue">看图</span>' : '');
    return `<div class="row local-row${hl ? ' hl' : ''}"${hl ? ' id="justImported"' : ''}><div class="row-main">` +
      `<div class="row-name"><b>${esc(m.name)}</b>${tags}</div>` +
      `<div class="mono small muted">${esc(info.arch)} · ${num(info.block_count)} 层 · ${kind} · ${files}</div>` +
      `<div class="small"><span class="num">${esc(info.file_type)} · ${fmtGB(info.total_bytes)}</span></div></div>` +
      `<div class="row-fit">${tierHtml(plan)}<span class="muted small">${fmtTps(plan.est_tps)}</span>${splitBar(plan, 'thin')}</div>` +
      '<div class="row-act">' +
      `<button class="btn sm" data-act="openFolder" data-path="${esc(m.path)}">打开位置</button>` +
      `<button class="btn sm danger" data-act="removeLocal" data-path="${esc(m.path)}" data-imported="${m.imported ? 1 : 0}">` +
      `${m.imported ? '移除' : '删除'}</button>` +
      `<button class="btn sm soft" data-act="goRun" data-path="${esc(m.path)}">运行</button></div></div>`;
  }

  function importBox(button) {
    return '<div class="card import-box"><div><b>已经有模型文件？</b><p class="muted small">选择 .gguf 文件导入，自动识别量化和需要的显存。' +
      '分卷文件选第一卷即可；同目录的 mmproj 会自动识别为看图组件。</p></div>' + button + '</div>';
  }

  // ---- Search tab ----

  function searchPane() {
    const s = S.models.search;
    const html = '<form class="search-form" data-submit="search"><label class="sr" for="sq">搜索</label>' +
      `<input class="input" id="sq" type="text" autocomplete="off" placeholder="搜索模型名，或粘贴 HuggingFace 模型链接…" value="${esc(s.q)}">` +
      '<button class="btn primary" type="submit">搜索</button></form>';
    if (s.repo) return html + repoPane(s);
    if (s.loading) return html + '<p class="muted">搜索中…</p>';
    // The hub could not be asked: that says nothing about the model, so no "not found".
    if (s.error) {
      return html + '<div class="alert search-err" role="alert"><b>没能从 HuggingFace 拿到搜索结果</b>' +
        `<div class="small">${esc(s.error)}</div><button class="btn sm" data-act="searchRetry">重试</button></div>`;
    }
    if (Array.isArray(s.hits)) {
      if (!s.hits.length) {
        return html + `<p class="muted">${s.note ? esc(s.note)
          : '没有找到，换个关键词试试（例如 qwen3.8、gemma-4），也可以直接粘贴 HuggingFace 模型页的链接'}</p>`;
      }
      return html + '<div class="list">' + s.hits.map((h) => '<div class="row hit-row"><div class="row-main">' +
        `<div class="mono">${esc(h.id)}</div><div class="muted small">下载 ${num(h.downloads).toLocaleString()} · 赞 ${num(h.likes)}</div>` +
        `</div><div class="row-act"><button class="btn sm" data-act="openRepo" data-repo="${esc(h.id)}">查看版本</button></div></div>`,
      ).join('') + '</div>';
    }
    return html + '<p class="muted">输入模型名字搜索 HuggingFace 上的 GGUF 模型，例如 qwen3.8、gemma-4、glm；也可以直接粘贴模型页链接</p>';
  }

  function repoPane(s) {
    const html = '<div class="repo-head"><button class="btn sm" data-act="searchBack">← 返回结果</button>' +
      `<h3 class="mono">${esc(s.repo)}</h3></div>`;
    if (s.qLoading || !Array.isArray(s.quants)) return html + '<p class="muted">正在读取文件列表…</p>';
    if (!s.quants.length) return html + '<p class="muted">这个仓库里没有 GGUF 文件</p>';
    const localPaths = new Set((S.local || []).map((m) => m.path));
    return html + '<div class="list">' + s.quants.map((q) => {
      const id = `${s.repo}:${q.quant}`;
      const files = Array.isArray(q.files) ? q.files : [];
      const path = q.installed_path || S.models.dlDone[id] || null;
      const inner = path
        ? '<span class="done-mark">✓ 下载完成</span>' +
          (localPaths.has(path) ? `<button class="btn sm soft" data-act="goRun" data-path="${esc(path)}">运行</button>` : '')
        : (part) => `<button class="btn primary sm" data-act="download" data-repo="${esc(s.repo)}" data-quant="${esc(q.quant)}" data-vision="1">` +
          `${part ? '继续' : '下载'}</button>`;
      return '<div class="row quant-row"><div class="row-main">' +
        `<div class="mono"><b>${esc(q.quant)}</b></div>` +
        `<div class="muted small">${files.length > 1 ? `${files.length} 个分卷` : `<span data-noi18n>${esc(files[0] ? files[0].name : '')}</span>`}</div></div>` +
        `<div class="num">${fmtGB(q.bytes)}</div>` +
        `<div class="row-fit">${tierHtml(q)}<span class="muted small">${fmtTps(q.est_tps)}（估算）</span></div>` +
        `<div class="row-act">${dlSlot(id, inner)}</div></div>`;
    }).join('') + '</div>';
  }

  async function searchHub() {
    const input = document.getElementById('sq');
    const q = String(input ? input.value : '').trim();
    if (!q) return;
    Object.assign(S.models.search, { q, loading: true, hits: null, repo: null, note: '', error: '' });
    modelsRender();
    // A failure is explained in place (the query stays in the box), not as a toast.
    try {
      const hits = await invoke('search_hf', { query: q });
      S.models.search.hits = Array.isArray(hits) ? hits : [];
    } catch (e) {
      const text = errText(e);
      if (text.startsWith('NO_GGUF|')) {
        S.models.search.hits = [];
        S.models.search.note = text.slice('NO_GGUF|'.length);
      } else S.models.search.error = text;
    }
    S.models.search.loading = false;
    modelsRender();
  }

  // ---- Actions ----

  function folderOf(path) {
    const p = String(path);
    const cut = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
    if (cut < 0) return p;
    return cut === 0 ? p.slice(0, 1) : p.slice(0, cut);
  }

  Object.assign(actions, {
    tab(d) {
      S.models.tab = d.tab;
      render();
      if (d.tab === 'local') quiet(loadLocal());
      else if (d.tab === 'image') quiet(callLater('loadImageData'));
    },
    filter(d) {
      S.models.filter = d.filter;
      render();
    },
    download(d) {
      quiet(downloadModel(d.repo, d.quant, d.vision));
    },
    downloadSel(d) {
      const sel = document.getElementById(d.sel);
      if (sel) quiet(downloadModel(d.repo, sel.value, d.vision));
    },
    async importGguf() {
      if (S.models.importing) return;
      let path = null;
      try {
        path = await call('pick_gguf', {});
      } catch (e) {
        return;
      }
      if (!path) return;
      S.models.importing = String(path).split(/[\\/]/).pop();
      S.models.tab = 'local';
      if (S.page === 'models') render();
      else go('models');
      let model = null;
      try {
        model = await call('import_path', { path });
      } catch (e) {
        S.models.importing = null;
        modelsRender();
        return;
      }
      S.models.justImported = model.path;
      S.models.importing = null;
      S.local = null;
      modelsRender();
      toast(`已导入：${model.name}`);
      try {
        await loadLocal();
      } catch (e) {
        return;
      }
      const row = document.getElementById('justImported');
      if (row) row.scrollIntoView({ behavior: 'smooth', block: 'center' });
    },
    reloadLocal() {
      S.local = null;
      render();
      quiet(loadLocal());
    },
    async removeLocal(d) {
      const imported = d.imported === '1';
      if (!confirm(imported ? '从列表移除这个模型？（不会删除文件）' : '删除这个模型文件？删除后需要重新下载。')) return;
      try {
        await call('remove_local', { path: d.path, deleteFiles: !imported });
      } catch (e) {
        return;
      }
      for (const [id, path] of Object.entries(S.models.dlDone)) if (path === d.path) delete S.models.dlDone[id];
      // The open repository's list was read before the removal.
      for (const q of S.models.search.quants || []) if (q.installed_path === d.path) q.installed_path = null;
      quiet(refreshAfterDownload());
    },
    openFolder(d) {
      quiet(call('open_path', { path: folderOf(d.path) }));
    },
    async openRepo(d) {
      Object.assign(S.models.search, { repo: d.repo, quants: null, qLoading: true });
      modelsRender();
      let quants = [];
      try {
        quants = await call('repo_quants', { repo: d.repo });
      } catch (e) {
        quants = [];
      }
      if (S.models.search.repo !== d.repo) return;
      S.models.search.quants = Array.isArray(quants) ? quants : [];
      S.models.search.qLoading = false;
      modelsRender();
    },
    searchBack() {
      S.models.search.repo = null;
      render();
    },
    searchRetry() {
      quiet(searchHub());
    },
  });

  Object.assign(changeHandlers, {
    // The quantisation selector of a catalog row ("q-" and the model id): its size beside it ("sz-").
    quantSize(el) {
      const id = el.id.startsWith('q-') ? el.id.slice(2) : el.id;
      const quant = el.value;
      let sizes = {};
      try {
        sizes = JSON.parse(el.dataset.sizes || '{}') || {};
      } catch (e) {
        sizes = {};
      }
      const bytes = quantBytes(sizes, el.dataset.params, quant);
      const out = document.getElementById(`sz-${id}`);
      if (out) out.textContent = fmtGB(bytes);
    },
  });

  PAGES.models = {
    build: pageModels,
    shows: ['catalog', 'local', 'img'],
    // A link to the page may name its tab (data-tab).
    open(d) {
      if (d && d.tab) S.models.tab = d.tab;
    },
    enter() {
      if (S.catalog === null) quiet(loadCatalog());
      if (S.local === null) quiet(loadLocal());
      if (S.models.tab === 'image') quiet(callLater('loadImageData'));
    },
    // The search draft keeps its text, focus and caret across a full redraw.
    save() {
      const input = document.getElementById('sq');
      if (!input) return null;
      return { value: input.value, focused: document.activeElement === input, start: input.selectionStart, end: input.selectionEnd };
    },
    restore(saved) {
      const input = saved && document.getElementById('sq');
      if (!input) return;
      input.value = saved.value;
      if (saved.focused) {
        input.focus();
        input.setSelectionRange(saved.start, saved.end);
      }
    },
    submit(name) {
      if (name === 'search') quiet(searchHub());
    },
  };
})();
