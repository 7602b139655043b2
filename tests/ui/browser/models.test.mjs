// The overview and models pages in Chromium on the real native side (quillark-testhost), with the
// project's fake hubs standing in for the hub, the public mirror and a download line. The mirror sends
// slowly, so a download shows its start, its progress, a pause and a resume there, and then falls back
// to the line when the route is judged too slow (the test host shortens that wait).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, testhost } from './page.mjs';
import { Peers, fakepeers } from './peers.mjs';

const skip = (!testhost && 'QUILLARK_TESTHOST is not set') || (!fakepeers && 'QUILLARK_FAKEPEERS is not set');
const KiB = 1024;
const MiB = 1048576;

let peers = null;
let hubs = null;
let shared = null;

// A repository on every fake source, with one file of `mib` MiB (a tiny GGUF) or none at all.
async function repoEverywhere(repo, file, mib) {
  for (const h of Object.values(hubs)) {
    const size = mib ? await peers.op('file', { hub: h.hub, repo, path: file, gguf_mib: mib }) : 4096;
    await peers.op('repo', { hub: h.hub, repo, siblings: [{ rfilename: file, size }] });
  }
}

before(async () => {
  if (skip) return;
  peers = new Peers();
  hubs = { hub: await peers.start(), mirror: await peers.start(), line: await peers.start() };
  await peers.op('pace', { hub: hubs.mirror.hub, bytes_per_second: 600 * KiB });
  await peers.op('pace', { hub: hubs.line.hub, bytes_per_second: 4 * MiB });
  await repoEverywhere('tiny/Tiny-GGUF', 'tiny-Q4_K_M.gguf', 16);
  await repoEverywhere('tiny/Broken-GGUF', 'broken-Q4_K_M.gguf', 0);
  for (const h of Object.values(hubs)) {
    await peers.op('search', { hub: h.hub, hits: [{ id: 'tiny/Tiny-GGUF', downloads: 12345, likes: 7 }] });
    await peers.op('search', { hub: h.hub, hits: [], search: 'Model' });
    await peers.op('repo', { hub: h.hub, repo: 'plain/Model', siblings: [{ rfilename: 'model.safetensors', size: 10 }] });
  }
  shared = await openPage({
    viewport: { width: 1120, height: 720 },
    timezoneId: 'Asia/Shanghai',
    env: {
      QUILLARK_TEST_HUB: hubs.hub.base,
      QUILLARK_TEST_HUB_MIRROR: hubs.mirror.base,
      QUILLARK_TEST_MODELSCOPE: 'http://127.0.0.1:9',
      QUILLARK_TEST_GITHUB_API: 'http://127.0.0.1:9',
      QUILLARK_TEST_DOWNLOAD_TIMINGS: 'slow_grace=10000,pause_step=20,retry_wait=100,progress_interval=150,sample_interval=300',
    },
    commands: {
      // Re-detection that fails on cue: the hardware probe cannot be made to fail on this machine.
      get_overview: async (args, host) => {
        if (args.refresh && shared.failDetection) throw '检测硬件失败：测试';
        return host.native('get_overview', args);
      },
    },
  });
  // The models folder inside the test host's home, and the line.
  const p = shared.page;
  const models = path.join(shared.home, 'models');
  fs.mkdirSync(models, { recursive: true });
  await p.evaluate(async ([dir, line]) => {
    const s = await invoke('get_settings', {});
    await invoke('save_settings', { settings: { ...s, models_dir: dir, accel_lines: [line] } });
  }, [models, hubs.line.base]);
  shared.models = models;
});

after(async () => {
  if (shared) await shared.close();
  if (peers) await peers.close();
});

async function reload(options = {}) {
  await shared.reset(options);
  return shared.page;
}

// Every text the slot of `id` shows, in order, as the page rewrites it.
async function watchSlot(p, id) {
  await p.evaluate((slotId) => {
    window.slotLog = [];
    const note = () => {
      const el = document.querySelector(`[data-dl="${CSS.escape(slotId)}"]`);
      const text = el ? el.textContent : '';
      if (window.slotLog.at(-1) !== text) window.slotLog.push(text);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  }, id);
}

test('overview on this machine: no GPU, setup steps, hardware; the ruler has no GPU segment', { skip }, async () => {
  const p = await reload();
  await p.waitForSelector('.machine');
  const text = await p.textContent('#main');
  assert.ok(text.includes('未检测到独立显卡'), text);
  assert.ok(text.includes('用 CPU 运行'));
  assert.ok(await p.$('.steps .step.cur'), 'setup steps shown');
  assert.ok(text.includes('CPU 版，约 100–600 MB'));
  assert.equal(await p.$$eval('.ruler .c-gpu', (l) => l.length), 0);
  assert.ok(await p.$eval('.ruler', (r) => r.getAttribute('aria-label').startsWith('显卡 0.0 GB，可用内存')));
  // The models disk is the root mount, shown as "/".
  assert.ok(await p.$$eval('.spec dd b', (l) => l.some((b) => b.textContent.trim() === '/')));
});

test('overview: a failed re-detection brings the last record back; a good one reloads it', { skip }, async () => {
  const p = await reload();
  await p.waitForSelector('.machine');
  shared.failDetection = true;
  await p.click('[data-act="redetect"]');
  await p.waitForFunction(() => document.querySelector('#toast').textContent.includes('检测硬件失败'));
  await p.waitForSelector('.machine');
  shared.failDetection = false;
  await p.click('[data-act="redetect"]');
  await p.waitForSelector('.machine');
  const calls = shared.commands.filter((c) => c.cmd === 'get_overview' && c.args.refresh).length;
  assert.ok(calls >= 2, `${calls} re-detections`);
});

test('overview: an engine and a model on disk end the setup steps; a GPU override draws its segment', { skip }, async () => {
  const engines = path.join(shared.home, 'data', 'Quillark', 'engines');
  fs.mkdirSync(engines, { recursive: true });
  const server = process.env.QUILLARK_LLAMA_SERVER || testhost;
  fs.writeFileSync(path.join(engines, 'engine.json'), JSON.stringify({ tag: 'b1', variant: 'cpu', server_path: server }, null, 2));
  const folder = path.join(shared.models, 'own__Small');
  fs.mkdirSync(folder, { recursive: true });
  await peers.op('write_gguf', { path: path.join(folder, 'small-Q4_K_M.gguf'), gguf_mib: 1 });
  const p = await reload();
  await p.evaluate(async () => {
    const s = await invoke('get_settings', {});
    await invoke('save_settings', { settings: { ...s, gpu_override: { vendor: 'nvidia', name: 'NVIDIA GeForce RTX 4090', vram_gb: 24 } } });
    await loadOverview(true);
    await loadLocal();
    render();
  });
  await p.waitForSelector('.ruler .c-gpu');
  const text = await p.textContent('#main');
  assert.ok(!(await p.$('.steps')), 'no setup list');
  assert.ok(text.includes('RTX 4090'), text);
  await p.evaluate(async () => {
    const s = await invoke('get_settings', {});
    await invoke('save_settings', { settings: { ...s, gpu_override: null } });
  });
  fs.rmSync(path.join(engines, 'engine.json'));
  fs.rmSync(folder, { recursive: true });
});

test('search: a download over a slow mirror, paused, resumed from disk, falling back to the line, then installed', { skip }, async () => {
  const p = await reload();
  shared.emit('net-status', { hf_ok: true, gh_ok: true, mirror_ok: true, checked: true });
  await p.evaluate(() => { S.models.tab = 'search'; go('models'); });
  const toasts = [];
  await p.exposeFunction('noteToast', (t) => toasts.push(t)).catch(() => {});
  await p.evaluate(() => new MutationObserver(() => window.noteToast(document.querySelector('#toast').textContent))
    .observe(document.querySelector('#toast'), { childList: true, characterData: true, subtree: true }));
  await p.fill('#sq', 'tiny');
  await p.press('#sq', 'Enter');
  await p.waitForSelector('[data-act="openRepo"][data-repo="tiny/Tiny-GGUF"]');
  assert.ok((await p.textContent('#main')).includes('下载 12,345 · 赞 7'));
  await p.click('[data-act="openRepo"]');
  await p.waitForSelector('[data-act="download"][data-quant="Q4_K_M"]');
  const id = 'tiny/Tiny-GGUF:Q4_K_M';
  const slot = `[data-dl="${id}"]`;
  await watchSlot(p, id);

  await p.click(`${slot} [data-act="download"]`);
  await p.waitForFunction((s) => /\d%/.test(document.querySelector(s).textContent), slot, { timeout: 30000 });
  assert.ok(await p.$(`${slot} [role="note"]`), 'the VPN note in Asia/Shanghai');
  assert.ok((await p.textContent(slot)).includes('检测到你可能开着 VPN / 代理。'));
  await p.click(`${slot} [data-act="cancelDl"]`);
  await p.waitForFunction((s) => document.querySelector(s).textContent.includes('已暂停'), slot);
  assert.ok(await p.$(`${slot} [data-act="download"]`), 'the download button beside the paused block');

  await p.click(`${slot} [data-act="download"]`);
  const d0 = await p.waitForFunction((i) => S.dlBase[i] && S.dlBase[i].d0, id).then((h) => h.jsonValue());
  assert.ok(d0 >= 2 * MiB, `resumed from ${d0} bytes on disk`);
  await p.waitForFunction((s) => document.querySelector(s).textContent.includes('下载完成'), slot, { timeout: 60000 });
  await p.waitForSelector(`${slot} [data-act="goRun"]`);

  const log = await p.evaluate(() => window.slotLog);
  const phase = (text) => (text.includes('准备中') ? 'start' : /\d%/.test(text) ? 'pct' : text.includes('已暂停') ? 'paused' : 'other');
  const route = (text) => (text.includes('高速下载 · 线路1') ? 'line' : text.includes('加速服务') ? 'mirror' : '');
  const steps = log.map((t) => `${phase(t)}@${route(t)}`).filter((s, i, a) => s !== a[i - 1] && !s.startsWith('other'));
  const order = ['start@', 'pct@mirror', 'paused@mirror', 'start@mirror', 'pct@mirror', 'start@line', 'pct@line'];
  let at = 0;
  for (const s of steps) if (s === order[at] || (order[at] === 'start@' && s.startsWith('start@'))) at++;
  assert.equal(at, order.length, `slot phases: ${steps.join(' ')}`);
  assert.equal(toasts.filter((t) => t.startsWith('如果你在中国大陆')).length, 1, 'the VPN toast once per run');
  assert.ok(toasts.includes('下载完成'));
  // Installed: among the local models.
  await p.click('[data-act="tab"][data-tab="local"]');
  await p.waitForFunction(() => (S.local || []).some((m) => m.path.endsWith('tiny-Q4_K_M.gguf')));
});

test('search: a failing route shows its message beside the button; NO_GGUF explains in place without a toast', { skip }, async () => {
  const p = await reload();
  await p.evaluate(() => { S.models.tab = 'search'; go('models'); });
  await p.evaluate(() => actions.openRepo({ repo: 'tiny/Broken-GGUF' }));
  await p.waitForSelector('[data-act="download"][data-repo="tiny/Broken-GGUF"]');
  await p.click('[data-act="download"][data-repo="tiny/Broken-GGUF"]');
  const slot = '[data-dl="tiny/Broken-GGUF:Q4_K_M"]';
  await p.waitForFunction((s) => document.querySelector(s).textContent.includes('下载失败'), slot, { timeout: 30000 });
  const message = await p.textContent(`${slot} .dl-err .muted`);
  assert.ok(message.length > 0);
  shared.failMessage = message;
  assert.ok(await p.$(`${slot} [data-act="download"]`));

  await p.evaluate(() => { document.querySelector('#toast').textContent = ''; });
  await p.evaluate(() => actions.searchBack());
  await p.fill('#sq', 'plain/Model');
  await p.press('#sq', 'Enter');
  await p.waitForFunction(() => !S.models.search.loading && S.models.search.note);
  const note = await p.evaluate(() => S.models.search.note);
  assert.ok(note.startsWith('plain/Model'), note);
  assert.ok((await p.textContent('#main')).includes(note));
  assert.equal(await p.textContent('#toast'), '');
});

test('import through the file dialog ("刚导入"); "移除" keeps the file, "删除" deletes it', { skip }, async () => {
  const p = await reload();
  const outside = path.join(shared.home, 'outside');
  fs.mkdirSync(outside, { recursive: true });
  const file = path.join(outside, 'mine-Q8_0.gguf');
  await peers.op('write_gguf', { path: file, gguf_mib: 1 });
  const dlFolder = path.join(shared.models, 'own__Gone');
  fs.mkdirSync(dlFolder, { recursive: true });
  const gone = path.join(dlFolder, 'gone-Q4_K_M.gguf');
  await peers.op('write_gguf', { path: gone, gguf_mib: 1 });
  const confirms = [];
  p.on('dialog', (d) => {
    confirms.push(d.message());
    d.accept();
  });

  await shared.dialogs([file]);
  await p.evaluate(() => actions.importGguf());
  await p.waitForSelector('#justImported');
  assert.ok((await p.textContent('#justImported')).includes('刚导入'));
  assert.equal(await p.evaluate(() => S.models.tab), 'local');

  await p.click(`#justImported [data-act="removeLocal"]`);
  await p.waitForFunction((f) => S.local && !S.local.some((m) => m.path === f), file);
  assert.ok(fs.existsSync(file), 'an imported file stays on disk');

  await p.click(`[data-act="removeLocal"][data-path="${gone}"]`);
  await p.waitForFunction((f) => S.local && !S.local.some((m) => m.path === f), gone);
  assert.ok(!fs.existsSync(gone), 'a downloaded file is deleted');
  assert.deepEqual(confirms, ['从列表移除这个模型？（不会删除文件）', '删除这个模型文件？删除后需要重新下载。']);
  // A cancelled dialog does nothing.
  await shared.dialogs([null]);
  await p.evaluate(() => actions.importGguf());
  assert.equal(await p.evaluate(() => S.models.importing), null);
});

test('English: overview and models, with downloads running, paused and failed, show no Chinese', { skip }, async () => {
  const p = await reload({ languages: ['en-US'] });
  shared.emit('net-status', { hf_ok: true, gh_ok: true, mirror_ok: true, checked: true });
  const cjk = async () => {
    const text = await p.evaluate(() => document.querySelector('#main').innerText);
    return [...text.matchAll(/[^\n]*[\u3400-\u9fff][^\n]*/g)].map((m) => m[0]);
  };
  await p.waitForSelector('.machine');
  assert.deepEqual(await cjk(), [], 'overview');
  await p.evaluate(() => { S.models.filter = 'all'; go('models'); });
  await p.waitForFunction(() => S.catalog && document.querySelectorAll('.cat-row [data-dl]').length >= 3);
  const ids = await p.$$eval('.cat-row [data-dl]', (slots) => slots.slice(0, 3).map((e) => e.dataset.dl));
  assert.equal(ids.length, 3);
  const MiB = 1048576;
  shared.emit('download-progress', { id: ids[0], status: 'downloading', done: 0, total: 900 * MiB, speed: 0, file_index: 0,
    file_count: 1, route: '高速下载 · 线路1 · 6 线程' });
  shared.emit('download-progress', { id: ids[1], status: 'cancelled', done: 90 * MiB, total: 900 * MiB, speed: 0, file_index: 1,
    file_count: 2, route: '加速服务', message: '已暂停，下次点下载会接着下' });
  shared.emit('download-progress', { id: ids[2], status: 'error', done: 0, total: 0, speed: 0, file_index: 0, file_count: 0,
    message: shared.failMessage || '所有线路都下载失败：加速服务：HTTP 404。已下载的部分会保留，稍后再点下载会接着下' });
  await p.waitForFunction((id) => document.querySelector(`[data-dl="${CSS.escape(id)}"] .dl-err`), ids[2]);
  shared.emit('download-progress', { id: ids[0], status: 'downloading', done: 300 * MiB, total: 900 * MiB, speed: 9 * MiB,
    file_index: 0, file_count: 1, route: '高速下载 · 线路1 · 6 线程' });
  await p.waitForFunction((id) => /\d%/.test(document.querySelector(`[data-dl="${CSS.escape(id)}"]`).textContent), ids[0]);
  assert.deepEqual(await cjk(), [], 'models, recommendations with downloads');
  for (const tab of ['local', 'search']) {
    await p.click(`[data-act="tab"][data-tab="${tab}"]`);
    assert.deepEqual(await cjk(), [], tab);
  }
});

test('a search draft keeps its text, caret and focus when a paused download redraws the page; progress rewrites only its slot', { skip }, async () => {
  const p = await reload();
  await p.evaluate(() => { S.models.tab = 'search'; go('models'); });
  await p.evaluate(() => actions.openRepo({ repo: 'tiny/Tiny-GGUF' }));
  await p.waitForSelector('[data-dl="tiny/Tiny-GGUF:Q4_K_M"]');
  await p.click('#sq');
  await p.keyboard.type('qwen3 coder');
  await p.keyboard.press('ArrowLeft');
  const id = 'tiny/Tiny-GGUF:Q4_K_M';
  // A progress record leaves the page's other elements as they are.
  const before = await p.evaluate(() => { window.mark = document.querySelector('.repo-head'); return 1; });
  assert.equal(before, 1);
  shared.emit('download-progress', { id, status: 'downloading', done: 0, total: 0, speed: 0, file_index: 0, file_count: 1 });
  await p.waitForFunction((i) => document.querySelector(`[data-dl="${i}"]`).textContent.includes('准备中'), id);
  assert.ok(await p.evaluate(() => window.mark === document.querySelector('.repo-head')), 'no full redraw');
  shared.emit('download-progress', { id, status: 'cancelled', done: 0, total: 0, speed: 0, file_index: 0, file_count: 1 });
  await p.waitForFunction((i) => document.querySelector(`[data-dl="${i}"]`).textContent.includes('已暂停'), id);
  assert.ok(await p.evaluate(() => window.mark !== document.querySelector('.repo-head')), 'a pause redraws');
  const draft = await p.evaluate(() => {
    const sq = document.querySelector('#sq');
    return [sq.value, document.activeElement === sq, sq.selectionStart];
  });
  assert.deepEqual(draft, ['qwen3 coder', true, 10]);
  // A "reset" record clears the entry without a redraw.
  shared.emit('download-progress', { id, status: 'reset' });
  await p.waitForFunction((i) => !S.downloads[i], id);
});

test('a recommendation downloads over the mirror and its row turns into "已安装 · 运行"', { skip }, async () => {
  const p = await reload();
  await p.evaluate(() => { S.models.tab = 'rec'; S.models.filter = 'all'; go('models'); });
  await p.waitForSelector('.cat-row [data-act="downloadSel"]');
  const [repo, sel] = await p.$eval('.cat-row [data-act="downloadSel"]', (b) => [b.dataset.repo, b.dataset.sel]);
  const quant = await p.$eval(`[id="${sel}"]`, (s) => s.value);
  await repoEverywhere(repo, `${repo.split('/')[1].replace(/-GGUF$/i, '')}-${quant}.gguf`, 1);
  await p.click(`[data-act="downloadSel"][data-repo="${repo}"]`);
  // The row of that model (found by its selector) now holds the run button.
  await p.waitForFunction((id) => {
    const row = document.getElementById(id) && document.getElementById(id).closest('.cat-row');
    const run = row && row.querySelector('[data-act="goRun"]');
    return !!run && run.textContent === '已安装 · 运行';
  }, sel, { timeout: 60000 });
  assert.ok(await p.evaluate((r) => S.catalog.some((i) => i.rec.model.repo === r && i.installed_path), repo));
});

test('a paused download is shown after a restart with its size and "继续", and continues from the bytes on disk', { skip }, async () => {
  await repoEverywhere('tiny/Paused-GGUF', 'paused-Q4_K_M.gguf', 16);
  let p = await reload();
  await p.evaluate(() => { S.models.tab = 'search'; go('models'); });
  await p.evaluate(() => actions.openRepo({ repo: 'tiny/Paused-GGUF' }));
  const id = 'tiny/Paused-GGUF:Q4_K_M';
  const slot = `[data-dl="${id}"]`;
  // Only the slow mirror serves it, so the pause comes before the end.
  await p.waitForSelector(`${slot} [data-act="download"]`);
  await p.click(`${slot} [data-act="download"]`);
  await p.waitForFunction((s) => /\d%/.test(document.querySelector(s).textContent), slot, { timeout: 30000 });
  await p.click(`${slot} [data-act="cancelDl"]`);
  await p.waitForFunction((s) => document.querySelector(s).textContent.includes('已暂停'), slot);
  const kept = await p.evaluate(() => Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)])));

  // A restart: the page starts again with the same storage and native side, knowing no download.
  p = await reload({ storage: kept });
  assert.equal(await p.evaluate((i) => S.downloads[i].status, id), 'cancelled');
  await p.evaluate(() => { S.models.tab = 'search'; go('models'); });
  await p.evaluate(() => actions.openRepo({ repo: 'tiny/Paused-GGUF' }));
  await p.waitForSelector(`${slot} [data-act="download"]`);
  const shown = await p.textContent(slot);
  assert.match(shown, /已暂停\d+ MB \/ 16 MB继续$/, shown);
  await p.click(`${slot} [data-act="download"]`);
  const d0 = await p.waitForFunction((i) => S.dlBase[i] && S.dlBase[i].d0, id).then((h) => h.jsonValue());
  assert.ok(d0 >= 2 * MiB, `continued from ${d0} bytes on disk`);
  await p.waitForFunction((s) => document.querySelector(s).textContent.includes('下载完成'), slot, { timeout: 60000 });
  // Finished: forgotten, so the next start shows nothing of it.
  assert.equal(await p.evaluate((i) => (JSON.parse(localStorage.getItem('dlPartial')) || {})[i], id), undefined);
});

test('a search the hub could not answer says so with the cause and keeps the query; a retry searches again', { skip }, async () => {
  const p = await reload();
  await p.evaluate(() => { S.models.tab = 'search'; go('models'); });
  // The hub at an address nobody listens on, and no line.
  const settings = await p.evaluate(() => invoke('get_settings', {}));
  await p.evaluate((s) => invoke('save_settings', { settings: { ...s, custom_mirror: 'http://127.0.0.1:9', accel_lines: [] } }), settings);
  await p.evaluate(() => { document.querySelector('#toast').textContent = ''; });
  await p.fill('#sq', 'tiny');
  await p.press('#sq', 'Enter');
  await p.waitForSelector('.search-err');
  const shown = await p.evaluate(() => [document.querySelector('#sq').value, document.querySelector('.search-err').innerText,
    document.querySelector('#main').innerText.includes('没有找到'), document.querySelector('#toast').textContent]);
  assert.equal(shown[0], 'tiny');
  assert.match(shown[1], /^没能从 HuggingFace 拿到搜索结果\n网络连接失败（.+），请检查网络后重试\n重试$/, shown[1]);
  assert.deepEqual(shown.slice(2), [false, '']);
  await p.evaluate((s) => invoke('save_settings', { settings: s }), settings);
  await p.click('.search-err [data-act="searchRetry"]');
  await p.waitForSelector('[data-act="openRepo"][data-repo="tiny/Tiny-GGUF"]');
});
