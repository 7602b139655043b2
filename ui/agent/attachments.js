// The send path's attachments: they arrive from the picker, a paste into the message box and files
// dropped on the window (models get a hint instead), wait in `S.pending` with their thumbnails, and go
// out with the next message. The chips show them (`attachChips`, also under sent messages); whether the
// local model server reads pictures is asked once per port (`serverVision`).
(() => {
  const PASTE_EDGE = 1568;
  const CHIP_EDGE = 160;

  Object.assign(S, {
    pending: [], // attachments waiting for the next message
    vision: {}, // port → whether the local model server reads pictures
  });

  COMPOSER_BUTTONS.add('attach', {
    order: 10,
    html: () => composerButton('attach', '附件', false, '上传图片或文档（也可以拖进窗口、粘贴截图）'),
  });

  // Whether the local model server accepts pictures (cached per port).
  async function serverVision() {
    const port = S.server && S.server.port;
    if (!port) return false;
    if (Object.prototype.hasOwnProperty.call(S.vision, port)) return S.vision[port];
    const actual = S.run && S.run.actual;
    if (actual && Object.prototype.hasOwnProperty.call(actual, 'vision')) {
      S.vision[port] = !!actual.vision;
      return S.vision[port];
    }
    let answer = false;
    try {
      const res = await callLater('localFetch', '/props');
      const props = await res.json();
      const modalities = props && props.modalities;
      answer = modalities && Object.prototype.hasOwnProperty.call(modalities, 'vision') ? !!modalities.vision : !!(props && props.multimodal);
    } catch (e) {
      answer = false;
    }
    S.vision[port] = answer;
    return answer;
  }

  // A JPEG data URL (quality 0.75) whose longer side is at most `edge`; empty when undecodable.
  function makeThumb(dataUrl, edge = 240) {
    return new Promise((resolve) => {
      const img = new Image();
      img.onload = () => {
        try {
          const scale = Math.min(1, edge / Math.max(img.naturalWidth, img.naturalHeight));
          const w = Math.max(1, Math.round(img.naturalWidth * scale));
          const h = Math.max(1, Math.round(img.naturalHeight * scale));
          const canvas = document.createElement('canvas');
          canvas.width = w;
          canvas.height = h;
          canvas.getContext('2d').drawImage(img, 0, 0, w, h);
          resolve(canvas.toDataURL('image/jpeg', 0.75));
        } catch (e) {
          resolve('');
        }
      };
      img.onerror = () => resolve('');
      img.src = dataUrl;
    });
  }

  async function addAttachments(list) {
    for (const a of list || []) {
      if (a.error) {
        toast(`${a.name}：${a.error}`, 5000);
        continue;
      }
      if (a.kind === 'image') a.thumb = await makeThumb(a.data, CHIP_EDGE);
      S.pending.push(a);
    }
    renderPending();
  }

  function renderPending() {
    const box = $('#pendingBox');
    if (!box) return;
    box.innerHTML = attachChips(S.pending, true, 'pending');
    box.classList.toggle('hidden', !S.pending.length);
  }

  // Chips of attachments: pictures open the viewer, documents show their size; pending ones can go.
  function attachChips(list, removable = false, group = 'pending') {
    let picture = 0;
    return (list || []).map((a, i) => {
      const remove = removable
        ? `<button type="button" class="chip-x" data-act="removePending" data-i="${i}" aria-label="${esc(`移除 ${a.name}`)}">✕</button>`
        : '';
      if (a.kind === 'image') {
        const src = a.thumb || a.data;
        const inner = src ? `<img src="${esc(src)}" alt="">` : '<span>图片</span>';
        return `<span class="chip chip-img"><span class="aimg" tabindex="0" role="button" data-act="viewImage" ` +
          `data-group="${esc(group)}" data-i="${picture++}" title="${esc(`点击查看大图：${a.name}`)}">${inner}</span>${remove}</span>`;
      }
      const chars = Number(a.chars || 0).toLocaleString();
      return `<span class="chip chip-doc" title="${esc(a.name)}"><span aria-hidden="true">📄</span>` +
        `<span class="chip-name" data-noi18n>${esc(a.name)}</span>` +
        `<span class="chip-meta">${esc(`${chars} 字`)}${a.truncated ? '，已截取' : ''}</span>${remove}</span>`;
    }).join('');
  }

  async function pastePictures(ev) {
    const items = Array.from((ev.clipboardData && ev.clipboardData.items) || []);
    const files = items.filter((it) => it.kind === 'file' && String(it.type).startsWith('image/')).map((it) => it.getAsFile()).filter(Boolean);
    if (!files.length) return;
    ev.preventDefault();
    const list = [];
    for (const file of files) {
      const data = await new Promise((resolve) => {
        const r = new FileReader();
        r.onload = () => resolve(String(r.result));
        r.onerror = () => resolve('');
        r.readAsDataURL(file);
      });
      const shrunk = (await makeThumb(data, PASTE_EDGE)) || data;
      list.push({ name: file.name || '粘贴的图片.png', kind: 'image', data: shrunk, bytes: file.size });
    }
    await addAttachments(list);
  }

  // Files dropped on the window (full paths): models get a hint, everything else goes to the chat.
  async function dropFiles(payload) {
    document.body.classList.remove('dragging');
    const paths = (payload && payload.paths) || [];
    if (!paths.length) return;
    if (paths.every((p) => /\.gguf$/i.test(p))) {
      toast('导入模型请在「模型」页点「导入本地 GGUF」');
      return;
    }
    // Pictures dropped on the canvas while it is on screen land on the board.
    if (callLater('canvasDrop', paths, payload.position)) return;
    if (!showing('pending')) go('chat');
    try {
      await addAttachments(await call('load_attachments', { paths }));
    } catch (e) {
      // The call has shown its text.
    }
  }

  document.addEventListener('paste', (ev) => {
    if (ev.target && ev.target.id === 'msgInput') quiet(pastePictures(ev));
  });

  quiet(listen('drop', (e) => dropFiles(e.payload)));

  Object.assign(actions, {
    async attach() {
      try {
        await addAttachments(await call('pick_attachments', {}));
      } catch (e) {
        // The call has shown its text.
      }
    },
    removePending(d) {
      S.pending.splice(Number(d.i), 1);
      renderPending();
    },
  });

  provides('agent', { serverVision, makeThumb, attachChips });
})();
