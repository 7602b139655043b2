// The kit's download display, which every page that downloads shows: the slot `dlSlot` a download
// button lives in, the progress block `dlHtml` with its route names (`routeName`) and its start
// detection, and the listener of "download-progress" that keeps `S.downloads` (id → latest record)
// and rewrites only the slots of the record's id, so typing elsewhere on the page is not disturbed; a
// failure or a pause redraws the page. The slot's pause button is the action `cancelDl`.
//
// An unfinished model download outlives the program: no native command reports the part files, so the
// page keeps what its progress records said (under "dlPartial": id → bytes done, total, files) and
// shows it after a restart as paused, with its size and "继续" (the download continues from the bytes
// on disk). A finished or reset download is forgotten.
(() => {
  const MIB = 1048576;
  const KEPT_KEY = 'dlPartial';
  // A model download's id, "owner/repo:quant": the only downloads kept across a restart.
  const MODEL_ID_RE = /^[^/:\s]+\/[^/:\s]+:[^/:\s]+$/;

  // The public hub mirror's host name, with or without its domain ending, optionally after "国内镜像":
  // route labels never name the mirror site, also those that older native versions reported.
  const MIRROR_NAME_RE = /(?:国内镜像\s*)?hf-mirror(?:\.com)?/gi;

  function routeName(label) {
    return String(label === null || label === undefined ? '' : label).replace(MIRROR_NAME_RE, '加速服务');
  }

  // Whether a downloading record is still starting: every new route (a fall-back included) counts as
  // starting until it has delivered 2 MiB, measured from the bytes it began with (a resumed download
  // begins with the bytes already on disk); a download without a known total is always starting.
  function dlStarting(p) {
    const route = p.route || '';
    const base = S.dlBase[p.id];
    if (!base || base.route !== route) {
      S.dlBase[p.id] = { route, d0: num(p.done) };
      return true;
    }
    return num(p.total) === 0 || num(p.done) - base.d0 < 2 * MIB;
  }

  const MAINLAND_ZONES = ['Asia/Shanghai', 'Asia/Chongqing', 'Asia/Chungking', 'Asia/Harbin', 'Asia/Urumqi', 'PRC'];

  function isMainland() {
    try {
      return MAINLAND_ZONES.includes(Intl.DateTimeFormat().resolvedOptions().timeZone);
    } catch (e) {
      return false;
    }
  }

  // In mainland China with the hub reachable: the user probably runs a VPN, which defeats the lines.
  function vpnLikely() {
    return isMainland() && !!(S.net && S.net.checked && S.net.hf_ok);
  }

  function dlRemaining(p) {
    const speed = num(p.speed);
    const total = num(p.total);
    if (speed <= 0 || total <= 0) return '';
    const secs = Math.max(0, (total - num(p.done)) / speed);
    if (secs > 3600) return `约 ${(secs / 3600).toFixed(1)} 小时`;
    if (secs > 60) return `约 ${Math.ceil(secs / 60)} 分钟`;
    if (secs > 0) return '不到 1 分钟';
    return '';
  }

  const WARN_ICON = '<svg class="ico-warn" viewBox="0 0 24 24" width="14" height="14" aria-hidden="true" fill="none" ' +
    'stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">' +
    '<path d="M12 3 2 20h20L12 3z"/><path d="M12 10v4M12 17.5v.01"/></svg>';

  // The progress block of one record; nothing for none.
  function dlHtml(p) {
    if (!p) return '';
    if (p.status === 'error') {
      return `<div class="dl dl-err"><b>下载失败</b><div class="small muted">${esc(p.message)}</div></div>`;
    }
    const route = p.route ? routeName(p.route) : '';
    const done = num(p.done);
    const total = num(p.total);
    const pct = total > 0 ? Math.min(100, (done * 100) / total) : 0;
    const pctText = pct > 0 && pct < 10 ? pct.toFixed(1) : String(Math.round(pct));
    const downloading = p.status === 'downloading';
    const starting = downloading && dlStarting(p);
    let label = `${pctText}%`;
    if (p.status === 'cancelled') label = '已暂停';
    else if (p.status === 'done') label = '完成';
    else if (starting) label = '准备中';
    const accel = route ? /^(加速服务|高速下载|国内（加速）)/.test(route) : true;
    let hint = '正在连接下载服务器，请稍等，马上开始…';
    if (accel) hint = '加速服务正在启动中，请稍等，马上开始…';
    else if (route.startsWith('官方源')) hint = '正在连接官方源，请稍等，马上开始…';

    let head = `<b>${label}</b>`;
    if (route) head += `<span class="muted dl-route">${esc(route)}</span>`;
    if (downloading && !starting) head += `<span class="muted num"> · ${fmtSpeed(p.speed)}</span>`;
    const fill = starting ? 100 : pct;
    let sub = starting ? `<span>${hint}</span>` : `<span class="num">${fmtGB(done)} / ${fmtGB(total)}</span>`;
    const count = num(p.file_count);
    if (count > 1) sub += ` <span>· 第 ${Math.min(num(p.file_index) + 1, count)}/${count} 个文件</span>`;
    const left = dlRemaining(p);
    if (left) sub += `<span> · 剩余${left}</span>`;
    if (downloading) sub += `<button class="btn sm dl-pause" data-act="cancelDl" data-id="${esc(p.id)}">暂停</button>`;
    let html = `<div class="dl${starting ? ' dl-starting' : ''}"><div class="dl-head">${head}</div>` +
      `<div class="bar"><span style="width:${fill.toFixed(1)}%"></span></div><div class="dl-sub small">${sub}</div></div>`;
    if (downloading && accel && isMainland()) {
      html += `<div class="dl-vpn small" role="note">${WARN_ICON}<span>` +
        `${vpnLikely() ? '<span>检测到你可能开着 VPN / 代理。</span>' : ''}` +
        '<span>如果你在中国大陆，请务必关闭 VPN 之类的翻墙软件，否则无法实现加速效果！</span></span></div>';
    }
    return html;
  }

  // What the page remembers of unfinished model downloads, id → {done, total, file_index, file_count}.
  function keptDownloads() {
    const kept = store.get(KEPT_KEY, {});
    return kept && typeof kept === 'object' && !Array.isArray(kept) ? kept : {};
  }

  // Keeps (or forgets) record `p` of a model download. Written when the status changes or another 1 %
  // (at least 16 MiB) has arrived, not at every progress record.
  function keepDownload(p) {
    if (!p || !MODEL_ID_RE.test(p.id)) return;
    const kept = keptDownloads();
    const old = kept[p.id];
    const done = num(p.done);
    if (p.status === 'done' || p.status === 'reset' || (done <= 0 && !old)) {
      if (!old) return;
      delete kept[p.id];
    } else {
      if (done <= 0) return; // a failure reports no bytes: the ones kept still lie on disk
      const step = Math.max(16 * MIB, num(p.total) / 100);
      if (old && old.status === p.status && Math.abs(done - num(old.done)) < step) return;
      kept[p.id] = { status: p.status, done, total: num(p.total), file_index: num(p.file_index), file_count: num(p.file_count) || 1 };
    }
    store.set(KEPT_KEY, kept);
  }

  function forgetDownload(id) {
    keepDownload({ id, status: 'done' });
  }

  // At start: the kept downloads as paused entries, so their slots show the bytes there and "继续".
  function restoreDownloads() {
    for (const [id, k] of Object.entries(keptDownloads())) {
      if (!MODEL_ID_RE.test(id) || S.downloads[id] || num(k.done) <= 0) continue;
      S.downloads[id] = {
        id, status: 'cancelled', done: num(k.done), total: num(k.total), speed: 0,
        file_index: num(k.file_index), file_count: num(k.file_count) || 1, message: '',
      };
    }
  }

  // A download entry that the slot shows instead of (or beside) its button.
  function dlShown(id) {
    const p = S.downloads[id];
    return p && (p.status === 'downloading' || p.status === 'error' || p.status === 'cancelled') ? p : null;
  }

  // The slot of download `id`: `inner` (as a rule the button that starts it) while nothing runs; the
  // progress block while it runs; a failed or paused download's block beside the button that restarts it.
  // `inner` may be a function of whether bytes are there to continue from (its button then says so).
  function dlSlot(id, inner) {
    const p = dlShown(id);
    const button = inner instanceof Function ? inner(!!p && p.status === 'cancelled' && num(p.done) > 0) : inner;
    const content = p ? dlHtml(p) + (p.status === 'downloading' ? '' : button) : button;
    return `<div class="dl-slot" data-dl="${esc(id)}">${content}</div>`;
  }

  // Every download of the program reports here, whatever page started it. A shown dialog may carry a
  // line of its own for the running download (`progressLine`: the id of its element).
  function onDownloadProgress(p) {
    if (!p || typeof p.id !== 'string') return;
    keepDownload(p);
    if (p.status === 'reset') {
      delete S.downloads[p.id];
      return;
    }
    S.downloads[p.id] = p;
    if (p.status === 'downloading') {
      const html = dlHtml(p);
      for (const el of document.querySelectorAll('[data-dl]')) if (el.dataset.dl === p.id) el.innerHTML = html;
      const line = S.modal && S.modal.progressLine ? document.getElementById(S.modal.progressLine) : null;
      if (line) line.innerHTML = html;
    } else if (p.status === 'error' || p.status === 'cancelled') {
      render();
    }
  }

  quiet(listen('download-progress', (e) => onDownloadProgress(e.payload)));

  Object.assign(actions, {
    cancelDl(d) {
      quiet(call('cancel_download', { id: d.id }));
    },
  });

  provides('kit', { routeName, vpnLikely, dlHtml, dlShown, dlSlot, onDownloadProgress, keepDownload, forgetDownload, restoreDownloads });
})();
