// The kit's road to the native side, and the toast line. The page reaches the native side only through
// `window.quillark` (`shell()`): `invoke` (silent: the caller decides what a failure means), `call` (a
// failure's first line shown for 5 s, then rejected all the same), `listen` for its events.
//
// Plain declarations, not a closure: `call` reaches `invoke` and `toast` through the global scope, so
// a wrapper a test puts around either sees every call.

// The text of a failure: the error itself when it is a text, else its message, else its text form.
function errText(e) {
  if (typeof e === 'string') return e;
  if (e && e.message !== undefined && e.message !== null) return String(e.message);
  return String(e);
}

function firstLine(text) {
  return String(text).split(/\r?\n/)[0];
}

let toastTimer = null;

// One toast at a time: the newest replaces the text and gets its own full time.
function toast(text, ms = 2600) {
  const el = $('#toast');
  if (!el) return;
  el.textContent = text;
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), ms);
}

function shell() {
  return typeof window !== 'undefined' ? window.quillark : undefined;
}

// The desktop shell's command call: resolves with the JSON result, rejects with the error text.
function invoke(command, args = {}) {
  const q = shell();
  if (!q || typeof q.invoke !== 'function') return Promise.reject(new Error('no desktop shell'));
  try {
    return Promise.resolve(q.invoke(command, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// The desktop shell's event subscription; the handler receives {payload}.
function listen(event, handler) {
  const q = shell();
  if (!q || typeof q.listen !== 'function') return Promise.reject(new Error('no desktop shell'));
  try {
    return Promise.resolve(q.listen(event, handler));
  } catch (e) {
    return Promise.reject(e);
  }
}

// `invoke` whose failure the user sees: its first line as a toast for 5 s, except a cancellation and
// the hub search's "NO_GGUF|" answer, which their callers explain in place. Rejects all the same.
async function call(command, args = {}) {
  try {
    return await invoke(command, args);
  } catch (e) {
    const text = errText(e);
    if (text !== '已取消' && !text.startsWith('NO_GGUF|')) toast(firstLine(text), 5000);
    throw e;
  }
}

// A promise whose failure nobody waits for (its caller has shown it, or it does not matter).
function quiet(promise) {
  if (promise && typeof promise.catch === 'function') promise.catch(() => {});
}
