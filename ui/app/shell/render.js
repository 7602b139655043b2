// The shell's drawing: `render()` rebuilds `#main` for `S.page` from its page's builder, `renderSide()`
// marks the sidebar, `go(page)` switches pages, and `changed(key)` redraws the current page when it
// shows `key` (`PAGES.x.shows`), so a loader or a native event never needs to know which page is shown.
//
// A rebuild carries across the open state of `details[data-open]` boxes (into `S.run`), the log box's
// position, and the page's kept nodes (`PAGES.x.keep`: selectors of live areas such as a canvas or a
// playing video): each is taken out before `#main` is rebuilt and put back, the same node, in place of
// the fresh markup's element of that selector, with its listeners, contexts, media state, scroll
// offsets and focus. (A kept node must hold no frame: a frame that is moved loads its page again.)
// Everything else a page carries across a rebuild of its own markup goes through its save/restore.
(() => {
  // The nine pages in sidebar order: name and label.
  const PAGE_ORDER = [
    ['overview', '概览'],
    ['models', '模型'],
    ['run', '运行'],
    ['chat', '对话'],
    ['agent', 'Agent'],
    ['image', '画图'],
    ['video', '视频'],
    ['monitor', '监测'],
    ['settings', '设置'],
  ];

  function pageLabel(page) {
    const entry = PAGE_ORDER.find((p) => p[0] === page);
    return entry ? entry[1] : PAGE_ORDER[0][1];
  }

  // Calls a member of a registered page, when both exist.
  function pageHook(page, member, ...args) {
    const p = PAGES[page];
    return p && typeof p[member] === 'function' ? p[member](...args) : undefined;
  }

  // The markup of a page; a page that no file has registered shows its empty page.
  function buildPage(page) {
    const p = PAGES[page];
    if (p && typeof p.build === 'function') return p.build(page);
    return `<div class="page"><h1>${esc(pageLabel(page))}</h1></div>`;
  }

  // The elements at or under `node` that are scrolled, with their offsets.
  function scrollsOf(node) {
    const out = [];
    for (const el of [node, ...node.querySelectorAll('*')]) {
      if (el.scrollTop || el.scrollLeft) out.push([el, el.scrollTop, el.scrollLeft]);
    }
    return out;
  }

  // Takes the page's kept nodes out of `main`: [{selector, node, scrolls, focus}].
  function takeKept(main, page) {
    const kept = [];
    for (const selector of (page && page.keep) || []) {
      const node = main.querySelector(selector);
      if (!node) continue;
      const active = document.activeElement;
      kept.push({ selector, node, scrolls: scrollsOf(node), focus: active && node.contains(active) ? active : null });
    }
    return kept;
  }

  // Puts each kept node in place of the fresh element of its selector (none: the node is let go).
  function putKept(main, kept) {
    for (const k of kept) {
      const fresh = main.querySelector(k.selector);
      if (!fresh) continue;
      fresh.replaceWith(k.node);
      for (const [el, top, left] of k.scrolls) {
        el.scrollTop = top;
        el.scrollLeft = left;
      }
      if (k.focus) k.focus.focus({ preventScroll: true });
    }
  }

  // The page whose markup `#main` holds: a page's saved view state is read only from its own markup.
  let shownPage = null;
  // The markup `#main` was last given.
  let shownHtml = null;

  // The page entered before the file that registers it had run (one loaded after the first drawing),
  // with its link's data: it is opened and entered once that file has run (`enterLoaded`).
  let awaited = null;

  // Rebuilds `#main` for `S.page` and refreshes the sidebar. With `onlyChanged`, `#main` is left as it
  // is when the page's markup is the one it already holds: rebuilding it would only paint the same
  // page again.
  function render(onlyChanged = false) {
    callLater('syncSidePrev');
    renderSide();
    const main = $('#main');
    if (!main) return;
    for (const box of main.querySelectorAll('details[data-open]')) S.run[box.dataset.open] = box.open;

    const page = PAGES[S.page];
    const html = buildPage(S.page);
    if (onlyChanged && shownPage === S.page && html === shownHtml) return;

    const logs = $('#logs');
    const logsAt = !logs || logs.scrollTop + logs.clientHeight >= logs.scrollHeight - 8 ? 'end' : logs.scrollTop;
    const same = shownPage === S.page;
    const saved = same ? pageHook(S.page, 'save') : undefined;
    const kept = same ? takeKept(main, page) : [];

    main.innerHTML = html;
    putKept(main, kept);
    shownPage = S.page;
    shownHtml = html;

    const newLogs = $('#logs');
    if (newLogs) newLogs.scrollTop = logsAt === 'end' ? newLogs.scrollHeight : logsAt;
    main.classList.toggle('pane-scroll', !!(page && page.panes));
    pageHook(S.page, 'restore', saved);
  }

  function renderSide() {
    for (const [page] of PAGE_ORDER) {
      const b = document.getElementById(`nav-${page}`);
      if (!b) continue;
      const on = page === S.page;
      b.classList.toggle('on', on);
      if (on) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
    const dot = $('#run-dot');
    if (dot) {
      const starting = !!S.run.starting;
      dot.classList.toggle('hidden', !(S.server.running || starting));
      dot.classList.toggle('busy', starting || (!!S.server.running && !S.server.ready));
    }
    syncRunPolls();
  }

  // Makes `page` current and renders it: the page left stops what it runs, the page entered starts the
  // loaders it needs (not awaited). `data`, the `data-*` of a link to the page (a tab), goes to its
  // `open` first.
  function go(page, data) {
    if (data) pageHook(page, 'open', data);
    if (S.page !== page) pageHook(S.page, 'leave');
    S.page = page;
    awaited = PAGES[page] ? null : { page, data };
    // Remembered for this window's session: a language switch reloads the page and comes back here.
    try {
      sessionStorage.setItem('page', page);
    } catch (e) {
      // No session storage (or none in a test's context): a reload starts on the overview.
    }
    render();
    pageHook(page, 'enter');
  }

  // Called when the files loaded after the first drawing have run: the page the user went to before
  // its file had registered it now gets its `open` and `enter`, as `go` gives them, and is drawn.
  function enterLoaded() {
    const a = awaited;
    awaited = null;
    if (!a || a.page !== S.page || !PAGES[a.page]) return;
    if (a.data) pageHook(a.page, 'open', a.data);
    render();
    pageHook(a.page, 'enter');
  }

  // Whether the current page shows the data key `key`.
  function showing(key) {
    const p = PAGES[S.page];
    return !!p && Array.isArray(p.shows) && p.shows.includes(key);
  }

  // The data of `key` changed: the current page is drawn again when it shows it; any other page
  // draws it when it is shown next.
  function changed(key) {
    if (showing(key)) render();
  }

  // The chat or agent task the current page shows (its `thread`), or null.
  function curThread() {
    return pageHook(S.page, 'thread') || null;
  }

  provides('shell', { render, renderSide, go, enterLoaded, showing, changed, pageHook, curThread });
})();
