// i18n.js — the interface in five languages without touching the page scripts.
//
// Every interface text is written in Simplified Chinese inside the page scripts; this file chooses the
// language once, loads its data before the body is parsed, and translates the page after each drawing
// by watching the document. Simplified Chinese costs nothing: `tr` is the identity and nothing is
// loaded or observed. English, Japanese and Korean come from the dictionary `I18N_DICT`, served per
// language with its keys and that language's rows only (i18n-en.js, i18n-ja.js, i18n-ko.js, which the
// build makes from the whole table, i18n-dict.js); Traditional Chinese (Taiwan phrasing) from the
// OpenCC port (opencc-cn2t.js).
// Content that the user or a model wrote (messages, prompts, code, logs) is never translated.
//
// A text that reads differently by place (模型: "Models" as the page's name, "Model" as the field that
// picks one) is given a context where its element carries `data-i18n-ctx="<context>"`: its row is keyed
// "<context>\u0004<text>", and where the dictionary has no such row the plain row serves.
//
// One closure; offers `LANG`, `LANG_PREF`, `tr(text, context)`, `setLang(code)`, `langSelectHtml()`.
// Changing the language stores the choice and reloads the page; the language never changes inside a
// page's life.
(() => {
  // Code, own name, document language.
  const LANGS = [
    ['zh', '简体中文', 'zh-CN'], // i18n-ignore: names are shown in their own language
    ['zh-TW', '繁體中文', 'zh-TW'], // i18n-ignore
    ['en', 'English', 'en'],
    ['ja', '日本語', 'ja'], // i18n-ignore
    ['ko', '한국어', 'ko'],
  ];

  const I18N_CJK = /[\u3400-\u9fff]/;
  // Between the context and the text of a context-qualified key (the separator gettext uses too).
  const I18N_CTX = '\u0004';

  // The language of a browser preference list: the first entry that names one of ours; English when
  // none does.
  function systemLang(list) {
    for (const entry of list || []) {
      const s = String(entry).toLowerCase();
      if (/^zh[-_](tw|hk|mo)/.test(s) || s.includes('hant')) return 'zh-TW';
      if (s.startsWith('zh')) return 'zh';
      if (s.startsWith('ja')) return 'ja';
      if (s.startsWith('ko')) return 'ko';
      if (s.startsWith('en')) return 'en';
    }
    return 'en';
  }

  function browserLanguages() {
    const nav = typeof navigator !== 'undefined' ? navigator : {};
    if (nav.languages && nav.languages.length) return Array.from(nav.languages);
    return [nav.language || 'zh-CN'];
  }

  const SYS_LANG = systemLang(browserLanguages());

  const LANG_PREF = (() => {
    try {
      const v = localStorage.getItem('lang');
      return LANGS.some((l) => l[0] === v) ? v : 'auto';
    } catch (e) {
      return 'auto';
    }
  })();

  const LANG = LANG_PREF === 'auto' ? SYS_LANG : LANG_PREF;

  document.documentElement.setAttribute('lang', LANGS.find((l) => l[0] === LANG)[2]);

  // The language data must run before the body and every page script: written while the document is
  // still being parsed.
  if (LANG !== 'zh' && document.readyState === 'loading') {
    document.write(`<script src="${LANG === 'zh-TW' ? 'opencc-cn2t.js' : `i18n-${LANG}.js`}"></script>`);
  }

  // ---- Translation of one text ----

  const trState = {
    ready: false,
    cache: new Map(),
    convert: null, // zh-TW: the OpenCC converter
    exact: null, // trimmed key -> translation (first row wins)
    patterns: null, // keys with placeholders, longest literal length first
    phraseStarts: null, // first UTF-16 unit -> the phrases starting with it, longest first
    phrases: null, // phrase -> translation (last row wins)
    contexts: null, // "<context>\u0004<text>" -> translation (first row wins)
  };

  function escapeRegExp(s) {
    return s.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
  }

  // A key with placeholders as a whole-text pattern. Placeholders standing directly next to each other
  // cannot be told apart: the first of them takes the run, the others are filled with nothing.
  function compilePattern(key, value) {
    const pieces = key.split(/(\{\d+\})/);
    let src = '^';
    let group = 0;
    let longest = '';
    let litLen = 0;
    let prevWasHole = false;
    const holes = new Map(); // placeholder number -> capture group (0: filled with nothing)
    for (let i = 0; i < pieces.length; i++) {
      const piece = pieces[i];
      if (i % 2 === 1) {
        const n = piece.slice(1, -1);
        if (prevWasHole) {
          if (!holes.has(n)) holes.set(n, 0);
        } else {
          group += 1;
          src += '([\\s\\S]*?)';
          if (!holes.has(n)) holes.set(n, group);
        }
        prevWasHole = true;
      } else {
        if (piece !== '') prevWasHole = false;
        src += escapeRegExp(piece);
        litLen += piece.length;
        if (piece.length > longest.length) longest = piece;
      }
    }
    if (!pieces.some((p, i) => i % 2 === 0 && p.trim() !== '')) return null;
    return { src: src + '$', re: null, longest, litLen, value, holes };
  }

  // The pattern's expression, made the first time a text holds its longest literal part: most of the
  // patterns never meet a text, and the page's first drawing waits for the dictionary's preparation.
  function patternRe(p) {
    if (!p.re) p.re = new RegExp(p.src);
    return p.re;
  }

  // Builds the lookup structures once the language data have arrived; false while they have not.
  function trPrepare() {
    if (LANG === 'zh-TW') {
      if (typeof OpenCC === 'undefined' || !OpenCC || typeof OpenCC.Converter !== 'function') return false;
      try {
        trState.convert = OpenCC.Converter({ from: 'cn', to: 'twp' });
      } catch (e) {
        trState.convert = (s) => s;
      }
      return true;
    }
    if (typeof I18N_DICT === 'undefined' || !I18N_DICT || !Array.isArray(I18N_DICT.k)) return false;
    const keys = I18N_DICT.k;
    const values = Array.isArray(I18N_DICT[LANG]) ? I18N_DICT[LANG] : [];
    const exact = new Map();
    const patterns = [];
    const phrases = new Map();
    const contexts = new Map();
    for (let i = 0; i < keys.length; i++) {
      if (typeof keys[i] !== 'string' || typeof values[i] !== 'string') continue;
      const key = keys[i].trim();
      const value = values[i];
      if (!key || !value.trim() || !I18N_CJK.test(key)) continue;
      if (key.includes(I18N_CTX)) {
        if (!contexts.has(key)) contexts.set(key, value);
      } else if (/\{\d+\}/.test(key)) {
        const p = compilePattern(key, value);
        if (p) patterns.push(p);
      } else {
        if (!exact.has(key)) exact.set(key, value);
        if (Array.from(key).length >= 2) phrases.set(key, value);
      }
    }
    patterns.sort((a, b) => b.litLen - a.litLen);
    // The phrases longest first, indexed by their first unit: at each place of a text the first of its
    // list that the text continues with is taken, as one alternation of them all would (a regular
    // expression of over a thousand alternatives cost the first drawing its compilation and memory).
    const starts = new Map();
    for (const phrase of Array.from(phrases.keys()).sort((a, b) => b.length - a.length)) {
      const list = starts.get(phrase[0]);
      if (list) list.push(phrase);
      else starts.set(phrase[0], [phrase]);
    }
    trState.exact = exact;
    trState.patterns = patterns;
    trState.phrases = phrases;
    trState.contexts = contexts;
    trState.phraseStarts = starts.size ? starts : null;
    return true;
  }

  // Full-width punctuation between translated phrases, as English writes it.
  const EN_PUNCT = { '，': ', ', '。': '. ', '；': '; ', '：': ': ', '！': '! ', '？': '? ', '、': ', ', '（': ' (', '）': ') ' };

  // Phrase replacement: every known phrase in the text is replaced by its translation. English puts
  // spaces around each inserted phrase, writes the full-width punctuation left between them as its own,
  // and then tidies the spaces against punctuation (a dot that starts a word, as in ".gguf", keeps the
  // space before it).
  function trPhrases(text) {
    if (!trState.phraseStarts) return text;
    const english = LANG === 'en';
    let out = '';
    let from = 0; // start of the text not yet copied
    let replaced = false;
    for (let i = 0; i < text.length;) {
      const list = trState.phraseStarts.get(text[i]);
      const m = list ? list.find((phrase) => text.startsWith(phrase, i)) : undefined;
      if (m === undefined) {
        i += 1;
        continue;
      }
      const t = trState.phrases.get(m);
      out += text.slice(from, i) + (english ? ` ${t} ` : t);
      i += m.length;
      from = i;
      replaced = true;
    }
    if (!replaced) return text;
    out += text.slice(from);
    if (english && out !== text) {
      out = out
        .replace(/[，。；：！？、（）]/g, (c) => EN_PUNCT[c])
        .replace(/ {2,}/g, ' ')
        .replace(/ ([,:;!?)\]，。：；！？）】」]|\.(?!\w))/g, '$1')
        .replace(/([([（【「]) /g, '$1');
      if (!/^\s/.test(text)) out = out.replace(/^ /, '');
      if (!/\s$/.test(text)) out = out.replace(/ $/, '');
    }
    return out;
  }

  // One line without its surrounding white space.
  function trCore(core, depth) {
    const hit = trState.exact.get(core);
    if (hit !== undefined) return hit;
    if (depth < 4) {
      for (const p of trState.patterns) {
        if (!core.includes(p.longest)) continue;
        const m = patternRe(p).exec(core);
        if (!m) continue;
        const out = p.value.replace(/\{(\d+)\}/g, (whole, n) => {
          const g = p.holes.get(n);
          if (g === undefined) return whole;
          if (g === 0) return '';
          return trLines(m[g], depth + 1);
        });
        return out.replace(/ {2,}/g, ' ');
      }
    }
    return trPhrases(core);
  }

  function trLine(line, depth) {
    const m = /^(\s*)([\s\S]*?)(\s*)$/.exec(line);
    if (!m[2] || !I18N_CJK.test(m[2])) return line;
    return m[1] + trCore(m[2], depth) + m[3];
  }

  function trLines(text, depth) {
    if (text.includes('\n')) return text.split('\n').map((l) => (depth === 0 ? tr(l) : trLine(l, depth))).join('\n');
    return trLine(text, depth);
  }

  // The context-qualified row of `text`, its surrounding white space kept; undefined without one.
  function trInContext(text, context) {
    const m = /^(\s*)([\s\S]*?)(\s*)$/.exec(text);
    const hit = trState.contexts.get(context + I18N_CTX + m[2]);
    return hit === undefined ? undefined : m[1] + hit + m[3];
  }

  // The translation of one interface text in the language in effect; with a `context`, the row of the
  // text in that context where the dictionary has one. Null, undefined, non-texts and texts without a
  // Chinese character come back unchanged; identity in Simplified Chinese. Until the language data have
  // arrived texts come back unchanged and nothing is cached.
  function tr(text, context) {
    if (text === null || text === undefined || typeof text !== 'string') return text;
    if (LANG === 'zh' || !I18N_CJK.test(text)) return text;
    if (!trState.ready) {
      trState.ready = trPrepare();
      if (!trState.ready) return text;
    }
    if (context && trState.contexts) {
      const meant = trInContext(text, context);
      if (meant !== undefined) return meant;
    }
    const hit = trState.cache.get(text);
    if (hit !== undefined) return hit;
    const out = LANG === 'zh-TW' ? trState.convert(text) : trLines(text, 0);
    if (trState.cache.size > 8000) trState.cache.clear();
    trState.cache.set(text, out);
    return out;
  }

  // ---- Language choice ----

  // The reload is marked ("langSwitch" in the session's storage), so the page comes back to the page
  // the user was on rather than to the overview.
  function setLang(code) {
    try {
      if (LANGS.some((l) => l[0] === code)) localStorage.setItem('lang', code);
      else localStorage.removeItem('lang');
    } catch (e) {
      // Storage unavailable: the reload falls back to the system language.
    }
    try {
      sessionStorage.setItem('langSwitch', '1');
    } catch (e) {
      // Without session storage the reload starts on the overview.
    }
    location.reload();
  }

  function langSelectHtml() {
    const sysName = LANGS.find((l) => l[0] === SYS_LANG)[1];
    const opt = (value, label) => `<option value="${value}"${LANG_PREF === value ? ' selected' : ''}>${label}</option>`;
    return `<select id="st-lang" class="input" style="max-width:260px" data-noi18n>` +
      opt('auto', `${tr('跟随系统')}（${sysName}）`) +
      LANGS.map((l) => opt(l[0], l[1])).join('') + `</select>`;
  }

  document.addEventListener('change', (e) => {
    const t = e.target;
    if (t && t.id === 'st-lang') setLang(t.value);
  });

  // ---- Translation of the page ----

  // Areas whose text stays as written: what the user or a model wrote, and code.
  const I18N_SKIP = '[data-noi18n], .m-user, .md-body, .think>div, .cm-prompt>div, .sum-bar>div, ' +
    'pre, code, textarea, script, style, iframe, .ci>span, .img-p';
  // Inside these even the placeholder and labels of input fields stay untranslated.
  const I18N_ATTR_KEEP = '[data-noi18n], .m-user, .md-body, .img-p';
  const I18N_ATTRS = ['placeholder', 'title', 'aria-label', 'alt'];

  // What this file last wrote into a text node, and into each attribute of an element, so that the
  // observer ignores mutations that only report its own writes.
  const i18nWrote = new WeakMap();

  // The context of an element's own text and attributes (`data-i18n-ctx`), or null.
  function contextOf(el) {
    return el && el.getAttribute ? el.getAttribute('data-i18n-ctx') : null;
  }

  function isField(el) {
    return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA';
  }

  // Whether the content of `el` stays untranslated. A code block's tool bar inside a model reply is
  // interface, unless the reply itself lies in another kept area.
  function i18nKept(el) {
    if (!el || !el.closest) return false;
    const area = el.closest(I18N_SKIP);
    if (!area) return false;
    if (area.matches('.md-body')) {
      const bar = el.closest('.code-bar');
      if (bar && area.contains(bar) && !(area.parentElement && area.parentElement.closest(I18N_SKIP))) return false;
    }
    return true;
  }

  function i18nText(node) {
    const v = node.data;
    if (!I18N_CJK.test(v) || i18nWrote.get(node) === v) return;
    const t = tr(v, contextOf(node.parentElement));
    if (t !== v) {
      i18nWrote.set(node, t);
      node.data = t;
    }
  }

  function i18nAttr(el, name) {
    const v = el.getAttribute(name);
    if (v === null || !I18N_CJK.test(v)) return;
    let wrote = i18nWrote.get(el);
    if (wrote && wrote[name] === v) return;
    const t = tr(v, contextOf(el));
    if (t === v) return;
    if (!wrote) {
      wrote = {};
      i18nWrote.set(el, wrote);
    }
    wrote[name] = t;
    el.setAttribute(name, t);
  }

  function i18nAttrs(el) {
    for (const name of I18N_ATTRS) i18nAttr(el, name);
  }

  // Fields inside a kept area still get their placeholder and labels translated, unless the area keeps
  // those too.
  function i18nFieldsIn(root) {
    const fields = isField(root) ? [root] : Array.from(root.querySelectorAll('input, textarea'));
    for (const f of fields) if (!f.closest(I18N_ATTR_KEEP)) i18nAttrs(f);
  }

  function i18nCodeBarsIn(root) {
    if (root.matches('.code-bar')) i18nWalk(root);
    else for (const bar of root.querySelectorAll('.code-bar')) i18nWalk(bar);
  }

  function i18nWalk(node) {
    if (node.nodeType === 3) {
      i18nText(node);
      return;
    }
    if (node.nodeType !== 1) return;
    if (node.matches(I18N_SKIP)) {
      if (node.matches('.md-body')) i18nCodeBarsIn(node);
      else i18nFieldsIn(node);
      return;
    }
    i18nAttrs(node);
    for (let c = node.firstChild; c; c = c.nextSibling) i18nWalk(c);
  }

  // A node added under `parent`: walked unless it landed in a kept area; there only the code-block tool
  // bars of a model reply and the labels of fields are translated.
  function i18nAdded(node, parent) {
    if (!i18nKept(parent)) {
      i18nWalk(node);
      return;
    }
    if (node.nodeType !== 1) return;
    const area = parent.closest(I18N_SKIP);
    if (area.matches('.md-body')) i18nCodeBarsIn(node);
    i18nFieldsIn(node);
  }

  function i18nMutations(list) {
    for (const m of list) {
      if (m.type === 'childList') {
        for (const n of m.addedNodes) i18nAdded(n, m.target);
      } else if (m.type === 'characterData') {
        const n = m.target;
        if (i18nWrote.get(n) === n.data) continue;
        if (!i18nKept(n.parentElement)) i18nText(n);
      } else if (m.type === 'attributes') {
        const el = m.target;
        const kept = isField(el) ? !!el.closest(I18N_ATTR_KEEP) : i18nKept(el);
        if (!kept) i18nAttr(el, m.attributeName);
      }
    }
  }

  // Translates the document and watches it from then on; once. The shell calls it before its first
  // drawing (`startTranslation`), as the body's parse may end only after that drawing was painted;
  // otherwise it runs when the document has been parsed.
  let i18nStarted = false;
  function i18nStart() {
    if (i18nStarted) return;
    i18nStarted = true;
    if (document.body) i18nWalk(document.body);
    document.title = tr(document.title);
    new MutationObserver(i18nMutations).observe(document.documentElement, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
      attributeFilter: I18N_ATTRS,
    });
  }

  if (LANG !== 'zh') {
    // The browser's own boxes speak the interface language too; a prompt's default value is the user's.
    const nativeConfirm = window.confirm;
    const nativeAlert = window.alert;
    const nativePrompt = window.prompt;
    window.confirm = (message) => nativeConfirm.call(window, tr(message));
    window.alert = (message) => nativeAlert.call(window, tr(message));
    window.prompt = (message, value) => nativePrompt.call(window, tr(message), value);

    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', i18nStart);
    else i18nStart();
  }

  window.LANG = LANG;
  window.LANG_PREF = LANG_PREF;
  window.tr = tr;
  window.startTranslation = LANG !== 'zh' ? i18nStart : () => {};
  window.setLang = setLang;
  window.langSelectHtml = langSelectHtml;
})();
