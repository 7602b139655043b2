// The agent page's costs on the page's thread, in one Chromium run through the page host on the real
// test host (QUILLARK_TESTHOST):
//   - the status line while a `write_file` call streams: a file of 256 KB, 512 KB and 1 MB streamed in
//     64-character deltas with `path` last, each delta giving the label (`callingLabel` with the call's
//     scan) and the redraw of the reply (`renderAiMessage` patched into its element). The peer is the
//     same loop with the label found the plain way, a regular expression over the whole argument text
//     at every delta (what the label costs without the scan); the time per MB shows whether a loop
//     grows linearly;
//   - the page's share of one round at round 1 and at round 150, with 20,000-character tool results:
//     shortening the turn's conversation (`compactConvo` on a copy), the summary's size test, the request
//     body as JSON, and the redraw of the reply with its steps.
// Each round of the bench runs every case for both sides, alternating which goes first; medians.
//
//   QUILLARK_TESTHOST=build-test/tests/testhost/quillark-testhost node bench/ui/agent_bench.mjs [rounds]
import { openPage } from '../../tests/ui/browser/page.mjs';

const rounds = Number(process.argv[2] || 5);

const host = await openPage({ viewport: { width: 1240, height: 800 } });
const p = host.page;
await host.reset({ languages: ['zh-CN'] });
await p.evaluate(() => {
  S.server = { running: true, ready: true, port: 1, model_path: '/bench.gguf' };
  S.ag.ws = '/bench/ws';
  const task = { id: 'bench', title: 'bench', ws: '/bench/ws', messages: [{ role: 'user', content: '写一个大文件' },
    { role: 'assistant', content: '', reasoning: '', steps: [], done: false, t0: Date.now(), live: { label: '' } }], todos: [], changed: [] };
  S.ag.tasks = [task];
  S.ag.id = 'bench';
  go('agent');

  // The plain way: the path by a regular expression over the whole text at every delta.
  const plainLabel = (text) => {
    const m = /"path"\s*:\s*"((?:[^"\\]|\\.)*)"/.exec(text);
    const n = text.length;
    const size = n >= 1024 ? `${(n / 1024).toFixed(1)} KB` : `${n} 字`;
    return m ? `正在写 ${m[1]}（已生成 ${size}）` : `正在准备写文件（${size}）`;
  };

  // Milliseconds to stream `bytes` of content in 64-character deltas, label and redraw at each.
  window.benchStream = (side, bytes) => {
    const reply = task.messages[1];
    const el = document.getElementById('msg-1');
    const args = `{"content": "${'x'.repeat(bytes)}", "path": "src/big.txt"}`;
    const scan = AGENT_RULES.callScan();
    const t0 = performance.now();
    for (let at = 64; at < args.length + 64; at += 64) {
      const text = args.slice(0, at);
      reply.live = { label: side === 'ours' ? AGENT_RULES.callingLabel('write_file', text, scan) : plainLabel(text) };
      patchHtml(el, renderAiMessage(reply, 1));
    }
    const ms = performance.now() - t0;
    if (!reply.live.label.startsWith('正在写 src/big.txt')) throw new Error(reply.live.label);
    return ms;
  };

  // The page's share of the round after `n` rounds of 20,000-character results: milliseconds.
  window.benchRound = (n) => {
    const result = 'r'.repeat(20000);
    const convo = [{ role: 'system', content: AGENT_TURN.agentSystem(task) }, { role: 'user', content: '写一个大文件' }];
    const reply = task.messages[1];
    reply.steps = [];
    for (let i = 0; i < n; i++) {
      const args = JSON.stringify({ path: `f${i}.txt` });
      convo.push({ role: 'assistant', content: '', tool_calls: [{ id: `c${i}`, type: 'function', function: { name: 'read_file', arguments: args } }] });
      convo.push({ role: 'tool', tool_call_id: `c${i}`, content: result });
      reply.steps.push({ name: 'read_file', label: `读取 f${i}.txt`, status: 'done', result: result.slice(0, 4000) });
    }
    const tools = AGENT_TASKS.agentSchemas();
    const budget = AGENT_TURN.agentBudget();
    const el = document.getElementById('msg-1');
    const t0 = performance.now();
    const copy = convo.slice();
    AGENT_RULES.compactConvo(copy, budget);
    AGENT_RULES.summaryCut(copy, budget);
    const body = JSON.stringify({ messages: copy, stream: true, tools });
    reply.live = { label: '等模型决定下一步…' };
    patchHtml(el, renderAiMessage(reply, 1));
    const ms = performance.now() - t0;
    if (body.length < 100) throw new Error('empty body');
    return ms;
  };
});

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const streams = { ours: {}, plain: {} };
const roundTimes = { 1: [], 150: [] };
const sizes = [256, 512, 1024];
// One untimed pass of every case first (compilation, caches).
for (const side of ['ours', 'plain']) await p.evaluate(([s, b]) => window.benchStream(s, b), [side, 256 * 1024]);
for (const n of [1, 150]) await p.evaluate((k) => window.benchRound(k), n);
for (let r = 0; r < rounds; r++) {
  const order = r % 2 ? ['plain', 'ours'] : ['ours', 'plain'];
  for (const kb of sizes) {
    for (const side of order) {
      (streams[side][kb] ||= []).push(await p.evaluate(([s, b]) => window.benchStream(s, b), [side, kb * 1024]));
    }
  }
  for (const n of r % 2 ? [150, 1] : [1, 150]) roundTimes[n].push(await p.evaluate((k) => window.benchRound(k), n));
}
await host.close();

console.log('write_file streamed in 64-character deltas, label and redraw per delta (median ms; ms per MB)');
for (const kb of sizes) {
  const ours = median(streams.ours[kb]);
  const plain = median(streams.plain[kb]);
  const perMb = (ms) => (ms / (kb / 1024)).toFixed(0);
  console.log(`  ${kb} KB: ours ${ours.toFixed(0)} (${perMb(ours)}/MB), plain ${plain.toFixed(0)} (${perMb(plain)}/MB), ours / plain ${(ours / plain).toFixed(2)}`);
}
const one = median(roundTimes[1]);
const last = median(roundTimes[150]);
console.log(`page side of one round, 20,000-character results: round 1 ${one.toFixed(2)} ms, round 150 ${last.toFixed(2)} ms, ratio ${(last / one).toFixed(1)}`);
