// The agent's requests against the real llama.cpp server (a tiny model started through `start_model`,
// home from quillark-test-chat-home): a turn with the agent's tool list (the plan's nested schema and an
// MCP tool among them), the requests of whole tasks replayed, and the prompt cache from one turn to the
// next. Without the engine the tests fail under CI=true and are skipped otherwise.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage } from './page.mjs';
import { chatHome, homeEnv, recordRequests } from './chat_home.mjs';
import { startScriptedServer, obedientModel } from '../support/openai_server.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-agent-engine-'));
// Set up once, before the tests are declared, so that a missing engine skips them.
const { skip, model, port } = await chatHome(root);
const ws = path.join(root, 'ws');
let host = null;
let p = null;

before(async () => {
  if (skip) return;
  fs.mkdirSync(ws, { recursive: true });
  fs.writeFileSync(path.join(ws, 'a.txt'), 'hello\n');
  host = await openPage({ viewport: { width: 1240, height: 800 }, env: homeEnv(root) });
  p = host.page;
  p.on('dialog', (d) => d.accept());
});

after(async () => {
  if (host) await host.close();
  fs.rmSync(root, { recursive: true, force: true });
});

const MCP_STATUS = [{ name: 'notes', state: 'ready', tools: [{ name: 'find', description: 'Find notes',
  input_schema: { type: 'object', properties: { query: { type: 'string' }, tags: { type: 'array', items: { type: 'string' } } }, required: ['query'] } }] }];

// The agent page on the running tiny model, every request body and its timings recorded in the page.
async function agentOnModel() {
  await host.reset({ storage: { chatCfg: JSON.stringify({ system: '', params: { max_tokens: 8 } }), agentWs: JSON.stringify(ws), agPerm: 'full' } });
  await p.evaluate(async ([m, status]) => {
    const now = await invoke('server_status', {});
    if (!now.ready || now.model_path !== m) S.run.actual = await invoke('start_model', { path: m, ctx: 4096, safe: null });
    S.run.path = m;
    S.server = await invoke('server_status', {});
    MCP.refresh = async () => MCP.take(status);
    go('agent');
  }, [model, MCP_STATUS]);
  await p.evaluate(recordRequests);
}

async function send(text) {
  await p.fill('#msgInput', text);
  await p.press('#msgInput', 'Enter');
  await p.waitForFunction(() => {
    const task = curTask();
    const last = task && task.messages.at(-1);
    return S.ag.running === null && last && last.role === 'assistant' && last.done;
  }, null, { timeout: 120000 });
  return p.evaluate(() => JSON.parse(JSON.stringify(curTask().messages.at(-1))));
}

const engine = (route, body) => fetch(`http://127.0.0.1:${port}${route}`, { method: 'POST', body: JSON.stringify(body) });

test('a turn takes the agent\'s tool list, and the next turn reuses the cached system prompt and tools', { skip }, async () => {
  await agentOnModel();
  const first = await send('列一下文件');
  assert.ok(!/出错了/.test(first.content), first.content);
  const second = await send('继续');
  assert.ok(!/出错了/.test(second.content), second.content);
  const [bodies, timings] = await p.evaluate(() => [window.bodies, window.timings.map((m) => m.timings)]);
  const names = bodies[0].tools.map((x) => x.function.name);
  assert.deepEqual(names.slice(0, 3), ['update_plan', 'list_files', 'read_file']);
  assert.equal(names.at(-1), 'mcp_notes__find');
  assert.equal(bodies[0].tools[0].function.parameters.properties.items.items.properties.status.enum.length, 3);
  // The system message and the tool list, as the server renders them, were read from its cache.
  const last = bodies.at(-1);
  const rendered = await (await engine('/apply-template', { messages: [last.messages[0]], tools: last.tools })).json();
  const tokens = await (await engine('/tokenize', { content: rendered.prompt })).json();
  assert.ok(tokens.tokens.length > 500);
  const t = timings.at(-1);
  assert.ok(t && t.cache_n >= tokens.tokens.length - 4, `cache_n of ${tokens.tokens.length}: ${JSON.stringify(timings)}`);
});

test('the requests of whole tasks, as the page sends them, are each answered by the real server', { skip }, async () => {
  const srv = await startScriptedServer({ answer: obedientModel() });
  try {
    await host.reset({ storage: { agentWs: JSON.stringify(ws), agPerm: 'full' } });
    await p.evaluate(([sp, status]) => {
      S.server = { running: true, ready: true, port: sp, model_path: '/scripted.gguf' };
      MCP.refresh = async () => MCP.take(status);
      go('agent');
    }, [srv.port, MCP_STATUS]);
    const steps = ['call: update_plan {"items":[{"text":"看","status":"in_progress"},{"text":"写","status":"pending"}]} ;; list_files {}',
      'call: read_file {"path":"a.txt"} ;; read_file not json', 'call: write_file {"path":"b.txt","content":"x\\n"}',
      'call: run_command {"command":"cat b.txt"} ;; nosuch {}', 'call: edit_file {"path":"b.txt","old_text":"x","new_text":"y"}'];
    await p.fill('#msgInput', steps.join('\n'));
    await p.press('#msgInput', 'Enter');
    await p.waitForFunction(() => S.ag.running === null && curTask() && curTask().messages.at(-1).done, null, { timeout: 60000 });
    await p.fill('#msgInput', 'call: search_files {"pattern":"y"}');
    await p.press('#msgInput', 'Enter');
    await p.waitForFunction(() => S.ag.running === null && curTask().messages.length === 4 && curTask().messages.at(-1).done, null, { timeout: 60000 });
    const bodies = srv.chats().map((r) => r.body);
    assert.equal(bodies.length, 8);
    for (const [i, body] of bodies.entries()) {
      const res = await engine('/v1/chat/completions', { ...body, max_tokens: 4 });
      const text = await res.text();
      assert.equal(res.status, 200, `body ${i}: ${text.slice(0, 300)}`);
      assert.match(text, /^data: /m, `body ${i}`);
    }
  } finally {
    await srv.close();
  }
});
