// The page's answer rendering against the peer a web developer would pick, in one Chromium run: our
// Markdown renderer, highlighter and gate (ui/markdown.js, ui/highlight.js, DOMPurify as embedded)
// against markdown-it + highlight.js + DOMPurify (pinned in bench/ui/package.json) on the same text.
//
//   npm ci --prefix bench/ui --ignore-scripts && node bench/ui/render_bench.mjs [rounds]
//
// Cases: a long mixed answer rendered whole; the same answer streamed (rendered again at every 64
// characters, as the chat redraws a streaming reply); one long code block highlighted. Each round runs
// every case once for both sides, alternating which goes first; the figures are medians over the
// rounds, and the ratio is peer time / our time (above 1: ours is faster). Not a test.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from '../../tests/pagehost/node_modules/playwright-core/index.mjs';
import { CHROMIUM_ARGS } from '../../tests/pagehost/pagehost.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const read = (...p) => fs.readFileSync(path.join(...p), 'utf8');
const rounds = Number(process.argv[2] || 7);

// A long answer as models write them: headings, paragraphs with inline marks and links, lists, a table,
// quotes and code blocks in the common languages.
function answer() {
  const code = {
    python: 'import json\n\ndef load(path: str) -> dict:\n    """Read a JSON file."""\n    with open(path, "r", encoding="utf-8") as f:\n        return json.load(f)  # parsed\n\nclass Cache:\n    def __init__(self, size=128):\n        self.size = size\n        self.items = {}\n',
    js: 'async function fetchAll(urls) {\n  const out = [];\n  for (const u of urls) {\n    const r = await fetch(u, { method: "GET" });\n    if (!r.ok) throw new Error(`HTTP ${r.status}`);\n    out.push(await r.json()); // keep order\n  }\n  return out.map((x, i) => ({ i, ...x }));\n}\n',
    bash: '#!/usr/bin/env bash\nset -euo pipefail\nfor f in "$@"; do\n  echo "file: ${f}"\n  grep -n --color=auto "TODO" "$f" || true\ndone\n',
    json: '{\n  "name": "demo",\n  "version": "1.2.3",\n  "private": true,\n  "scripts": { "test": "node --test" },\n  "tags": ["a", "b", null, 42]\n}\n',
  };
  const parts = [];
  for (let i = 0; i < 6; i++) {
    parts.push(`## Step ${i + 1}: what to do\n`);
    parts.push('Here is **an important point** and *a softer one*, with `inline_code()` and a [link](https://example.com/docs?x=1&y=2).\n' +
      'A second line of the same paragraph, with <b>raw tags</b> that must stay text.\n');
    parts.push('- first item with `code`\n- second item with **bold**\n- third item\n1. numbered\n2. list\n');
    parts.push('| name | value | note |\n|---|---:|:--|\n| alpha | 1 | *x* |\n| beta | 22 | `y` |\n| gamma | 333 | z |\n');
    parts.push('> A quoted remark\n> across two lines\n');
    for (const [lang, body] of Object.entries(code)) parts.push(`\`\`\`${lang}\n${body}\`\`\`\n`);
  }
  return parts.join('\n');
}

const text = answer();
const bigCode = `\`\`\`js\n${'function f(a, b) { return a + b * 2; } // sum\nconst s = "text with \\"quotes\\"";\n'.repeat(700)}\`\`\`\n`;

const HLJS_LANGS = ['javascript', 'python', 'bash', 'json'];

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
const page = await browser.newPage();
await page.setContent('<!doctype html><html><body></body></html>');
for (const file of [path.join(root, 'ui', 'markdown.js'), path.join(root, 'ui', 'highlight.js'),
  path.join(root, 'ui-vendor', 'node_modules', 'dompurify', 'dist', 'purify.min.js'),
  path.join(here, 'node_modules', 'markdown-it', 'dist', 'browser', 'markdown-it.umd.min.js')]) {
  await page.addScriptTag({ content: fs.readFileSync(file, 'utf8') });
}
// highlight.js ships CommonJS files: each is run with a module object of its own.
const hljsFiles = { core: read(here, 'node_modules', 'highlight.js', 'lib', 'core.js') };
for (const l of HLJS_LANGS) hljsFiles[l] = read(here, 'node_modules', 'highlight.js', 'lib', 'languages', `${l}.js`);
await page.evaluate((files) => {
  const load = (src) => {
    const m = { exports: {} };
    new Function('module', 'exports', src)(m, m.exports);
    return m.exports;
  };
  const hljs = load(files.core);
  for (const [name, src] of Object.entries(files)) if (name !== 'core') hljs.registerLanguage(name, load(src));
  hljs.registerAliases(['js'], { languageName: 'javascript' });
  hljs.registerAliases(['sh'], { languageName: 'bash' });
  window.hljs = hljs;
  const esc = (s) => s.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
  const md = window.markdownit({
    html: false,
    highlight: (str, lang) => (lang && hljs.getLanguage(lang) ? hljs.highlight(str, { language: lang, ignoreIllegals: true }).value : esc(str)),
  });
  const purify = window.DOMPurify(window);
  window.sides = {
    ours: (t) => MD.render(t, (b) => `<div class="code"><pre><code>${HL.highlight(b.text, b.lang)}</code></pre></div>`).html,
    peer: (t) => purify.sanitize(md.render(t)),
  };
}, hljsFiles);

// Milliseconds one side takes for a case (after one warm-up run).
const measure = (side, kind, input) => page.evaluate(([s, k, t]) => {
  const render = window.sides[s];
  const run = () => {
    if (k === 'stream') {
      let n = 0;
      for (let at = 64; at < t.length + 64; at += 64) n += render(t.slice(0, at)).length;
      return n;
    }
    return render(t).length;
  };
  run();
  const t0 = performance.now();
  const reps = k === 'stream' ? 1 : 20;
  for (let i = 0; i < reps; i++) run();
  return (performance.now() - t0) / reps;
}, [side, kind, input]);

const cases = [['whole answer', 'whole', text], ['streamed answer (every 64 chars)', 'stream', text], ['one long code block', 'whole', bigCode]];
const times = Object.fromEntries(cases.map(([name]) => [name, { ours: [], peer: [] }]));
for (let r = 0; r < rounds; r++) {
  for (const [name, kind, input] of cases) {
    const order = r % 2 ? ['peer', 'ours'] : ['ours', 'peer'];
    for (const side of order) times[name][side].push(await measure(side, kind, input));
  }
}
await browser.close();

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`answer ${text.length} characters, code block ${bigCode.length} characters, ${rounds} rounds, Chromium ${browser.version()}`);
console.log('| case | ours (median ms) | peer (median ms) | peer / ours |');
console.log('|---|---:|---:|---:|');
for (const [name] of cases) {
  const o = median(times[name].ours);
  const p = median(times[name].peer);
  console.log(`| ${name} | ${o.toFixed(2)} | ${p.toFixed(2)} | ${(p / o).toFixed(2)} |`);
}
