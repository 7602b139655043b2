// The picture viewer: one full-window overlay for the pictures of a group (attachments of a message or
// of the composer, a tool step's screenshot, the works of a page, the pictures of the canvas). It zooms
// with the wheel around the pointer, pans by dragging, toggles between fitting the window and actual
// size, pages through the group, saves the shown picture, and reloads a picture's full data when only
// a thumbnail was kept.
//
// A viewer item is {name, data, path, thumb, read}, every member optional: `data` is the full picture
// as a data URL; `read` (pages and canvas) answers it on demand; `path` lets the attachment reader load
// it again (a 1,568-pixel JPEG); `thumb` is shown when nothing else is left. Picture sources are set as
// element properties only, never written into markup, and only an <img> shows them.
//
//   openViewer(items, index)  opens (or re-opens) on the group at the index, clamped into it
//   closeViewer()             hides it
//   fullSrc(item)             {src, note} of the item's full picture, in the order data, read, path
//                             (kept in the item's `data` once loaded), thumbnail, nothing
// The overlay is appended to the body once and lives outside the page area, so redraws never touch it.
// While it is open its key handler runs first (capture phase) and keeps Escape, the arrows, + = - and
// 0 to itself; other keys pass.
const VIEWER = (() => {
  const MIN = 0.05;
  const MAX = 8;
  const WHEEL = 1.15;
  const KEY = 1.25;

  // The zoom that fits a picture into the stage, never above actual size.
  const fitScale = (stageW, stageH, w, h) => Math.min(1, (stageW - 80) / w, (stageH - 100) / h);

  // `view` {scale, x, y} zoomed to `wanted` keeping the picture point under (px, py) in place; (cx, cy)
  // is the stage centre. Without a pointer the zoom is around the picture's centre.
  function zoomAt(view, wanted, px, py, cx, cy) {
    const scale = Math.min(MAX, Math.max(MIN, wanted));
    if (px === undefined || px === null) return { ...view, scale };
    const k = scale / view.scale - 1;
    const ox = px - cx - view.x;
    const oy = py - cy - view.y;
    return { scale, x: view.x - ox * k, y: view.y - oy * k };
  }

  const wrap = (i, n) => ((i % n) + n) % n;

  // The file name proposed on saving: the item's name without its extension, and the shown source's type.
  function saveName(item, src) {
    const base = String((item && item.name) || '').replace(/\.[^./\\]*$/, '') || 'image';
    return `${base}${/^data:image\/png[;,]/i.test(String(src || '')) ? '.png' : '.jpg'}`;
  }

  async function fullSrc(item) {
    if (item.data) return { src: item.data };
    if (typeof item.read === 'function') {
      try {
        const data = await item.read();
        if (data) {
          item.data = data;
          return { src: data };
        }
      } catch (e) {
        // Falls through to the file and the thumbnail.
      }
    }
    if (item.path) {
      try {
        const [first] = await invoke('load_attachments', { paths: [item.path] });
        if (first && first.data && !first.error) {
          item.data = first.data;
          return { src: first.data };
        }
      } catch (e) {
        // Falls through to the thumbnail.
      }
    }
    if (item.thumb) return { src: item.thumb, note: '原图没有保存，显示的是缩略图' };
    return { src: '', note: '原图已不在本地' };
  }

  const st = { items: [], i: 0, scale: 1, fit: 1, x: 0, y: 0, seq: 0, src: '', el: null, zoomTimer: null, drag: null };

  function part(name) {
    return st.el.querySelector(`.vw-${name}`);
  }

  function stageCentre() {
    const r = part('stage').getBoundingClientRect();
    return { cx: r.left + r.width / 2, cy: r.top + r.height / 2, w: r.width, h: r.height };
  }

  function applyViewer() {
    const img = part('img');
    img.style.transform = `translate(${st.x}px, ${st.y}px) scale(${st.scale})`;
    const zoom = part('zoom');
    zoom.textContent = `${Math.round(st.scale * 100)}%`;
    zoom.classList.add('on');
    clearTimeout(st.zoomTimer);
    st.zoomTimer = setTimeout(() => zoom.classList.remove('on'), 900);
  }

  function zoomTo(wanted, px, py) {
    const { cx, cy } = stageCentre();
    Object.assign(st, zoomAt(st, wanted, px, py, cx, cy));
    applyViewer();
  }

  function toggleFit(ev) {
    if (Math.abs(st.scale - 1) > 0.01) zoomTo(1, ev ? ev.clientX : undefined, ev ? ev.clientY : undefined);
    else {
      Object.assign(st, { scale: st.fit, x: 0, y: 0 });
      applyViewer();
    }
  }

  async function showViewer(index) {
    const n = st.items.length;
    if (!n) return;
    st.i = wrap(index, n);
    const item = st.items[st.i];
    const seq = ++st.seq;
    part('name').textContent = item.name || '图片';
    part('count').textContent = n > 1 ? `${st.i + 1} / ${n}` : '';
    for (const b of st.el.querySelectorAll('.vw-nav')) b.classList.toggle('hidden', n === 1);
    part('note').textContent = '';
    const img = part('img');
    img.classList.add('loading');
    const got = await fullSrc(item);
    if (seq !== st.seq || !st.el.classList.contains('on')) return;
    part('note').textContent = got.note || '';
    st.src = got.src;
    img.onload = () => {
      if (seq !== st.seq) return;
      const { w, h } = stageCentre();
      st.fit = fitScale(w, h, img.naturalWidth || 1, img.naturalHeight || 1);
      Object.assign(st, { scale: st.fit, x: 0, y: 0 });
      applyViewer();
      img.classList.remove('loading');
    };
    img.onerror = () => {
      if (seq === st.seq) img.classList.remove('loading');
    };
    if (got.src) img.src = got.src;
    else {
      img.removeAttribute('src');
      img.classList.remove('loading');
    }
  }

  async function saveViewerImage() {
    const item = st.items[st.i];
    if (!item || (!st.src && !item.path)) return;
    try {
      const saved = await invoke('save_image_file', { fileName: saveName(item, st.src), dataUrl: st.src || '', srcPath: item.path || null });
      if (saved) toast(`已保存到 ${saved}`);
    } catch (e) {
      toast(errText(e), 5000);
    }
  }

  function viewerKeys(ev) {
    if (!st.el || !st.el.classList.contains('on')) return;
    const keys = {
      Escape: () => closeViewer(),
      ArrowLeft: () => showViewer(st.i - 1),
      ArrowRight: () => showViewer(st.i + 1),
      '+': () => zoomTo(st.scale * KEY),
      '=': () => zoomTo(st.scale * KEY),
      '-': () => zoomTo(st.scale / KEY),
      0: () => toggleFit(null),
    };
    const run = keys[ev.key];
    if (!run) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    run();
  }

  function onPointerDown(ev) {
    if (ev.button !== 0) return;
    ev.preventDefault();
    ev.target.setPointerCapture(ev.pointerId);
    st.drag = { id: ev.pointerId, sx: ev.clientX, sy: ev.clientY, x: st.x, y: st.y };
  }

  function onPointerMove(ev) {
    if (!st.drag || st.drag.id !== ev.pointerId) return;
    st.x = st.drag.x + ev.clientX - st.drag.sx;
    st.y = st.drag.y + ev.clientY - st.drag.sy;
    part('img').style.transform = `translate(${st.x}px, ${st.y}px) scale(${st.scale})`;
  }

  function onPointerUp(ev) {
    if (st.drag && st.drag.id === ev.pointerId) st.drag = null;
  }

  function build() {
    const el = document.createElement('div');
    el.id = 'viewer';
    el.className = 'viewer';
    el.setAttribute('role', 'dialog');
    el.setAttribute('aria-modal', 'true');
    el.innerHTML = '<div class="vw-stage"><img class="vw-img" alt="" draggable="false"></div>' +
      '<div class="vw-bar"><span class="vw-name" data-noi18n></span><span class="vw-note"></span>' +
      '<span class="vw-count mono"></span><span class="grow"></span>' +
      '<button type="button" class="vw-btn" data-vw="fit" title="适应窗口 / 原始大小（双击图片）">1:1</button>' +
      '<button type="button" class="vw-btn" data-vw="save" title="保存图片">保存</button>' +
      '<button type="button" class="vw-btn" data-vw="close" title="关闭（Esc）" aria-label="关闭（Esc）">✕</button></div>' +
      '<button type="button" class="vw-nav vw-prev" data-vw="prev" aria-label="上一张">‹</button>' +
      '<button type="button" class="vw-nav vw-next" data-vw="next" aria-label="下一张">›</button>' +
      '<div class="vw-zoom mono"></div>';
    const img = el.querySelector('.vw-img');
    const stage = el.querySelector('.vw-stage');
    stage.addEventListener('wheel', (ev) => {
      ev.preventDefault();
      zoomTo(ev.deltaY < 0 ? st.scale * WHEEL : st.scale / WHEEL, ev.clientX, ev.clientY);
    }, { passive: false });
    img.addEventListener('pointerdown', onPointerDown);
    img.addEventListener('pointermove', onPointerMove);
    img.addEventListener('pointerup', onPointerUp);
    img.addEventListener('pointercancel', onPointerUp);
    img.addEventListener('dblclick', (ev) => toggleFit(ev));
    stage.addEventListener('click', (ev) => {
      if (ev.target === stage) closeViewer();
    });
    el.addEventListener('click', (ev) => {
      const b = ev.target.closest && ev.target.closest('[data-vw]');
      if (!b) return;
      ({
        fit: () => toggleFit(null),
        save: () => saveViewerImage(),
        close: () => closeViewer(),
        prev: () => showViewer(st.i - 1),
        next: () => showViewer(st.i + 1),
      })[b.dataset.vw]();
    });
    document.body.appendChild(el);
    return el;
  }

  function openViewer(items, index = 0) {
    const list = Array.from(items || []).filter(Boolean);
    if (!list.length) return;
    if (!st.el) st.el = build();
    st.items = list;
    const open = st.el.classList.contains('on');
    st.el.classList.add('on');
    if (!open) document.addEventListener('keydown', viewerKeys, true);
    showViewer(Math.min(Math.max(0, Number(index) || 0), list.length - 1));
  }

  function closeViewer() {
    if (!st.el || !st.el.classList.contains('on')) return;
    st.el.classList.remove('on');
    st.seq++;
    st.items = [];
    st.src = '';
    part('img').removeAttribute('src');
    document.removeEventListener('keydown', viewerKeys, true);
  }

  Object.assign(actions, {
    // A picture chip: `data-g` (or `data-group`) "pending" for the composer's attachments, else the
    // index of a message of the chat (or agent task) the page shows; `data-i` the picture's index among
    // that list's pictures.
    viewImage(d) {
      const group = d.g ?? d.group;
      let list = [];
      if (group === 'pending') list = S.pending || [];
      else {
        const thread = curThread();
        const msg = thread && thread.messages ? thread.messages[Number(group)] : null;
        list = (msg && msg.attachments) || [];
      }
      openViewer(list.filter((a) => a && a.kind === 'image'), Number(d.i) || 0);
    },
    // A tool step's screenshot: its thumbnail alone (`data-src`, or the picture inside the element).
    viewShot(d, el) {
      const img = el && (el.tagName === 'IMG' ? el : el.querySelector('img'));
      const src = d.src || (img && img.getAttribute('src')) || '';
      if (src) openViewer([{ name: '屏幕截图', data: src }], 0);
    },
  });

  provides('kit', { openViewer, closeViewer, fullSrc });
  return Object.freeze({ MIN, MAX, fitScale, zoomAt, wrap, saveName, fullSrc, openViewer, closeViewer, viewerKeys });
})();
