// The renderer a web developer would pick, for the page benchmarks: markdown-it with highlight.js as
// its highlighter (the four languages of the sample text) and DOMPurify over its output, pinned in
// bench/ui/package.json; and a sample answer as models write them.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const read = (...p) => fs.readFileSync(path.join(...p), 'utf8');
const HLJS_LANGS = ['javascript', 'python', 'bash', 'json'];

// Loads the peer into a Playwright page: `window.peerRender(text)` gives the sanitized markup and
// `window.hljs` the highlighter. DOMPurify is the page's own when it has one, else the pinned copy.
export async function loadPeer(page) {
  await page.addScriptTag({ content: read(here, 'node_modules', 'markdown-it', 'dist', 'browser', 'markdown-it.umd.min.js') });
  if (!(await page.evaluate(() => typeof window.DOMPurify === 'function'))) {
    await page.addScriptTag({ content: read(here, 'node_modules', 'dompurify', 'dist', 'purify.min.js') });
  }
  // highlight.js ships CommonJS files: each is run with a module object of its own.
  const files = { core: read(here, 'node_modules', 'highlight.js', 'lib', 'core.js') };
  for (const l of HLJS_LANGS) files[l] = read(here, 'node_modules', 'highlight.js', 'lib', 'languages', `${l}.js`);
  await page.evaluate((src) => {
    const load = (code) => {
      const m = { exports: {} };
      new Function('module', 'exports', code)(m, m.exports);
      return m.exports;
    };
    const hljs = load(src.core);
    for (const [name, code] of Object.entries(src)) if (name !== 'core') hljs.registerLanguage(name, load(code));
    hljs.registerAliases(['js'], { languageName: 'javascript' });
    hljs.registerAliases(['sh'], { languageName: 'bash' });
    window.hljs = hljs;
    const esc = (s) => s.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
    const md = window.markdownit({
      html: false,
      highlight: (str, lang) => (lang && hljs.getLanguage(lang) ? hljs.highlight(str, { language: lang, ignoreIllegals: true }).value : esc(str)),
    });
    const purify = window.DOMPurify(window);
    window.peerRender = (t) => purify.sanitize(md.render(t));
  }, files);
}

// One section of a long answer: a heading, a paragraph with inline marks and a link, lists, a table, a
// quote and code blocks (by default in all four languages: about 1.3 KB).
export function answerSection(i, langs = ['python', 'js', 'bash', 'json']) {
  const code = {
    python: 'import json\n\ndef load(path: str) -> dict:\n    """Read a JSON file."""\n    with open(path, "r", encoding="utf-8") as f:\n        return json.load(f)  # parsed\n\nclass Cache:\n    def __init__(self, size=128):\n        self.size = size\n        self.items = {}\n',
    js: 'async function fetchAll(urls) {\n  const out = [];\n  for (const u of urls) {\n    const r = await fetch(u, { method: "GET" });\n    if (!r.ok) throw new Error(`HTTP ${r.status}`);\n    out.push(await r.json()); // keep order\n  }\n  return out.map((x, i) => ({ i, ...x }));\n}\n',
    bash: '#!/usr/bin/env bash\nset -euo pipefail\nfor f in "$@"; do\n  echo "file: ${f}"\n  grep -n --color=auto "TODO" "$f" || true\ndone\n',
    json: '{\n  "name": "demo",\n  "version": "1.2.3",\n  "private": true,\n  "scripts": { "test": "node --test" },\n  "tags": ["a", "b", null, 42]\n}\n',
  };
  const parts = [`## Step ${i + 1}: what to do\n`,
    'Here is **an important point** and *a softer one*, with `inline_code()` and a [link](https://example.com/docs?x=1&y=2).\n' +
    'A second line of the same paragraph, with <b>raw tags</b> that must stay text.\n',
    '- first item with `code`\n- second item with **bold**\n- third item\n1. numbered\n2. list\n',
    '| name | value | note |\n|---|---:|:--|\n| alpha | 1 | *x* |\n| beta | 22 | `y` |\n| gamma | 333 | z |\n',
    '> A quoted remark\n> across two lines\n'];
  for (const lang of langs) parts.push(`\`\`\`${lang}\n${code[lang]}\`\`\`\n`);
  return parts.join('\n');
}

// A long answer: `sections` sections with code in all four languages (six: 7,691 characters).
export function answer(sections = 6) {
  return Array.from({ length: sections }, (_, i) => answerSection(i)).join('\n');
}
