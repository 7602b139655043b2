// The shell's loaders of the shared facts: the overview, the catalog, the local models and the fit plan
// of the run page's model. Each stores its answer in `S` and calls `changed(key)`, so only a page that
// shows the data is drawn again; a late answer is stored without drawing the page the user moved to.
// Concurrent calls of one loader each overwrite the same slot: the last answer wins.
(() => {
  async function loadOverview(refresh = false) {
    const overview = await call('get_overview', { refresh });
    S.overview = overview;
    S.engine = overview ? overview.engine || null : null;
    changed('overview');
    return overview;
  }

  async function loadCatalog() {
    S.catalog = await call('get_catalog', {});
    changed('catalog');
    return S.catalog;
  }

  // Lets the image module move image-model files out of the chat models first (silently), then lists
  // the local models. A failure leaves an empty list and its first line in `S.localError`.
  async function loadLocal() {
    let adopted = null;
    try {
      adopted = await invoke('auto_adopt_image_models', {});
    } catch (e) {
      adopted = null;
    }
    let failure = null;
    try {
      S.local = await call('list_local', {});
      S.localError = '';
    } catch (e) {
      failure = e;
      S.local = [];
      S.localError = firstLine(errText(e));
    }
    if (Array.isArray(adopted) && adopted.length) {
      if (S.img) S.img.catalog = null;
      quiet(callLater('loadImageData', true));
    }
    changed('local');
    if (failure) throw failure;
    return S.local;
  }

  // The fit plan of the run page's model (`S.run.path`, `S.run.ctx`) into `S.run.plan`.
  async function refreshPlan() {
    if (!S.run.path) {
      changed('plan');
      return null;
    }
    try {
      S.run.plan = await call('plan_model', { path: S.run.path, ctx: S.run.ctx || null });
    } catch (e) {
      S.run.plan = null;
    }
    changed('plan');
    return S.run.plan;
  }

  async function refreshAfterDownload() {
    await Promise.all([loadLocal(), loadCatalog(), loadOverview(false)]);
    render();
  }

  provides('shell', { loadOverview, loadCatalog, loadLocal, refreshPlan, refreshAfterDownload });
})();
