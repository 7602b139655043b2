// The agent's requests against the real llama.cpp server (a tiny model started through `start_model`,
// home from quillark-test-chat-home): a turn with the agent's tool list (the plan's nested schema and an
// MCP tool among them), the requests of whole tasks replayed, and the prompt cache from one turn to the
// next. Without the engine the tests fail under CI=true and are skipped otherwise.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { engineHome, pageOnModel, promptTokens, replayToEngine, sendAndWait } from './chat_home.mjs';
import { startScriptedServer, obedientModel } from '../support/openai_server.mjs';

const home = await engineHome('agent-engine');
const { skip } = home;
const ws = path.join(home.root, 'ws');
fs.mkdirSync(ws, { recursive: true });
fs.writeFileSync(path.join(ws, 'a.txt'), 'hello\n');

const MCP_STATUS = [{ name: 'notes', state: 'ready', tools: [{ name: 'find', description: 'Find notes',
  input_schema: { type: 'object', properties: { query: { type: 'string' }, tags: { type: 'array', items: { type: 'string' } } }, required: ['query'] } }] }];

// The agent page on the running tiny model, every request body and its timings recorded in the page.
const agentOnModel = () => pageOnModel(home, 'agent', { storage: { agentWs: JSON.stringify(ws), agPerm: 'full' },
  prepare: (status) => { MCP.refresh = async () => MCP.take(status); }, arg: MCP_STATUS });

const send = (text) => sendAndWait(home.page, 'agent', text);

test('a turn takes the agent\'s tool list, and the next turn reuses the cached system prompt and tools', { skip }, async () => {
  await agentOnModel();
  const first = await send('列一下文件');
  assert.ok(!/出错了/.test(first.content), first.content);
  const second = await send('继续');
  assert.ok(!/出错了/.test(second.content), second.content);
  const [bodies, timings] = await home.page.evaluate(() => [window.bodies, window.timings.map((m) => m.timings)]);
  const names = bodies[0].tools.map((x) => x.function.name);
  assert.deepEqual(names.slice(0, 3), ['update_plan', 'list_files', 'read_file']);
  assert.equal(names.at(-1), 'mcp_notes__find');
  assert.equal(bodies[0].tools[0].function.parameters.properties.items.items.properties.status.enum.length, 3);
  // The system message and the tool list, as the server renders them, were read from its cache.
  const tokens = await promptTokens(home, bodies.at(-1));
  assert.ok(tokens > 500);
  const t = timings.at(-1);
  assert.ok(t && t.cache_n >= tokens - 4, `cache_n of ${tokens}: ${JSON.stringify(timings)}`);
});

test('the requests of whole tasks, as the page sends them, are each answered by the real server', { skip }, async () => {
  const srv = await startScriptedServer({ answer: obedientModel() });
  try {
    const p = home.page;
    await home.host.reset({ storage: { agentWs: JSON.stringify(ws), agPerm: 'full' } });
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
    await replayToEngine(home, bodies);
  } finally {
    await srv.close();
  }
});
