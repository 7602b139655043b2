// The update notice in Chromium with the real native side: version comparison, the checks at start-up
// and by hand, forced and portable notices, and a real signed download from a local server with its
// progress, cancel, failure and the install that ends the native side.
//
// The maker's key pair and signatures come from the signing tool (QUILLARK_UPDATE_SIGN); the test host
// gets the public key as QUILLARK_TEST_UPDATE_KEY. Screenshots of the dialogs go to
// QUILLARK_SCREENSHOT_DIR (default: a folder under the system's temporary folder).
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { openPage, testhost } from './page.mjs';
import { VERSION } from '../../pagehost/pagehost.mjs';

const signTool = process.env.QUILLARK_UPDATE_SIGN;
const skip = (!testhost && 'QUILLARK_TESTHOST is not set') || (!signTool && 'QUILLARK_UPDATE_SIGN is not set');
const shots = process.env.QUILLARK_SCREENSHOT_DIR || path.join(os.tmpdir(), 'quillark-update-shots');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-update-ui-'));
const marker = path.join(work, 'installed');
let publicKey = '';
let server = null;
let base = '';
const files = {};

// The release server: signed files, a body that never ends, a failing address. Files go out in
// 64 KiB pieces 40 ms apart, so the download shows its progress.
function serve(req, res) {
  const name = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  if (name === '/fail/setup.sh') {
    res.writeHead(500, { 'content-type': 'text/plain' });
    res.end('broken');
    return;
  }
  if (name === '/slow/setup.sh') {
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    const timer = setInterval(() => res.write(Buffer.alloc(4096, 35)), 40);
    res.on('close', () => clearInterval(timer));
    return;
  }
  const body = files[name];
  if (!body) {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
  let at = 0;
  const next = () => {
    if (res.destroyed) return;
    const piece = body.subarray(at, at + 65536);
    at += piece.length;
    if (at >= body.length) res.end(piece);
    else res.write(piece, () => setTimeout(next, 40));
  };
  next();
}

// Serves `name` with its signature made by the signing tool.
function publish(name, text) {
  const file = path.join(work, path.basename(name));
  fs.writeFileSync(file, text);
  execFileSync(signTool, ['sign', path.join(work, 'maker.key'), file]);
  files[name] = fs.readFileSync(file);
  files[`${name}.sig`] = fs.readFileSync(`${file}.sig`);
}

before(async () => {
  if (skip) return;
  fs.mkdirSync(shots, { recursive: true });
  publicKey = execFileSync(signTool, ['keygen', path.join(work, 'maker.key')]).toString().trim();
  // The installer writes where it ran, then ends; the comment lines give the download some length.
  publish('/rel/setup.sh', `#!/bin/sh\npwd > '${marker}'\nexit 0\n${`${'#'.repeat(127)}\n`.repeat(12000)}`);
  server = http.createServer(serve);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
});

const opened = [];
after(async () => {
  for (const h of opened) await h.close();
  if (server) server.close();
  fs.rmSync(work, { recursive: true, force: true });
});

// A front end whose native side knows the maker's key; `is_portable` and `open_url` are answered here
// (the real `open_url` would start the desktop's browser).
async function own({ clock = false } = {}) {
  const state = { portable: false, urls: [] };
  const h = await openPage({
    clock,
    env: { QUILLARK_TEST_UPDATE_KEY: publicKey },
    commands: {
      is_portable: async () => state.portable,
      open_url: async (args) => {
        state.urls.push(args.url);
        return null;
      },
    },
  });
  opened.push(h);
  return Object.assign(h, { state });
}

// One front end for the tests that end neither the native side nor need fake timers; each starts it
// again.
let shared = null;
async function fresh() {
  if (!shared) shared = await own();
  shared.state.portable = false;
  shared.state.urls = [];
  await shared.reset();
  return shared;
}

async function until(check, ms = 10000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 20));
  }
  return true;
}

// What the dialog shows: its buttons' texts, the error box, the progress line; null when it is closed.
function dialog(p) {
  return p.evaluate(() => {
    const m = document.querySelector('#modal-host .modal');
    if (!m) return null;
    return {
      buttons: [...m.querySelectorAll('button')].map((b) => b.textContent),
      alert: m.querySelector('.alert') ? m.querySelector('.alert').textContent : null,
      progress: m.querySelector('.upd-prog .muted') ? m.querySelector('.upd-prog .muted').textContent : null,
      state: S.update && S.update.state,
    };
  });
}

const record = (extra) => ({ version: '3.3.0', notes: '- 更快的下载\n\n* 修好了一个问题\n', ...extra });

test('versions compare by number; the same version shows nothing, a manual check says so', { skip }, async () => {
  const { page: p } = await fresh();
  const cases = [['1.2.10', '1.2.9', 1], ['1.2.9', '1.2.10', -1], ['v3.2.0', '3.2.0', 0], ['3.2.0-1', '3.2.0', 1],
    ['3.10.0', '3.2.0', 1], ['V3.2', '3.2.0.0', 0], ['3.2.x', '3.2.0', 0]];
  const got = await p.evaluate((c) => c.map(([a, b]) => UPDATER.cmpVer(a, b)), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));

  await p.evaluate((v) => checkUpdate({ version: v, linux: 'http://127.0.0.1:1/x' }), VERSION);
  assert.equal(await dialog(p), null);
  assert.equal(await p.evaluate(() => document.querySelector('#updSide').classList.contains('hidden')), true);
  assert.equal(await p.evaluate(() => document.querySelector('#toast').classList.contains('show')), false);
  await p.evaluate((v) => checkUpdate({ version: 'v' + v }, true), VERSION);
  assert.equal(await p.evaluate(() => document.querySelector('#toast').textContent), `已经是最新版本（v${VERSION}）`);
});

test('a forced update cannot be put off: no later, no skip, Esc and the backdrop keep it', { skip }, async () => {
  const h = await fresh();
  const p = h.page;
  await p.evaluate(() => localStorage.setItem('skipVersion', '3.3.0'));
  await p.evaluate((r) => checkUpdate(r), record({ force_below: '3.2.1', page: 'https://dl.example/page' }));
  const shown = await dialog(p);
  assert.deepEqual(shown.buttons, ['去下载页']);
  assert.match(await p.evaluate(() => document.querySelector('#modal-host').textContent), /当前版本有严重问题，需要更新后才能继续使用。/);
  assert.deepEqual(await p.evaluate(() => [...document.querySelectorAll('.upd-notes li')].map((li) => li.textContent)),
    ['更快的下载', '修好了一个问题']);
  await p.screenshot({ path: path.join(shots, 'update-forced.png') });

  await p.keyboard.press('Escape');
  await p.mouse.click(5, 5); // the backdrop
  await p.evaluate(() => actions.laterUpdate());
  assert.notEqual(await dialog(p), null);
  await p.click('[data-act="startUpdate"]');
  assert.ok(await until(() => h.state.urls.length === 1));
  assert.deepEqual(h.state.urls, ['https://dl.example/page']);
  assert.notEqual(await dialog(p), null, 'the forced notice stays after the download page was opened');
});

test('a skipped version does not open at start, while the sidebar button offers it', { skip }, async () => {
  const h = await own({ clock: true });
  const p = h.page;
  await p.route('https://acct.quillark.invalid/**', (route) => route.fulfill({
    json: { update: record({ linux: `${base}/rel/setup.sh` }) },
  }));
  await h.reset({ storage: { skipVersion: '3.3.0' } });
  await p.clock.runFor(4500);
  assert.ok(await until(() => p.evaluate(() => !!S.newVer)));
  assert.equal(await dialog(p), null);
  const side = await p.evaluate(() => {
    const b = document.querySelector('#updSide');
    return [b.classList.contains('hidden'), b.querySelector('.lbl').textContent, b.title];
  });
  assert.deepEqual(side, [false, '更新到 v3.3.0', '发现新版本 v3.3.0，点这里更新']);
  await p.click('#updSide');
  assert.ok(await until(async () => (await dialog(p)) !== null));
  assert.deepEqual((await dialog(p)).buttons, ['跳过这个版本', '稍后', '立即更新']);

  // Without a skipped version the notice opens by itself.
  await h.reset();
  await p.clock.runFor(4500);
  assert.ok(await until(async () => (await dialog(p)) !== null));
});

test('portable mode sends the user to the portable download page', { skip }, async () => {
  const h = await fresh();
  const p = h.page;
  h.state.portable = true;
  await p.evaluate((r) => checkUpdate(r), record({ linux: `${base}/rel/setup.sh`, win_portable: 'https://dl.example/portable' }));
  assert.deepEqual((await dialog(p)).buttons, ['跳过这个版本', '稍后', '去下载页']);
  await p.click('[data-act="startUpdate"]');
  assert.ok(await until(() => h.state.urls.length === 1));
  assert.deepEqual(h.state.urls, ['https://dl.example/portable']);
  assert.equal(await dialog(p), null);
});

test('cancel returns to the notes without an error; a failure offers the download page', { skip }, async () => {
  const h = await fresh();
  const p = h.page;
  await p.evaluate((r) => checkUpdate(r), record({ linux: `${base}/slow/setup.sh` }));
  await p.screenshot({ path: path.join(shots, 'update-ask.png') });
  await p.click('[data-act="startUpdate"]');
  assert.ok(await until(async () => ((await dialog(p)).progress || '').startsWith('正在下载新版本…')));
  // Another download's records leave the notice alone.
  h.emit('download-progress', { id: 'owner/repo', status: 'downloading', done: 5, total: 10, speed: 0 });
  assert.ok(await until(() => p.evaluate(() => S.update.prog && S.update.prog.id === 'update')));
  await p.click('[data-act="cancelUpdate"]');
  assert.ok(await until(async () => (await dialog(p)).state === 'ask'));
  const back = await dialog(p);
  assert.deepEqual([back.buttons, back.alert], [['跳过这个版本', '稍后', '立即更新'], null]);

  await p.evaluate((url) => { S.update.url = url; }, `${base}/fail/setup.sh`);
  await p.click('[data-act="startUpdate"]');
  assert.ok(await until(async () => (await dialog(p)).alert !== null));
  const failed = await dialog(p);
  assert.match(failed.alert, /^下载新版本失败：.*。也可以去官网下载页手动下载。$/);
  assert.equal(failed.alert.includes('\n'), false);
  assert.deepEqual(failed.buttons, ['跳过这个版本', '稍后', '去下载页']);
});

test('a real download shows its progress, then install starts the installer and ends the native side with 0', { skip }, async () => {
  const h = await own();
  const p = h.page;
  await p.evaluate((r) => checkUpdate(r), record({ linux: `${base}/rel/setup.sh` }));
  await p.click('[data-act="startUpdate"]');
  assert.ok(await until(async () => /^正在下载新版本… \d+% · \d+ MB \/ \d+ MB/.test((await dialog(p)).progress || '')));
  await p.screenshot({ path: path.join(shots, 'update-downloading.png') });
  assert.ok(await until(async () => (await dialog(p)).state === 'ready', 20000));
  assert.deepEqual((await dialog(p)).buttons, ['稍后', '安装']);
  await p.screenshot({ path: path.join(shots, 'update-ready.png') });

  await p.click('[data-act="installUpdate"]');
  assert.equal(await h.exited, 0);
  assert.equal((await dialog(p)).alert, null);
  assert.ok(await until(() => fs.existsSync(marker)), 'the installer did not run');
});

test('on Linux the notice offers the Linux package\'s version, which may lag behind', { skip }, async () => {
  const { page: p } = await fresh();
  const cases = [[{ version: '3.3.0' }, '3.3.0'], [{ version: '3.3.0', version_linux: '3.2.5' }, '3.2.5'], [null, ''], [{}, '']];
  assert.deepEqual(await p.evaluate((c) => c.map(([info]) => UPDATER.systemVersion(info)), cases), cases.map((c) => c[1]));
  // The Linux package is not newer than the running version: nothing is offered.
  await p.evaluate((v) => checkUpdate({ version: '3.3.0', version_linux: v, linux: 'http://127.0.0.1:1/x' }), VERSION);
  assert.equal(await dialog(p), null);
  assert.equal(await p.evaluate(() => document.querySelector('#updSide').classList.contains('hidden')), true);
  // A newer Linux package: its version, not the other systems'.
  await p.evaluate(() => checkUpdate({ version: '3.4.0', version_linux: '3.3.1', linux: 'http://127.0.0.1:1/x' }));
  await until(async () => (await dialog(p)) !== null);
  const shown = await p.evaluate(() => [document.querySelector('#modal-host h3').textContent, S.update.version,
    document.querySelector('#updSide .lbl').textContent]);
  assert.deepEqual(shown, ['发现新版本 v3.3.1', '3.3.1', '更新到 v3.3.1']);
});
