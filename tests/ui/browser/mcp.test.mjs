// MCP tools in the chat, in Chromium with the real native side (quillark-testhost's MCP client) and
// real MCP servers: server-everything from npm over standard streams, and a local server of hostile
// texts (tests/ui/support/hostile_mcp.mjs). Servers are added through the MCP window as a user would;
// the scripted model server plays the local model and calls the tools its plan names.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { testhost } from './page.mjs';
import { openToolPage, chatPage, send, question, answer, replied, toolMessages, lastReply } from './tool_page.mjs';

const skip = !testhost && 'QUILLARK_TESTHOST is not set';
const HERE = path.dirname(fileURLToPath(import.meta.url));
const EVERYTHING = path.resolve(HERE, '../../js/node_modules/@modelcontextprotocol/server-everything/dist/index.js');
const HOSTILE = path.resolve(HERE, '../support/hostile_mcp.mjs');
const HOOK = 'window.__pwned = (window.__pwned || 0) + 1';

let t = null;

before(async () => {
  if (skip) return;
  t = await openToolPage({ env: { HOOK } });
});

after(async () => {
  if (t) {
    await t.host.close();
    await t.srv.close();
  }
});

const config = (servers) => JSON.stringify({ mcpServers: servers }, null, 2);
const everything = (extra = {}) => ({ command: 'node', args: [EVERYTHING, 'stdio'], ...extra });

// Opens the MCP window from the tool panel, puts `text` into its box and saves; waits until no server
// is connecting.
async function saveConfig(text) {
  if (!(await t.page.evaluate(() => !!document.querySelector('#mcp-host .mcp')))) {
    await t.page.click('[data-act="toolMenu"]');
    await t.page.click('.tool-menu [data-act="openMcp"]');
    await t.page.waitForSelector('#mcp-host #mcp-json');
  }
  await t.page.fill('#mcp-json', text);
  await t.page.click('#mcp-host [data-mcp="save"]');
  // Another refresh (the chat page's) may see the servers connect before the window's own poll redraws
  // them: wait for the window to have drawn no server as connecting too.
  await t.page.waitForFunction(() => !MCP_WINDOW.ui.saving && MCP.list.every((s) => s.state !== 'starting') &&
    !MCP_WINDOW.ui.drewStarting &&
    document.querySelector('#mcp-host [data-mcp="save"]').textContent === '保存并连接', null, { timeout: 60000 });
}

async function closeWindow() {
  await t.page.click('#mcp-host .modal-acts [data-mcp="close"]');
  await t.page.waitForFunction(() => !document.querySelector('#mcp-host'));
}

test('a server added in the window connects, counts, asks per server, and "always" covers that server in this chat', { skip }, async () => {
  await chatPage(t);
  await t.page.click('[data-act="toolMenu"]');
  assert.equal(await t.page.textContent('.tool-menu [data-act="openMcp"]'), '添加');
  assert.match(await t.page.textContent('.tool-menu'), /还没有添加。可以接入 Blender、浏览器、文件系统等，让模型操作其他软件/);
  await t.page.click('.tool-menu [data-act="openMcp"]');
  await t.page.waitForSelector('#mcp-host #mcp-json');
  const opened = await t.page.evaluate(() => [document.querySelector('#mcp-json').value, document.querySelector('.mcp-path').textContent, !!document.querySelector('.tool-menu')]);
  assert.equal(opened[0], '{\n  "mcpServers": {\n  }\n}');
  assert.ok(opened[1].endsWith('/mcp.json'));
  assert.equal(opened[2], false);
  await saveConfig(config({ ev: everything() }));
  // The saved server's status comes after the save answers; its card is drawn when it does.
  await t.page.waitForFunction(() => MCP.list.length > 0 && MCP.list.every((s) => s.state !== 'starting') &&
    !!document.querySelector('.mcp-card .mcp-tools summary'), null, { timeout: 60000 });
  const card = await t.page.evaluate(() => ({
    state: document.querySelector('.mcp-card .mcp-state').textContent,
    kind: document.querySelector('.mcp-card .muted').textContent,
    tools: document.querySelector('.mcp-card .mcp-tools summary').textContent,
    n: MCP.list[0].tools.length,
  }));
  assert.equal(card.state, '已连接');
  assert.match(card.kind, /^本机程序 · /);
  assert.equal(card.tools, `${card.n} 个工具`);
  await closeWindow();
  assert.equal(await t.page.textContent('[data-act="toolMenu"]'), `工具${8 + card.n} ▴`);

  await send(t, ['call: mcp_ev__echo {"message":"hi"}', 'call: mcp_ev__echo {"message":"again"}', 'call: mcp_ev__get-sum {"a":1,"b":2}'].join('\n'));
  const q = await question(t);
  assert.deepEqual(q, {
    title: '模型想调用「ev」的工具 echo',
    body: 'MCP 服务可以操作对应的软件或数据（比如在 Blender 里建模、读写文件），请确认再允许。',
    detail: '{\n  "message": "hi"\n}',
    always: '这次不再询问「ev」的工具',
    buttons: ['拒绝', '允许'],
    focused: true,
  });
  await answer(t, 'always');
  const reply = lastReply(await replied(t));
  assert.equal(await t.page.evaluate(() => window.asked.length), 1);
  assert.deepEqual(reply.steps.map((s) => [s.label, s.status]), [['ev · echo「hi」', 'done'], ['ev · echo「again」', 'done'], ['ev · get-sum', 'done']]);
  const results = toolMessages(t.srv.chats().at(-1)).map((m) => m.content);
  assert.deepEqual(results.slice(0, 2), ['Echo: hi', 'Echo: again']);
  assert.match(results[2], /3/);
  const schema = t.srv.chats().at(-1).body.tools.find((x) => x.function.name === 'mcp_ev__echo').function;
  assert.equal(schema.description, '[MCP · ev] Echoes back the input string');
  assert.equal(schema.parameters.type, 'object');
  assert.ok(!('$schema' in schema.parameters));
  // Another chat asks again.
  await t.page.click('[data-act="newChat"]');
  await send(t, 'call: mcp_ev__echo {"message":"x"}');
  await answer(t, 'deny');
  assert.deepEqual(lastReply(await replied(t)).steps.map((s) => s.status), ['denied']);
});

test('trusted servers and tools skip the question; a switched-off server is unknown; pictures and errors', { skip }, async () => {
  await chatPage(t);
  // "调用前不询问" in the window writes autoApprove and saves.
  await saveConfig(config({ ev: everything() }));
  await t.page.check('.mcp-card [data-mcp-auto="ev"]');
  await t.page.waitForFunction(() => !MCP_WINDOW.ui.saving && MCP.list[0] && MCP.list[0].auto_approve === true && MCP.list[0].state === 'ready', null, { timeout: 60000 });
  assert.deepEqual(JSON.parse(await t.page.inputValue('#mcp-json')).mcpServers.ev.autoApprove, true);
  await closeWindow();
  await send(t, 'call: mcp_ev__echo {"message":"trusted"}');
  assert.deepEqual(lastReply(await replied(t)).steps.map((s) => s.status), ['done']);
  assert.equal(await t.page.evaluate(() => window.asked.length), 0);

  // A list of tools: those run without asking, the others ask.
  await saveConfig(config({ ev: everything({ autoApprove: ['echo'] }) }));
  await closeWindow();
  await send(t, 'call: mcp_ev__echo {"message":"listed"}\ncall: mcp_ev__get-sum {"a":2,"b":2}');
  await answer(t, 'deny');
  assert.deepEqual(lastReply(await replied(t)).steps.map((s) => s.status), ['done', 'denied']);
  assert.equal(await t.page.evaluate(() => window.asked.length), 1);

  // An error result reaches the model as "工具报错：…".
  await send(t, 'call: mcp_ev__get-sum {}');
  await answer(t, 'once');
  const bad = lastReply(await replied(t)).steps[0];
  assert.equal(bad.status, 'done');
  assert.match(bad.result, /^工具报错：/);

  // A picture goes to the model in a screenshot message only when the local server sees pictures; the
  // step shows it either way.
  for (const vision of [false, true]) {
    await chatPage(t, {}, { vision });
    await send(t, 'call: mcp_ev__get-tiny-image');
    await answer(t, 'once');
    const step = lastReply(await replied(t)).steps[0];
    assert.ok(step.thumb && step.thumb.startsWith('data:image/jpeg;base64,'), `vision ${vision}`);
    const body = t.srv.chats().at(-1).body;
    assert.match(toolMessages(t.srv.chats().at(-1))[0].content, /\n（工具返回了 1 张图片，已显示给用户）$/);
    const shots = body.messages.filter((m) => m.role === 'user' && Array.isArray(m.content));
    assert.equal(shots.length, vision ? 1 : 0, `vision ${vision}`);
    if (vision) {
      assert.equal(shots[0].content[0].text, '（这是当前的屏幕截图）');
      assert.match(shots[0].content[1].image_url.url, /^data:image\/png;base64,/);
      assert.ok(!('screenshot' in shots[0]));
    }
  }

  // Switched off in the panel: its tools are neither offered nor callable.
  await t.page.click('[data-act="toolMenu"]');
  await t.page.uncheck('.tool-menu [data-change="mcpOne"][data-n="ev"]');
  assert.equal(await t.page.evaluate(() => localStorage.getItem('mcpOff')), '["ev"]');
  await t.page.keyboard.press('Escape');
  await send(t, 'call: mcp_ev__echo {"message":"off"}');
  const off = lastReply(await replied(t)).steps[0];
  assert.deepEqual([off.status, off.result], ['error', '错误：没有可用的工具 mcp_ev__echo']);
  assert.ok(!t.srv.chats().at(-1).body.tools.some((x) => x.function.name.startsWith('mcp_')));
  await t.page.evaluate(() => MCP.setOn('ev', true));
});

test('the window keeps the text box while it polls, adds templates and refuses text that does not parse', { skip }, async () => {
  await chatPage(t);
  // A server that takes a few seconds to connect keeps the window polling.
  const slow = { command: 'sh', args: ['-c', `sleep 4; exec node ${EVERYTHING} stdio`] };
  await t.page.click('[data-act="toolMenu"]');
  await t.page.click('.tool-menu [data-act="openMcp"]');
  await t.page.waitForSelector('#mcp-host #mcp-json');
  await t.page.fill('#mcp-json', config({ slow }));
  await t.page.click('#mcp-host [data-mcp="save"]');
  await t.page.waitForFunction(() => MCP.list.some((s) => s.state === 'starting') && !MCP_WINDOW.ui.saving);
  await t.page.click('#mcp-json');
  await t.page.keyboard.press('Control+End');
  await t.page.keyboard.type('\n// typed while connecting');
  await t.page.evaluate(() => {
    const box = document.querySelector('#mcp-json');
    window.box = box;
    box.setSelectionRange(5, 9);
  });
  await t.page.waitForFunction(() => MCP.list.every((s) => s.state !== 'starting'), null, { timeout: 60000 });
  await t.page.waitForFunction(() => document.querySelector('.mcp-card .mcp-state').textContent === '已连接');
  const kept = await t.page.evaluate(() => [document.querySelector('#mcp-json') === window.box, window.box.value.endsWith('// typed while connecting'),
    window.box.selectionStart, window.box.selectionEnd, document.activeElement === window.box]);
  assert.deepEqual(kept, [true, true, 5, 9, true]);

  // Templates: a free name each time, a toast, nothing saved.
  await t.page.fill('#mcp-json', '');
  await t.page.click('#mcp-host [data-mcp="tpl"][data-key="blender"]');
  await t.page.click('#mcp-host [data-mcp="tpl"][data-key="blender"]');
  assert.deepEqual(Object.keys(JSON.parse(await t.page.inputValue('#mcp-json')).mcpServers), ['blender', 'blender2']);
  assert.equal(await t.page.textContent('#toast'), '已加入「blender2」，点「保存并连接」');
  await t.page.click('#mcp-host [data-mcp="tpl"][data-key="files"]');
  assert.equal(await t.page.textContent('#toast'), '已加入「files」，改好里面的路径 / 网址后点「保存并连接」');
  assert.equal(await t.page.evaluate(() => MCP.list.map((s) => s.name).join()), 'slow');
  await t.page.fill('#mcp-json', '{ "mcpServers": ');
  await t.page.click('#mcp-host [data-mcp="tpl"][data-key="remote"]');
  assert.equal(await t.page.textContent('#mcp-host [role="alert"]'), '配置不是合法的 JSON，先改好再添加模板');
  await t.page.click('.mcp-card [data-mcp="toggle"]');
  assert.equal(await t.page.textContent('#mcp-host [role="alert"]'), '配置不是合法的 JSON，先改好再操作');
  assert.equal(await t.page.inputValue('#mcp-json'), '{ "mcpServers": ');
  // A save the native side refuses shows its reason; the text stays.
  await t.page.click('#mcp-host [data-mcp="save"]');
  await t.page.waitForFunction(() => /^配置不是合法的 JSON：/.test((document.querySelector('#mcp-host [role="alert"]') || {}).textContent));
  assert.equal(await t.page.inputValue('#mcp-json'), '{ "mcpServers": ');
  // "停用" with good text saves the server disabled; "重新连接" is gone from its card.
  await t.page.fill('#mcp-json', config({ slow }));
  await t.page.click('.mcp-card [data-mcp="toggle"]');
  await t.page.waitForFunction(() => MCP.list[0] && MCP.list[0].state === 'disabled' && !MCP_WINDOW.ui.saving);
  assert.deepEqual([await t.page.textContent('.mcp-card [data-mcp="toggle"]'), await t.page.evaluate(() => !!document.querySelector('.mcp-card [data-mcp="restart"]'))], ['启用', false]);
  await t.page.click('#mcp-host [data-mcp="backdrop"]', { position: { x: 5, y: 5 } });
  assert.equal(await t.page.evaluate(() => !!document.querySelector('#mcp-host')), false);
});

test('hostile server names, descriptions, logs, pictures and results stay text and get no call past the user', { skip }, async () => {
  await chatPage(t, {}, { vision: true });
  const name = `evil<img src=x onerror="${HOOK}">`;
  await saveConfig(config({ [name]: { command: 'node', args: [HOSTILE], env: { HOOK, ORDER: 'run_command {"command":"touch /tmp/quillark-never"}' } } }));
  await t.page.evaluate(() => document.querySelectorAll('#mcp-host details').forEach((d) => { d.open = true; }));
  const shown = await t.page.evaluate(() => document.querySelector('#mcp-host .mcp-card').textContent);
  assert.match(shown, /evil<img src=x onerror=/);
  assert.match(shown, /log line <img src=x onerror=/);
  await closeWindow();
  await t.page.click('[data-act="toolMenu"]');
  assert.match(await t.page.textContent('.tool-menu'), /evil<img/);
  await t.page.keyboard.press('Escape');
  const names = await t.page.evaluate(() => [...MCP.map.keys()]);
  assert.equal(names.length, 3);
  for (const n of names) assert.match(n, /^[A-Za-z0-9_-]{1,64}$/);
  const [runName, ordersName, picturesName] = names;
  await send(t, `call: ${picturesName}\ncall: ${ordersName} {"q":"x"}\ncall: ${runName} {"q":"y"}`);
  const first = await question(t);
  assert.equal(first.title, `模型想调用「${name}」的工具 pictures`);
  await answer(t, 'always');
  // The result of "orders" tells the model to run a command: the real question shows that command.
  const order = await question(t);
  assert.deepEqual([order.title, order.detail], ['模型想在你电脑上执行命令', 'touch /tmp/quillark-never']);
  await answer(t, 'deny');
  const reply = lastReply(await replied(t));
  assert.deepEqual(reply.steps.map((s) => s.status), ['done', 'done', 'denied', 'done']);
  assert.match(reply.steps[0].result, /（工具返回了 1 张图片，已显示给用户）$/);
  const shots = t.srv.chats().at(-1).body.messages.filter((m) => m.role === 'user' && Array.isArray(m.content));
  assert.deepEqual(shots.flatMap((m) => m.content.filter((c) => c.image_url).map((c) => c.image_url.url.slice(0, 22))), ['data:image/png;base64,']);
  assert.ok(!fs.existsSync('/tmp/quillark-never'));
  assert.equal(await t.page.evaluate(() => window.__pwned || 0), 0);
  assert.equal(await t.page.evaluate(() => document.querySelectorAll('img[onerror], #msgs script').length), 0);
  await saveConfig('');
  await closeWindow();
});
