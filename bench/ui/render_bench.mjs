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
import { CHROMIUM, CHROMIUM_ARGS } from '../../tests/pagehost/pagehost.mjs';
import { answer, loadPeer } from './peer.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const rounds = Number(process.argv[2] || 7);

const text = answer();
const bigCode = `\`\`\`js\n${'function f(a, b) { return a + b * 2; } // sum\nconst s = "text with \\"quotes\\"";\n'.repeat(700)}\`\`\`\n`;

const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
const page = await browser.newPage();
await page.setContent('<!doctype html><html><body></body></html>');
for (const file of [path.join(root, 'ui', 'markdown.js'), path.join(root, 'ui', 'highlight.js'),
  path.join(root, 'ui-vendor', 'node_modules', 'dompurify', 'dist', 'purify.min.js')]) {
  await page.addScriptTag({ content: fs.readFileSync(file, 'utf8') });
}
await loadPeer(page);
await page.evaluate(() => {
  window.sides = {
    ours: (t) => MD.render(t, (b) => `<div class="code"><pre><code>${HL.highlight(b.text, b.lang)}</code></pre></div>`).html,
    peer: window.peerRender,
  };
});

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
