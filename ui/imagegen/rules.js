// The image and video pages' pure rules: size tables and the picture size of a form, video duration
// and frame count, seeds, the display name of a quantisation, the LoRAs a job sends, the stored forms,
// what "复用" writes into a form, and durations as the pages show them.
//
// Nothing here touches the page, the state record or the native side: every rule takes what it reads
// as arguments, so the node tests load this file alone (tests/ui/imagegen.test.mjs). The pages, the
// canvas and the chat's media answers use these same rules (one copy each):
//
//   IMG_SIZES       [key, base width, base height] of the 1K size per aspect ratio; KIND_WORD  画图 / 视频
//   IMG_RES         pixel budget per resolution key ("1K", "2K", "4K"; "custom" takes typed sizes)
//   VID_SIZES       [key, width, height, needs a 720P model]
//   imgDims(form)   {w, h} of a picture form          vidSecsOf(v)       duration clamp, 1..20 s
//   vidFrames(fps, secs)  frames of a duration           seedOf(text)      the seed sent, -1 = random
//   qName(quant)    display name of a quantisation     activeLoras(chosen, files)  the LoRAs sent
//   refSize(w, h)   the size a reference picture is prepared at (about one megapixel)
//   jpegSize(w, h, limit)  the size `toJpeg` draws at (multiples of 8)
//   formDefaults(kind), formFrom(kind, stored), storedForm(form)   the form records and their stored form
//   reuseForm(kind, form, rec)   the form after "复用" of a work          fmtSecs(secs)   "12s", "2 分 5 秒"
//   vidRows(hd), vidRowFor(key, hd)   the video sizes a model offers, the row a form's size stands for
//   splitKey(key)   [model id, quantisation] of a model key "id|quant"
//   installedOf(catalog, kind)   the installed quantisations {m, q, key}   rowQuant(m, picked)   a row's quantisation
//   recommendedOf(catalog, kind, edit)   the no-model card's models        firstLines(text, n)
//   goButton(kind, m, form, job)   the generate button {text, act, disabled}
const IMG_RULES = (() => {
  const IMG_SIZES = Object.freeze([
    ['1:1', 1024, 1024],
    ['3:4', 896, 1152],
    ['4:3', 1152, 896],
    ['9:16', 768, 1344],
    ['16:9', 1344, 768],
  ]);
  const IMG_RES = Object.freeze({ '1K': 1024 * 1024, '2K': 2048 * 2048, '4K': 4096 * 4096 });
  const VID_SIZES = Object.freeze([
    ['横屏 480P', 832, 480, false],
    ['竖屏 480P', 480, 832, false],
    ['横屏 720P', 1280, 704, true],
    ['竖屏 720P', 704, 1280, true],
  ]);
  const VID_MAX_SECS = 20;
  // The word of a kind in the pages' texts.
  const KIND_WORD = Object.freeze({ image: '画图', video: '视频' });
  // Fields of the forms that hold pictures: never stored, empty after every start.
  const PICTURE_FIELDS = ['refImage', 'initImage', 'endImage', 'refImages'];

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  // Halves go up (2.5 → 3) for the positive values these rules meet.
  const roundTo = (v, step) => Math.round(v / step) * step;
  const r64 = (v) => clamp(roundTo(v, 64), 256, 4096);
  const r16 = (v) => clamp(roundTo(v, 16), 512, 1536);

  // A typed number: blank and non-numbers give null.
  function typed(v) {
    if (v === null || v === undefined) return null;
    const text = String(v).trim();
    if (!text) return null;
    const n = Number(text);
    return Number.isFinite(n) ? n : null;
  }

  const sizeRow = (key) => IMG_SIZES.find((r) => r[0] === key) || IMG_SIZES[0];

  function imgDims(form) {
    const f = form || {};
    if (f.res === 'custom') {
      const w = typed(f.cw);
      const h = typed(f.ch);
      return { w: r64(w === null ? 1024 : w), h: r64(h === null ? 1024 : h) };
    }
    const [, bw, bh] = sizeRow(f.size);
    const ratio = bw / bh;
    const area = Object.hasOwn(IMG_RES, f.res) ? IMG_RES[f.res] : IMG_RES['1K'];
    return { w: r64(Math.sqrt(area * ratio)), h: r64(Math.sqrt(area / ratio)) };
  }

  function vidSecsOf(v) {
    const n = typed(v);
    return n === null ? 2 : clamp(Math.round(n), 1, VID_MAX_SECS);
  }

  // Frames of a duration at a model's frame rate (16 when the model gives none); the engine adjusts
  // the count to what the model needs.
  function vidFrames(fps, secs) {
    const rate = Number(fps) > 0 ? Number(fps) : 16;
    return vidSecsOf(secs) * rate + 1;
  }

  // Only digits count, blanks around them allowed; anything else asks for a random seed.
  function seedOf(text) {
    const t = String(text === null || text === undefined ? '' : text).trim();
    return /^\d+$/.test(t) ? Number(t) : -1;
  }

  // The quantisation a file name carries right before its extension ("…-Q4_K_M.gguf", "…_bf16.safetensors").
  const FILE_QUANT = /(?:^|[-_.\s])((?:UD-)?I?Q\d[A-Za-z0-9_]*|BF16|FP16|F16|FP8|F32)\.[^.]*$/i;

  function qName(quant) {
    const q = String(quant === null || quant === undefined ? '' : quant);
    if (!q.startsWith('local:')) return q;
    const file = q.slice('local:'.length);
    const found = FILE_QUANT.exec(file);
    return found ? `本地 · ${found[1]}` : file;
  }

  // The chosen LoRAs a job sends: those whose file is still listed and whose weight is not 0. The form
  // keeps the others (a LoRA whose file comes back shows again).
  function activeLoras(chosen, files) {
    const names = new Set((files || []).map((f) => f && f.name));
    const out = [];
    for (const l of chosen || []) {
      const weight = Number(l && l.weight);
      if (!l || !names.has(l.name) || !Number.isFinite(weight) || weight === 0) continue;
      out.push({ name: l.name, weight });
    }
    return out;
  }

  // The size a reference picture is sent at: its aspect ratio at about 1024 × 1024 pixels.
  function refSize(w, h) {
    const ratio = w / h;
    return { w: r16(Math.sqrt(1048576 * ratio)), h: r16(Math.sqrt(1048576 / ratio)) };
  }

  // The size `toJpeg` draws a picture at: the longer side at most `limit`, both multiples of 8.
  function jpegSize(w, h, limit) {
    const s = Math.min(1, limit / Math.max(w, h));
    const to8 = (v) => Math.max(8, Math.round((v * s) / 8) * 8);
    return { w: to8(w), h: to8(h) };
  }

  function formDefaults(kind) {
    const common = { model: '', prompt: '', negative: '', steps: 0, seed: '' };
    if (kind === 'video') return { ...common, size: VID_SIZES[0][0], secs: 2, initImage: '', endImage: '', refImages: [] };
    return { ...common, size: IMG_SIZES[0][0], count: 1, strength: 0.6, refImage: '' };
  }

  // A form from its stored JSON laid over the defaults; pictures never come back.
  function formFrom(kind, stored) {
    const form = formDefaults(kind);
    if (stored && typeof stored === 'object' && !Array.isArray(stored)) Object.assign(form, stored);
    const empty = formDefaults(kind);
    for (const k of PICTURE_FIELDS) {
      if (Object.hasOwn(empty, k)) form[k] = empty[k];
      else delete form[k];
    }
    return form;
  }

  function storedForm(form) {
    const out = { ...form };
    for (const k of PICTURE_FIELDS) delete out[k];
    return out;
  }

  // The form after "复用" of a work: its prompt, negative prompt, seed and steps; its size as a preset
  // when one matches (pictures at 1K), else a custom picture size; a video's duration from its frames.
  function reuseForm(kind, form, rec) {
    const f = { ...form, prompt: rec.prompt || '', negative: rec.negative_prompt || '', seed: String(rec.seed ?? ''), steps: rec.steps || 0 };
    const w = Number(rec.width);
    const h = Number(rec.height);
    if (kind === 'video') {
      const row = VID_SIZES.find((r) => r[1] === w && r[2] === h);
      if (row) f.size = row[0];
      if (Number(rec.fps) > 0) f.secs = Math.max(1, Math.round(Number(rec.frames) / Number(rec.fps)));
      return f;
    }
    const row = IMG_SIZES.find((r) => r[1] === w && r[2] === h);
    if (row) {
      f.size = row[0];
      f.res = '1K';
    } else {
      f.res = 'custom';
      f.cw = String(w);
      f.ch = String(h);
    }
    return f;
  }

  // A duration in whole seconds: "12s" below a minute, else "2 分 5 秒".
  function fmtSecs(secs) {
    const t = Math.max(0, Math.round(Number(secs) || 0));
    return t < 60 ? `${t}s` : `${Math.floor(t / 60)} 分 ${t % 60} 秒`;
  }

  // The video sizes a model offers (the 720P rows need `hd`), and the row a form's size stands for
  // among them: the first offered when the form's is not.
  const vidRows = (hd) => VID_SIZES.filter((r) => hd || !r[3]);
  function vidRowFor(key, hd) {
    const rows = vidRows(hd);
    return rows.find((r) => r[0] === key) || rows[0];
  }

  // Model id and quantisation of a model key ("id|quant"; the quantisation may hold "|" itself).
  function splitKey(key) {
    const k = String(key || '');
    const at = k.indexOf('|');
    return at < 0 ? [k, ''] : [k.slice(0, at), k.slice(at + 1)];
  }

  // Every installed quantisation of the catalog's models of a kind: {m, q, key}, in catalog order.
  function installedOf(catalog, kind) {
    const out = [];
    for (const m of catalog || []) {
      if ((m.kind || 'image') !== kind) continue;
      for (const q of m.quants || []) if (q.installed) out.push({ m, q, key: `${m.id}|${q.quant}` });
    }
    return out;
  }

  // The quantisation a model's row shows: the one picked in the pane, else the first installed, the
  // first whose main file is present, the recommended one, the first.
  function rowQuant(m, picked) {
    const qs = m.quants || [];
    return qs.find((q) => q.quant === picked) || qs.find((q) => q.installed) || qs.find((q) => q.has_main) ||
      qs.find((q) => q.quant === m.rec_quant) || qs[0] || null;
  }

  // The models the no-model card recommends for a kind: those that can edit (edit) or that are not
  // edit-only, each at its recommended quantisation, leaving out those rated "no".
  function recommendedOf(catalog, kind, edit) {
    const out = [];
    for (const m of catalog || []) {
      if ((m.kind || 'image') !== kind || (edit ? !m.edit : m.edit_only)) continue;
      const q = (m.quants || []).find((x) => x.quant === m.rec_quant) || (m.quants || [])[0];
      if (q && q.tier !== 'no') out.push({ m, q });
    }
    return out;
  }

  // The first lines of an error text, for the status line.
  const firstLines = (text, n) => String(text).split(/\r?\n/).slice(0, n).join('\n');

  // The generate button of a page: {text, act, disabled}. `job` is {busy, busyKind} of the shared job.
  function goButton(kind, m, form, job) {
    if (job.busy && job.busyKind === kind) return { text: '停止', act: kind === 'video' ? 'cancelVideo' : 'stopImage', disabled: false };
    const other = !!job.busy;
    let missing = '';
    if (kind === 'video') {
      if (m.refs > 0 && !(form.refImages || []).length) missing = '先上传参考图片';
      else if (m.edit_only && !form.initImage) missing = '先上传第一帧图片';
    } else if (m.edit_only && !form.refImage) missing = '先选一张要修改的图片';
    let text = '生成';
    if (other) text = '正在生成图片…';
    else if (missing) text = missing;
    else if (kind === 'image' && form.refImage) text = m.edit ? '修改图片' : '按参考图重画';
    return { text, act: 'generateImage', disabled: other || !!missing || !String(form.prompt || '').trim() };
  }

  return Object.freeze({
    IMG_SIZES, IMG_RES, VID_SIZES, VID_MAX_SECS, KIND_WORD, r64, r16, imgDims, vidRows, vidRowFor, vidSecsOf, vidFrames, seedOf,
    qName, activeLoras, refSize, jpegSize, formDefaults, formFrom, storedForm, reuseForm, fmtSecs, splitKey,
    installedOf, rowQuant, recommendedOf, firstLines, goButton,
  });
})();

// The names other files call (the chat and run pages show durations and quantisations).
provides('imagegen', { fmtSecs: IMG_RULES.fmtSecs, qName: IMG_RULES.qName });
