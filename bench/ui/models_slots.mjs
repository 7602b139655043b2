// The models page under download progress, in chromium through the page host on the real test host
// (QUILLARK_TESTHOST), English: three downloads on the recommendation list, then 1,000 progress records
// handled as the page handles them (each rewrites only its id's slots) against 1,000 full redraws of
// the same page, in one run; and the page's node count before and after the records.
//
//   QUILLARK_TESTHOST=build-test/tests/testhost/quillark-testhost node bench/ui/models_slots.mjs
import { openPage } from '../../tests/ui/browser/page.mjs';

const host = await openPage({ viewport: { width: 1120, height: 720 } });
const p = host.page;
await host.reset({ languages: ['en-US'] });
await p.evaluate(() => go('models'));
await p.waitForSelector('.cat-row [data-dl]');
const result = await p.evaluate(async () => {
  const ids = [...document.querySelectorAll('.cat-row [data-dl]')].slice(0, 3).map((e) => e.dataset.dl);
  const MiB = 1048576;
  const record = (id, n) => ({ id, status: 'downloading', done: (3 + n) * MiB, total: 4000 * MiB, speed: 20 * MiB,
    file_index: 0, file_count: 2, route: '高速下载 · 线路1 · 6 线程' });
  for (const id of ids) onDownloadProgress(record(id, 0));
  for (const id of ids) onDownloadProgress(record(id, 1));
  for (const id of ids) onDownloadProgress(record(id, 2)); // past the start state
  await new Promise((r) => setTimeout(r, 50));
  const nodes = () => document.querySelectorAll('*').length;
  const before = nodes();
  const settle = () => new Promise((r) => setTimeout(r, 0)); // lets the translation observer run
  let t = performance.now();
  for (let i = 0; i < 1000; i++) {
    onDownloadProgress(record(ids[i % 3], 3 + i));
    if (i % 50 === 49) await settle();
  }
  await settle();
  const slots = performance.now() - t;
  const after = nodes();
  t = performance.now();
  for (let i = 0; i < 1000; i++) {
    render();
    if (i % 50 === 49) await settle();
  }
  await settle();
  const full = performance.now() - t;
  return { slots, full, before, after };
});
console.log(`1,000 progress records (slot rewrites): ${result.slots.toFixed(0)} ms`);
console.log(`1,000 full redraws:                     ${result.full.toFixed(0)} ms`);
console.log(`ratio full / slots: ${(result.full / result.slots).toFixed(1)}`);
console.log(`page nodes before ${result.before}, after 1,000 records ${result.after}`);
await host.close();
