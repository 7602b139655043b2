// The infinite canvas: the image page's second mode ("画布"). Pictures (uploads and works) lie on an
// endless board at free positions; the user pans and zooms it, picks pictures as references and writes
// one sentence below it to generate; new pictures land right of their references, or in the middle of
// the view. The board's items (picture paths and positions) and its view live in local storage
// ("canvasBoard"); removing an item never touches its file.
//
// The board element is made once and kept across redraws (the page's kept node): its listeners, pointer
// capture and transform survive every redraw of the page around it. Pan, zoom and drags move the layer
// and the items directly and draw the page only on release; the view is stored on release, after a fit,
// and 300 ms after the last zoom step.
//
// `S.cv` (made on first use): items, view {x, y, z}, sel (selected ids in the order selected). A job's
// placeholder is the place of the running job's claim (IMG_JOB). The geometry is BOARD's (board.js).
//
// Offers: pageCanvas(head, m, form), canvasAddPaths(paths, screenPoint), canvasDrop(paths, position).
(() => {
  const B = BOARD;
  const R = IMG_RULES;
  const J = IMG_JOB;
  const P = IMG_PAGE;
  // The picture types a paste takes: those the upload chooser offers.
  const PASTE_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/bmp'];
  const PICTURE_PATH = /\.(png|jpe?g|webp|bmp)$/i;

  function board() {
    if (!S.cv) {
      const stored = B.readBoard(store.get('canvasBoard', null));
      S.cv = { items: stored.items, view: stored.view, sel: [] };
    }
    return S.cv;
  }

  function saveBoard() {
    const cv = board();
    store.set('canvasBoard', { items: cv.items, view: cv.view });
  }

  // ---- The kept board element ----

  let node = null;
  let zoomTimer = null;
  let drag = null;

  // The board is in the document only while the image page shows it.
  const shown = () => !!node && node.isConnected;
  const layer = () => node.querySelector('.cv-layer');
  const rectOf = () => node.getBoundingClientRect();
  const viewCentre = () => B.viewCentre(board().view, shown() ? rectOf() : null);

  function applyView() {
    if (!node) return;
    const { x, y, z } = board().view;
    layer().style.transform = `translate(${x}px, ${y}px) scale(${z})`;
    node.style.backgroundPosition = `${x}px ${y}px`;
    node.style.backgroundSize = `${B.GRID * z}px ${B.GRID * z}px`;
    const zoom = node.querySelector('.cv-zoom');
    if (zoom) zoom.textContent = `${Math.round(z * 100)}%`;
  }

  function itemHtml(it, sel) {
    const caption = it.gen ? `<div class="cv-cap img-p" title="${esc(it.prompt)}">${esc(it.prompt)}</div>` : '';
    return `<div class="cv-item${sel ? ' on' : ''}" data-id="${esc(it.id)}" style="left:${it.x}px;top:${it.y}px;width:${it.w}px;height:${it.h}px">` +
      `<img data-thumb="${esc(it.path)}" alt="" draggable="false">${caption}` +
      `<button type="button" class="cv-x" data-act="cvRemove" data-id="${esc(it.id)}" title="从画布上移除（不删除文件）" aria-label="从画布上移除（不删除文件）">✕</button></div>`;
  }

  function toolsHtml(cv) {
    return '<button type="button" class="btn sm" data-act="cvUpload">上传图片</button>' +
      '<button type="button" class="btn sm" data-act="cvFit" title="显示全部图片">适应窗口</button>' +
      `<button type="button" class="btn sm cv-zoom mono" data-act="cvZoomReset" title="缩放到 100%">${Math.round(cv.view.z * 100)}%</button>` +
      (cv.sel.length ? `<button type="button" class="btn sm" data-act="cvRemoveSel">移除选中（${cv.sel.length}）</button>` : '');
  }

  // Draws the board's contents from `S.cv` (items, selection, placeholder, tools) into the kept element.
  // An item's element lives as long as the item: it is moved and marked in place, so its picture is not
  // decoded again and a double click lands on the element the first click pressed.
  function drawBoard() {
    if (!node) return;
    const cv = board();
    const claim = S.img.job;
    const place = claim && claim.place;
    const box = layer();
    const old = new Map([...box.querySelectorAll(':scope > .cv-item')].map((el) => [el.dataset.id, el]));
    box.querySelector(':scope > .cv-pending')?.remove();
    const shape = document.createElement('template');
    let at = box.firstChild;
    for (const it of cv.items) {
      let el = old.get(it.id);
      old.delete(it.id);
      if (!el) {
        shape.innerHTML = itemHtml(it, false);
        el = shape.content.firstElementChild;
      }
      Object.assign(el.style, { left: `${it.x}px`, top: `${it.y}px`, width: `${it.w}px`, height: `${it.h}px` });
      el.classList.toggle('on', cv.sel.includes(it.id));
      if (el !== at) box.insertBefore(el, at);
      at = el.nextSibling;
    }
    for (const el of old.values()) el.remove();
    if (place) {
      box.insertAdjacentHTML('beforeend', `<div class="cv-pending" style="left:${place.x}px;top:${place.y}px;width:${place.w}px;` +
        `height:${place.h}px"><i class="spin" aria-hidden="true"></i><span>生成中…</span></div>`);
    }
    node.querySelector('.cv-tools').innerHTML = toolsHtml(cv);
    node.querySelector('.cv-empty').classList.toggle('hidden', cv.items.length > 0 || !!place);
    applyView();
    fillThumbs();
  }

  function markSelection() {
    const sel = board().sel;
    for (const el of layer().querySelectorAll('.cv-item')) el.classList.toggle('on', sel.includes(el.dataset.id));
  }

  function storeZoomSoon() {
    clearTimeout(zoomTimer);
    zoomTimer = setTimeout(saveBoard, 300);
  }

  function zoomAt(factor, px, py) {
    const cv = board();
    cv.view = B.zoomAround(cv.view, factor, px, py);
    applyView();
    storeZoomSoon();
  }

  function onWheel(ev) {
    ev.preventDefault();
    const action = B.wheelAction(ev);
    const cv = board();
    if (action.pan) {
      cv.view = { ...cv.view, x: cv.view.x + action.pan[0], y: cv.view.y + action.pan[1] };
      applyView();
      return;
    }
    const r = rectOf();
    zoomAt(action.zoom, ev.clientX - r.left, ev.clientY - r.top);
  }

  function onPointerDown(ev) {
    if (ev.button !== 0 || ev.target.closest('button, .cv-tools')) return;
    const cv = board();
    const itemEl = ev.target.closest('.cv-item');
    node.focus({ preventScroll: true });
    if (itemEl) {
      const id = itemEl.dataset.id;
      const modifier = ev.shiftKey || ev.ctrlKey || ev.metaKey;
      if (modifier) cv.sel = cv.sel.includes(id) ? cv.sel.filter((s) => s !== id) : [...cv.sel, id];
      else if (!cv.sel.includes(id)) cv.sel = [id];
      markSelection();
      const origin = new Map(cv.items.filter((it) => cv.sel.includes(it.id)).map((it) => [it.id, { x: it.x, y: it.y }]));
      drag = { kind: 'item', id, modifier, sx: ev.clientX, sy: ev.clientY, moved: false, origin, pointer: ev.pointerId };
    } else {
      drag = { kind: 'pan', sx: ev.clientX, sy: ev.clientY, vx: cv.view.x, vy: cv.view.y, moved: false, pointer: ev.pointerId };
    }
  }

  function onPointerMove(ev) {
    if (!drag || ev.pointerId !== drag.pointer) return;
    const dx = ev.clientX - drag.sx;
    const dy = ev.clientY - drag.sy;
    if (!drag.moved && !B.movedPast(dx, dy)) return;
    // Captured once it is a drag: a press that stays a click keeps its own target for click and
    // double click.
    if (!drag.moved) node.setPointerCapture(drag.pointer);
    drag.moved = true;
    const cv = board();
    if (drag.kind === 'pan') {
      cv.view = { ...cv.view, x: drag.vx + dx, y: drag.vy + dy };
      applyView();
      return;
    }
    const z = cv.view.z;
    for (const it of cv.items) {
      const from = drag.origin.get(it.id);
      if (!from) continue;
      it.x = Math.round(from.x + dx / z);
      it.y = Math.round(from.y + dy / z);
      const el = layer().querySelector(`.cv-item[data-id="${CSS.escape(it.id)}"]`);
      if (el) {
        el.style.left = `${it.x}px`;
        el.style.top = `${it.y}px`;
      }
    }
  }

  // The page is drawn after the release's click (and double click) has been dispatched: a redraw moves
  // the kept board, and a node moved between press and release gets no click.
  const drawSoon = () => setTimeout(() => changed('canvas'), 0);

  function onPointerUp(ev) {
    if (!drag || ev.pointerId !== drag.pointer) return;
    const d = drag;
    drag = null;
    const cv = board();
    if (d.kind === 'pan') {
      if (d.moved) saveBoard();
      else if (cv.sel.length) {
        cv.sel = [];
        drawSoon();
      }
      return;
    }
    if (!d.moved && !d.modifier) cv.sel = [d.id];
    saveBoard();
    drawSoon();
  }

  function openBoardViewer(id) {
    const cv = board();
    const items = cv.items.map((it) => ({
      id: it.id,
      name: String(it.prompt || '').slice(0, 40),
      path: it.path,
      thumb: S.img.thumbs[it.path] || '',
      read: () => invoke('read_image', { path: it.path }),
    }));
    // Pictures that cannot be read (their file is gone) stay out of the viewer's group.
    const readable = items.filter((it) => !layer().querySelector(`.cv-item[data-id="${CSS.escape(it.id)}"][data-missing]`));
    openViewer(readable, Math.max(0, readable.findIndex((it) => it.id === id)));
  }

  function makeNode() {
    const el = document.createElement('div');
    el.id = 'cvBoard';
    el.className = 'cv-board';
    el.tabIndex = 0;
    el.setAttribute('aria-label', '画布');
    el.innerHTML = '<div class="cv-layer"></div>' +
      '<div class="cv-empty hidden"><div class="big" aria-hidden="true">🖼️</div><b>把图片拖进来、Ctrl+V 粘贴，或点左上角「上传图片」</b>' +
      '<span class="muted">也可以直接在下面写一句话生成。点选图片当参考（Shift 多选），拖动空白处移动画布，滚轮缩放</span></div>' +
      '<div class="cv-tools"></div>';
    el.addEventListener('wheel', onWheel, { passive: false });
    el.addEventListener('pointerdown', onPointerDown);
    el.addEventListener('pointermove', onPointerMove);
    el.addEventListener('pointerup', onPointerUp);
    el.addEventListener('pointercancel', onPointerUp);
    el.addEventListener('dblclick', (ev) => {
      const item = ev.target.closest('.cv-item');
      if (item && !ev.target.closest('button')) openBoardViewer(item.dataset.id);
    });
    return el;
  }

  // ---- Placing pictures ----

  // Places picture files on the board in a row around a screen point (client pixels) or the view
  // centre; unreadable pictures are skipped. The new items become the selection.
  async function canvasAddPaths(paths, point) {
    const cv = board();
    const anchor = point && shown() ? B.toBoard(cv.view, rectOf(), point.x, point.y) : viewCentre();
    let corner = B.dropCorner(anchor);
    const added = [];
    for (const path of paths) {
      let copy;
      try {
        copy = await IMG_DATA.thumbOf(path);
      } catch (e) {
        continue;
      }
      if (!(copy.w > 0 && copy.h > 0)) continue;
      const [spot] = B.placeRow(corner, [{ w: copy.w, h: copy.h }]);
      const item = { id: B.newItemId(Date.now(), Math.random), path, ...spot };
      added.push(item);
      corner = { x: spot.x + spot.w + 24, y: spot.y };
    }
    if (!added.length) return 0;
    cv.items.push(...added);
    cv.sel = added.map((it) => it.id);
    saveBoard();
    changed('canvas');
    return added.length;
  }

  // A drop on the window: taken when the board is on screen and at least one dropped path is a
  // picture; the pictures land at the drop point (the window reports device pixels).
  function canvasDrop(paths, position) {
    if (!shown()) return false;
    const pictures = (paths || []).filter((p) => PICTURE_PATH.test(p));
    if (!pictures.length) return false;
    const ratio = window.devicePixelRatio || 1;
    const point = position ? { x: position.x / ratio, y: position.y / ratio } : null;
    quiet(canvasAddPaths(pictures, point));
    return true;
  }

  // The pictures of a paste outside a text field. A web view that hands such a paste no files at all
  // (WebKit does so outside an editable field) is asked for the clipboard itself.
  async function pastedPictures(ev) {
    const items = Array.from((ev.clipboardData && ev.clipboardData.items) || []);
    const files = items.filter((it) => it.kind === 'file' && PASTE_TYPES.includes(String(it.type).toLowerCase()))
      .map((it) => it.getAsFile()).filter(Boolean);
    if (files.length || items.length || !navigator.clipboard || !navigator.clipboard.read) return files;
    const out = [];
    try {
      for (const item of await navigator.clipboard.read()) {
        const type = item.types.find((x) => PASTE_TYPES.includes(String(x).toLowerCase()));
        if (type) out.push(await item.getType(type));
      }
    } catch (e) {
      // No clipboard access: nothing to place.
    }
    return out;
  }

  async function pastePictures(ev) {
    const t = ev.target;
    if (!shown() || (t && t.closest && t.closest('input, textarea'))) return;
    const files = await pastedPictures(ev);
    if (!files.length) return;
    const paths = [];
    for (const file of files) {
      const data = await fileData(file);
      try {
        paths.push(await call('save_upload_image', { data }));
      } catch (e) {
        // Shown by the call; the picture is skipped.
      }
    }
    if (paths.length) await canvasAddPaths(paths, null);
  }

  function boardKeys(ev) {
    if (!shown()) return;
    const t = ev.target;
    if (t && t.closest && t.closest('input, textarea, select, [contenteditable="true"]')) return;
    const cv = board();
    if ((ev.key === 'Delete' || ev.key === 'Backspace') && cv.sel.length) {
      ev.preventDefault();
      cv.items = cv.items.filter((it) => !cv.sel.includes(it.id));
      cv.sel = [];
      saveBoard();
      changed('canvas');
    } else if ((ev.ctrlKey || ev.metaKey) && (ev.key === 'a' || ev.key === 'A')) {
      ev.preventDefault();
      cv.sel = cv.items.map((it) => it.id);
      changed('canvas');
    }
  }

  document.addEventListener('paste', (ev) => {
    quiet(pastePictures(ev));
  });
  document.addEventListener('keydown', boardKeys);

  // ---- Generation ----

  async function cvGenerate() {
    const form = imgForm('image');
    const [id, quant] = R.splitKey(form.model);
    const m = IMG_DATA.imgEntry(id);
    if (!m || !String(form.prompt || '').trim()) return;
    const claim = J.jobClaim('image', refreshImgStatus);
    if (!claim) return;
    changed('img');
    let failure;
    const cv = board();
    try {
      if (S.server.running && !P.askStopChat('image')) return;
      S.img.error = '';
      S.img.errorKind = '';
      const refs = B.boardRefs(cv.items, cv.sel);
      const target = B.jobTarget(refs, viewCentre());
      if (!(await P.startEngineFor(claim, id, quant))) return;
      let [, width, height] = R.IMG_SIZES.find((r) => r[0] === form.size) || R.IMG_SIZES[0];
      let refImage = null;
      const more = [];
      for (const [i, ref] of refs.slice(0, 4).entries()) {
        const data = await invoke('read_image', { path: ref.path });
        if (i === 0) {
          const prep = await prepRef(data);
          ({ w: width, h: height } = prep);
          refImage = prep.data;
        } else if (m.edit) {
          const jpeg = await toJpeg(data, 1024);
          if (jpeg) more.push(jpeg);
        } else break;
      }
      claim.place = { x: target.x, y: target.y, w: B.ITEM_W, h: Math.round((B.ITEM_W * height) / width) };
      if (!J.jobPhase(claim, 'generating')) return;
      changed('img');
      const req = {
        prompt: String(form.prompt).trim(),
        negative_prompt: String(form.negative || '').trim(),
        width, height,
        steps: Number(form.steps) > 0 ? Math.round(Number(form.steps)) : m.steps,
        cfg_scale: m.cfg, seed: -1, count: Number(form.count) || 1,
        ref_image: refImage, ref_images: more,
        strength: form.strength === undefined || form.strength === '' ? 0.6 : Number(form.strength),
      };
      const records = (await call('generate_image', { req })) || [];
      S.img.history = [...records, ...(S.img.history || [])];
      const spots = B.placeRow(target, records.map((r) => ({ w: num(r.width) || width, h: num(r.height) || height })));
      const added = records.map((r, i) => ({ id: B.newItemId(Date.now(), Math.random), path: r.path, ...spots[i], prompt: req.prompt, gen: true }));
      cv.items.push(...added);
      cv.sel = added.map((it) => it.id);
      saveBoard();
    } catch (e) {
      failure = e;
    } finally {
      await P.jobEnded(claim, 'image', failure);
    }
  }

  // ---- The page ----

  function refNote(m, cv) {
    const n = cv.sel.length;
    if (n && m.edit) return `参考选中的 ${n} 张图${n > 4 ? '（最多用前 4 张）' : ''}，例如：把图 1 的人放进图 2 的场景里`;
    if (n) return '当前模型只能用选中的第 1 张图做底稿重画；想同时参考多张图，请用「Qwen-Image-Edit」或「FLUX.2 klein」';
    if (m.edit_only) return '这个模型只能改图：先在画布上点选一张或多张图';
    return '没有选中图片：直接按描述生成新图（点选图片可以当参考，Shift 多选）';
  }

  // The canvas's button: {text, act, disabled}.
  function cvButton(m, form, cv) {
    const img = S.img;
    if (img.busy && img.busyKind === 'image') return { text: '停止', act: 'stopImage', disabled: false };
    const text = cv.sel.length && m.edit ? '按参考图生成' : '生成';
    const disabled = !String(form.prompt || '').trim() || (m.edit_only && !cv.sel.length) || !!img.busy;
    return { text, act: 'cvGenerate', disabled };
  }

  function refreshCvGo() {
    const el = $('#cvGo');
    const form = imgForm('image');
    const m = IMG_DATA.imgEntry(R.splitKey(form.model)[0]);
    if (!el || !m) return;
    const b = cvButton(m, form, board());
    el.textContent = b.text;
    el.dataset.act = b.act;
    el.disabled = b.disabled;
  }

  function pageCanvas(head, m, form) {
    const cv = board();
    const b = cvButton(m, form, cv);
    const ratio = cv.sel.length ? '' : `<select class="input sm" data-change="cvSize" title="画面比例" aria-label="画面比例">${R.IMG_SIZES.map(([k]) =>
      `<option value="${esc(k)}"${k === form.size ? ' selected' : ''}>${k}</option>`).join('')}</select>`;
    const count = `<select class="input sm" data-change="imgCount" title="张数" aria-label="张数">${[1, 2, 3, 4].map((n) =>
      `<option value="${n}"${Number(form.count || 1) === n ? ' selected' : ''}>${n} 张</option>`).join('')}</select>`;
    return `<div class="page img-page page-canvas">${head}<div id="cvBoard" class="cv-board"></div>` +
      `<div class="cv-bar card"><p class="muted small cv-note">${esc(refNote(m, cv))}</p>` +
      `<textarea class="input" id="cvPrompt" rows="2" data-imgf="prompt" placeholder="${cv.sel.length
        ? '例如：把背景换成海边 / 把图 1 的人放进图 2 的场景里' : '例如：一只橘猫在樱花树下睡觉，阳光透过花瓣，水彩风格'}">${esc(form.prompt)}</textarea>` +
      `<div class="cv-row"><select class="input sm" data-change="imgModel" data-i18n-ctx="field" aria-label="模型">${P.modelOptions('image', form.model)}</select>${ratio}${count}` +
      `<span class="grow"></span><button type="button" id="cvGo" class="btn primary" data-act="${b.act}"${b.disabled ? ' disabled' : ''}>${b.text}</button></div>` +
      `<div id="imgStatus" class="img-status" data-kind="image" role="status">${imgStatusHtml('image')}</div></div></div>`;
  }

  // After a drawing of the canvas page: the kept board in its place, its contents drawn, the view applied.
  function mountBoard() {
    const slot = $('#cvBoard');
    if (!slot) return;
    if (!node) node = makeNode();
    if (slot !== node) slot.replaceWith(node);
    drawBoard();
  }

  document.addEventListener('input', (ev) => {
    if (ev.target && ev.target.id === 'cvPrompt') refreshCvGo();
  });

  Object.assign(actions, {
    imgMode(d) {
      S.img.mode = d.m === 'canvas' ? 'canvas' : 'form';
      try {
        localStorage.setItem('imgMode', S.img.mode);
      } catch (e) {
        // Storage unavailable: the mode lasts for this run.
      }
      changed('img');
    },
    cvGenerate() {
      quiet(cvGenerate());
    },
    async cvUpload() {
      let paths = [];
      try {
        paths = await call('pick_image_files', {});
      } catch (e) {
        return;
      }
      if (Array.isArray(paths) && paths.length) await canvasAddPaths(paths, null);
    },
    cvRemove(d) {
      const cv = board();
      cv.items = cv.items.filter((it) => it.id !== d.id);
      cv.sel = cv.sel.filter((s) => s !== d.id);
      saveBoard();
      changed('canvas');
    },
    cvRemoveSel() {
      const cv = board();
      cv.items = cv.items.filter((it) => !cv.sel.includes(it.id));
      cv.sel = [];
      saveBoard();
      changed('canvas');
    },
    cvZoomReset() {
      if (!node) return;
      const r = rectOf();
      zoomAt(1 / board().view.z, r.width / 2, r.height / 2);
    },
    cvFit() {
      if (!node) return;
      const r = rectOf();
      const view = B.fitView(board().items, r.width, r.height);
      if (!view) return;
      board().view = view;
      applyView();
      saveBoard();
    },
  });

  Object.assign(changeHandlers, {
    cvSize(el) {
      imgForm('image').size = el.value;
      saveImgForm('image');
    },
  });

  provides('canvas', { pageCanvas, mountBoard, drawBoard, canvasAddPaths, canvasDrop });
})();
