// The kit's small fragments that several pages show: the fit of a model on this machine (`tierHtml`,
// `splitBar`, `placeText`), a catalog model's release note (`releaseHtml`), the short hardware names
// (`shortGpu`, `shortCpu`) and the buttons under a message box (`composerButton`).
(() => {
  function tierHtml(plan) {
    const p = plan || {};
    return `<span class="tier ${esc(p.tier)}">${esc(p.tier_label)}</span>`;
  }

  // Where the model's bytes go: graphics memory, system memory, disk, as shares of their sum.
  function splitBar(plan, cls) {
    const p = plan || {};
    const g = Math.max(0, num(p.gpu_bytes));
    const r = Math.max(0, num(p.ram_bytes));
    const d = Math.max(0, num(p.disk_bytes));
    const sum = g + r + d || 1;
    const w = (x) => ((x * 100) / sum).toFixed(1);
    return `<div class="bar ${esc(cls || '')} t-${esc(p.tier || 'fast')}" title="深色 = 放显卡（最快），浅色 = 放内存，灰色 = 放硬盘（最慢）">` +
      `<span class="c-fit" style="width:${w(g)}%"></span><span class="c-ram" style="width:${w(r)}%"></span>` +
      `<span class="c-disk" style="width:${w(d)}%"></span></div>`;
  }

  function placeText(plan) {
    const p = plan || {};
    const g = num(p.gpu_bytes);
    const r = num(p.ram_bytes);
    const d = num(p.disk_bytes);
    if (g > 0 && r <= 0 && d <= 0) return '全部放进显卡';
    const parts = [];
    if (g > 0) parts.push(`显卡 ${fmtGB(g)}`);
    if (r > 0) parts.push(`内存 ${fmtGB(r)}`);
    if (d > 0) parts.push(`硬盘 ${fmtGB(d)}`);
    return parts.join(' + ');
  }

  // The release note of a catalog model ("2026-08"): a "新" chip up to three months after release.
  function releaseHtml(model, now = new Date()) {
    const release = model && model.release;
    if (!release) return '';
    const [year, month] = String(release).split('-').map(Number);
    if (!Number.isInteger(year) || !Number.isInteger(month)) return '';
    const ago = (now.getFullYear() - year) * 12 + (now.getMonth() + 1 - month);
    const chip = ago >= 0 && ago <= 3 ? '<span class="tag clay">新</span>' : '';
    return `${chip}<span class="muted small rel">${year}年${month}月发布</span>`;
  }

  // "NVIDIA GeForce RTX 4090" → "RTX 4090"; "AMD Radeon(TM) Graphics" → "Radeon 核显".
  function shortGpu(name) {
    let s = String(name === null || name === undefined ? '' : name).replace(/\((R|TM)\)/gi, '');
    s = s.replace(/^\s*NVIDIA\s+/i, '').replace(/^\s*GeForce\s+/i, '').replace(/^\s*AMD\s+/i, '');
    s = s.replace(/ Graphics\s*$/i, ' 核显');
    return s.replace(/\s+/g, ' ').trim();
  }

  // "13th Gen Intel(R) Core(TM) i7-13700K" → "Core i7-13700K"; "AMD Ryzen 9 7950X 16-Core Processor" →
  // "Ryzen 9 7950X"; "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz" → "Core i7-8700".
  function shortCpu(name) {
    let s = String(name === null || name === undefined ? '' : name).replace(/\((R|TM)\)/gi, '');
    s = s.replace(/^\s*\d+(st|nd|rd|th) Gen\s+/i, '');
    s = s.replace(/^\s*(Intel|AMD)\s+/i, '');
    s = s.replace(/ \d+-Core Processor\s*$/i, '');
    s = s.replace(/\s+(CPU\s*)?@.*$/i, '');
    s = s.replace(/ Processor\s*$/i, '');
    return s.replace(/\s+/g, ' ').trim();
  }

  // A button of the row under a message box (`COMPOSER_BUTTONS`), marked `on` while its mode is;
  // `k` goes to the action as `data-k` when given.
  function composerButton(act, label, on, title, k) {
    const key = k === undefined ? '' : ` data-k="${esc(k)}"`;
    return `<button type="button" class="cbtn${on ? ' on' : ''}" data-act="${act}"${key} title="${esc(title)}">${esc(label)}</button>`;
  }

  provides('kit', { tierHtml, splitBar, placeText, releaseHtml, shortGpu, shortCpu, composerButton });
})();
