// The settings page in Chromium on the real native side (quillark-testhost in a home of this test):
// the save read back from the real settings file, the XDG autostart entry, the download-server box
// from a served client configuration with local line servers on the loopback, and the data folder
// reaching a recording default handler.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { openPage, testhost } from './page.mjs';

const skip = !testhost && 'QUILLARK_TESTHOST is not set';

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-settings-test-'));
const data = path.join(home, 'data');
const config = path.join(home, 'config');
const settingsFile = path.join(data, 'Quillark', 'settings.json');
const entry = path.join(config, 'autostart', 'Quillark.desktop');
const opened = path.join(home, 'opened');

// The works folder the native side reports (the image area that answers it is not in the test host).
const worksInEffect = path.join(home, 'Pictures', 'Quillark');

// A default handler for folders that records what it was asked to open.
function writeRecorder() {
  const bin = path.join(home, 'bin', 'record-open');
  fs.mkdirSync(path.dirname(bin), { recursive: true });
  fs.writeFileSync(bin, `#!/bin/sh\nprintf '%s\\n' "$@" > '${opened}.part' && mv '${opened}.part' '${opened}'\n`);
  fs.chmodSync(bin, 0o755);
  fs.mkdirSync(path.join(data, 'applications'), { recursive: true });
  fs.writeFileSync(path.join(data, 'applications', 'recorder.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${bin} %u\nMimeType=inode/directory;\n`);
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, 'mimeapps.list'), '[Default Applications]\ninode/directory=recorder.desktop\n');
}

// Download lines on the loopback: each answers GET /ping.
const servers = [];
async function lineServer() {
  const server = http.createServer((req, res) => {
    res.writeHead(req.url === '/ping' ? 200 : 404, { 'content-type': 'text/plain' });
    res.end('pong');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  servers.push(server);
  return `http://127.0.0.1:${server.address().port}`;
}
async function closedLine() {
  const server = http.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return `http://127.0.0.1:${port}`;
}

let host = null;
let p = null;
let lines = [];

before(async () => {
  if (skip) return;
  writeRecorder();
  lines = [await lineServer(), await lineServer(), await closedLine()];
  host = await openPage({
    viewport: { width: 1120, height: 720 },
    env: {
      HOME: home, XDG_DATA_HOME: data, XDG_CONFIG_HOME: config, XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_DATA_DIRS: path.join(home, 'system-share'), XDG_CONFIG_DIRS: path.join(home, 'system-config'),
      DISPLAY: '', DBUS_SESSION_BUS_ADDRESS: '',
    },
    commands: { images_dir_path: async () => worksInEffect },
  });
  p = host.page;
  // The maker's client configuration, served for its base address.
  await p.route('https://acct.quillark.invalid/**', (route) => route.fulfill({
    json: { nodes: lines.map((url, i) => ({ name: `节点${i + 1}`, url })) },
  }));
  await host.reset();
  await until(() => p.evaluate(() => (S.accel.nodes || []).length === 3));
});

after(async () => {
  if (host) await host.close();
  for (const s of servers) s.close();
  fs.rmSync(home, { recursive: true, force: true });
});

async function until(check, ms = 10000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 10));
  }
}

const stored = () => JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
const toastText = () => p.evaluate(() => document.querySelector('#toast').textContent);
const clearToast = () => p.evaluate(() => { document.querySelector('#toast').textContent = ''; });

async function goSettings() {
  await p.click('#nav-settings');
  await p.waitForSelector('#st-port');
}

// Presses a button and waits for the toast it leads to. The toasts are recorded in the page as they
// are set, so one that the page replaces at once (a progress toast and its result) is still the one
// given.
async function pressForToast(selector) {
  await clearToast();
  await p.evaluate(() => {
    window.__pressToasts = [];
    window.__pressWatch?.disconnect();
    window.__pressWatch = new MutationObserver((list) => {
      for (const r of list) for (const n of r.addedNodes) if (n.textContent) window.__pressToasts.push(n.textContent);
    });
    window.__pressWatch.observe(document.querySelector('#toast'), { childList: true });
  });
  await p.click(selector);
  await until(() => p.evaluate(() => window.__pressToasts.length > 0));
  return p.evaluate(() => window.__pressToasts[0]);
}

// Saves with "保存设置": the toast it shows, once the page has been drawn again from the settings read back.
async function save() {
  await p.evaluate(() => { window.formerPort = document.getElementById('st-port'); });
  const text = await pressForToast('[data-act="saveSettings"]');
  await p.waitForFunction(() => !document.body.contains(window.formerPort));
  return text;
}

test('the save table, read back from the settings file', { skip }, async () => {
  await goSettings();
  const builtinLines = stored().accel_lines;
  await p.click('.st-adv summary'); // the advanced block stays open across the redraws
  // [port field, VRAM field, stored port, stored override]
  const rows = [
    ['80', '0', 1024, null],
    ['70000', '', 65535, null],
    ['', '-4', 8686, null],
    ['0', '12.5', 8686, { vendor: 'nvidia', name: 'RTX 4090', vram_gb: 12.5 }],
  ];
  for (const [port, vram, wantPort, wantOverride] of rows) {
    await p.evaluate(([port, vram]) => {
      const set = (id, v) => { document.getElementById(id).value = v; };
      set('st-port', port);
      set('st-gm', vram);
      set('st-gv', 'nvidia');
      set('st-gn', '  RTX 4090 ');
      set('st-lines', 'https://l1.example  https://l2.example\n\n https://l3.example\t');
      set('st-hf', ' hf_secret ');
      set('st-imgdir', '');
    }, [port, vram]);
    assert.equal(await save(), '设置已保存');
    const s = stored();
    assert.equal(s.port, wantPort, `port field "${port}"`);
    assert.deepEqual(s.gpu_override, wantOverride, `VRAM field "${vram}"`);
    assert.deepEqual(s.accel_lines, ['https://l1.example', 'https://l2.example', 'https://l3.example']);
    assert.equal(s.hf_token, 'hf_secret');
    assert.equal(await p.evaluate(() => document.getElementById('st-port').value), String(wantPort));
  }
  // The override is in effect: the card says so and a re-detection finds it.
  await p.waitForFunction(() => document.querySelector('.st-help span').textContent === '手动指定');
  assert.equal(await pressForToast('[data-act="redetectGpu"]'), '正在重新检测硬件…');
  await until(async () => (await toastText()).startsWith('检测到'));
  assert.equal(await toastText(), '检测到 RTX 4090（13 GB）');

  // A works folder in effect as entered, but for a trailing slash, is no complaint; another one is.
  await p.fill('#st-imgdir', `${worksInEffect}/`);
  assert.equal(await save(), '设置已保存');
  assert.equal(stored().images_dir, `${worksInEffect}/`);
  const wanted = path.join(home, 'read-only works');
  await p.fill('#st-imgdir', wanted);
  assert.equal(await save(), `作品文件夹「${wanted}」无法写入，暂时保存到：${worksInEffect}`);

  // Back to the built-in lines, which the served download nodes stand for.
  await p.fill('#st-lines', builtinLines.join('\n'));
  await p.fill('#st-imgdir', '');
  assert.equal(await save(), '设置已保存');
  assert.deepEqual(stored().accel_lines, builtinLines);
});

test('start at login writes and removes the XDG autostart entry; a failure keeps the switch', { skip }, async () => {
  await goSettings();
  await p.waitForFunction(() => S.settingsPage.autostart === false && !document.querySelector('[data-act="toggleAutostart"]').disabled);
  const sw = 'label.switch:has([data-act="toggleAutostart"])';
  assert.equal(await pressForToast(sw), '已开启开机自动启动');
  assert.match(fs.readFileSync(entry, 'utf8'), /^Exec=".*quillark-testhost" --autostart$/m);
  assert.equal(await p.isChecked('[data-act="toggleAutostart"]'), true);
  assert.equal(stored().autostart, true);

  assert.equal(await pressForToast(sw), '已关闭开机自动启动');
  assert.equal(fs.existsSync(entry), false);
  assert.equal(await p.isChecked('[data-act="toggleAutostart"]'), false);

  // The autostart folder is a file: the entry cannot be written.
  fs.rmSync(path.dirname(entry), { recursive: true, force: true });
  fs.writeFileSync(path.dirname(entry), 'not a folder');
  assert.match(await pressForToast(sw), /^修改开机启动失败：/);
  assert.equal(await p.isChecked('[data-act="toggleAutostart"]'), false);
  fs.rmSync(path.dirname(entry));
});

// The box as [rows as text, foot].
const nodeBox = () => p.evaluate(() => {
  const box = document.getElementById('nodeBox');
  return [[...box.querySelectorAll('.st-node')].map((r) => r.textContent.replace(/\s+/g, ' ').trim()),
    box.querySelector('.st-help').textContent];
});

test('download servers: entering tests the lines, a server is chosen and given back', { skip }, async () => {
  await p.evaluate(() => go('overview'));
  await goSettings(); // entering starts the test once
  await until(() => p.evaluate(() => !!S.settingsPage.serverPings && !S.settingsPage.lineTesting));
  const pings = await p.evaluate(() => S.settingsPage.serverPings);
  assert.deepEqual(pings.map((r) => [r.line, r.ip, r.ok]), [[lines[0], '127.0.0.1', true], [lines[1], '127.0.0.1', true],
    [lines[2], '127.0.0.1', false]]);
  const best = Math.min(pings[0].ms, pings[1].ms);
  let [rows, foot] = await nodeBox();
  assert.deepEqual(rows, pings.map((r, i) => `下载服务器 ${i + 1}${r.ok ? `${r.ms} ms${r.ms === best ? '最快' : ''}` : '超时'}使用`));
  assert.equal(foot, '当前：自动分配服务器。ping 值越低意味着网络越稳定，但不代表下载速度越快，建议切换不同的服务器试试。');
  assert.deepEqual(await p.evaluate(() => [...document.querySelectorAll('[data-act="useServer"]')].map((b) => b.disabled)),
    [false, false, true]);
  assert.equal(await p.evaluate(() => !!document.querySelector('[data-act="autoServer"]')), false);

  assert.equal(await pressForToast('[data-act="useServer"][data-line$=":' + new URL(lines[1]).port + '"]'),
    '已切换，之后的下载走这台服务器');
  [rows, foot] = await nodeBox();
  assert.match(rows[1], /使用中$/);
  assert.ok(foot.startsWith('当前：下载服务器 2（连不上时自动换其他服务器）。'), foot);
  assert.deepEqual([stored().preferred_line, stored().preferred_ip], [lines[1], '127.0.0.1']);

  await p.click('[data-act="autoServer"]');
  await until(async () => (await nodeBox())[1].startsWith('当前：自动分配服务器'));
  assert.equal((await nodeBox())[0].some((r) => r.includes('使用中')), false);
  assert.deepEqual([stored().preferred_line, stored().preferred_ip], ['', '']);

  // The hub is unreachable: the fast lane stands first and the foot explains it. No second test runs.
  host.emit('net-status', { hf_ok: false, gh_ok: true, mirror_ok: true, checked: true });
  await until(() => p.evaluate(() => S.net.checked));
  await p.evaluate(() => go('overview'));
  await goSettings();
  [rows, foot] = await nodeBox();
  assert.equal(rows[0], '最快加速 国内网络专用，用本地网络直接下载推荐优先使用');
  assert.equal(rows.length, 4);
  assert.ok(foot.startsWith('检测到国内网络：下载时总是先用「最快加速」'), foot);
  assert.equal(await p.evaluate(() => S.settingsPage.lineTesting), false);
});

test('打开数据目录 opens the data folder with the default handler', { skip }, async () => {
  await goSettings();
  fs.rmSync(opened, { force: true });
  await p.click('[data-act="openAppDir"]');
  await until(() => fs.existsSync(opened));
  assert.deepEqual(fs.readFileSync(opened, 'utf8').trim().split('\n'), [path.join(data, 'Quillark')]);
});

test('in English the page shows no Chinese outside names and paths', { skip }, async () => {
  await host.reset({ languages: ['en-US'] });
  await until(() => p.evaluate(() => (S.accel.nodes || []).length === 3));
  await goSettings();
  await until(() => p.evaluate(() => !!S.settingsPage.serverPings && !S.settingsPage.lineTesting));
  await p.evaluate(() => { document.querySelector('details.st-override').open = true; });
  const text = await p.evaluate(() => {
    const main = document.querySelector('#main').cloneNode(true);
    for (const el of main.querySelectorAll('select#st-lang')) el.remove(); // language names in their own language
    return main.innerText;
  });
  assert.doesNotMatch(text, /[\u3400-\u9fff]/, text);
  assert.match(text, /Download server 1/, text);
  assert.match(text, /Open data folder/);
});
