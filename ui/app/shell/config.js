// The maker's client configuration: fetched once at start-up (`loadClientConfig`), it may set the hub
// mirror and engine-source modes, give the download nodes and announce an update (`checkUpdate` of
// updater.js, 4 s after it arrived). `acctFetch` is its fetch, used again by the manual update check.
(() => {
  // Base addresses of the maker's client-configuration service, tried in order. A build setting: the
  // default lies under the reserved ".invalid" domain, so nothing is contacted until it is configured.
  const ACCT_BASES = ['https://acct.quillark.invalid'];
  // The maker's web site, opened by the update notice when the record names no download page. A build
  // setting under ".invalid" like the service above.
  const MAKER_SITE = 'https://quillark.invalid';
  // The maker's web site (the settings page's links), a build setting under ".invalid" like the above.
  const SITE_URL = 'https://quillark.invalid';

  // The first JSON document that a base address answers for `path`; each try is aborted after 8 s,
  // reading the body included. Rejects with the last failure when every base fails.
  async function acctFetch(path) {
    let last = new Error('no client-configuration address');
    for (const base of ACCT_BASES) {
      const ctl = new AbortController();
      const timer = setTimeout(() => ctl.abort(), 8000);
      try {
        const reply = await fetch(base + path, { cache: 'no-store', signal: ctl.signal });
        return await reply.json();
      } catch (e) {
        last = e;
      } finally {
        clearTimeout(timer);
      }
    }
    throw last;
  }

  async function loadClientConfig() {
    try {
      const cfg = await acctFetch('/api.php?act=client_config');
      if (!cfg || typeof cfg !== 'object') return;
      if (typeof cfg.hf_mirror === 'string' && cfg.hf_mirror) quiet(invoke('set_hf_mirror', { mode: cfg.hf_mirror }));
      if (typeof cfg.engine_cn === 'string' && cfg.engine_cn) {
        quiet(invoke('set_engine_cn', { mode: cfg.engine_cn }));
        if (S.settings) S.settings.engine_cn = cfg.engine_cn;
      }
      if (Array.isArray(cfg.nodes)) {
        S.accel = await invoke('set_accel_nodes', { nodes: cfg.nodes });
        callLater('refreshNodes');
      }
      if (cfg.update) {
        setTimeout(() => {
          callLater('checkUpdate', cfg.update);
        }, 4000);
      }
    } catch (e) {
      // No base answered, the body is not JSON or the nodes were refused: the steps taken stay.
    }
  }

  provides('shell', { MAKER_SITE, SITE_URL, acctFetch, loadClientConfig });
})();
