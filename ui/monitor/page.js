// The monitor page (`monitor`): live load of the machine, its GPUs and the two engines.
//
// While the page is shown it asks `sys_monitor` for one sample every 2 s, keeps the last `MON_POINTS`
// values of four measures (processor, memory, first GPU's use and video memory) as small curves, and
// warns when a value reaches a critical level. It only reads; a failed sample is not toasted. Its state
// is `S.monitor`; `MONITOR` holds its rules.
//
// Polling starts after each drawing of the page (`monStart` does nothing while a timer exists, so the
// re-renders of the page never add one) and stops at the first tick after another page is shown. A
// tick whose sample has not come back yet is skipped, so a slow native side gets one sample at a time.
// While the window is hidden or minimised (the document is hidden) nothing is sampled: polling stops
// at once and starts again, with a sample at once, when the page is seen again.
// Each sample patches the body element `monBody` in place (the kit's `patchHtml`, a changed text
// getting a new node): only the figures, bars, curves and lines that changed are rewritten, never the
// whole window, and nothing of it makes WebKitGTK run its frame clock, so the window sleeps between
// samples. History and the last sample survive leaving the page; the next visit continues them.
const MONITOR = (() => {
  const MON_POINTS = 60;
  const MON_PERIOD = 2000;

  S.monitor = { data: null, hist: { cpu: [], mem: [], gpu: [], vram: [] }, timer: null, err: '', busy: false, box: null };

  // ---- Rules ----

  function monPct(v) {
    return v === null || v === undefined ? '—' : `${Math.round(v)}%`;
  }

  // '' without a value, else 'bad' from the critical threshold, 'warn' from the warning one, 'ok' below.
  function monLevel(v, warn, bad) {
    if (v === null || v === undefined) return '';
    if (v >= bad) return 'bad';
    if (v >= warn) return 'warn';
    return 'ok';
  }

  function monClamp(v) {
    return Math.max(0, Math.min(100, Number(v)));
  }

  // Percent of `part` in `total`; null when either is unknown or the total is 0.
  function monShare(part, total) {
    const t = Number(total);
    if (!Number.isFinite(t) || t <= 0) return null;
    return Number(part || 0) * 100 / t;
  }

  // The four measures of one sample, in the histories' order.
  function monPoints(d) {
    const g = (d.gpus || [])[0];
    const util = g && g.util !== null && g.util !== undefined ? Number(g.util) : null;
    return {
      cpu: Number(d.cpu) || 0,
      mem: monShare(d.mem_used, d.mem_total) ?? 0,
      gpu: util,
      vram: g ? monShare(g.vram_used, g.vram_total) : null,
    };
  }

  function monPush(d) {
    const pts = monPoints(d);
    for (const key of ['cpu', 'mem', 'gpu', 'vram']) {
      const list = S.monitor.hist[key];
      list.push(pts[key]);
      if (list.length > MON_POINTS) list.splice(0, list.length - MON_POINTS);
    }
  }

  // The pieces of a curve: runs of points [x, y] in percent of its box, x from the left edge (the first
  // kept sample) to the right (the 60th), y from the top with 2/60 of the height left above 100 % and
  // below 0 %. A null breaks the run.
  function sparkPieces(list) {
    const pieces = [];
    let cur = [];
    list.forEach((v, i) => {
      if (v === null || v === undefined) {
        if (cur.length) pieces.push(cur);
        cur = [];
        return;
      }
      cur.push([+(i * 100 / (MON_POINTS - 1)).toFixed(2), +((58 - monClamp(v) * 0.56) * 100 / 60).toFixed(2)]);
    });
    if (cur.length) pieces.push(cur);
    return pieces;
  }

  // The clip of one piece in a box of `w` × `h` pixels: a band 2 px thick across its line, each
  // segment's two ends moved 1 px along its normal (found in pixels, given as percent of the box), over
  // the top from left to right and back along the bottom; where segments meet, the nonzero fill joins
  // them as a bevelled stroke does. A single point gives an empty band, as a path of one point draws
  // nothing. In percent the band still spans its box after a change of width; only its thickness
  // across steep segments is off until the next drawing measures the box again.
  //
  // Curves are drawn this way, a filled box clipped, rather than as SVG paths because WebKitGTK runs
  // its frame clock for half a second after any change of path data (a list attribute), and the
  // monitor changes every curve each tick; a changed style attribute does not start it. The normal is
  // worked out here rather than by CSS trigonometry, which WebKitGTK evaluated at several times the cost.
  function sparkBand(piece, [w, h]) {
    const top = [];
    const bottom = [];
    const at = ([x, y], [ox, oy]) => `${+(x + ox).toFixed(2)}% ${+(y + oy).toFixed(2)}%`;
    for (let k = 0; k + 1 < piece.length; k++) {
      const [x0, y0] = piece[k];
      const [x1, y1] = piece[k + 1];
      const dx = (x1 - x0) * w / 100;
      const dy = (y1 - y0) * h / 100;
      const len = Math.hypot(dx, dy) || 1;
      const up = [dy / len * 100 / w, -dx / len * 100 / h];
      const down = [-up[0], -up[1]];
      top.push(at(piece[k], up), at(piece[k + 1], up));
      bottom.push(at(piece[k], down), at(piece[k + 1], down));
    }
    if (!top.length) {
      const p = at(piece[0], [0, 0]);
      return `polygon(${p},${p},${p})`;
    }
    return `polygon(${top.concat(bottom.reverse()).join(',')})`;
  }

  // The size in pixels of the curves' boxes (all cards are one grid column wide): measured on the page
  // when a curve is there, else the last measure, else a card's usual size.
  function sparkBox() {
    const el = document.querySelector('#monBody .spark');
    if (el && el.clientWidth > 0) S.monitor.box = [el.clientWidth, el.clientHeight];
    return S.monitor.box || [240, 44];
  }

  function spark(list, box) {
    const bands = sparkPieces(list).map((piece) => `<i style="clip-path:${sparkBand(piece, box)}"></i>`).join('');
    return `<div class="spark" aria-hidden="true">${bands}</div>`;
  }

  // ---- Markup ----

  const MON_ICONS = {
    cpu: '<rect x="6" y="6" width="12" height="12" rx="2"/><path d="M9 3v3M15 3v3M9 18v3M15 18v3M3 9h3M3 15h3M18 9h3M18 15h3"/>',
    mem: '<rect x="3" y="7" width="18" height="10" rx="1.5"/><path d="M7 17v3M11 17v3M15 17v3M7 10v4M11 10v4M15 10v4"/>',
    gpu: '<rect x="3" y="6" width="18" height="12" rx="2"/><circle cx="14" cy="12" r="3"/><path d="M7 10h2M7 14h2"/>',
    vram: '<path d="M4 8h16v8H4z"/><path d="M8 8v8M12 8v8M16 8v8"/>',
  };

  function monIcon(kind) {
    const cls = kind === 'vram' ? 'gpu' : kind;
    return `<span class="mon-ico ${cls}"><svg viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" ` +
      `stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${MON_ICONS[kind]}</svg></span>`;
  }

  // One card: icon and title, the value coloured by its level, a thin bar, a sub line, chips, a curve.
  function monCard({ icon, title, value, level = '', sub = '', chips = '', curve = null, box }) {
    const bar = value === null || value === undefined ? ''
      : `<div class="bar thin mon-bar${level ? ` lv-${level}` : ''}"><span style="width:${monClamp(value).toFixed(1)}%"></span></div>`;
    return `<div class="card mon-card">
    <div class="mon-head">${monIcon(icon)}<span class="mon-title">${esc(title)}</span>` +
      `<b class="mon-val num${level ? ` lv-${level}` : ''}">${monPct(value)}</b></div>
    ${bar}
    <div class="mon-sub muted">${sub}</div>
    ${chips ? `<div class="mon-chips">${chips}</div>` : ''}
    ${curve ? spark(curve, box) : ''}
  </div>`;
  }

  function monGpuCards(g, i, count, box) {
    const n = count > 1 ? ` ${i + 1}` : '';
    const util = g.util === null || g.util === undefined ? null : Number(g.util);
    const temp = g.temp === null || g.temp === undefined ? null : Number(g.temp);
    const first = i === 0;
    let chips = '';
    if (temp !== null) {
      const cls = temp >= 85 ? ' bad' : temp >= 75 ? ' warn' : '';
      chips += `<span class="chip mon-chip${cls}">${Math.round(temp)} ℃</span>`;
    }
    if (g.power !== null && g.power !== undefined) {
      const limit = g.power_limit !== null && g.power_limit !== undefined ? ` / ${Math.round(g.power_limit)}` : '';
      chips += `<span class="chip mon-chip">${Math.round(g.power)}${limit} W</span>`;
    }
    const name = esc(shortGpu(g.name));
    const gpuCard = monCard({
      icon: 'gpu',
      title: n ? `显卡 ${i + 1}` : '显卡',
      value: util,
      level: temp !== null && temp >= 85 ? 'bad' : '',
      sub: name + (util === null ? `<br><span class="mon-note">这块显卡读不到使用率</span>` : ''),
      chips,
      curve: first ? S.monitor.hist.gpu : null,
      box,
    });
    const vram = monShare(g.vram_used, g.vram_total);
    const vramCard = monCard({
      icon: 'vram',
      title: n ? `显存 ${i + 1}` : '显存',
      value: vram,
      level: monLevel(vram, 90, 97),
      sub: `${fmtSize(g.vram_used)} / ${fmtSize(g.vram_total)}`,
      curve: first ? S.monitor.hist.vram : null,
      box,
    });
    return gpuCard + vramCard;
  }

  function monWarnings(d) {
    const lines = [];
    const g = (d.gpus || [])[0];
    const vram = g ? monShare(g.vram_used, g.vram_total) : null;
    if (vram !== null && vram > 97) lines.push('显存快满了：模型可能变慢或出错，可以在「运行」页把上下文调小，或者换小一号的量化。');
    const mem = monShare(d.mem_used, d.mem_total);
    if (mem !== null && mem > 95) lines.push('内存快满了：关掉不用的程序，或者换小一点的模型。');
    if (g && g.temp !== null && g.temp !== undefined && g.temp >= 85) lines.push('显卡温度偏高：注意机箱散热，长时间满载可能降频。');
    if (g && S.server && S.server.ready && S.streaming && g.util !== null && g.util !== undefined && g.util < 5) {
      lines.push('正在回答但显卡几乎没在算：模型可能大部分跑在内存里，速度会慢。');
    }
    if (!lines.length) return '';
    return `<div class="card warn mon-warn" role="status">${lines.map((l) => `<div>${l}</div>`).join('')}</div>`;
  }

  function monProcs(d) {
    const procs = d.procs || [];
    if (!procs.length) {
      return `<div class="card mon-procs"><h3>模型进程</h3><p class="muted">现在没有运行模型。启动对话模型或画图 / 视频引擎后，这里会显示它们占用的资源。</p></div>`;
    }
    const rows = procs.map((p) => `<tr><td><i class="mon-dot"></i>${esc(p.name)}</td>` +
      `<td class="num">${monPct(p.cpu)}</td><td class="num">${fmtSize(p.mem)}</td></tr>`).join('');
    return `<div class="card mon-procs"><h3>模型进程</h3><table class="mon-table">
    <thead><tr><th>进程</th><th>CPU</th><th>内存</th></tr></thead><tbody>${rows}</tbody></table></div>`;
  }

  function monBody() {
    const d = S.monitor.data;
    if (!d) return `<div class="card muted">${S.monitor.err ? esc(S.monitor.err) : '正在读取…'}</div>`;
    const gpus = d.gpus || [];
    const box = sparkBox();
    const mem = monShare(d.mem_used, d.mem_total) ?? 0;
    const cards = [
      monCard({
        icon: 'cpu', title: 'CPU', value: Number(d.cpu) || 0, level: monLevel(Number(d.cpu) || 0, 80, 95),
        sub: `${esc(d.cpu_name)} · ${esc(d.cores)} 线程`, curve: S.monitor.hist.cpu, box,
      }),
      monCard({
        icon: 'mem', title: '内存', value: mem, level: monLevel(mem, 85, 95),
        sub: `${fmtSize(d.mem_used)} / ${fmtSize(d.mem_total)}`, curve: S.monitor.hist.mem, box,
      }),
      ...gpus.map((g, i) => monGpuCards(g, i, gpus.length, box)),
    ];
    return `<div class="grid tiles mon-grid">${cards.join('')}</div>${monWarnings(d)}${monProcs(d)}`;
  }

  function pageMonitor() {
    setTimeout(() => {
      if (S.page === 'monitor') monStart();
    }, 0);
    return `<div class="page monitor">
    <h1>系统监测</h1>
    <p class="muted">每 2 秒刷新一次，曲线是最近 2 分钟。只读取系统信息，不会改动任何设置。</p>
    <div id="monBody">${monBody()}</div>
  </div>`;
  }

  // ---- Polling ----

  async function monTick() {
    const mon = S.monitor;
    if (mon.busy) return;
    mon.busy = true;
    try {
      const d = await invoke('sys_monitor', {});
      mon.data = d;
      mon.err = '';
      monPush(d);
    } catch (e) {
      mon.err = errText(e);
    } finally {
      mon.busy = false;
    }
    if (S.page !== 'monitor') {
      monStop();
      return;
    }
    const body = document.getElementById('monBody');
    if (body) patchHtml(body, monBody(), { newText: true });
  }

  function monStart() {
    if (S.monitor.timer || document.hidden) return;
    S.monitor.timer = setInterval(monTick, MON_PERIOD);
    monTick();
  }

  function monStop() {
    if (S.monitor.timer) clearInterval(S.monitor.timer);
    S.monitor.timer = null;
  }

  document.addEventListener('visibilitychange', () => {
    if (document.hidden) monStop();
    else if (S.page === 'monitor') monStart();
  });

  PAGES.monitor = { build: pageMonitor };
  return Object.freeze({ monPct, monLevel, monShare, monPoints, sparkPieces });
})();
