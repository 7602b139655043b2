// The cost of one streaming frame of a tool round's answer under 40 finished steps, against the same
// frame with no steps, in one Chromium run through the page host on the real test host
// (QUILLARK_TESTHOST), zh-CN. A frame is what the chat draws while the answer streams: the reply's
// markup (`renderAiMessage`, steps included) patched into its element, and the layout it forces. The
// steps are those of a long computer-control reply: labels, results of 300 to 4,000 characters, every
// fourth with a screenshot thumbnail, the first 34 folded. Each round times both cases, alternating
// which goes first; medians over the rounds.
//
//   QUILLARK_TESTHOST=build-test/tests/testhost/quillark-testhost node bench/ui/steps_bench.mjs [rounds]
import os from 'node:os';
import { openPage } from '../../tests/ui/browser/page.mjs';
import { answerSection } from './peer.mjs';

const rounds = Number(process.argv[2] || 7);
const FRAMES = 20; // frames timed per case and round, after one untimed

const host = await openPage({ viewport: { width: 1120, height: 720 } });
const p = host.page;
await host.reset({ languages: ['zh-CN'] });
let text = '';
for (let i = 0; text.length < 4096; i++) text += `${answerSection(i)}\n`;

await p.evaluate((answer) => {
  go('chat');
  // A 64 × 48 JPEG thumbnail, as the round makes them.
  const c = document.createElement('canvas');
  c.width = 64;
  c.height = 48;
  c.getContext('2d').fillRect(8, 8, 30, 20);
  const thumb = c.toDataURL('image/jpeg', 0.75);
  const steps = Array.from({ length: 40 }, (_, i) => ({
    name: i % 2 ? 'computer_action' : 'run_command',
    label: i % 2 ? `点击（${100 + i}, ${200 + i}）` : `执行命令 ls -la /home/user/project-${i}`,
    status: i % 7 === 3 ? 'error' : 'done',
    result: `退出码：0\n输出：\n${'drwxr-xr-x  2 user user 4096 一月  1 12:00 folder\n'.repeat(6 + (i % 9) * 10)}`.slice(0, 4000),
    ...(i % 4 === 1 ? { thumb } : {}),
  }));
  window.benchSteps = (withSteps, frames) => {
    curChat().messages = [{ role: 'user', content: '整理一下这个文件夹' }, { role: 'assistant', content: '', reasoning: '', steps: withSteps ? steps : [], done: false }];
    render();
    const el = document.getElementById('msg-1');
    const msg = curChat().messages[1];
    const times = [];
    for (let k = 0; k <= frames; k++) {
      msg.content = answer.slice(0, answer.length - (frames - k) * 64);
      const t0 = performance.now();
      patchHtml(el, renderAiMessage(msg, 1));
      el.offsetHeight;
      if (k) times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    return times[Math.floor(times.length / 2)];
  };
}, text);

const times = { none: [], forty: [] };
for (let r = 0; r < rounds; r++) {
  const order = r % 2 ? [true, false] : [false, true];
  for (const withSteps of order) times[withSteps ? 'forty' : 'none'].push(await p.evaluate(([w, n]) => benchSteps(w, n), [withSteps, FRAMES]));
}
await host.close();

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const none = median(times.none);
const forty = median(times.forty);
console.log(`${rounds} rounds, ${FRAMES} frames per case and round; answer about 4 KB; load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
console.log('| case | one frame (median ms) |');
console.log('|---|---:|');
console.log(`| no steps | ${none.toFixed(2)} |`);
console.log(`| 40 finished steps | ${forty.toFixed(2)} |`);
console.log(`| 40 steps / none | ${(forty / none).toFixed(2)} |`);
