// The shell's start: the window's real full screen and the collapsible sidebar, the listeners of the
// native events that keep shared facts, and the start-up sequence. The last source of app.js, so every
// page of app.js is registered before the first drawing.
//
// The files the overview is not drawn with are marked `type="text/x-later"` in index.html: they start,
// in their order, once the window's load event has fired, so neither the first drawing nor the load
// waits for them; when the last has run (or failed) the page is drawn again with what they add.
(() => {
  // Switches the window's real full screen: to `force` when it is a boolean, else the opposite of now.
  async function toggleFullscreen(force) {
    try {
      const q = shell();
      if (!q || typeof q.isFullscreen !== 'function') throw new Error('no desktop shell');
      const now = !!(await q.isFullscreen());
      const target = typeof force === 'boolean' ? force : !now;
      if (target !== now) await q.setFullscreen(target);
      S.fullscreen = target;
      const b = $('#fsToggle');
      if (b) {
        const title = target ? '退出全屏（F11）' : '全屏（F11）';
        b.title = title;
        b.setAttribute('aria-label', title);
        b.classList.toggle('on', target);
        const lbl = b.querySelector('.lbl');
        if (lbl) lbl.textContent = target ? '退出全屏' : '全屏';
      }
      if (target) toast('已全屏，按 F11 或 Esc 退出');
    } catch (e) {
      toast(`无法切换全屏：${errText(e)}`);
    }
  }

  function sideToggleState(collapsed) {
    const b = $('#sideToggle');
    if (!b) return;
    const title = collapsed ? '展开侧边栏' : '收起侧边栏';
    b.title = title;
    b.setAttribute('aria-label', title);
    b.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
  }

  Object.assign(actions, {
    go(d, el, ev) {
      if (ev) ev.preventDefault();
      go(d.page, d);
    },
    toggleFullscreen() {
      toggleFullscreen();
    },
    toggleSide() {
      const app = $('#app');
      const collapsed = app.classList.toggle('collapsed');
      store.set('sideCollapsed', collapsed);
      sideToggleState(collapsed);
    },
    extLink(d, el, ev) {
      if (ev) ev.preventDefault();
      quiet(call('open_url', { url: d.url }));
    },
  });

  function listenShellEvents() {
    quiet(listen('server-status', (e) => {
      S.server = e.payload || { running: false, ready: false };
      renderSide();
      changed('server');
    }));
    quiet(listen('net-status', (e) => {
      S.net = e.payload;
    }));
    quiet(listen('catalog-updated', () => {
      S.catalog = null;
      quiet(loadOverview(false));
      if (showing('catalog')) quiet(loadCatalog());
    }));
    // Files dragged over the window show the drop mask; the drop itself belongs to the chat and canvas.
    quiet(listen('drag-over', () => document.body.classList.add('dragging')));
    quiet(listen('drag-leave', () => document.body.classList.remove('dragging')));
    quiet(listen('drop', () => document.body.classList.remove('dragging')));
  }

  // After a language switch (it reloads the window, see i18n.js): the page the user was on, taken once.
  const pageBeforeSwitch = (() => {
    try {
      if (sessionStorage.getItem('langSwitch') !== '1') return null;
      sessionStorage.removeItem('langSwitch');
      return sessionStorage.getItem('page');
    } catch (e) {
      return null;
    }
  })();

  // Goes back to that page as soon as its file has registered it, unless the user has moved on.
  function returnAfterSwitch() {
    if (pageBeforeSwitch && S.page === 'overview' && pageBeforeSwitch !== S.page && PAGES[pageBeforeSwitch]) go(pageBeforeSwitch);
  }

  async function startShell() {
    const app = $('#app');
    if (app && app.classList.contains('collapsed')) sideToggleState(true);
    listenShellEvents();
    restoreDownloads();
    // The first drawing reaches the screen in the interface language: the document's parse, after
    // which the translation would start, may end only after it was painted.
    startTranslation();
    render();
    // The overview is asked for at once, beside the settings and the status: its answer (the hardware
    // record) takes longest and draws the first page. After a language switch it waits, so the page
    // the user comes back to is drawn first.
    const overview = pageBeforeSwitch ? null : loadOverview(false);
    if (overview) overview.catch(() => {});
    try {
      S.settings = await invoke('get_settings', {});
      try {
        const q = shell();
        S.version = await q.appVersion();
      } catch (e) {
        // The version stays unknown.
      }
      S.server = await invoke('server_status', {});
    } catch (e) {
      // Without settings or status the pages show their empty states.
    }
    renderSide();
    returnAfterSwitch();
    quiet(loadClientConfig());
    try {
      await (overview || loadOverview(false));
    } catch (e) {
      // Its toast has been shown.
    }
    quiet(loadLocal());
  }

  function loadLaterFiles() {
    const marked = Array.from(document.querySelectorAll('script[type="text/x-later"]'));
    const done = () => {
      S.laterFiles = true;
      // Drawn again only where they add to the page: the overview drawn before them stays as it is.
      render(true);
      enterLoaded();
      returnAfterSwitch();
      runHeldClicks();
    };
    if (!marked.length) {
      done();
      return;
    }
    marked.forEach((mark, i) => {
      const script = document.createElement('script');
      script.src = mark.getAttribute('src');
      script.async = false;
      if (i === marked.length - 1) script.onload = script.onerror = done;
      mark.replaceWith(script);
    });
  }

  provides('shell', { toggleFullscreen });

  startShell();
  // (No window events outside a page frame: nothing more is loaded there.)
  if (document.readyState === 'complete') loadLaterFiles();
  else if (typeof window.addEventListener === 'function') window.addEventListener('load', loadLaterFiles, { once: true });
})();
