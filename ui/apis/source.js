// The model source: the user's remote OpenAI-compatible providers (stored natively in apis.json:
// `api_list`, `api_save`) in `S.apis`, and the source chat and agent answer with, `S.src` (stored under
// "modelSrc": {type "local"} or {type "api", id, model}; a source whose provider is gone becomes local).
// Keys stay on this computer: they reach only the native side.
(() => {
  function storedSrc() {
    const s = store.get('modelSrc', null);
    if (s && s.type === 'api' && typeof s.id === 'string') return { type: 'api', id: s.id, model: typeof s.model === 'string' ? s.model : '' };
    return { type: 'local' };
  }

  Object.assign(S, { apis: [], src: storedSrc(), srcMenu: false });

  // Reads the providers; a failure counts as none. A source whose provider is gone becomes local.
  async function loadApis() {
    let list = [];
    try {
      const got = await invoke('api_list', {});
      list = Array.isArray(got) ? got : [];
    } catch (e) {
      list = [];
    }
    S.apis = list;
    if (S.src.type === 'api' && !apiOf(S.src.id)) setSrc({ type: 'local' });
    return list;
  }

  function apiOf(id) {
    return S.apis.find((a) => a.id === id) || null;
  }

  function setSrc(src) {
    S.src = src;
    store.set('modelSrc', src);
  }

  function usingApi() {
    return S.src.type === 'api' && !!apiOf(S.src.id);
  }

  function hasKey(api) {
    return !!api && String(api.key || '').trim() !== '';
  }

  function srcReady() {
    if (usingApi()) return hasKey(apiOf(S.src.id));
    return !!(S.server && S.server.ready);
  }

  function localModelName() {
    const s = S.server || {};
    if (s.model_name) return s.model_name;
    return String(s.model_path || '').split(/[\\/]/).pop();
  }

  function srcName() {
    if (usingApi()) {
      const a = apiOf(S.src.id);
      return `${a.name} · ${S.src.model || a.model || ''}`;
    }
    return S.server && S.server.running ? localModelName() : '本地模型';
  }

  loadApis().then(() => changed('apis'), () => {});

  provides('apis', { loadApis, apiOf, setSrc, usingApi, hasKey, srcReady, localModelName, srcName });
})();
