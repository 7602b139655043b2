// Native texts in the dictionary: lists every Chinese text of the native sources (src/, C++ string
// literals) and reports those that the translation dictionary (the served i18n-dict.js) does not key,
// so an error or status text the program sends to the page is translated there like the page's own.
//
// A literal is a C++ string literal, adjacent literals joined. Its formatting holes ({}, {:.1f}, {0},
// %s, %d ...) become the placeholders {0}, {1} ... in order, as the dictionary keys texts with values;
// each line of it counts on its own, trimmed. A literal whose line carries the comment marker
// "i18n-ignore" never reaches the page's text (a log line shown as written, a file name, the terminal)
// and is left out.
//
//   node tests/ui/native_texts.mjs [src-dir] [ui-dir]   exits 1 and lists what is missing
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadDictionary } from './i18n_coverage.mjs';
import { servedFiles } from './served_files.mjs';

const CJK = /[\u3400-\u9fff]/;

// Whether the quote at i sits inside a number (a digit separator): the token before it starts with a
// digit. A character literal's prefix (u8'a', L'a') starts with a letter.
function inNumber(src, i) {
  let k = i;
  while (k > 0 && /[\w'.]/.test(src[k - 1])) k--;
  return k < i && /[0-9]/.test(src[k]);
}

// The string literals of C++ source, adjacent ones joined: [{text, line}] (line of the first).
export function cppLiterals(src) {
  const out = [];
  let i = 0;
  let line = 1;
  const n = src.length;
  let pending = null; // the literal being joined with the next adjacent one
  const flush = () => {
    if (pending) out.push(pending);
    pending = null;
  };
  const step = () => {
    if (src[i] === '\n') line++;
    i++;
  };
  while (i < n) {
    const c = src[i];
    if (c === '/' && src[i + 1] === '/') {
      while (i < n && src[i] !== '\n') step();
      continue;
    }
    if (c === '/' && src[i + 1] === '*') {
      step();
      step();
      while (i < n && !(src[i] === '*' && src[i + 1] === '/')) step();
      step();
      step();
      continue;
    }
    if (/\s/.test(c)) {
      step();
      continue;
    }
    if (c === '\'' && inNumber(src, i)) {
      step(); // a digit separator (1'000'000), not the start of a character literal
      continue;
    }
    if (c === '\'') {
      flush();
      step();
      while (i < n && src[i] !== '\'') {
        if (src[i] === '\\') step();
        step();
      }
      step();
      continue;
    }
    const raw = /^(?:u8|u|U|L)?R"([^(\s]*)\(/.exec(src.slice(i, i + 24));
    if (raw && (i === 0 || !/[\w]/.test(src[i - 1]))) {
      const close = `)${raw[1]}"`;
      const start = line;
      for (let k = 0; k < raw[0].length; k++) step();
      let text = '';
      while (i < n && !src.startsWith(close, i)) {
        text += src[i];
        step();
      }
      for (let k = 0; k < close.length; k++) step();
      if (pending) pending.text += text;
      else pending = { text, line: start };
      continue;
    }
    const prefix = /^(?:u8|u|U|L)?"/.exec(src.slice(i, i + 3));
    if (prefix && (i === 0 || !/[\w]/.test(src[i - 1]))) {
      const start = line;
      for (let k = 0; k < prefix[0].length; k++) step();
      let text = '';
      while (i < n && src[i] !== '"') {
        if (src[i] === '\\') {
          const e = src[i + 1];
          text += e === 'n' ? '\n' : e === 't' ? '\t' : e === '0' ? '\0' : e;
          step();
          step();
        } else {
          text += src[i];
          step();
        }
      }
      step();
      if (pending) pending.text += text;
      else pending = { text, line: start };
      continue;
    }
    flush();
    step();
  }
  flush();
  return out;
}

// A literal's formatting holes as the dictionary's numbered placeholders.
export function placeholders(text) {
  let k = 0;
  return text
    .replace(/\{\{|\}\}|\{[0-9]*(?::[^{}]*)?\}|%[-+ #0]*[0-9]*(?:\.[0-9]+)?(?:hh|h|ll|l|z|j|t)?[sdifuxXgeEc]/g,
      (m) => (m === '{{' ? '{' : m === '}}' ? '}' : `{${k++}}`));
}

// The texts of one literal as the page shows them: a JSON text (built-in data) gives its Chinese string
// values; otherwise each line, trimmed, without the leading "CODE|" the page takes off, placeholders
// numbered from {0}. A log line ("[Quillark] ...", "[启动器] ...") is shown as written and left out.
export function shownTexts(literal) {
  const json = jsonStrings(literal);
  const pieces = json || placeholders(literal).split('\n');
  const out = [];
  for (const piece of pieces) {
    let t = piece.trim().replace(/^(?:[A-Z_]+|\{\d+\})\|/, '');
    if (/^\[(?:Quillark|启动器)\]/.test(t)) continue;
    let k = 0;
    const seen = new Map();
    t = t.replace(/\{(\d+)\}/g, (_, d) => {
      if (!seen.has(d)) seen.set(d, k++);
      return `{${seen.get(d)}}`;
    });
    if (CJK.test(t)) out.push(t);
  }
  return out;
}

// The string values of a literal that is a whole JSON text, or null.
function jsonStrings(literal) {
  if (!/^\s*[[{]/.test(literal)) return null;
  let value;
  try {
    value = JSON.parse(literal);
  } catch (e) {
    return null;
  }
  const out = [];
  const walk = (v) => {
    if (typeof v === 'string') out.push(v);
    else if (Array.isArray(v)) v.forEach(walk);
    else if (v && typeof v === 'object') Object.values(v).forEach(walk);
  };
  walk(value);
  return out;
}

// Every Chinese text of the native sources that can reach the page: [{text, file, line}].
export function nativeTexts(srcDir) {
  const texts = [];
  const files = fs.readdirSync(srcDir, { recursive: true }).map(String)
    .filter((f) => f.endsWith('.cpp') || f.endsWith('.h')).sort();
  for (const f of files) {
    const src = fs.readFileSync(path.join(srcDir, f), 'utf8');
    const lines = src.split('\n');
    for (const lit of cppLiterals(src)) {
      if (!CJK.test(lit.text) || (lines[lit.line - 1] || '').includes('i18n-ignore')) continue;
      for (const t of shownTexts(lit.text)) texts.push({ text: t, file: f, line: lit.line });
    }
  }
  return texts;
}

export function missingNativeTexts(srcDir, dict) {
  const keys = new Set(dict.k.map((k) => String(k).trim()));
  const missing = new Map();
  for (const t of nativeTexts(srcDir)) if (!keys.has(t.text) && !missing.has(t.text)) missing.set(t.text, t);
  return Array.from(missing.values());
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const srcDir = process.argv[2] || path.join(here, '..', '..', 'src');
  const uiDir = process.argv[3] || path.join(here, '..', '..', 'ui');
  const dict = loadDictionary(servedFiles(uiDir)['i18n-dict.js']);
  const missing = missingNativeTexts(srcDir, dict);
  for (const m of missing) console.log(`missing: src/${m.file}:${m.line}: ${m.text}`);
  if (missing.length) {
    console.log(`${missing.length} native texts missing from the dictionary`);
    process.exit(1);
  }
  console.log('every native text that reaches the page is in the dictionary');
}
