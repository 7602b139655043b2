// The draggable widths of the side columns of the chat and agent pages (stored under "paneW"): a
// `paneSplit(key, side)` between a column and the page drags its width within its bounds; a double
// click puts the default back.
(() => {
  const PANE_W = {
    'chat-list': { def: 200, min: 150, max: 420 },
    'ag-list': { def: 200, min: 150, max: 420 },
    'ag-side': { def: 300, min: 220, max: 560 },
  };

  function paneWidth(key, w) {
    const p = PANE_W[key];
    const n = Number(w);
    return Math.round(Math.min(p.max, Math.max(p.min, Number.isFinite(n) && w !== null ? n : p.def)));
  }

  function setPaneVar(key, w) {
    document.documentElement.style.setProperty(`--${key}-w`, `${w}px`);
  }

  function applyPaneWidths() {
    const stored = store.get('paneW', {}) || {};
    for (const key of Object.keys(PANE_W)) setPaneVar(key, paneWidth(key, Object.prototype.hasOwnProperty.call(stored, key) ? stored[key] : null));
  }

  function paneSplit(key, side) {
    const s = side === 'right' ? 'right' : 'left';
    return `<div class="splitter" role="separator" aria-orientation="vertical" aria-label="拖动调整宽度" title="拖动调整宽度，双击恢复默认" data-pane="${esc(key)}" data-side="${s}"></div>`;
  }

  function storePaneWidth(key, w) {
    const stored = store.get('paneW', {}) || {};
    if (w === null) delete stored[key];
    else stored[key] = w;
    store.set('paneW', stored);
  }

  document.addEventListener('mousedown', (ev) => {
    const split = ev.target && ev.target.closest ? ev.target.closest('.splitter[data-pane]') : null;
    if (!split || ev.button !== 0) return;
    ev.preventDefault();
    const key = split.dataset.pane;
    const right = split.dataset.side === 'right';
    const startX = ev.clientX;
    const startW = paneWidth(key, parseFloat(getComputedStyle(document.documentElement).getPropertyValue(`--${key}-w`)));
    let w = startW;
    document.body.classList.add('pane-dragging');
    const move = (e) => {
      w = paneWidth(key, startW + (right ? startX - e.clientX : e.clientX - startX));
      setPaneVar(key, w);
    };
    const up = () => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      document.body.classList.remove('pane-dragging');
      storePaneWidth(key, w);
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
  });

  document.addEventListener('dblclick', (ev) => {
    const split = ev.target && ev.target.closest ? ev.target.closest('.splitter[data-pane]') : null;
    if (!split) return;
    storePaneWidth(split.dataset.pane, null);
    setPaneVar(split.dataset.pane, PANE_W[split.dataset.pane].def);
  });

  applyPaneWidths();

  provides('chatmgr', { paneSplit });
})();
