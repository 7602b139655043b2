// The update notice: tells the user that the maker has announced a newer version, and on request
// downloads its installer and starts it.
//
// The newest version comes in the `update` record of the client configuration (the shell calls
// `checkUpdate` 4 s after it arrived; the settings page's button calls `checkUpdateNow`). A newer
// version shows the sidebar button `#updSide`; unless the user skipped that version (local storage
// `skipVersion`, plain text), the notice opens by itself in the dialog queue. A version below the
// record's `force_below` forces the update: the notice then offers no way to postpone it, and neither
// Esc nor a click beside it closes it. The installer is downloaded under the download id "update"
// (progress through "download-progress") and started by the native side, which then ends the program.
// On this system the record's `linux` address is the installer, and its version is `version_linux`
// when the record has one (the Linux package may lag behind `version`). `UPDATER` holds the version
// rules.
const UPDATER = (() => {
  Object.assign(S, {
    newVer: null, // the last update record newer than the running version
    update: null, // the notice: {version, notes, url, page, force, portable, state, path, error, prog}
  });

  // Version texts: a leading "v" dropped, pieces split at "." and "-", each a decimal number (else 0),
  // missing pieces 0. Positive when `a` is newer than `b`, negative when older, 0 when equal.
  function cmpVer(a, b) {
    const pieces = (v) => String(v === null || v === undefined ? '' : v).replace(/^[vV]/, '').split(/[.-]/)
      .map((p) => (/^\d+$/.test(p) ? Number(p) : 0));
    const x = pieces(a);
    const y = pieces(b);
    for (let i = 0; i < Math.max(x.length, y.length); i++) {
      const d = (x[i] || 0) - (y[i] || 0);
      if (d !== 0) return d > 0 ? 1 : -1;
    }
    return 0;
  }

  // The newest version of this system's package: `version_linux` when the record names one, else
  // `version`; empty when neither.
  function systemVersion(info) {
    if (!info) return '';
    const v = info.version_linux || info.version;
    return v === null || v === undefined ? '' : String(v);
  }

  function skippedVersion() {
    try {
      return localStorage.getItem('skipVersion');
    } catch (e) {
      return null;
    }
  }

  function forcedUpdate(info) {
    return !!(info && info.force_below) && cmpVer(S.version, info.force_below) < 0;
  }

  // Handles an update record: a toast on a manual check when nothing is newer; otherwise the sidebar
  // button, and the notice unless the version was skipped (a manual check and a forced update show it
  // all the same).
  async function checkUpdate(info, manual = false) {
    const version = systemVersion(info);
    if (!version || !S.version) {
      if (manual) toast('已经是最新版本');
      return;
    }
    if (cmpVer(version, S.version) <= 0) {
      if (manual) toast(`已经是最新版本（v${S.version}）`);
      return;
    }
    const force = forcedUpdate(info);
    S.newVer = info;
    sideUpdateBtn();
    if (!manual && !force && skippedVersion() === version) return;
    await prepareUpdate(info, force);
    showUpdate();
  }

  // A fresh notice record for `info`. In portable mode the program does not install itself: the notice
  // opens the portable download page (or the download page, or the maker's site) instead.
  async function prepareUpdate(info, force) {
    let portable = false;
    try {
      portable = (await invoke('is_portable', {})) === true;
    } catch (e) {
      portable = false;
    }
    S.update = {
      version: systemVersion(info),
      notes: typeof info.notes === 'string' ? info.notes : '',
      url: portable ? '' : String(info.linux || ''),
      page: String((portable && info.win_portable) || info.page || MAKER_SITE),
      force,
      portable,
      state: 'ask',
      path: '',
      error: '',
      prog: null,
    };
  }

  // The sidebar button: shown for the rest of the run once a newer version is known.
  function sideUpdateBtn() {
    const b = $('#updSide');
    if (!b || !S.newVer) return;
    const v = systemVersion(S.newVer);
    b.classList.remove('hidden');
    b.title = `发现新版本 v${v}，点这里更新`;
    const lbl = b.querySelector('.lbl');
    if (lbl) lbl.textContent = `更新到 v${v}`;
  }

  // Shows the notice (drawn again when it is shown already), unless a dialog of another kind is open; a
  // dialog of its own kind shown (a chat's dialog) is answered first.
  function showUpdate() {
    if (!S.update) return;
    if (S.modal && S.modal.update) {
      renderModal();
      return;
    }
    if (S.modal && S.modal.step !== 'custom') return;
    quiet(askModal('custom', { wide: false, update: true, keep: S.update.force, html: updateHtml }));
  }

  function redrawUpdate() {
    if (S.modal && S.modal.update) renderModal();
  }

  // Amounts of the progress line: below 1 GiB in whole MiB, else in GB.
  function updAmount(bytes) {
    const b = num(bytes);
    return b < GB ? `${Math.round(b / 1048576)} MB` : fmtGB(b);
  }

  function updProgressHtml(u) {
    const p = u.prog || {};
    const total = num(p.total);
    const done = num(p.done);
    const pct = total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
    let figures = '';
    if (total > 0) {
      figures = `${pct}% · ${updAmount(done)} / ${updAmount(total)}`;
      if (num(p.speed) > 0) figures += ` · ${fmtSpeed(p.speed)}`;
    }
    return `<div class="upd-prog"><div class="bar"><span style="width:${pct}%"></span></div>` +
      `<div class="muted">正在下载新版本… ${esc(figures)}</div></div>` +
      '<div class="upd-actions"><button type="button" class="btn" data-act="cancelUpdate">取消</button></div>';
  }

  function updReadyHtml(u) {
    return '<p>新版本已经下载好了。点「安装」后软件会关闭并打开安装程序，按提示装完即可，模型、对话和设置都会保留。</p>' +
      '<div class="upd-actions">' +
      (u.force ? '' : '<button type="button" class="btn" data-act="laterUpdate">稍后</button>') +
      '<button type="button" class="btn primary" data-act="installUpdate">安装</button></div>';
  }

  function updAskHtml(u) {
    const items = String(u.notes).split(/\r?\n/).map((l) => l.trim().replace(/^[-*•·]\s*/, '')).filter((l) => l);
    let html = '';
    if (items.length) {
      html += `<div class="upd-notes"><b>更新内容</b><ul>${items.map((l) => `<li>${esc(l)}</li>`).join('')}</ul></div>`;
    }
    if (u.force) html += '<p class="muted">当前版本有严重问题，需要更新后才能继续使用。</p>';
    if (u.error) html += `<div class="alert">${esc(u.error)}</div>`;
    html += '<div class="upd-actions">';
    if (!u.force) {
      html += '<button type="button" class="btn upd-skip" data-act="skipUpdate">跳过这个版本</button>' +
        '<button type="button" class="btn" data-act="laterUpdate">稍后</button>';
    }
    html += `<button type="button" class="btn primary" data-act="startUpdate">${u.url ? '立即更新' : '去下载页'}</button></div>`;
    return html;
  }

  // The notice's content for its state.
  function updateHtml() {
    const u = S.update;
    if (!u) return '';
    let html = `<h3>发现新版本 v${esc(u.version)}</h3><p class="muted">当前版本 v${esc(S.version || '')}</p>`;
    if (u.state === 'downloading') html += updProgressHtml(u);
    else if (u.state === 'ready') html += updReadyHtml(u);
    else html += updAskHtml(u);
    return `<div class="upd">${html}</div>`;
  }

  // The manual check of the settings page: the client configuration fetched again.
  async function checkUpdateNow() {
    toast('正在检查更新…');
    let cfg = null;
    try {
      cfg = await acctFetch('/api.php?act=client_config');
    } catch (e) {
      toast('检查更新失败，请稍后再试');
      return;
    }
    await checkUpdate(cfg && typeof cfg === 'object' ? cfg.update : null, true);
  }

  async function startUpdate() {
    const u = S.update;
    if (!u || u.state !== 'ask') return;
    if (!u.url) {
      try {
        await invoke('open_url', { url: u.page });
      } catch (e) {
        // The page could not be opened: nothing else to do here.
      }
      if (!u.force) closeModal();
      return;
    }
    u.state = 'downloading';
    u.error = '';
    u.prog = null;
    redrawUpdate();
    try {
      u.path = await invoke('download_update', { url: u.url });
      u.state = 'ready';
    } catch (e) {
      u.state = 'ask';
      const text = errText(e);
      if (text.includes('已取消')) {
        u.error = '';
      } else {
        u.error = `${firstLine(text)}。也可以去官网下载页手动下载。`;
        u.url = '';
      }
    }
    redrawUpdate();
  }

  async function installUpdate() {
    const u = S.update;
    if (!u) return;
    try {
      await invoke('install_update', { path: u.path });
    } catch (e) {
      u.state = 'ask';
      u.error = errText(e);
      redrawUpdate();
    }
  }

  Object.assign(actions, {
    openUpdate() {
      if (!S.newVer) return;
      quiet((async () => {
        if (!S.update || S.update.version !== systemVersion(S.newVer)) await prepareUpdate(S.newVer, forcedUpdate(S.newVer));
        showUpdate();
      })());
    },
    checkUpdateNow() {
      quiet(checkUpdateNow());
    },
    laterUpdate() {
      if (S.update && S.update.force) return;
      closeModal();
    },
    skipUpdate() {
      if (S.update) {
        try {
          localStorage.setItem('skipVersion', S.update.version);
        } catch (e) {
          // Storage unavailable: the version is offered again next time.
        }
      }
      actions.laterUpdate();
    },
    startUpdate() {
      quiet(startUpdate());
    },
    cancelUpdate() {
      quiet(invoke('cancel_download', { id: 'update' }));
    },
    installUpdate() {
      quiet(installUpdate());
    },
  });

  // The download's progress: only records of the id "update", while there is a notice.
  quiet(listen('download-progress', (e) => {
    const p = e && e.payload;
    if (!p || p.id !== 'update' || !S.update) return;
    S.update.prog = p;
    redrawUpdate();
  }));

  provides('updater', { checkUpdate });
  return Object.freeze({ cmpVer, systemVersion });
})();
