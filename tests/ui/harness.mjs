// Loads the classic page scripts of ui/ into one node vm context, as the page does: they share one
// global scope, so a name declared by one script is visible to the next. The context has only what the
// tested logic reaches at load (local storage, the browser's language list, a document that records
// what i18n.js writes); DOM behaviour is tested in Chromium through the page host.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { servedFiles, topLevelNames } from './served_files.mjs';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const UI = path.join(ROOT, 'ui');
export const OPENCC = path.join(ROOT, 'ui-vendor', 'node_modules', 'opencc-js', 'dist', 'umd', 'cn2t.js');
export const PURIFY = path.join(ROOT, 'ui-vendor', 'node_modules', 'dompurify', 'dist', 'purify.min.js');

export function memoryStorage(initial = {}, { broken = false } = {}) {
  const data = new Map(Object.entries(initial));
  const check = () => {
    if (broken) throw new Error('SecurityError: storage unavailable');
  };
  return {
    getItem: (k) => (check(), data.has(k) ? data.get(k) : null),
    setItem: (k, v) => (check(), data.set(k, String(v))),
    removeItem: (k) => (check(), data.delete(k)),
    dump: () => Object.fromEntries(data),
  };
}

// A context for i18n.js: `languages` is the browser's list, `stored` the local storage content.
export function pageContext({ languages = ['zh-CN'], language, stored = {}, brokenStorage = false } = {}) {
  const written = [];
  const attrs = {};
  const ctx = {
    navigator: { languages, language },
    localStorage: memoryStorage(stored, { broken: brokenStorage }),
    location: { reloads: 0, reload() { this.reloads++; } },
    document: {
      readyState: 'loading',
      title: 'Quillark',
      documentElement: { setAttribute: (k, v) => { attrs[k] = v; }, getAttribute: (k) => attrs[k] },
      write: (s) => written.push(s),
      addEventListener: () => {},
    },
    // What i18n.js defines for the shell's start; a context that loads i18n.js gets its own.
    startTranslation: () => {},
    confirm: (m) => m,
    alert: (m) => m,
    prompt: (m, v) => [m, v],
    MutationObserver: class { observe() {} },
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  return { ctx, written, attrs };
}

let loads = 0;
let served = null;

// The page files as the build embeds them (ui/ with its joined files, the OpenCC port and DOMPurify),
// read once.
export function embedded() {
  if (!served) served = servedFiles(UI, [`opencc-cn2t.js=${OPENCC}`, `purify.js=${PURIFY}`]);
  return served;
}

// Each load compiles its own copy: V8 shares compiled scripts between contexts, and with them the
// caches of global-name lookups, which makes a name declared later in one context look missing.
export function load(ctx, file) {
  loads += 1;
  vm.runInContext(`${fs.readFileSync(file, 'utf8')}\n// load ${loads}`, ctx, { filename: file });
}

// Loads a served file by its served name ("app.js", "i18n-en.js" ...), joined as the build joins it.
// The namespaces of its pages (`const RUN = ...`, upper-case names declared at the top level) become
// properties of the context too, so a test reaches them as `ctx.RUN`.
export function loadServed(ctx, name) {
  loads += 1;
  vm.runInContext(`${embedded()[name]}\n// load ${loads}`, ctx, { filename: name });
  const spaces = topLevelNames(embedded()[name]).filter((n) => /^[A-Z][A-Z0-9_]+$/.test(n));
  vm.runInContext(spaces.map((n) => `globalThis.${n} = ${n};`).join('\n'), ctx);
}

export function evaluate(ctx, expression) {
  return vm.runInContext(expression, ctx);
}

// i18n.js in a fresh context, with its language data loaded when `withData` (the real dictionary, a
// fixture dictionary given as rows [k, en, ja, ko], or OpenCC for zh-TW).
export function i18n({ rows, withData = true, ...options } = {}) {
  const page = pageContext(options);
  load(page.ctx, path.join(UI, 'i18n.js'));
  const lang = evaluate(page.ctx, 'LANG');
  if (withData && lang !== 'zh') {
    if (lang === 'zh-TW') load(page.ctx, OPENCC);
    else if (rows) {
      page.ctx.__rows = rows;
      evaluate(page.ctx, `globalThis.I18N_DICT = { k: __rows.map(r => r[0]), en: __rows.map(r => r[1]),
        ja: __rows.map(r => r[2] ?? r[1]), ko: __rows.map(r => r[3] ?? r[1]) };`);
    } else loadServed(page.ctx, `i18n-${lang}.js`);
  }
  page.tr = (text, context) => page.ctx.tr(text, context);
  return page;
}
