// The image data layer every picture and video surface reads: the shared record `S.img`, its loader,
// the installed models, the forms, the works and their display copies, and the engine installation.
//
// `S.img` (created when this file loads):
//   catalog   image_catalog's list, or null before loading and after every change of the model files
//   engine    the engine record {tag, variant, server_path}; null = not installed; undefined = not asked
//   status    the engine's {running, ready, model, quant} from start_image / image_status; {} = unknown
//   sel       model id → quantisation picked in the models pane (this run only)
//   busy, busyKind, progress, t0, job    the one job of the interface (ui/imagegen/job.js, IMG_JOB)
//   error, errorKind   the last job error and the kind it belongs to ("" = both pages)
//   history   the works (image_history), newest first; null until loaded; changed in place afterwards
//   thumbs    file path → display copy of a work or board picture (an object URL: pictures reduced to
//             at most THUMB_EDGE pixels, videos whole); full pictures are read on demand, never kept
//   forms     the form record per kind ("image", "video"), read from storage on first use
//   loras     list_loras' files; comfy   the ComfyUI summary (models pane); mode   "form" or "canvas"
//   chatJob, histLoading   the chat's media job (in-chat generation) and the history being read
//
// Offers: loadImageData(force), installedImageModels(kind), mediaKind(), imgForm(kind), saveImgForm(kind),
// historyOf(kind), recByPath(path), fillThumbs(); and in its namespace IMG_DATA: imgEntry(id) (a catalog
// model), thumbOf(path) (the display copy {url, w, h}, read once), dropThumb(path), imgChanged() (the
// pages that show image data, "img", drawn again and their thumbnails filled). The action
// `installImageEngine` installs or updates the engine.
const IMG_DATA = (() => {
  const R = IMG_RULES;
  const THUMB_EDGE = 1024;
  const FORM_KEYS = { image: 'imgForm', video: 'vidForm' };

  function storedMode() {
    try {
      return localStorage.getItem('imgMode') === 'canvas' ? 'canvas' : 'form';
    } catch (e) {
      return 'form';
    }
  }

  S.img = {
    catalog: null, engine: undefined, status: {}, sel: {}, busy: '', busyKind: '', progress: null, t0: 0, job: null,
    error: '', errorKind: '', history: null, thumbs: {}, forms: {}, loras: undefined, comfy: undefined,
    mode: storedMode(), chatJob: null, histLoading: false,
  };

  const mediaKind = () => (S.page === 'video' ? 'video' : 'image');

  function imgForm(kind = mediaKind()) {
    if (!S.img.forms[kind]) S.img.forms[kind] = R.formFrom(kind, store.get(FORM_KEYS[kind], null));
    return S.img.forms[kind];
  }

  function saveImgForm(kind = mediaKind()) {
    store.set(FORM_KEYS[kind], R.storedForm(imgForm(kind)));
  }

  const installedImageModels = (kind = mediaKind()) => R.installedOf(S.img.catalog, kind);
  const imgEntry = (id) => (S.img.catalog || []).find((m) => m.id === id) || null;
  const historyOf = (kind) => (S.img.history || []).filter((r) => (r.kind || 'image') === kind);
  const recByPath = (path) => (S.img.history || []).find((r) => r.path === path) || null;
  const isVideoPath = (path) => /\.webm$/i.test(String(path));

  function imgChanged() {
    changed('img');
    fillThumbs();
  }

  async function loadImageData(force = false) {
    const img = S.img;
    const steps = [
      invoke('image_status', {}).then((s) => {
        img.status = s || {};
      }, () => {}),
      invoke('list_loras', {}).then((l) => {
        img.loras = Array.isArray(l) ? l : [];
      }, () => {
        img.loras = [];
      }),
    ];
    if (force || !img.catalog) {
      steps.push(call('image_catalog', {}).then((c) => {
        img.catalog = Array.isArray(c) ? c : [];
      }, () => {}));
    }
    if (force || img.engine === undefined) {
      steps.push(invoke('image_engine_status', {}).then((e) => {
        img.engine = e || null;
      }, () => {
        img.engine = null;
      }));
    }
    if (img.history === null && !img.histLoading) {
      img.histLoading = true;
      steps.push(invoke('image_history', {}).then((h) => {
        img.history = Array.isArray(h) ? h : [];
      }, () => {
        img.history = [];
      }).finally(() => {
        img.histLoading = false;
      }));
    }
    await Promise.all(steps);
    imgChanged();
  }

  // ---- Display copies of works and board pictures ----

  // A picture's display copy: the file itself when small, else reduced to THUMB_EDGE on white as a JPEG;
  // a video whole. Answers an object URL and the picture's natural size.
  // The bytes of a Base64 data URL as a Blob of its type (several times quicker than fetching the URL).
  function dataUrlBlob(data) {
    const text = String(data);
    const comma = text.indexOf(',');
    const type = (/^data:([^;,]*)/.exec(text) || [])[1] || '';
    const bin = atob(text.slice(comma + 1));
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return new Blob([bytes], { type });
  }

  async function displayCopy(path) {
    const blob = dataUrlBlob(await invoke('read_image', { path }));
    if (isVideoPath(path)) return { url: URL.createObjectURL(blob), w: 0, h: 0 };
    const url = URL.createObjectURL(blob);
    let pic;
    try {
      pic = await loadPicture(url);
    } catch (e) {
      URL.revokeObjectURL(url);
      throw e;
    }
    const w = pic.naturalWidth;
    const h = pic.naturalHeight;
    const s = THUMB_EDGE / Math.max(w, h);
    if (s >= 1) return { url, w, h };
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(w * s));
    canvas.height = Math.max(1, Math.round(h * s));
    const g = canvas.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, canvas.width, canvas.height);
    g.drawImage(pic, 0, 0, canvas.width, canvas.height);
    URL.revokeObjectURL(url);
    const small = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.88));
    if (!small) throw new Error('图片读取失败');
    return { url: URL.createObjectURL(small), w, h };
  }

  // path → {url, w, h} of the display copies made in this run.
  const copies = new Map();
  // path → the read under way, so one path is read once however many ask; `queue` chains the reads.
  const reading = new Map();
  let queue = Promise.resolve();

  // The display copy of a path: from the cache, or read now (reads run one after another).
  function thumbOf(path) {
    if (copies.has(path)) return Promise.resolve(copies.get(path));
    if (!reading.has(path)) {
      const read = queue.then(() => displayCopy(path)).then((copy) => {
        copies.set(path, copy);
        S.img.thumbs[path] = copy.url;
        return copy;
      }).finally(() => reading.delete(path));
      queue = read.catch(() => {});
      reading.set(path, read);
    }
    return reading.get(path);
  }

  // Forgets a path's display copy (its work was deleted).
  function dropThumb(path) {
    const copy = copies.get(path);
    if (copy) URL.revokeObjectURL(copy.url);
    copies.delete(path);
    delete S.img.thumbs[path];
  }

  function setSource(el, url) {
    el.src = url;
    el.closest('[data-missing]')?.removeAttribute('data-missing');
  }

  // Fills every element marked `data-thumb` (a work's or board picture's path) that has no source yet,
  // in document order; a picture that cannot be read marks its holder `data-missing` and is tried
  // again at the next fill.
  async function fillThumbs() {
    const els = Array.from(document.querySelectorAll('[data-thumb]')).filter((el) => !el.getAttribute('src'));
    for (const el of els) {
      const path = el.dataset.thumb;
      if (S.img.thumbs[path]) {
        setSource(el, S.img.thumbs[path]);
        continue;
      }
      try {
        const copy = await thumbOf(path);
        if (el.isConnected && !el.getAttribute('src')) setSource(el, copy.url);
      } catch (e) {
        const holder = el.closest('.cv-item, .gthumb');
        if (holder) holder.setAttribute('data-missing', '');
      }
    }
    for (const el of document.querySelectorAll('[data-thumb]')) {
      if (!el.getAttribute('src') && S.img.thumbs[el.dataset.thumb]) setSource(el, S.img.thumbs[el.dataset.thumb]);
    }
  }

  // ---- Engine installation ----

  async function installImageEngine() {
    const id = 'sdengine';
    if (S.downloads[id] && S.downloads[id].status === 'downloading') return;
    const before = S.img.engine ? S.img.engine.tag : null;
    S.downloads[id] = { id, status: 'downloading', done: 0, total: 0, speed: 0, file_index: 0, file_count: 1, message: '' };
    render();
    try {
      const rec = await call('install_image_engine', {});
      S.img.engine = rec || null;
      delete S.downloads[id];
      toast(rec && rec.tag === before ? `画图 / 视频引擎已经是最新版本（${rec.tag}）` : '画图 / 视频引擎安装完成');
    } catch (e) {
      // A failure has replaced the entry with an error record; a cancellation sends none, and the
      // starting entry must not stay spinning.
      if (S.downloads[id] && S.downloads[id].status === 'downloading') delete S.downloads[id];
    }
    imgChanged();
  }

  Object.assign(actions, {
    installImageEngine() {
      quiet(installImageEngine());
    },
  });

  provides('imagegen', { loadImageData, installedImageModels, mediaKind, imgForm, saveImgForm, historyOf, recByPath, fillThumbs });
  return Object.freeze({ imgEntry, thumbOf, dropThumb, imgChanged });
})();
