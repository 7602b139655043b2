// A new user's road without the hub, in Simplified Chinese and in English, clicked through the real
// pages on the real native side (quillark-testhost): a hub search that cannot reach the hub says so;
// a mirror entered in Settings (saved, no restart) then serves the search and the download; the run
// page imports an engine the user already has (a folder holding the real llama-server, scripts/
// test-engine) through the folder dialog; the model starts and answers on the chat page; a remote
// provider (the scripted OpenAI-compatible server) is added and answers, and the chat says where it
// goes. In English no interface text is left in Chinese at any step (names, paths and what the user or
// a model wrote aside). Screenshots of every step go to $QUILLARK_ROAD_SHOTS/<language> when it is set.
//
// Missing the real engine, the test fails under CI=true and is skipped otherwise.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, testhost } from './page.mjs';
import { Peers, fakepeers } from './peers.mjs';
import { makeHome, spy, toasts, tinyChatHub, TINY_REPO as REPO, TINY_FILE as FILE, ENGINE, VOCAB } from './run_fixture.mjs';
import { startScriptedServer, streamReply } from '../support/openai_server.mjs';

const missing = (!testhost && 'QUILLARK_TESTHOST is not set') || (!fakepeers && 'QUILLARK_FAKEPEERS is not set') ||
  ((!ENGINE || !fs.existsSync(ENGINE)) && 'no real engine (QUILLARK_LLAMA_SERVER, scripts/test-engine)') ||
  ((!VOCAB || !fs.existsSync(VOCAB)) && 'no vocabulary (QUILLARK_VOCAB_GGUF)');
const skip = missing && process.env.CI !== 'true' ? missing : false;
if (missing && process.env.CI === 'true') test('the new user\'s road has its peers', () => assert.fail(missing));

const cleanup = [];
after(async () => {
  for (const f of cleanup.reverse()) await f();
});

const until = (p, fn, arg, timeout = 60000) => p.waitForFunction(fn, arg, { timeout, polling: 50 });

// The interface texts on screen still holding Chinese: visible text and the labels of elements, outside
// the areas that show names, paths or what the user or a model wrote, and the engine's log (its output
// as it wrote it; a random model's words may hold Chinese).
function chineseLeft(p) {
  return p.evaluate(() => {
    const cjk = /[\u3400-\u9fff]/;
    const keep = '[data-noi18n], .m-user, .md-body, .think, .logs, pre, code, textarea, script, style, .hidden';
    const out = [];
    const walk = (n) => {
      if (n.nodeType === 3) {
        if (cjk.test(n.data) && n.parentElement && n.parentElement.getClientRects().length) out.push(n.data.trim());
        return;
      }
      if (n.nodeType !== 1 || n.matches(keep)) return;
      for (const at of ['title', 'placeholder', 'aria-label']) {
        const v = n.getAttribute(at);
        if (v && cjk.test(v)) out.push(`${at}=${v}`);
      }
      for (let c = n.firstChild; c; c = c.nextSibling) walk(c);
    };
    walk(document.body);
    return out;
  });
}

async function road(lang) {
  const en = lang === 'en';
  const peers = new Peers();
  cleanup.push(() => peers.close());
  // The mirror the user will enter: the only place that has the model.
  const { hub: mirror, size } = await tinyChatHub(peers, 1);
  const provider = await startScriptedServer({ key: 'sk-road', models: ['road-chat'] });
  cleanup.push(() => provider.close());
  // An engine the user already has: a folder holding llama-server.
  const home = makeHome({ settings: { perf_spec: 'off' } });
  cleanup.push(home.remove);
  const engineDir = path.join(home.root, 'my-llama');
  fs.mkdirSync(engineDir);
  fs.copyFileSync(ENGINE, path.join(engineDir, 'llama-server'));
  fs.chmodSync(path.join(engineDir, 'llama-server'), 0o755);
  const model = path.join(home.models, 'tester__TinyChat-GGUF', FILE);
  const settingsFile = path.join(home.data, 'settings.json');
  const stored = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
  fs.writeFileSync(settingsFile, JSON.stringify({ ...stored, custom_args: { [model]: '-t 2' } }, null, 2));

  const host = await openPage({
    viewport: { width: 1240, height: 800 },
    env: {
      ...home.env,
      // No hub, no public mirror, no release source: this computer is offline but for the mirror.
      QUILLARK_TEST_HUB: 'http://127.0.0.1:9', QUILLARK_TEST_HUB_MIRROR: 'http://127.0.0.1:9',
      QUILLARK_TEST_MODELSCOPE: 'http://127.0.0.1:9', QUILLARK_TEST_GITHUB_API: 'http://127.0.0.1:9',
      QUILLARK_TEST_GITHUB_WEB: 'http://127.0.0.1:9',
      QUILLARK_TEST_DOWNLOAD_TIMINGS: 'progress_interval=150,sample_interval=300,retry_wait=100',
    },
  });
  cleanup.push(() => host.close());
  const p = host.page;
  p.on('dialog', (d) => d.accept());
  if (en) await host.reset({ languages: ['en-US'] });
  await spy(p);
  const dir = process.env.QUILLARK_ROAD_SHOTS ? path.join(process.env.QUILLARK_ROAD_SHOTS, lang) : '';
  let shot = 0;
  const step = async (name) => {
    if (dir) {
      fs.mkdirSync(dir, { recursive: true });
      shot += 1;
      await p.screenshot({ path: path.join(dir, `${String(shot).padStart(2, '0')}-${name}.png`) });
    }
    if (en) assert.deepEqual(await chineseLeft(p), [], `${name}: Chinese left in English`);
  };

  await p.waitForSelector('.steps .step.cur');
  await step('overview');

  // The hub cannot be reached: the search says so and keeps the query.
  await p.click('#nav-models');
  await p.click('[data-act="tab"][data-tab="search"]');
  await p.fill('#sq', 'tinychat');
  await p.press('#sq', 'Enter');
  await p.waitForSelector('.search-err', { timeout: 60000 });
  assert.equal(await p.inputValue('#sq'), 'tinychat');
  await step('search-offline');

  // The mirror, entered in Settings and saved: no restart.
  await p.click('#nav-settings');
  await p.click('details.st-adv summary');
  await p.fill('#st-mirror', mirror.base);
  await p.click('[data-act="saveSettings"]');
  await until(p, (base) => S.settings && S.settings.custom_mirror === base, mirror.base);
  await step('settings-mirror');

  await p.click('#nav-models');
  await p.click('[data-act="tab"][data-tab="search"]');
  await p.click('.search-err [data-act="searchRetry"]');
  await p.waitForSelector(`[data-act="openRepo"][data-repo="${REPO}"]`);
  await step('search');
  await p.click(`[data-act="openRepo"][data-repo="${REPO}"]`);
  const slot = `[data-dl="${REPO}:Q4_K_M"]`;
  await p.waitForSelector(`${slot} [data-act="download"]`);
  await p.click(`${slot} [data-act="download"]`);
  await until(p, (s) => /\d+%/.test((document.querySelector(s) || {}).textContent || ''), slot);
  await step('downloading');
  await p.waitForSelector(`${slot} [data-act="goRun"]`, { timeout: 60000 });
  assert.equal(fs.statSync(model).size, size);
  await step('downloaded');

  // The run page: no engine; the user's own llama.cpp folder through the folder dialog.
  await p.click(`${slot} [data-act="goRun"]`);
  await p.waitForSelector('.eng-card [data-act="importEngineDir"]');
  await step('run-no-engine');
  await host.dialogs([engineDir]);
  await p.click('.eng-card [data-act="importEngineDir"]');
  await until(p, () => !!S.engine && !document.querySelector('.eng-card'), null, 60000);
  await until(p, () => !document.querySelector('[data-act="startModel"]').disabled && !!S.run.plan);
  await step('engine-imported');

  await p.click('[data-act="startModel"]');
  await until(p, () => S.server.ready && !S.run.starting && !!document.querySelector('[data-act="stopModel"]'), null, 120000);
  await step('ready');

  // A local answer.
  await p.click('[data-act="go"][data-page="chat"]:not(.nav-btn)');
  await p.waitForSelector('#msgInput');
  await step('chat-empty-local');
  await p.click('[data-act="openChatCfg"]');
  await p.click('details.adv summary');
  await p.fill('#cc-max_tokens', '32');
  await p.click('[data-act="saveChatCfg"]');
  await p.fill('#msgInput', en ? 'Hello, who are you?' : '你好，请介绍一下你自己');
  await p.press('#msgInput', 'Enter');
  await until(p, () => !S.streaming && curChat() && curChat().messages.length === 2 && curChat().messages[1].done === true, null, 120000);
  await step('chat-local');

  // A remote provider, added in Settings, becomes the source; a new chat says where it goes.
  await p.click('#nav-settings');
  await p.click('.api-head [data-act="editApi"]');
  await p.selectOption('#api-preset', '7');
  await step('provider-dialog');
  await p.fill('#api-name', 'Road');
  await p.fill('#api-url', `${provider.url}/v1/`);
  await p.fill('#api-key', 'sk-road');
  await p.click('[data-act="fetchApiModels"]');
  await until(p, () => S.modal && !S.modal.busy);
  await p.click('[data-act="saveApi"]');
  await until(p, () => S.modal === null && S.src.type === 'api');
  await p.click('#nav-chat');
  await p.click('.chat-list-head [data-act="newChat"]');
  const where = await p.evaluate(() => [document.querySelector('.chat-top .note.remote').textContent,
    document.querySelector('.chat-empty p').textContent]);
  assert.deepEqual(where, en ? ['Sent to Road · online', 'The chat is sent to Road, whose model answers.']
    : ['对话发送到 Road · 联网', '对话内容会发送到 Road，由它的模型回答。']);
  await step('chat-empty-remote');
  provider.reply(streamReply({ content: ['Hi ', 'from ', 'the provider.'], pause: 2 }));
  await p.fill('#msgInput', en ? 'And now?' : '现在呢？');
  await p.press('#msgInput', 'Enter');
  await until(p, () => !S.streaming && curChat().messages.length === 2 && curChat().messages[1].done === true, null, 60000);
  assert.equal(await p.evaluate(() => curChat().messages[1].content), 'Hi from the provider.');
  await step('chat-remote');
  assert.ok((await toasts(p)).length > 0);

  // Stop the model.
  await p.click('#nav-run');
  await p.click('[data-act="stopModel"]');
  await until(p, () => !S.server.running, null, 30000);
  await step('stopped');
}

test('the road without the hub in Simplified Chinese', { skip }, () => road('zh'));
test('the road without the hub in English leaves nothing in Chinese', { skip }, () => road('en'));
