// A new user's whole road in Chromium, clicked through the real pages on the real native side
// (quillark-testhost) from a fresh home with no engine and no model: the overview's setup steps, a hub
// search on the project's fake hub (quillark-fakepeers) serving a loadable tiny model, its download and
// "运行", the one-click engine install from a local release server holding the real llama-server
// (scripts/test-engine), the model start through the load card to the server card, a question on the
// chat page answered by the real model as it streams, and the model stopped. The test calls the native
// side only to read state for its assertions. Screenshots of every step go to $QUILLARK_ROAD_SHOTS
// when it is set.
//
// Missing the real engine, the test fails under CI=true and is skipped otherwise.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, testhost } from './page.mjs';
import { Peers, fakepeers } from './peers.mjs';
import { makeHome, releaseServer, serverPid, spy, toasts, tinyChatHub, TINY_REPO as REPO, TINY_FILE as FILE, ENGINE, VOCAB } from './run_fixture.mjs';

const missing = (!testhost && 'QUILLARK_TESTHOST is not set') || (!fakepeers && 'QUILLARK_FAKEPEERS is not set') ||
  ((!ENGINE || !fs.existsSync(ENGINE)) && 'no real engine (QUILLARK_LLAMA_SERVER, scripts/test-engine)') ||
  ((!VOCAB || !fs.existsSync(VOCAB)) && 'no vocabulary (QUILLARK_VOCAB_GGUF)');
const skip = missing && process.env.CI !== 'true' ? missing : false;
if (missing && process.env.CI === 'true') test('the main road has its peers', () => assert.fail(missing));

const shots = process.env.QUILLARK_ROAD_SHOTS || '';
const cleanup = [];
after(async () => {
  for (const f of cleanup.reverse()) await f();
});

async function until(p, fn, arg, timeout = 60000) {
  await p.waitForFunction(fn, arg, { timeout, polling: 50 });
}

const text = (p, sel) => p.evaluate((s) => (document.querySelector(s) || {}).textContent || '', sel);

let shot = 0;
async function snap(p, name) {
  if (!shots) return;
  fs.mkdirSync(shots, { recursive: true });
  shot += 1;
  await p.screenshot({ path: path.join(shots, `${String(shot).padStart(2, '0')}-${name}.png`) });
}

test('fresh home: find a model, download it, install the engine, start it, chat, stop', { skip }, async () => {
  const peers = new Peers();
  cleanup.push(() => peers.close());
  const { hub, size } = await tinyChatHub(peers, 4);
  const release = await releaseServer('b9999');
  cleanup.push(release.close);
  // The home holds no engine and no model; its settings only keep the tiny model's server to two
  // threads without drafting, so that it answers quickly on a busy machine.
  const home = makeHome({ settings: { perf_spec: 'off' } });
  const model = path.join(home.models, 'tester__TinyChat-GGUF', FILE);
  const settingsFile = path.join(home.data, 'settings.json');
  const settings = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
  fs.writeFileSync(settingsFile, JSON.stringify({ ...settings, custom_args: { [model]: '-t 2' } }, null, 2));
  cleanup.push(home.remove);

  const host = await openPage({
    viewport: { width: 1240, height: 800 },
    env: {
      ...home.env, ...release.env, QUILLARK_TEST_HUB: hub.base, QUILLARK_TEST_HUB_MIRROR: hub.base,
      QUILLARK_TEST_DOWNLOAD_TIMINGS: 'progress_interval=150,sample_interval=300',
    },
  });
  cleanup.push(() => host.close());
  const p = host.page;
  p.on('dialog', (d) => d.accept());
  await spy(p);

  // Overview: the setup steps, the engine and the model both still to do.
  await p.waitForSelector('.steps .step.cur');
  const steps = await text(p, '.steps');
  assert.match(steps, /检测硬件.*安装推理引擎.*下载一个模型/);
  assert.equal(await p.$$eval('.steps .step.done', (l) => l.length), 1);
  await snap(p, 'overview');

  // Models page, search tab, a hub search.
  await p.click('#nav-models');
  await p.click('[data-act="tab"][data-tab="search"]');
  await p.fill('#sq', 'tinychat');
  await p.press('#sq', 'Enter');
  await p.waitForSelector(`[data-act="openRepo"][data-repo="${REPO}"]`);
  assert.ok((await text(p, '#main')).includes('下载 321 · 赞 4'));
  await snap(p, 'search');
  await p.click(`[data-act="openRepo"][data-repo="${REPO}"]`);
  const slot = `[data-dl="${REPO}:Q4_K_M"]`;
  await p.waitForSelector(`${slot} [data-act="download"]`);
  await snap(p, 'repo');

  // Download: progress in the slot, then done and installed with its run button.
  await p.click(`${slot} [data-act="download"]`);
  await until(p, (s) => /\d+%/.test((document.querySelector(s) || {}).textContent || ''), slot);
  await snap(p, 'downloading');
  await until(p, (s) => ((document.querySelector(s) || {}).textContent || '').includes('下载完成'), slot);
  assert.ok((await toasts(p)).includes('下载完成'));
  await p.waitForSelector(`${slot} [data-act="goRun"]`);
  await snap(p, 'downloaded');
  assert.equal(fs.statSync(model).size, size);

  // Run page: no engine yet; the one-click install from the release server.
  await p.click(`${slot} [data-act="goRun"]`);
  await p.waitForSelector('.eng-card [data-act="installEngine"]');
  assert.equal(await p.evaluate(() => S.page), 'run');
  assert.equal(await p.evaluate(() => document.querySelector('[data-act="startModel"]').disabled), true);
  await snap(p, 'run-no-engine');
  await p.click('.eng-card [data-act="installEngine"]');
  await until(p, () => !!S.engine && !document.querySelector('.eng-card'), null, 120000);
  assert.ok((await toasts(p)).includes('推理引擎已安装：b9999 · cpu'));
  assert.equal(release.state.downloads, 1);
  await until(p, () => !document.querySelector('[data-act="startModel"]').disabled && !!S.run.plan);
  assert.equal(await p.evaluate(() => S.run.path), model);
  await snap(p, 'run-engine-installed');

  // Start: the load card, then the ready server card.
  await p.evaluate(() => {
    window.__sawLoad = false;
    new MutationObserver(() => { if (document.getElementById('loadcard')) window.__sawLoad = true; })
      .observe(document.getElementById('main'), { childList: true, subtree: true });
  });
  await p.click('[data-act="startModel"]');
  await until(p, () => !!document.getElementById('loadcard') || (S.server && S.server.ready));
  await snap(p, 'loading');
  await until(p, () => S.server.ready && !S.run.starting && !!document.querySelector('[data-act="stopModel"]'), null, 120000);
  assert.equal(await p.evaluate(() => window.__sawLoad), true, 'the load card was shown');
  assert.ok((await toasts(p)).includes('模型已就绪，可以开始对话了'));
  assert.ok(serverPid(home.port), 'llama-server listens on the home port');
  await snap(p, 'ready');

  // Chat: a question, the answer streaming from the model, its statistics.
  await p.click('[data-act="go"][data-page="chat"]:not(.nav-btn)');
  await p.waitForSelector('#msgInput');
  // A random model writes until its context is full: the chat settings bound the answer.
  await p.click('[data-act="openChatCfg"]');
  await p.click('details.adv summary');
  await p.fill('#cc-max_tokens', '256');
  await p.click('[data-act="saveChatCfg"]');
  await p.fill('#msgInput', '你好，请介绍一下你自己');
  await p.evaluate(() => {
    window.__grew = [];
    new MutationObserver(() => {
      const m = document.querySelector('#msg-1');
      const n = m ? m.textContent.length : 0;
      // Lengths of the answer seen while it still streams.
      if (n && S.streaming && window.__grew.at(-1) !== n) window.__grew.push(n);
    }).observe(document.getElementById('main'), { childList: true, subtree: true, characterData: true });
  });
  await p.press('#msgInput', 'Enter');
  await snap(p, 'sent');
  await until(p, () => {
    const c = curChat();
    return !S.streaming && c && c.messages.length === 2 && c.messages[1].done === true;
  }, null, 120000);
  const chat = await p.evaluate(() => JSON.parse(JSON.stringify(curChat())));
  assert.ok(chat.messages[1].content.length > 0, 'an answer');
  const stats = chat.messages[1].stats.match(/^(\d+) tokens · \d+\.\d 秒 · \d+\.\d tok\/s$/);
  assert.ok(stats && Number(stats[1]) > 0 && Number(stats[1]) <= 256, chat.messages[1].stats);
  assert.equal(await text(p, '#msg-1 .meta'), chat.messages[1].stats);
  assert.ok((await p.evaluate(() => window.__grew.length)) > 2, 'the answer grew as it streamed');
  await snap(p, 'answered');

  // Stop on the run page.
  const pid = serverPid(home.port);
  await p.click('#nav-run');
  await p.click('[data-act="stopModel"]');
  await until(p, () => !S.server.running && !!document.querySelector('[data-act="startModel"]'), null, 30000);
  assert.equal((await p.evaluate(() => invoke('server_status', {}))).running, false);
  assert.ok(pid);
  assert.equal(serverPid(home.port), null, 'the llama-server process is gone');
  await snap(p, 'stopped');
});
