// Dictionary coverage: lists every Chinese interface literal of the page sources and reports those that
// the translation dictionary (the served i18n-dict.js, joined from ui/dict) does not key.
//
// A literal is a JavaScript string or template literal (template holes become the placeholders {0},
// {1} ... in order) or a text of index.html. Markup inside a literal is split away: each text between
// tags and each attribute value counts on its own, trimmed, with its placeholders numbered from {0}.
// A line that carries the comment marker "i18n-ignore" is left out (texts shown in their own language,
// such as the language names). The dictionary's own files and the OpenCC port are not page scripts.
//
//   node tests/ui/i18n_coverage.mjs [ui-dir]   exits 1 and lists what is missing
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { servedFiles } from './served_files.mjs';

const CJK = /[\u3400-\u9fff]/;
const NOT_PAGE_SCRIPTS = new Set(['opencc-cn2t.js']);

// Splits JavaScript source into its string and template literals: [{text, line}], holes as {n}.
export function jsLiterals(src) {
  const out = [];
  let i = 0;
  let line = 1;
  let prevSignificant = '';
  const n = src.length;

  const advance = (count) => {
    for (let k = 0; k < count && i < n; k++, i++) if (src[i] === '\n') line++;
  };

  // Reads a quoted string starting at i (the quote); returns its value.
  const readQuoted = () => {
    const quote = src[i];
    advance(1);
    let value = '';
    while (i < n && src[i] !== quote) {
      if (src[i] === '\\') {
        value += unescape1(src[i + 1]);
        advance(2);
      } else {
        value += src[i];
        advance(1);
      }
    }
    advance(1);
    return value;
  };

  // Reads a template starting at i (the backtick); nested code in holes is scanned for its own literals.
  const readTemplate = () => {
    advance(1);
    let value = '';
    let hole = 0;
    while (i < n && src[i] !== '`') {
      if (src[i] === '\\') {
        value += unescape1(src[i + 1]);
        advance(2);
      } else if (src[i] === '$' && src[i + 1] === '{') {
        advance(2);
        scanCode('}');
        advance(1);
        value += `{${hole++}}`;
      } else {
        value += src[i];
        advance(1);
      }
    }
    advance(1);
    return value;
  };

  const regexAllowedAfter = (c) => c === '' || '(,=:[!&|?{};+-*%<>~^'.includes(c) || /\breturn$/.test(src.slice(Math.max(0, i - 7), i).trimEnd());

  const skipRegex = () => {
    advance(1);
    let inClass = false;
    while (i < n) {
      const c = src[i];
      if (c === '\\') { advance(2); continue; }
      if (c === '[') inClass = true;
      else if (c === ']') inClass = false;
      else if (c === '/' && !inClass) break;
      else if (c === '\n') break;
      advance(1);
    }
    advance(1);
    while (i < n && /[a-z]/i.test(src[i])) advance(1);
  };

  function scanCode(stop) {
    let depth = 0;
    while (i < n) {
      const c = src[i];
      if (stop && c === stop && depth === 0) return;
      if (c === '{') depth++;
      else if (c === '}') depth--;
      if (c === '/' && src[i + 1] === '/') {
        while (i < n && src[i] !== '\n') advance(1);
        continue;
      }
      if (c === '/' && src[i + 1] === '*') {
        const end = src.indexOf('*/', i + 2);
        advance((end < 0 ? n : end + 2) - i);
        continue;
      }
      if (c === '"' || c === "'") {
        const at = line;
        out.push({ text: readQuoted(), line: at });
        prevSignificant = 'x';
        continue;
      }
      if (c === '`') {
        const at = line;
        const value = readTemplate();
        out.push({ text: value, line: at });
        prevSignificant = 'x';
        continue;
      }
      if (c === '/' && regexAllowedAfter(prevSignificant)) {
        skipRegex();
        prevSignificant = 'x';
        continue;
      }
      if (!/\s/.test(c)) prevSignificant = /[A-Za-z0-9_$)\]]/.test(c) ? 'x' : c;
      advance(1);
    }
  }

  scanCode(null);
  return out;
}

function unescape1(c) {
  return { n: '\n', t: '\t', r: '\r', '\\': '\\', "'": "'", '"': '"', '`': '`', $: '$' }[c] ?? c;
}

// The texts of markup: every text between tags and every attribute value, trimmed.
export function markupTexts(text) {
  const pieces = [];
  const tag = /<[^>]*>/g;
  let last = 0;
  for (const m of text.matchAll(tag)) {
    pieces.push(text.slice(last, m.index));
    for (const a of m[0].matchAll(/=\s*("([^"]*)"|'([^']*)')/g)) pieces.push(a[2] ?? a[3]);
    last = m.index + m[0].length;
  }
  pieces.push(text.slice(last));
  return pieces;
}

function renumber(text) {
  let k = 0;
  const seen = new Map();
  return text.replace(/\{(\d+)\}/g, (_, d) => {
    if (!seen.has(d)) seen.set(d, k++);
    return `{${seen.get(d)}}`;
  });
}

// The interface texts of one page file: [{text, file, line}].
// `name` is how the report names the file (its path under ui/).
export function fileTexts(file, name = path.basename(file)) {
  const src = fs.readFileSync(file, 'utf8');
  const lines = src.split('\n');
  const texts = [];
  const add = (raw, line) => {
    if (lines[line - 1] && lines[line - 1].includes('i18n-ignore')) return;
    for (const piece of markupTexts(raw)) {
      const t = piece.trim();
      if (CJK.test(t)) texts.push({ text: renumber(t), file: name, line });
    }
  };
  if (file.endsWith('.html')) {
    const body = src.replace(/<script[\s\S]*?<\/script>/g, (s) => s.replace(/[^\n]/g, ' '));
    const starts = [0];
    for (let k = 0; k < body.length; k++) if (body[k] === '\n') starts.push(k + 1);
    const lineOf = (pos) => {
      let l = 0;
      while (l + 1 < starts.length && starts[l + 1] <= pos) l++;
      return l + 1;
    };
    let pos = 0;
    for (const m of body.matchAll(/<[^>]*>|[^<]+/g)) {
      pos = m.index;
      add(m[0].startsWith('<') ? m[0] : m[0], lineOf(pos));
    }
  } else {
    for (const lit of jsLiterals(src)) add(lit.text, lit.line);
  }
  return texts;
}

// The dictionary of a dictionary script's text.
export function loadDictionary(dictText, filename = 'i18n-dict.js') {
  const ctx = vm.createContext({});
  vm.runInContext(`${dictText}\n;globalThis.__dict = I18N_DICT;`, ctx, { filename });
  return ctx.__dict;
}

// The page sources of a ui folder (paths under it, "/"-separated): every script and page frame, the
// dictionary's own folder left out.
export function pageSources(uiDir) {
  return fs.readdirSync(uiDir, { recursive: true }).map((f) => String(f).split(path.sep).join('/'))
    .filter((f) => (f.endsWith('.js') || f.endsWith('.html')) && !f.startsWith('dict/') && !NOT_PAGE_SCRIPTS.has(f))
    .sort();
}

// The page texts that the dictionary lacks, each listed once with its first place.
export function missingTexts(uiDir, dict) {
  const keys = new Set(dict.k.map((k) => String(k).trim()));
  const missing = new Map();
  for (const f of pageSources(uiDir)) {
    for (const t of fileTexts(path.join(uiDir, f), f)) {
      if (!keys.has(t.text) && !missing.has(t.text)) missing.set(t.text, t);
    }
  }
  return Array.from(missing.values());
}

// Rows whose lists disagree in length, or that lack a translation.
export function dictionaryFaults(d) {
  const faults = [];
  for (const lang of ['en', 'ja', 'ko']) {
    if (!Array.isArray(d[lang]) || d[lang].length !== d.k.length) faults.push(`list ${lang} does not match k in length`);
  }
  d.k.forEach((k, i) => {
    if (!CJK.test(k)) faults.push(`row ${i}: key without Chinese characters: ${k}`);
    for (const lang of ['en', 'ja', 'ko']) {
      if (!d[lang] || typeof d[lang][i] !== 'string' || !d[lang][i].trim()) faults.push(`row ${i} (${k}): no ${lang} text`);
    }
  });
  return faults;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const uiDir = process.argv[2] || path.join(here, '..', '..', 'ui');
  const dict = loadDictionary(servedFiles(uiDir)['i18n-dict.js']);
  const faults = dictionaryFaults(dict);
  const missing = missingTexts(uiDir, dict);
  for (const f of faults) console.log(`dictionary: ${f}`);
  for (const m of missing) console.log(`missing: ${m.file}:${m.line}: ${m.text}`);
  if (faults.length || missing.length) {
    console.log(`${missing.length} texts missing from the dictionary, ${faults.length} faulty rows`);
    process.exit(1);
  }
  console.log('every interface text of the page files is in the dictionary');
}
