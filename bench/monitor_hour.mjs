// The monitor page through an hour of ticks (1,800 samples every 2 s on Playwright's clock) in Chromium
// on the real `sys_monitor` of quillark-testhost, with a stand-in nvidia-smi (two GPUs, values moving,
// the first GPU's use unreadable now and then). Prints the DOM node and listener counts and the JS heap
// after a forced garbage collection (CDP Performance.getMetrics, HeapProfiler.collectGarbage) every 100
// ticks, for zh-CN and en; then, behind a stand-in that takes 5 s per sample, how many samples were
// asked while 10 ticks passed.
//
//   QUILLARK_TESTHOST=build-test/tests/testhost/quillark-testhost node bench/monitor_hour.mjs
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage } from '../tests/ui/browser/page.mjs';

const TICKS = 1800;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-monitor-bench-'));
const rows = path.join(dir, 'gpus.csv');
const calls = path.join(dir, 'calls');
const pause = path.join(dir, 'pause');
fs.mkdirSync(path.join(dir, 'bin'));
fs.writeFileSync(path.join(dir, 'bin', 'nvidia-smi'), `#!/bin/sh
case "$*" in
  *utilization.gpu*) echo q >> '${calls}'; [ -f '${pause}' ] && sleep "$(cat '${pause}')"; cat '${rows}' ;;
  *) exit 9 ;;
esac
`);
fs.chmodSync(path.join(dir, 'bin', 'nvidia-smi'), 0o755);
const setRows = (i) => fs.writeFileSync(rows, [
  `NVIDIA GeForce RTX 4090, ${i % 97 === 0 ? '[N/A]' : (i * 7) % 100}, ${8000 + (i % 2000)}, 10000, ${60 + (i % 30)}, ${100 + (i % 300)}, 450`,
  `NVIDIA GeForce RTX 3060, [N/A], ${i % 12288}, 12288, 70, 35, [N/A]`,
].join('\n') + '\n');
const sampled = () => (fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8').split('\n').filter(Boolean).length : 0);

async function until(check) {
  while (!(await check())) await new Promise((r) => setTimeout(r, 2));
}

const host = await openPage({ clock: true, viewport: { width: 1120, height: 720 },
  env: { PATH: `${path.join(dir, 'bin')}:${process.env.PATH}` } });
const p = host.page;
const cdp = await p.context().newCDPSession(p);
await cdp.send('Performance.enable');

async function metrics() {
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics: m } = await cdp.send('Performance.getMetrics');
  const get = (n) => m.find((x) => x.name === n).value;
  return { nodes: get('Nodes'), listeners: get('JSEventListeners'), heapKiB: Math.round(get('JSHeapUsedSize') / 1024) };
}

for (const lang of ['zh-CN', 'en-US']) {
  await host.reset({ languages: [lang] });
  await p.clock.pauseAt((await p.evaluate(() => Date.now())) + 1000); // page time moves only by the ticks
  setRows(0);
  await p.evaluate(() => go('monitor'));
  const started = Date.now();
  const table = [];
  for (let i = 0; i <= TICKS; i++) {
    setRows(i);
    await p.clock.runFor(i ? 2000 : 1);
    await until(() => p.evaluate(() => !S.monitor.busy));
    if (i % 100 === 0 && i > 0) table.push([i, await metrics()]);
  }
  const secs = (Date.now() - started) / 1000;
  console.log(`\n${lang}: ${TICKS} ticks in ${secs.toFixed(1)} s real time (${(secs * 1000 / TICKS).toFixed(1)} ms per tick)`);
  console.log('| tick | DOM nodes | listeners | JS heap after GC (KiB) |');
  console.log('|---|---|---|---|');
  for (const [i, m] of table) console.log(`| ${i} | ${m.nodes} | ${m.listeners} | ${m.heapKiB} |`);
  await p.evaluate(() => go('overview'));
  await p.clock.runFor(2000);
  await until(() => p.evaluate(() => !S.monitor.busy && !S.monitor.timer));
}

// A slow native side: 5 s per sample, 10 ticks of page time pass while the first is outstanding.
await p.evaluate(() => go('monitor'));
await p.clock.runFor(1);
await until(() => p.evaluate(() => !S.monitor.busy));
fs.writeFileSync(pause, '5');
const before = sampled();
await p.clock.runFor(2000);
let most = 0;
for (let i = 0; i < 10; i++) {
  await p.clock.runFor(2000);
  most = Math.max(most, sampled() - before);
}
await until(() => p.evaluate(() => !S.monitor.busy));
console.log(`\nbehind a 5 s stand-in: ${sampled() - before} sample(s) asked over 11 ticks (at most ${most} outstanding)`);
fs.rmSync(pause);
await host.close();
fs.rmSync(dir, { recursive: true, force: true });
