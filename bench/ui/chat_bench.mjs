// The chat page's answer rendering against markdown-it + highlight.js + DOMPurify (bench/ui/peer.mjs) on
// the same text, in one Chromium run through the page host on the real test host (QUILLARK_TESTHOST),
// zh-CN:
//   - one streaming frame at 5, 50 and 100 KB of answer with code, each frame 64 characters on from the
//     one before: ours is the frame the chat draws (`renderAiMessage`, patched into the message's
//     element), and the same markup replacing the element's content whole; the peer renders the same
//     text into an element of the same classes beside it; all include the layout the frame forces;
//   - the full render of a 200-message chat (100 questions, 100 answers of about 1.3 KB with code):
//     ours is the page's `render()` with nothing cached (fresh message objects), and again with the
//     finished answers' markup cached; the peer renders the same 200 messages into the same structure;
//   - the highlighters alone on an unterminated string of 25k to 400k characters (js and python), to
//     show the time grows linearly.
// Each round runs every case for both sides, alternating which goes first; medians over the rounds.
//
//   npm ci --prefix bench/ui --ignore-scripts
//   QUILLARK_TESTHOST=build-test/tests/testhost/quillark-testhost node bench/ui/chat_bench.mjs [rounds]
import { openPage } from '../../tests/ui/browser/page.mjs';
import { answerSection, loadPeer } from './peer.mjs';

const rounds = Number(process.argv[2] || 5);
const FRAMES = 10; // frames timed per size and round, after one untimed

// A streaming answer cut at `bytes` characters, as it stands mid-stream (a fence may be open).
function streamed(bytes) {
  let text = '';
  for (let i = 0; text.length < bytes; i++) text += `${answerSection(i)}\n`;
  return text.slice(0, bytes);
}

const host = await openPage({ viewport: { width: 1120, height: 720 } });
const p = host.page;
await host.reset({ languages: ['zh-CN'] });
await loadPeer(p);
await p.evaluate(() => {
  go('chat');
  // A chat of one question and its streaming answer, and the peer's element: the same classes, right
  // after ours in the same list.
  const setup = () => {
    curChat().messages = [{ role: 'user', content: '写一个长回答' }, { role: 'assistant', content: '', done: false }];
    render();
    const peer = document.createElement('div');
    peer.className = 'msg msg-a';
    peer.innerHTML = '<div><div class="m-ai"><div class="md-body" id="peer-frame"></div></div></div>';
    document.querySelector('#msgs .msg-col').appendChild(peer);
  };
  // Median milliseconds of one frame over `frames` frames of a stream reaching `text`: each frame 64
  // characters longer than the one before, drawn on top of it (the first, untimed, from empty).
  window.benchFrame = (side, text, frames) => {
    setup();
    const ours = document.getElementById('msg-1');
    const peerEl = document.getElementById('peer-frame');
    ours.innerHTML = '';
    peerEl.innerHTML = '';
    const msg = curChat().messages[1];
    const draws = {
      ours: (t) => { msg.content = t; patchHtml(ours, renderAiMessage(msg, 1)); return ours.offsetHeight; },
      whole: (t) => { msg.content = t; ours.innerHTML = renderAiMessage(msg, 1); return ours.offsetHeight; },
      peer: (t) => { peerEl.innerHTML = window.peerRender(t); return peerEl.offsetHeight; },
    };
    const draw = draws[side];
    const times = [];
    for (let k = 0; k <= frames; k++) {
      const t = text.slice(0, text.length - (frames - k) * 64);
      const t0 = performance.now();
      draw(t);
      if (k) times.push(performance.now() - t0);
    }
    ours.innerHTML = '';
    peerEl.innerHTML = '';
    times.sort((a, b) => a - b);
    return times[Math.floor(times.length / 2)];
  };
});

const sizes = [5, 50, 100].map((kb) => [kb, streamed(kb * 1024)]);
const chatTexts = [];
for (let i = 0; i < 100; i++) chatTexts.push(`第 ${i + 1} 个问题：这段代码怎么改？`, answerSection(i, [['python', 'js', 'bash', 'json'][i % 4]]));

await p.evaluate((texts) => {
  const esc2 = (s) => s.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
  const fresh = () => texts.map((content, i) => (i % 2 ? { role: 'assistant', content, done: true } : { role: 'user', content }));
  window.benchChat = (side) => {
    const main = document.getElementById('main');
    if (side === 'ours') {
      curChat().messages = fresh();
      let t = performance.now();
      render();
      main.offsetHeight;
      const uncached = performance.now() - t;
      t = performance.now();
      render();
      main.offsetHeight;
      return { uncached, cached: performance.now() - t };
    }
    curChat().messages = [];
    render();
    const t = performance.now();
    const html = texts.map((content, i) => (i % 2
      ? `<div class="msg msg-a"><div><div class="m-ai"><div class="md-body">${window.peerRender(content)}</div></div></div></div>`
      : `<div class="msg msg-u"><div class="m-user">${esc2(content)}</div></div>`)).join('');
    document.querySelector('#msgs .msg-col').innerHTML = html;
    main.offsetHeight;
    return { uncached: performance.now() - t };
  };
}, chatTexts);

const times = {};
const add = (name, side, ms) => ((times[name] ||= { ours: [], peer: [] })[side].push(ms));
for (let r = 0; r < rounds; r++) {
  const order = r % 2 ? ['peer', 'ours'] : ['ours', 'peer'];
  for (const [kb, text] of sizes) {
    for (const side of order) add(`one streaming frame at ${kb} KB`, side, await p.evaluate(([s, t, n]) => benchFrame(s, t, n), [side, text, FRAMES]));
    add(`one streaming frame at ${kb} KB, whole markup replaced`, 'ours', await p.evaluate(([t, n]) => benchFrame('whole', t, n), [text, FRAMES]));
  }
  for (const side of order) {
    const t = await p.evaluate((s) => benchChat(s), side);
    add('200-message chat, full render', side, t.uncached);
    if (side === 'ours') add('200-message chat, answers cached', side, t.cached);
  }
}

// The highlighters alone on an unterminated string: time per 100k characters at each length.
const linear = await p.evaluate(() => {
  const rows = [];
  for (const [lang, open] of [['js', 'const s = "'], ['python', 's = """']]) {
    for (const n of [25000, 50000, 100000, 200000, 400000]) {
      const text = open + 'abc def \\" '.repeat(Math.ceil(n / 11)).slice(0, n);
      const time = (f) => {
        f();
        const t = performance.now();
        for (let i = 0; i < 3; i++) f();
        return (performance.now() - t) / 3;
      };
      rows.push({ lang, n, ours: time(() => HL.highlight(text, lang)),
        peer: time(() => window.hljs.highlight(text, { language: lang === 'js' ? 'javascript' : lang, ignoreIllegals: true })) });
    }
  }
  return rows;
});
await host.close();

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`${rounds} rounds, ${FRAMES} frames per size and round; load average ${(await import('node:os')).loadavg().map((x) => x.toFixed(1)).join(' ')}`);
console.log('| case | ours (median ms) | peer (median ms) | peer / ours |');
console.log('|---|---:|---:|---:|');
for (const [name, t] of Object.entries(times)) {
  const o = median(t.ours);
  if (!t.peer.length) {
    console.log(`| ${name} | ${o.toFixed(2)} | — | — |`);
    continue;
  }
  const q = median(t.peer);
  console.log(`| ${name} | ${o.toFixed(2)} | ${q.toFixed(2)} | ${(q / o).toFixed(2)} |`);
}
console.log('\n| unterminated string | length | ours ms | ours ms per 100k chars | highlight.js ms | highlight.js ms per 100k chars |');
console.log('|---|---:|---:|---:|---:|---:|');
for (const r of linear) {
  console.log(`| ${r.lang} | ${r.n} | ${r.ours.toFixed(2)} | ${(r.ours * 1e5 / r.n).toFixed(2)} | ${r.peer.toFixed(2)} | ${(r.peer * 1e5 / r.n).toFixed(2)} |`);
}
