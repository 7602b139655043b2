// The image page ("画图") and the video page ("视频"): one builder for both, chosen by the current page
// (`mediaKind()`). A form on the left (model, prompt, negative prompt, size, LoRAs, steps, seed, count
// or duration, reference pictures, the generate button and the status line) and the gallery of that
// kind's works on the right; the image page's canvas mode draws ui/canvas/ in place of the form.
//
// A job (`generateImage`) claims the one job of the interface (IMG_JOB) before its first await, asks
// before it stops a running chat model, loads the engine when it runs another model, submits the job
// and puts the new works at the front of the history; its last step releases only its own claim.
// Typing stores the form without a redraw; the status line rewrites its own element once a second and
// on every "image-progress"; redraws keep the prompt's text, focus and caret.
//
// Offers: imgStatusHtml(kind), refreshImgStatus(), imgNoModel(kind, edit), galleryHtml(kind), openVideo(src),
// closeVideo(), pageImage(), EDIT_MODEL_HINT; and, to the canvas and the chat's media answers, in its
// namespace IMG_PAGE: pageHead(kind), modelOptions(kind, key), askStopChat(kind) (the confirmation before
// a running chat model is stopped), engineReady(id, quant), startEngineFor(claim, id, quant) (loads the
// engine under a job's claim; false once the claim is gone), jobEnded(claim, kind, error) (every job's
// last step), viewWorks(kind, path), fillFormPics(), stopImage().
const IMG_PAGE = (() => {
  const R = IMG_RULES;
  const J = IMG_JOB;
  const D = IMG_DATA;
  const KIND_WORD = R.KIND_WORD;
  const EDIT_MODEL_HINT = '想只改你说的地方（其余保持不变），请下载「Qwen-Image-Edit 改图」或「FLUX.2 klein」';
  const GALLERY_MAX = 120;

  const pct = (n) => `${Math.round(n * 100)}`;

  // ---- Head, model list, status line ----

  function pageHead(kind) {
    const word = KIND_WORD[kind];
    const modes = kind === 'image'
      ? '<div class="seg" role="group">' + [['form', '表单'], ['canvas', '画布']].map(([m, label]) =>
        `<button type="button" class="${S.img.mode === m ? 'on' : ''}" data-act="imgMode" data-m="${m}">${label}</button>`).join('') + '</div>'
      : '';
    const stop = S.img.status && S.img.status.running
      ? `<button class="btn sm" data-act="stopImage" title="释放模型占用的显存">停止${word}引擎</button>` : '';
    return `<div class="page-head"><div class="head-side"><h1>${kind === 'video' ? '生成视频' : '画图'}</h1>${modes}</div>` +
      `<div class="head-side">${stop}<button class="btn sm" data-act="openImagesDir">打开作品文件夹</button>` +
      `<button class="btn sm" data-act="go" data-page="models" data-tab="image">下载${word}模型</button></div></div>`;
  }

  // The options of a model list: every installed model and quantisation of the kind.
  function modelOptions(kind, key) {
    return installedImageModels(kind).map(({ m, q, key: k }) => {
      let ability = '';
      if (kind === 'image' && m.edit_only) ability = tr('（只能改图）');
      else if (kind === 'image' && m.edit) ability = tr('（能画也能改图）');
      return `<option value="${esc(k)}"${k === key ? ' selected' : ''}>${esc(m.name)} · ${esc(tr(R.qName(q.quant)))}${esc(ability)}</option>`;
    }).join('');
  }

  function imgStatusHtml(kind) {
    const img = S.img;
    if (img.error && (!img.errorKind || img.errorKind === kind)) {
      return `<div class="img-err"><span class="pre">${esc(img.error)}</span> ` +
        '<a href="#" class="link" data-act="showImgLog">查看完整日志</a></div>';
    }
    if (!img.busy || img.busyKind !== kind) return '';
    const secs = R.fmtSecs((Date.now() - img.t0) / 1000);
    const spin = '<i class="spin" aria-hidden="true"></i>';
    if (img.busy === 'loading') return `<div class="img-busy">${spin}<span>正在加载${KIND_WORD[kind]}模型…（第一次要几十秒） ${secs}</span></div>`;
    if (img.busy === 'generating') {
      const p = img.progress;
      const step = p ? ` · 第 ${p[0]}/${p[1]} 步` : '…';
      const bar = p && p[1] > 0 ? `<div class="bar thin img-prog"><span style="width:${Math.min(100, Math.round((p[0] * 100) / p[1]))}%"></span></div>` : '';
      return `<div class="img-busy">${spin}<span>正在生成${step} · ${secs}</span></div>${bar}`;
    }
    return `<div class="img-busy">${spin}<span>准备中…</span></div>`;
  }

  // Rewrites the status line in place.
  function refreshImgStatus() {
    const el = $('#imgStatus');
    if (el) el.innerHTML = imgStatusHtml(el.dataset.kind);
  }

  // ---- The job, shared with the canvas ----

  // The system confirmation before a job stops the running chat model (starting the engine stops it).
  function askStopChat(kind) {
    return confirm(kind === 'video'
      ? '生成视频需要占用显存，先停止正在运行的对话模型吗？\n（完成以后可以在「运行」页重新启动）'
      : '画图需要占用显存，先停止正在运行的对话模型吗？\n（完成以后可以在「运行」页重新启动）');
  }

  function engineReady(id, quant) {
    const st = S.img.status || {};
    return !!(st.running && st.ready && st.model === id && st.quant === quant);
  }

  // Loads the engine for a model unless it runs it already; false when the claim was released meanwhile.
  // A failure is shown as a toast, unless `quiet` (the chat's media answers show it in the answer).
  async function startEngineFor(claim, id, quant, { quiet: silent = false } = {}) {
    if (engineReady(id, quant)) return J.jobOwns(claim);
    if (!J.jobPhase(claim, 'loading')) return false;
    changed('img');
    S.img.status = (await (silent ? invoke : call)('start_image', { id, quant })) || {};
    try {
      S.server = await invoke('server_status', {});
      changed('server');
    } catch (e) {
      // The old status stays.
    }
    return J.jobOwns(claim);
  }

  // The last step of every page job: the error of a job that still holds its claim, the release, the
  // engine status asked again, the page drawn.
  async function jobEnded(claim, kind, error) {
    if (error !== undefined && J.jobOwns(claim)) {
      S.img.error = R.firstLines(errText(error), 14);
      S.img.errorKind = kind;
    }
    J.jobRelease(claim);
    try {
      S.img.status = (await invoke('image_status', {})) || {};
    } catch (e) {
      S.img.status = {};
    }
    D.imgChanged();
  }

  function pictureRequest(m, form) {
    return {
      prompt: String(form.prompt || '').trim(),
      negative_prompt: String(form.negative || '').trim(),
      steps: Number(form.steps) > 0 ? Math.round(Number(form.steps)) : m.steps,
      seed: R.seedOf(form.seed),
    };
  }

  async function generateImage() {
    const kind = mediaKind();
    const form = imgForm(kind);
    const [id, quant] = R.splitKey(form.model);
    const m = D.imgEntry(id);
    if (!m || !String(form.prompt || '').trim()) return;
    const claim = J.jobClaim(kind, refreshImgStatus);
    if (!claim) return;
    changed('img');
    let failure;
    try {
      if (S.server.running && !askStopChat(kind)) return;
      S.img.error = '';
      S.img.errorKind = '';
      if (!(await startEngineFor(claim, id, quant))) return;
      const base = pictureRequest(m, form);
      let req;
      if (kind === 'video') {
        const [, width, height] = R.vidRowFor(form.size, m.hd);
        req = {
          ...base, width, height, frames: R.vidFrames(m.fps, form.secs),
          init_image: m.i2v && form.initImage ? form.initImage : null,
          end_image: m.end_frame && form.endImage ? form.endImage : null,
          ref_images: m.refs > 0 ? (form.refImages || []).slice() : [],
          loras: R.activeLoras(form.loras, S.img.loras),
        };
      } else {
        let { w: width, h: height } = R.imgDims(form);
        let ref = null;
        if (form.refImage) {
          const prep = await prepRef(form.refImage);
          ({ w: width, h: height } = prep);
          ref = prep.data;
        }
        req = {
          ...base, width, height, cfg_scale: m.cfg, count: Number(form.count) || 1, ref_image: ref,
          strength: form.strength === undefined || form.strength === '' ? 0.6 : Number(form.strength),
          loras: R.activeLoras(form.loras, S.img.loras),
        };
      }
      if (!J.jobPhase(claim, 'generating')) return;
      changed('img');
      const records = await call(kind === 'video' ? 'generate_video' : 'generate_image', { req });
      S.img.history = [...(records || []), ...(S.img.history || [])];
      if (kind === 'video') toast('视频生成好了');
    } catch (e) {
      failure = e;
    } finally {
      await jobEnded(claim, kind, failure);
    }
  }

  function stopImage() {
    quiet(invoke('stop_image', {}));
    S.img.status = {};
    const stopped = J.jobStop();
    if (stopped) {
      S.img.error = '已停止';
      S.img.errorKind = stopped.kind;
    }
    D.imgChanged();
  }

  function cancelVideo() {
    if (S.img.busy !== 'generating') {
      stopImage();
      return;
    }
    quiet(invoke('cancel_video', {}));
    toast('正在取消…');
  }

  // ---- Form parts ----

  function sizeHtml(kind, m, form) {
    if (kind === 'video') {
      const row = R.vidRowFor(form.size, m.hd);
      const chips = R.vidRows(m.hd).map(([k, w, h]) =>
        `<button type="button" class="chip${k === row[0] ? ' on' : ''}" data-act="imgSize" data-k="${esc(k)}" title="${w}×${h}">${k}</button>`).join('');
      return `<div class="field"><span>画面尺寸</span><div class="chips">${chips}</div></div>`;
    }
    if (form.refImage) return '<div class="field"><span>画面比例</span><p class="muted small">跟随参考图片的比例</p></div>';
    const res = form.res || '1K';
    const ratios = res === 'custom' ? '' : '<div class="chips">' + R.IMG_SIZES.map(([k]) =>
      `<button type="button" class="chip${k === (form.size || '1:1') ? ' on' : ''}" data-act="imgSize" data-k="${esc(k)}">${k}</button>`).join('') + '</div>';
    const resChips = '<div class="chips">' + [['1K', '1K'], ['2K', '2K'], ['4K', '4K'], ['custom', '自定义']].map(([k, label]) =>
      `<button type="button" class="chip${k === res ? ' on' : ''}" data-act="imgRes" data-k="${k}">${label}</button>`).join('') + '</div>';
    const custom = res === 'custom'
      ? '<div class="img-wh">' + ['cw', 'ch'].map((f) =>
        `<input class="input" type="number" min="256" max="4096" step="64" data-imgf="${f}" value="${esc(form[f] ?? '')}" placeholder="1024" ` +
        `aria-label="${f === 'cw' ? '宽' : '高'}">`).join('<span>×</span>') + '</div>'
      : '';
    return `<div class="field"><span>画面比例和清晰度</span>${ratios}${resChips}${custom}<p class="muted small" id="imgDimsNote">${dimsNote(form)}</p></div>`;
  }

  function dimsNote(form) {
    const { w, h } = R.imgDims(form);
    let note = `<span>实际尺寸 ${w}×${h}</span>`;
    if (w * h > 6000000) note += '<span>。4K 出图比 1K 慢十几倍、显存占用也大很多，建议先用 1K 出满意的图，再用同样的种子出 4K</span>';
    else if (w * h > 2500000) note += '<span>。2K 比 1K 慢 3–4 倍</span>';
    if (form.res === 'custom') note += '<span>（宽高会自动取 64 的倍数）</span>';
    return note;
  }

  function loraHtml(kind, form) {
    const files = S.img.loras || [];
    const names = new Set(files.map((f) => f.name));
    const chosen = form.loras || [];
    const shown = chosen.map((l, i) => [l, i]).filter(([l]) => names.has(l.name));
    const rows = shown.map(([l, i]) => {
      const w = Number(l.weight) || 0;
      return `<div class="lora-row"><span class="lora-name" data-noi18n>${esc(l.name)}</span>` +
        `<input type="range" min="0" max="1.5" step="0.05" value="${w}" data-change="loraWeight" data-i="${i}" aria-label="${esc(l.name)}">` +
        `<span class="mono" id="lw-${i}">${w.toFixed(2)}</span>` +
        `<button type="button" class="chip-x" data-act="delLora" data-i="${i}" aria-label="${esc(`移除 ${l.name}`)}">✕</button></div>`;
    }).join('');
    const free = files.filter((f) => !chosen.some((l) => l.name === f.name));
    const add = free.length
      ? '<select class="input" data-change="addLora"><option value="">＋ 选一个 LoRA…</option>' +
        free.map((f) => `<option value="${esc(f.name)}">${esc(f.name)}（${esc(fmtSize(f.size))}）</option>`).join('') + '</select>'
      : '';
    const help = kind === 'video'
      ? 'LoRA 要和当前模型配套（例如 Wan2.2 的 LoRA 只能配 Wan2.2），否则没效果或报错。强度一般 0.6–1。'
      : 'LoRA 要和当前模型配套（例如 FLUX 的 LoRA 只能配 FLUX），否则没效果或报错。强度一般 0.6–1。';
    return `<details class="lora-box"${shown.length ? ' open' : ''}><summary>${shown.length ? `LoRA（已选 ${shown.length} 个）` : 'LoRA（可选）'}</summary>` +
      `${rows}${add}<div class="row-btns"><button type="button" class="btn sm" data-act="importLora">导入 LoRA 文件</button>` +
      `<button type="button" class="btn sm" data-act="openLoraDir">打开 LoRA 文件夹</button></div><p class="muted small">${help}</p></details>`;
  }

  // A chosen picture of the form: an <img> filled from the form after drawing (fillFormPics).
  const formPic = (field, i, clearAct) => `<div class="ref-pic"><img alt="" data-formpic="${field}"${i === undefined ? '' : ` data-i="${i}"`}>` +
    `<button type="button" class="${i === undefined ? 'btn sm' : 'chip-x'}" data-act="${clearAct}"${i === undefined ? '' : ` data-i="${i}"`}>${i === undefined ? '去掉' : '✕'}</button></div>`;

  function videoPicturesHtml(m, form) {
    let html = '';
    if (m.i2v) {
      html += `<div class="field"><span>第一帧图片${m.edit_only ? '（必填）' : '（可选）'}</span>` +
        (form.initImage ? formPic('initImage', undefined, 'clearInitImage')
          : '<button type="button" class="btn ref-add" data-act="pickInitImage">上传一张图片，让它动起来</button>') +
        `<p class="muted small">${m.edit_only ? '这个模型是图生视频：上传一张图片，再描述它怎么动。' : '不上传就是根据文字生成视频。'}` +
        `${m.audio ? '会同时生成声音，可以在描述里写对白、音效或背景音乐。' : ''}</p></div>`;
    }
    if (m.end_frame) {
      html += '<div class="field"><span>最后一帧图片（可选）</span>' +
        (form.endImage ? formPic('endImage', undefined, 'clearEndImage')
          : '<button type="button" class="btn ref-add" data-act="pickInitImage" data-slot="end">上传最后一帧（首尾帧：从第一帧变到这一帧）</button>') + '</div>';
    }
    if (m.refs > 0) {
      const refs = form.refImages || [];
      html += `<div class="field"><span>参考图片（1–${m.refs} 张，必填）</span><div class="ref-tiles">` +
        refs.map((_, i) => formPic('refImages', i, 'delVidRef')).join('') +
        (refs.length < m.refs ? '<button type="button" class="ref-tile-add" data-act="pickVidRefs" aria-label="添加参考图片">＋</button>' : '') +
        '</div><p class="muted small">上传人物、商品或场景的照片（可以一次选多张），再在描述里说他们在视频里做什么，例如：图 1 的女孩拿着图 2 的杯子在图 3 的咖啡馆里喝咖啡。' +
        `${m.audio ? '会同时生成声音。' : ''}</p></div>`;
    }
    html += `<p class="muted small">时长可以填 1–${R.VID_MAX_SECS} 秒。视频生成比较慢：4090 上 2 秒视频大约需要 1–3 分钟，时长翻倍耗时和显存占用也会明显增加。</p>`;
    if (String(m.id).startsWith('wan')) html += '<p class="muted small">Wan 模型按 5 秒左右训练，超过 5 秒画面可能变差。</p>';
    return html;
  }

  function pictureRefHtml(m, form) {
    let help = '';
    if (m.edit) help = '例如：把背景换成海边 / 给她戴上墨镜 / 把图里的字改成“新年快乐”。';
    else if (!form.refImage) help = `${EDIT_MODEL_HINT}。`;
    let strength = '';
    if (form.refImage && !m.edit) {
      const s = form.strength === undefined || form.strength === '' ? 0.6 : Number(form.strength);
      strength = `<div class="field"><span>重画幅度：${pct(s)}%（越大越不像原图）</span>` +
        `<input type="range" min="0.2" max="0.95" step="0.05" value="${s}" data-change="imgStrength" aria-label="重画幅度"></div>`;
    }
    return `<div class="field"><span>${m.edit_only ? '要修改的图片' : '参考图片（可选）'}</span>` +
      (form.refImage ? formPic('refImage', undefined, 'clearRefImage')
        : `<button type="button" class="btn ref-add" data-act="pickRefImage">${m.edit ? '上传一张图片，用一句话修改它' : '上传一张图片，在它的基础上重画'}</button>`) +
      (help ? `<p class="muted small">${help}</p>` : '') + `</div>${strength}`;
  }

  function goHtml(kind, m, form) {
    const b = R.goButton(kind, m, form, S.img);
    return `<button type="button" id="imgGo" class="btn primary lg img-go" data-act="${b.act}"${b.disabled ? ' disabled' : ''}>${b.text}</button>`;
  }

  // The generate button's state after typing, without a redraw.
  function refreshGo() {
    const el = $('#imgGo');
    const kind = mediaKind();
    const form = imgForm(kind);
    const m = D.imgEntry(R.splitKey(form.model)[0]);
    if (!el || !m) return;
    const b = R.goButton(kind, m, form, S.img);
    el.textContent = b.text;
    el.dataset.act = b.act;
    el.disabled = b.disabled;
  }

  function formHtml(kind, m, form) {
    const video = kind === 'video';
    const steps = Number(form.steps) > 0 ? form.steps : m.steps;
    const neg = String(form.negative || '');
    return '<div class="img-form card">' +
      `<label class="field"><span data-i18n-ctx="field">模型</span><select class="input" data-change="imgModel">${modelOptions(kind, form.model)}</select></label>` +
      `<label class="field"><span>${video ? '描述视频里发生的事' : '描述你想要的画面'}</span>` +
      `<textarea class="input img-prompt" id="imgPrompt" rows="4" data-imgf="prompt" placeholder="${video
        ? '例如：一只橘猫在草地上追蝴蝶，镜头跟随，阳光明媚，电影感' : '例如：一只橘猫在樱花树下睡觉，阳光透过花瓣，水彩风格'}">${esc(form.prompt)}</textarea>` +
      `<span class="muted small">${m.id === 'flux1-schnell' ? 'FLUX 对英文提示词效果最好。' : '可以直接写中文。'}` +
      `${video ? '写清楚主体、动作、镜头和氛围，效果更好。' : '写清楚主体、场景、风格、光线，效果更好。'}</span></label>` +
      `<details class="neg-box"${neg ? ' open' : ''}><summary>不想出现的内容（反向提示词）</summary>` +
      `<textarea class="input" rows="2" data-imgf="negative" placeholder="${video ? '例如：画面闪烁，模糊，变形，静止不动，字幕，水印'
        : '例如：模糊，变形，多余的手指，水印'}">${esc(neg)}</textarea></details>` +
      sizeHtml(kind, m, form) + loraHtml(kind, form) +
      '<div class="img-nums">' +
      `<label class="field"><span>步数</span><input class="input" type="number" min="1" max="60" data-imgf="steps" value="${esc(steps)}"></label>` +
      (video
        ? `<label class="field"><span>时长（秒）</span><input class="input" type="number" min="1" max="${R.VID_MAX_SECS}" step="1" data-change="vidSecs" value="${esc(R.vidSecsOf(form.secs))}"></label>`
        : `<label class="field"><span>张数</span><select class="input" data-change="imgCount">${[1, 2, 3, 4].map((n) =>
          `<option value="${n}"${Number(form.count || 1) === n ? ' selected' : ''}>${n}</option>`).join('')}</select></label>`) +
      `<label class="field"><span>种子</span><input class="input" data-imgf="seed" value="${esc(form.seed)}" placeholder="随机"></label></div>` +
      (video ? videoPicturesHtml(m, form) : pictureRefHtml(m, form)) +
      goHtml(kind, m, form) + `<div id="imgStatus" class="img-status" data-kind="${kind}" role="status">${imgStatusHtml(kind)}</div></div>`;
  }

  // ---- Gallery ----

  function workDetails(r) {
    const size = `${num(r.width)}×${num(r.height)}`;
    if ((r.kind || 'image') === 'video') {
      const dur = num(r.fps) > 0 ? `${(num(r.frames) / num(r.fps)).toFixed(1)} 秒` : '';
      return `${size} · ${dur} · 用时 ${R.fmtSecs(r.secs)}`;
    }
    return `${size} · ${R.fmtSecs(r.secs)}`;
  }

  function workCard(r) {
    const path = esc(r.path);
    const ratio = `${Math.max(1, num(r.width))} / ${Math.max(1, num(r.height))}`;
    const media = /\.webm$/i.test(r.path)
      ? `<video id="${videoId(r.path)}" data-thumb="${path}" muted loop autoplay playsinline></video><span class="play-badge" aria-hidden="true">▶</span>`
      : `<img data-thumb="${path}" alt="">`;
    return `<div class="gcard"><div class="gthumb" style="aspect-ratio:${ratio}" data-act="viewGen" data-path="${path}" tabindex="0" role="button">${media}</div>` +
      `<div class="img-p" title="${esc(r.prompt)}">${esc(r.prompt)}</div>` +
      `<div class="gmeta muted small"><span data-noi18n>${esc(r.model)}</span> · ${esc(workDetails(r))}</div>` +
      `<div class="glinks"><a href="#" class="link" data-act="reuseGen" data-path="${path}" title="用它的提示词和种子">复用</a>` +
      `<a href="#" class="link" data-act="copyGenPrompt" data-path="${path}">复制提示词</a>` +
      `<a href="#" class="link danger" data-act="delGen" data-path="${path}">删除</a></div></div>`;
  }

  function galleryHtml(kind) {
    const works = historyOf(kind).slice(0, GALLERY_MAX);
    if (!works.length) {
      return `<div class="gallery-empty empty"><div class="big" aria-hidden="true">${kind === 'video' ? '🎬' : '🎨'}</div>` +
        `<b>生成的${kind === 'video' ? '视频' : '图片'}会显示在这里</b><span class="muted">同时自动保存在电脑上，点「打开作品文件夹」可以找到</span></div>`;
    }
    return `<div class="gallery">${works.map(workCard).join('')}</div>`;
  }

  // Opens a work: a video in the video player, a picture in the viewer over the pictures of its kind.
  async function viewWorks(kind, path) {
    if (/\.webm$/i.test(path)) {
      try {
        openVideo((await D.thumbOf(path)).url);
      } catch (e) {
        toast(errText(e), 5000);
      }
      return;
    }
    const list = historyOf(kind).filter((r) => !/\.webm$/i.test(r.path)).slice(0, GALLERY_MAX);
    const items = list.map((r) => ({
      name: String(r.prompt || '').slice(0, 40),
      path: r.path,
      thumb: S.img.thumbs[r.path] || '',
      read: () => invoke('read_image', { path: r.path }),
    }));
    openViewer(items, Math.max(0, list.findIndex((r) => r.path === path)));
  }

  // ---- Video player ----

  let videoEl = null;

  function closeVideo() {
    if (!videoEl || !videoEl.classList.contains('on')) return;
    videoEl.classList.remove('on');
    const v = videoEl.querySelector('video');
    v.pause();
    v.removeAttribute('src');
    document.removeEventListener('keydown', videoKeys, true);
  }

  function videoKeys(ev) {
    if (ev.key === 'Escape') closeVideo();
  }

  function openVideo(src) {
    if (!videoEl) {
      videoEl = document.createElement('div');
      videoEl.id = 'vidViewer';
      videoEl.className = 'vid-viewer';
      videoEl.innerHTML = '<video controls autoplay loop playsinline></video>' +
        '<button type="button" class="vw-btn vv-x" aria-label="关闭（Esc）" title="关闭（Esc）">✕</button>';
      videoEl.addEventListener('click', (ev) => {
        if (ev.target === videoEl || ev.target.closest('.vv-x')) closeVideo();
      });
      document.body.appendChild(videoEl);
    }
    const v = videoEl.querySelector('video');
    v.src = src;
    videoEl.classList.add('on');
    document.addEventListener('keydown', videoKeys, true);
    quiet(v.play());
  }

  // ---- No-model card ----

  function imgNoModel(kind, edit) {
    const word = edit ? '改图' : KIND_WORD[kind];
    const catalog = S.img.catalog || [];
    const partial = [];
    for (const m of catalog) {
      if ((m.kind || 'image') !== kind) continue;
      for (const q of m.quants || []) if (q.has_main && !q.installed) partial.push({ m, q });
    }
    if (partial.length) {
      return '<div class="card nomodel">' + partial.map(({ m, q }) =>
        `<div class="nm-row"><b><span data-noi18n>${esc(m.name)}</span> · ${esc(R.qName(q.quant))}</b>${missingPartsHtml(m, q)}</div>`).join('') + '</div>';
    }
    const recs = R.recommendedOf(catalog, kind, edit);
    const rows = recs.map(({ m, q }) => `<div class="row"><div class="row-main"><b data-noi18n>${esc(m.name)}</b>` +
      `<span class="row-desc">${esc(m.desc)}</span></div><div class="row-fit">${tierHtml(q)}</div>` +
      `<div class="row-act">${dlSlot(`img:${m.id}:${q.quant}`, downloadButton(m, q))}</div></div>`).join('');
    return `<div class="card nomodel"><h3>还没有${word}模型</h3>` +
      (recs.length ? `<p>按你的电脑推荐：</p><div class="list">${rows}</div>` : '<p class="muted">你的电脑显存和内存不太够，可以去模型页看看全部模型。</p>') +
      `<a href="#" class="link" data-act="go" data-page="models" data-tab="image">查看全部${word}模型 →</a></div>`;
  }

  // ---- The page ----

  function pageImage() {
    const kind = mediaKind();
    const img = S.img;
    const head = pageHead(kind);
    const open = (cls, body) => `<div class="page img-page${cls}">${head}${body}</div>`;
    if (!img.catalog || img.engine === undefined) return open('', '<p class="muted">正在读取…</p>');
    const models = installedImageModels(kind);
    if (img.engine === null) return open('', imgEngineNotice() + (models.length ? '' : imgNoModel(kind, false)));
    if (!models.length) return open('', imgNoModel(kind, false));
    const form = imgForm(kind);
    if (!models.some((x) => x.key === form.model)) {
      form.model = models[0].key;
      saveImgForm(kind);
    }
    const m = D.imgEntry(R.splitKey(form.model)[0]);
    if (kind === 'image' && img.mode === 'canvas' && later('pageCanvas')) return callLater('pageCanvas', head, m, form);
    return open('', `<div class="img-cols">${formHtml(kind, m, form)}<div class="img-gallery">${galleryHtml(kind)}</div></div>`);
  }

  // Sets the form's chosen pictures into their elements (never written into markup).
  function fillFormPics() {
    const form = imgForm(mediaKind());
    for (const el of document.querySelectorAll('[data-formpic]')) {
      const v = form[el.dataset.formpic];
      const src = Array.isArray(v) ? v[Number(el.dataset.i)] : v;
      if (src && el.getAttribute('src') !== src) el.src = src;
    }
  }

  // ---- Typing into the form ----

  document.addEventListener('input', (ev) => {
    const el = ev.target && ev.target.closest ? ev.target.closest('[data-imgf]') : null;
    if (!el || (S.page !== 'image' && S.page !== 'video')) return;
    const kind = mediaKind();
    imgForm(kind)[el.dataset.imgf] = el.value;
    saveImgForm(kind);
    if (el.dataset.imgf === 'cw' || el.dataset.imgf === 'ch') {
      const note = $('#imgDimsNote');
      if (note) note.innerHTML = dimsNote(imgForm(kind));
    }
    if (el.dataset.imgf === 'prompt') refreshGo();
  });

  quiet(listen('image-progress', (e) => {
    if (!J.jobProgress(e.payload)) return;
    refreshImgStatus();
    callLater('chatJobRefresh');
  }));

  // ---- Actions ----

  const formOf = () => imgForm(mediaKind());
  const store1 = () => saveImgForm(mediaKind());

  async function pickFormPictures(exts, multiple) {
    const files = await choosePictures(exts, multiple);
    const out = [];
    for (const f of files) out.push(await fileData(f));
    return out.filter(Boolean);
  }

  Object.assign(actions, {
    imgSize(d) {
      formOf().size = d.k;
      store1();
      changed('img');
    },
    imgRes(d) {
      const form = formOf();
      if (d.k === 'custom' && form.res !== 'custom') {
        const { w, h } = R.imgDims(form);
        form.cw = String(w);
        form.ch = String(h);
      }
      form.res = d.k;
      store1();
      changed('img');
    },
    delLora(d) {
      formOf().loras.splice(Number(d.i), 1);
      store1();
      changed('img');
    },
    async importLora() {
      let names = [];
      try {
        names = await call('import_lora', {});
      } catch (e) {
        return;
      }
      if (!Array.isArray(names) || !names.length) return;
      try {
        S.img.loras = await invoke('list_loras', {});
      } catch (e) {
        // The old list stays.
      }
      const form = formOf();
      form.loras = form.loras || [];
      for (const file of names) {
        const name = String(file).replace(/\.[^.]*$/, '');
        if (!form.loras.some((l) => l.name === name)) form.loras.push({ name, weight: 1 });
      }
      store1();
      toast(S.img.status && S.img.status.running
        ? '已导入。正在运行的引擎要重启后才能用新的 LoRA：点右上角「停止引擎」，下次生成会自动重新加载' : '已导入 LoRA', 6000);
      changed('img');
    },
    async openLoraDir() {
      try {
        const path = await invoke('lora_dir_path', {});
        await call('open_path', { path });
      } catch (e) {
        // Shown by the call.
      }
    },
    async pickRefImage() {
      const [data] = await pickFormPictures(['png', 'jpg', 'jpeg', 'webp', 'bmp'], false);
      if (!data) return;
      formOf().refImage = (await makeThumb(data, 2048)) || data;
      changed('img');
    },
    clearRefImage() {
      formOf().refImage = '';
      changed('img');
    },
    async pickInitImage(d) {
      const [data] = await pickFormPictures(['png', 'jpg', 'jpeg', 'webp'], false);
      if (!data) return;
      const form = imgForm('video');
      const m = D.imgEntry(R.splitKey(form.model)[0]);
      const [, w, h] = R.vidRowFor(form.size, !!(m && m.hd));
      try {
        form[d.slot === 'end' ? 'endImage' : 'initImage'] = await fitImage(data, w, h);
      } catch (e) {
        toast('图片读取失败');
      }
      changed('img');
    },
    clearInitImage() {
      imgForm('video').initImage = '';
      changed('img');
    },
    clearEndImage() {
      imgForm('video').endImage = '';
      changed('img');
    },
    async pickVidRefs() {
      const form = imgForm('video');
      const m = D.imgEntry(R.splitKey(form.model)[0]);
      const limit = m ? m.refs : 4;
      const files = await choosePictures(['png', 'jpg', 'jpeg', 'webp', 'bmp'], true);
      form.refImages = form.refImages || [];
      for (const f of files) {
        if (form.refImages.length >= limit) break;
        const jpeg = await toJpeg(await fileData(f), 1024);
        if (jpeg) form.refImages.push(jpeg);
      }
      changed('img');
    },
    delVidRef(d) {
      imgForm('video').refImages.splice(Number(d.i), 1);
      changed('img');
    },
    generateImage() {
      quiet(generateImage());
    },
    stopImage() {
      stopImage();
    },
    cancelVideo() {
      cancelVideo();
    },
    openImagesDir() {
      quiet(call('open_images_dir', {}));
    },
    async showImgLog() {
      let lines = [];
      try {
        lines = await invoke('image_logs', {});
      } catch (e) {
        lines = [];
      }
      const text = Array.isArray(lines) && lines.length ? lines.join('\n') : '';
      await askModal('imgLog', { text, wide: true });
    },
    copyImgLog() {
      const text = S.modal && S.modal.text;
      quiet(navigator.clipboard.writeText(text || '').then(() => toast('日志已复制')));
    },
    viewGen(d) {
      quiet(viewWorks(mediaKind(), d.path));
    },
    reuseGen(d) {
      const rec = recByPath(d.path);
      if (!rec) return;
      const kind = rec.kind || 'image';
      S.img.forms[kind] = R.reuseForm(kind, imgForm(kind), rec);
      saveImgForm(kind);
      if (d.open) {
        go(kind);
        toast('已填入它的提示词和种子，可以调整后重新生成');
      } else {
        changed('img');
        toast('已填入它的提示词和种子');
      }
    },
    copyGenPrompt(d) {
      const rec = recByPath(d.path);
      quiet(navigator.clipboard.writeText(rec ? rec.prompt || '' : '').then(() => toast('已复制提示词')));
    },
    async delGen(d) {
      if (!confirm('删除这个作品？（电脑上的文件也会删除）')) return;
      try {
        await call('delete_image', { path: d.path });
      } catch (e) {
        return;
      }
      S.img.history = (S.img.history || []).filter((r) => r.path !== d.path);
      D.dropThumb(d.path);
      changed('img');
    },
  });

  Object.assign(changeHandlers, {
    imgModel(el) {
      const form = formOf();
      form.model = el.value;
      form.steps = 0;
      store1();
      changed('img');
    },
    imgCount(el) {
      formOf().count = Number(el.value) || 1;
      store1();
    },
    imgStrength(el) {
      formOf().strength = Number(el.value);
      store1();
      changed('img');
    },
    vidSecs(el) {
      const secs = R.vidSecsOf(el.value);
      imgForm('video').secs = secs;
      el.value = String(secs);
      saveImgForm('video');
    },
    addLora(el) {
      const form = formOf();
      form.loras = form.loras || [];
      if (el.value && !form.loras.some((l) => l.name === el.value)) form.loras.push({ name: el.value, weight: 1 });
      store1();
      changed('img');
    },
    loraWeight(el) {
      const form = formOf();
      const l = (form.loras || [])[Number(el.dataset.i)];
      if (!l) return;
      const v = Number(el.value);
      l.weight = Number.isFinite(v) ? Math.min(2, Math.max(-2, v)) : 0;
      store1();
      const out = document.getElementById(`lw-${el.dataset.i}`);
      if (out) out.textContent = l.weight.toFixed(2);
    },
  });

  Object.assign(modalSteps, {
    imgLog: {
      wide: true,
      build: (m) => '<h2>画图 / 视频引擎日志</h2>' +
        `<pre class="logs img-log" data-noi18n>${m.text ? esc(m.text) : esc(tr('还没有日志'))}</pre>` +
        '<div class="modal-acts"><button type="button" class="btn" data-act="copyImgLog">复制日志</button>' +
        '<span class="grow"></span><button type="button" class="btn primary" data-act="closeModal">关闭</button></div>',
    },
  });

  // ---- The two pages ----

  // A gallery video's element id: kept across redraws so it plays on.
  function videoId(path) {
    let h = 5381;
    for (const ch of String(path)) h = ((h * 33) ^ ch.codePointAt(0)) >>> 0;
    return `gv-${h.toString(36)}`;
  }

  // What the prompt field held across a redraw: its focus and caret.
  function savePrompt() {
    const el = document.activeElement;
    if (!el || (el.id !== 'imgPrompt' && el.id !== 'cvPrompt')) return null;
    return { id: el.id, start: el.selectionStart, end: el.selectionEnd };
  }

  function restorePage(saved) {
    fillFormPics();
    callLater('mountBoard');
    fillThumbs();
    const el = saved && document.getElementById(saved.id);
    if (el) {
      el.focus({ preventScroll: true });
      el.setSelectionRange(saved.start, saved.end);
    }
  }

  function mediaPage(kind) {
    return {
      build: () => pageImage(),
      shows: ['img', 'canvas', 'server', 'overview'],
      // The canvas board and the gallery's videos live on across redraws.
      get keep() {
        return ['#cvBoard', ...historyOf(kind).slice(0, GALLERY_MAX).filter((r) => /\.webm$/i.test(r.path)).map((r) => `#${videoId(r.path)}`)];
      },
      enter() {
        quiet(loadImageData());
      },
      save: savePrompt,
      restore: restorePage,
    };
  }

  PAGES.image = mediaPage('image');
  PAGES.video = mediaPage('video');

  provides('imagegen', { EDIT_MODEL_HINT, imgNoModel, imgStatusHtml, refreshImgStatus, galleryHtml, openVideo, closeVideo, pageImage });
  return Object.freeze({ pageHead, modelOptions, askStopChat, engineReady, startEngineFor, jobEnded, viewWorks, fillFormPics, stopImage });
})();
