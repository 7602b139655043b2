// The canvas board's pure rules: its stored form, where pictures go, the view's pan, zoom and fit, and
// which pictures are the references of a job. Board coordinates are page pixels at zoom 1; a view
// {x, y, z} puts the board origin at (x, y) inside the board element and scales by z (0.1..4).
//
// Nothing here touches the page: the canvas page (ui/canvas/canvas.js) measures the board element and
// hands in its rectangle {left, top, width, height}; the node tests load this file alone.
//
//   readBoard(stored)            {items, view} from the stored "canvasBoard" value (damage → empty board)
//   toBoard(view, rect, cx, cy)  the board point under a screen point
//   viewCentre(view, rect)       the board point new pictures are placed around
//   placeRow(corner, sizes)      positions and sizes of pictures laid in a row from a corner
//   jobTarget(refs, centre)      the corner of a job's new pictures: right of its references, else centred
//   zoomAround(view, factor, px, py)  the view zoomed around a point of the board element
//   wheelAction(ev)              {pan: [dx, dy]} for a touchpad swipe, else {zoom: factor}
//   fitView(items, width, height)     the view that shows every item, or null without items
//   boardRefs(items, sel)        the selected items in board order
//   newItemId(now, random)       an item id: time in base 36 and four random base-36 characters
//   movedPast(dx, dy)            whether a press has become a drag (more than 3 pixels)
const BOARD = (() => {
  const ITEM_W = 320;
  const ROW_GAP = 24;
  const REF_GAP = 48;
  const GRID = 24;
  const Z_MIN = 0.1;
  const Z_MAX = 4;
  const FIT_MAX = 2;
  const DEFAULT_VIEW = Object.freeze({ x: 60, y: 40, z: 1 });

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const finite = (v, fallback) => (Number.isFinite(Number(v)) && v !== null && v !== '' ? Number(v) : fallback);

  // A stored item as the board uses it; a record that names no picture file is dropped.
  function readItem(it, index) {
    if (!it || typeof it !== 'object' || typeof it.path !== 'string' || !it.path) return null;
    const item = {
      id: typeof it.id === 'string' && it.id ? it.id : `item${index}`,
      path: it.path,
      x: Math.round(finite(it.x, 0)),
      y: Math.round(finite(it.y, 0)),
      w: ITEM_W,
      h: Math.max(1, Math.round(finite(it.h, ITEM_W))),
    };
    if (typeof it.prompt === 'string') item.prompt = it.prompt;
    if (it.gen === true) item.gen = true;
    return item;
  }

  function readView(v) {
    if (!v || typeof v !== 'object') return { ...DEFAULT_VIEW };
    return { x: finite(v.x, DEFAULT_VIEW.x), y: finite(v.y, DEFAULT_VIEW.y), z: clamp(finite(v.z, 1), Z_MIN, Z_MAX) };
  }

  function readBoard(stored) {
    if (!stored || typeof stored !== 'object' || !Array.isArray(stored.items)) return { items: [], view: { ...DEFAULT_VIEW } };
    const items = [];
    const ids = new Set();
    for (const [index, raw] of stored.items.entries()) {
      const it = readItem(raw, index);
      if (!it || ids.has(it.id)) continue;
      ids.add(it.id);
      items.push(it);
    }
    return { items, view: readView(stored.view) };
  }

  const toBoard = (view, rect, cx, cy) => ({ x: (cx - rect.left - view.x) / view.z, y: (cy - rect.top - view.y) / view.z });

  function viewCentre(view, rect) {
    if (!rect) return { x: 200, y: 200 };
    return toBoard(view, rect, rect.left + rect.width / 2, rect.top + rect.height / 2.4);
  }

  // `sizes` are the pictures' natural sizes; each lies 320 wide at its own aspect ratio, 344 apart.
  function placeRow(corner, sizes) {
    let x = Math.round(corner.x);
    const y = Math.round(corner.y);
    return sizes.map((s) => {
      const item = { x, y, w: ITEM_W, h: Math.max(1, Math.round((ITEM_W * s.h) / s.w)) };
      x += ITEM_W + ROW_GAP;
      return item;
    });
  }

  const dropCorner = (anchor) => ({ x: anchor.x - 160, y: anchor.y - 120 });

  function jobTarget(refs, centre) {
    if (!refs.length) return { x: Math.round(centre.x - 160), y: Math.round(centre.y - 160) };
    return { x: Math.max(...refs.map((r) => r.x + r.w)) + REF_GAP, y: Math.min(...refs.map((r) => r.y)) };
  }

  function zoomAround(view, factor, px, py) {
    const z = clamp(view.z * factor, Z_MIN, Z_MAX);
    const k = z / view.z;
    return { x: px - (px - view.x) * k, y: py - (py - view.y) * k, z };
  }

  function wheelAction(ev) {
    const swipe = !ev.ctrlKey && ev.deltaX !== 0 && ev.deltaMode === 0 && Math.abs(ev.deltaY) < 40;
    if (swipe) return { pan: [-ev.deltaX, -ev.deltaY] };
    return { zoom: Math.exp(-ev.deltaY * (ev.ctrlKey ? 0.01 : 0.0015)) };
  }

  function fitView(items, width, height) {
    if (!items.length) return null;
    const minX = Math.min(...items.map((i) => i.x));
    const minY = Math.min(...items.map((i) => i.y));
    const bw = Math.max(...items.map((i) => i.x + i.w)) - minX;
    const bh = Math.max(...items.map((i) => i.y + i.h)) - minY;
    const z = clamp(Math.min((width - 80) / bw, (height - 200) / bh), Z_MIN, FIT_MAX);
    return { x: (width - bw * z) / 2 - minX * z, y: 64 - minY * z, z };
  }

  const boardRefs = (items, sel) => items.filter((it) => sel.includes(it.id));

  function newItemId(now, random) {
    let tail = '';
    for (let i = 0; i < 4; i++) tail += Math.floor(random() * 36).toString(36);
    return now.toString(36) + tail;
  }

  const movedPast = (dx, dy) => Math.abs(dx) + Math.abs(dy) > 3;

  return Object.freeze({
    ITEM_W, GRID, Z_MIN, Z_MAX, DEFAULT_VIEW, readBoard, toBoard, viewCentre, placeRow, dropCorner, jobTarget,
    zoomAround, wheelAction, fitView, boardRefs, newItemId, movedPast,
  });
})();
