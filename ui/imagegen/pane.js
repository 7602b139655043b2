// The models page's image and video tab ("画图 / 视频模型"): the built-in image and video models with
// their quantisations, sizes and fit, one-click downloads of everything a model needs, completing a
// model whose companion parts are missing, imports of model files and parts, the ComfyUI folder link,
// deleting a quantisation, and the image engine's version or the notice that asks to install it.
//
// Offers: imageModelsPane() (the tab), imgEngineNotice() and missingPartsHtml(m, q) (also drawn by
// the pages' and the chat's no-model card), and the action `downloadImageModel`. A model's download
// id, which names its slot and its "download-progress" records, is "img:{id}:{quant}".
(() => {
  const R = IMG_RULES;

  const BACKEND_NAMES = { cuda: 'CUDA（N 卡）', vulkan: 'Vulkan（显卡通用）', metal: 'Metal（Apple 芯片）' };
  const FIT_NOTES = { fast: '整个模型放进显卡', ok: '文本编码器放内存', slow: '部分放内存，生成较慢', no: '显存和内存都不够' };

  function imgEngineNotice() {
    const hw = S.overview && S.overview.hardware;
    const backend = hw ? BACKEND_NAMES[hw.backend] || 'CPU' : '';
    return '<div class="card eng-notice"><b>先安装画图 / 视频引擎</b>' +
      `<p>第一次使用需要下载 stable-diffusion.cpp 官方 ${backend} 版本（几十 MB 到几百 MB），画图和视频共用，以后不用再装。</p>` +
      dlSlot('sdengine', '<button class="btn primary" data-act="installImageEngine">一键安装</button>') + '</div>';
  }

  function missingPartsHtml(m, q) {
    if (!q || !q.has_main || q.installed || !(q.missing || []).length) return '';
    const lines = q.missing.map((p) => `<li>${esc(p.label)}：<span class="mono" data-noi18n>${esc(p.file)}</span>` +
      `${num(p.size) > 0 ? ` <span class="muted">（${esc(fmtGB(p.size))}）</span>` : ''}</li>`).join('');
    const dirs = [...new Set(q.missing.map((p) => p.dir).filter(Boolean))];
    const where = dirs.length
      ? `<p class="small">自己下载的文件请放到：${dirs.map((d) => `<span class="mono sel-all" data-noi18n>${esc(d)}</span>`).join('、')}，放好后切换一下页面就能识别</p>`
      : '';
    const btns = `<button class="btn primary sm" data-act="downloadImageModel" data-id="${esc(m.id)}" data-q="${esc(q.quant)}">补齐缺少的组件（${fmtGB(q.need_bytes)}）</button>` +
      `<button class="btn sm" data-act="importImageParts" data-id="${esc(m.id)}">已经下好了？手动导入组件</button>`;
    return `<div class="missing-parts note"><b>主体文件已经有了，还缺 ${q.missing.length} 个组件才能用：</b><ul>${lines}</ul>${where}` +
      dlSlot(`img:${m.id}:${q.quant}`, btns) + '</div>';
  }

  // The download button of a model's quantisation: whatever it still lacks, in one go.
  const downloadButton = (m, q) =>
    `<button class="btn primary sm" data-act="downloadImageModel" data-id="${esc(m.id)}" data-q="${esc(q.quant)}">下载 ${fmtGB(q.need_bytes)}</button>`;

  function tagsHtml(m) {
    const tags = [m.kind === 'video' ? '视频' : '画图'];
    if (m.kind === 'video' && m.edit_only) tags.push('需要上传图片');
    else if (m.i2v) tags.push('图生视频');
    if (m.end_frame) tags.push('首尾帧');
    if (m.refs > 0) tags.push('多图参考');
    if (m.audio) tags.push('带声音');
    if (m.hd) tags.push('720P');
    if (m.kind !== 'video' && m.edit) tags.push(m.edit_only ? '只能改图' : '能改图');
    return tags.map((t) => `<span class="tag">${t}</span>`).join('') + (m.released ? `<span class="muted small">${esc(m.released)}</span>` : '');
  }

  function modelRow(m) {
    const q = R.rowQuant(m, S.img.sel[m.id]);
    if (!q) return '';
    const several = m.quants.length > 1;
    const options = m.quants.map((x) => {
      let state = '';
      if (x.installed) state = ' · 已下载';
      else if (x.has_main) state = ' · 缺组件';
      const rec = several && x.quant === m.rec_quant ? tr('（推荐）') : '';
      return `<option value="${esc(x.quant)}"${x.quant === q.quant ? ' selected' : ''}>${esc(tr(R.qName(x.quant)))}${esc(rec)}${esc(tr(state))}</option>`;
    }).join('');
    let action;
    if (q.installed) {
      action = `<button class="btn sm" data-act="useImageModel" data-id="${esc(m.id)}" data-q="${esc(q.quant)}" data-kind="${esc(m.kind)}">已下载 · 去${m.kind === 'video' ? '生成' : '画图'}</button>` +
        `<button class="btn sm danger" data-act="delImageModel" data-id="${esc(m.id)}" data-q="${esc(q.quant)}" title="删除这个量化版本">删除</button>`;
    } else if (q.has_main) action = '<span class="tag amber">缺组件</span>';
    else action = dlSlot(`img:${m.id}:${q.quant}`, downloadButton(m, q));
    return `<div class="row img-row"><div class="row-main"><div class="row-name"><b data-noi18n>${esc(m.name)}</b>${tagsHtml(m)}</div>` +
      `<div class="row-desc" data-noi18n>${esc(m.org)} · ${esc(m.desc)}</div>` +
      `<div class="row-quant"><select class="input sm" data-change="imgQuant" data-id="${esc(m.id)}" aria-label="量化">${options}</select>` +
      `<span class="muted">共 ${fmtGB(q.bytes)}</span></div></div>` +
      `<div class="row-fit">${tierHtml(q)}<span class="muted small">${FIT_NOTES[q.tier] || ''}</span></div>` +
      `<div class="row-act">${action}</div>${missingPartsHtml(m, q)}</div>`;
  }

  function comfyCard() {
    const c = S.img.comfy;
    if (c === undefined) {
      S.img.comfy = null;
      invoke('comfy_summary', {}).then((summary) => {
        S.img.comfy = summary || null;
        changed('img');
      }, () => {});
    }
    if (!c || !c.ok) {
      return '<div class="card comfy-card"><b>已经装了 ComfyUI？</b>' +
        '<p>选择 ComfyUI 的文件夹后，里面下好的画图 / 视频模型、文本编码器、VAE、LoRA 可以直接用，不用重新下载，也不占额外空间。Quillark 只读取，不会修改或删除里面的文件。</p>' +
        (c && c.dir ? `<p class="note">之前选的文件夹找不到了：<span class="mono" data-noi18n>${esc(c.dir)}</span></p>` : '') +
        '<button class="btn sm" data-act="pickComfy">选择 ComfyUI 文件夹</button></div>';
    }
    return `<div class="card comfy-card"><b>正在使用 ComfyUI 的模型</b><p class="mono" data-noi18n>${esc(c.dir)}</p>` +
      `<p>认出 ${num(c.mains)} 个主体模型、${num(c.parts)} 个配套文件、${num(c.loras)} 个 LoRA（只读，不会改动）。用得上的模型下面会显示「已下载」或「本地文件」。</p>` +
      '<div class="row-btns"><button class="btn sm" data-act="pickComfy">换一个</button><button class="btn sm" data-act="clearComfy">不再使用</button></div></div>';
  }

  function imageModelsPane() {
    const img = S.img;
    let engine = '';
    if (img.engine === null) engine = imgEngineNotice();
    else if (img.engine) {
      engine = `<div class="card eng-line"><span>画图 / 视频引擎：<span data-noi18n>${esc(img.engine.tag)} · ${esc(img.engine.variant)}</span></span>` +
        dlSlot('sdengine', '<button class="btn sm" data-act="installImageEngine">检查更新</button>') + '</div>';
    }
    const section = (kind, title) => {
      const rows = (img.catalog || []).filter((m) => (m.kind || 'image') === kind).map(modelRow).join('');
      return `<h2>${title}</h2><div class="list">${rows}</div>`;
    };
    return '<div class="img-pane"><div class="pane-intro"><div><p>每个模型包含主体、文本编码器和 VAE，一键全部下载。按你的显卡推荐了合适的量化版本，也可以自己选。</p>' +
      '<p class="muted">已经在别处下好了画图 / 视频模型文件（GGUF、safetensors）？点右边「导入本地文件」，缺的配套文件会自动补下。</p></div>' +
      '<button class="btn sm" data-act="importImageFile">导入本地文件</button></div>' +
      engine + comfyCard() +
      (img.catalog ? section('image', '画图模型') + section('video', '视频模型') : '<p class="muted">正在读取…</p>') + '</div>';
  }

  // ---- Actions ----

  async function downloadImageModel(id, quant) {
    const dl = `img:${id}:${quant}`;
    if (S.downloads[dl] && S.downloads[dl].status === 'downloading') return;
    S.downloads[dl] = { id: dl, status: 'downloading', done: 0, total: 0, speed: 0, file_index: 0, file_count: 1, message: '' };
    if (vpnLikely() && !S.vpnToasted) {
      S.vpnToasted = true;
      toast('如果你在中国大陆，请务必关闭 VPN 之类的翻墙软件，否则无法实现加速效果！', 8000);
    }
    delete S.dlBase[dl];
    render();
    try {
      await call('download_image_model', { id, quant });
      delete S.downloads[dl];
      toast('模型下载完成');
      S.img.catalog = null;
      quiet(loadImageData(true));
    } catch (e) {
      const text = errText(e);
      const last = S.downloads[dl] || {};
      S.downloads[dl] = text === '已取消'
        ? { ...last, id: dl, status: 'cancelled' }
        : { id: dl, status: 'error', message: text, done: 0, total: 0, file_count: 0 };
    }
    render();
  }

  async function importImageFile(id, path) {
    let reply;
    try {
      reply = await invoke('import_image_file', { id: id || null, path: path || null });
    } catch (e) {
      const text = errText(e);
      if (text.startsWith('UNKNOWN_FAMILY|')) {
        const file = text.split('|').slice(2).join('|');
        quiet(loadImageData());
        quiet(askModal('imgPickModel', { path: file }));
      } else toast(firstLine(text), 6000);
      return;
    }
    if (!reply) return;
    if (S.modal && S.modal.step === 'imgPickModel') closeModal();
    S.img.sel[reply.id] = reply.quant;
    S.img.catalog = null;
    quiet(loadImageData(true));
    toast(`已导入：${reply.name} ${tr(R.qName(reply.quant))}。缺的配套文件点「下载」补齐`, 6000);
  }

  Object.assign(actions, {
    downloadImageModel(d) {
      quiet(downloadImageModel(d.id, d.q));
    },
    async delImageModel(d) {
      if (!confirm('删除这个模型？（几个模型共用的文本编码器和 VAE 会保留）')) return;
      try {
        await call('delete_image_model', { id: d.id, quant: d.q });
      } catch (e) {
        return;
      }
      quiet(loadImageData(true));
    },
    useImageModel(d) {
      const kind = d.kind === 'video' ? 'video' : 'image';
      imgForm(kind).model = `${d.id}|${d.q}`;
      saveImgForm(kind);
      go(kind);
    },
    importImageFile(d) {
      quiet(importImageFile(d.id, d.path));
    },
    importImagePicked() {
      const pick = $('#imgPickModel');
      if (pick && S.modal) quiet(importImageFile(pick.value, S.modal.path));
    },
    async importImageParts(d) {
      let names = [];
      try {
        names = await call('import_image_parts', { id: d.id });
      } catch (e) {
        return;
      }
      if (!Array.isArray(names) || !names.length) return;
      toast(`已导入：${names.join('、')}`);
      S.img.catalog = null;
      quiet(loadImageData(true));
    },
    async pickComfy() {
      let summary;
      try {
        summary = await call('pick_comfy_dir', {});
      } catch (e) {
        return;
      }
      if (!summary) return;
      S.img.comfy = summary;
      quiet(loadImageData(true));
      if (summary.ok) toast(`已读取 ComfyUI 文件夹：认出 ${num(summary.mains)} 个主体模型、${num(summary.parts)} 个配套文件、${num(summary.loras)} 个 LoRA`);
    },
    async clearComfy() {
      try {
        await call('clear_comfy_dir', {});
      } catch (e) {
        return;
      }
      S.img.comfy = { ok: false, dir: '' };
      quiet(loadImageData(true));
      toast('已不再使用 ComfyUI 文件夹（里面的文件没有任何改动）');
    },
  });

  Object.assign(changeHandlers, {
    imgQuant(el) {
      S.img.sel[el.dataset.id] = el.value;
      changed('img');
    },
  });

  Object.assign(modalSteps, {
    imgPickModel: (m) => {
      const name = String(m.path || '').split(/[\\/]/).pop();
      const options = (S.img.catalog || []).map((c) =>
        `<option value="${esc(c.id)}">${esc(c.name)}${c.kind === 'video' ? '（视频）' : '（画图）'}</option>`).join('');
      return `<h2>这个文件是哪个模型？</h2><p class="mono" data-noi18n>${esc(name)}</p>` +
        '<p>从文件名认不出来，请选一下它属于哪个模型（选错了会无法出图，可以再删掉重新导入）。</p>' +
        `<select class="input" id="imgPickModel">${options}</select>` +
        '<div class="modal-acts"><span class="grow"></span><button type="button" class="btn" data-act="closeModal">取消</button>' +
        '<button type="button" class="btn primary" data-act="importImagePicked">导入</button></div>';
    },
  });

  provides('imagegen', { imgEngineNotice, missingPartsHtml, imageModelsPane, downloadButton });
})();
