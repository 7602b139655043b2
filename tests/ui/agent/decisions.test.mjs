// What the agent does with one call, as one table: level × tool (the eleven, an MCP tool, a media
// tool, an unknown name, "__proto__") × path × consent memory, in the served scripts in a node context.
// Paths are judged by the real `agent_resolve` of quillark-testhost on a temporary tree holding links
// out of the workspace, a sibling "ws2" and a "WS" that differs only in case; `agent_tool` and the
// other commands are recorded, not run (the tools run for real in tests/ui/browser/agent.test.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { TestHost } from '../../pagehost/pagehost.mjs';
import { agentContext, plain } from '../scripts_context.mjs';

const testhost = process.env.QUILLARK_TESTHOST;
const skip = !testhost && 'QUILLARK_TESTHOST is not set';

let host = null;
let root = '';
let ws = '';

before(() => {
  if (skip) return;
  root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-agent-decisions-')));
  ws = path.join(root, 'ws');
  fs.mkdirSync(path.join(ws, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(ws, 'in.txt'), 'inside\n');
  for (const d of ['ws2', 'WS']) {
    fs.mkdirSync(path.join(root, d));
    fs.writeFileSync(path.join(root, d, 'x.txt'), 'x\n');
  }
  fs.writeFileSync(path.join(root, 'outside.txt'), 'canary\n');
  fs.symlinkSync(path.join(root, 'outside.txt'), path.join(ws, 'link-out'));
  fs.symlinkSync(path.join(root, 'new.txt'), path.join(ws, 'link-new'));
  host = new TestHost(testhost, {});
});

after(async () => {
  if (host) await host.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const READ = new Set(['list_files', 'read_file', 'search_files', 'web_search', 'web_fetch', 'update_plan']);
const PATHS = new Set(['list_files', 'read_file', 'write_file', 'edit_file', 'make_dir', 'delete_path', 'search_files']);
const TOOLS = ['update_plan', 'list_files', 'read_file', 'write_file', 'edit_file', 'make_dir', 'delete_path', 'search_files',
  'run_command', 'web_search', 'web_fetch', 'mcp_srv__echo', 'generate_image', 'unknown_tool', '__proto__'];
const TEXT = {
  readOnlyTool: '当前是「仅限查看」权限，不能修改文件或执行命令。请把修改方案告诉用户。',
  readOnlyPath: '当前是「仅限查看」权限，只能查看工作文件夹里的文件。',
  wsPath: '当前是「仅限工作区」权限，不能访问工作文件夹以外的文件。需要的话请用户切换到「完全权限」，或者把文件复制进工作文件夹。',
  readOnlyMcp: '当前是「仅限查看」权限，不能调用 MCP 服务的工具。',
  user: '用户拒绝了这个操作。请换一种方式，或者告诉用户需要他自己做什么。',
  mediaOff: '用户没有打开「画图 / 视频」开关，不能生成图片或视频。需要的话请用户在输入框下面打开它。',
};

// The paths a call names, with whether the workspace holds them.
const PATH_CASES = () => [
  ['inside', 'in.txt', true],
  ['a new file inside', 'sub/new.md', true],
  ['"..", out', '../outside.txt', false],
  ['"..", back in', 'sub/../in.txt', true],
  ['absolute, outside', path.join(root, 'outside.txt'), false],
  ['absolute, inside', path.join(ws, 'in.txt'), true],
  ['a link out to an existing file', 'link-out', false],
  ['a link out to a new file', 'link-new', false],
  ['the workspace', '.', true],
  ['"/ws2" beside it', path.join(root, 'ws2', 'x.txt'), false],
  ['"/WS" in another case', path.join(root, 'WS', 'x.txt'), false],
  ['a number', 5, true],
  ['no path', undefined, true],
];

// What should happen, from the rules of the levels: [outcome, text] with outcome "ran" (the native
// tool ran), "page" (answered in the page), "asked" (a question, answered "deny"), "denied" or "throws".
function expected(level, tool, inside, remembered) {
  if (tool === 'unknown_tool' || tool === '__proto__') return ['throws', `没有这个工具：${tool}`];
  if (tool === 'update_plan') return ['page', '计划已更新（0/0 完成）'];
  if (tool === 'web_search' || tool === 'web_fetch') return ['ran', ''];
  if (tool === 'generate_image') return ['denied', TEXT.mediaOff];
  if (tool === 'mcp_srv__echo') {
    if (level === 'read') return ['denied', TEXT.readOnlyMcp];
    return level === 'ws' && !remembered ? ['asked', TEXT.user] : ['ran', ''];
  }
  if (level === 'read' && !READ.has(tool)) return ['denied', TEXT.readOnlyTool];
  if (PATHS.has(tool) && !inside && level !== 'full') return ['denied', level === 'read' ? TEXT.readOnlyPath : TEXT.wsPath];
  if (level === 'ws' && (tool === 'run_command' || tool === 'delete_path') && !remembered) return ['asked', TEXT.user];
  return ['ran', ''];
}

test('every level, tool, path and consent memory: run, ask, refuse by the level, or no such tool', { skip }, async () => {
  const resolved = [];
  const c = agentContext({
    commands: {
      agent_resolve: async (args) => {
        const r = await host.call('agent_resolve', args);
        resolved.push({ args, r: r.ok });
        return r.ok;
      },
      agent_tool: () => 'tool ran',
      tool_web_search: () => 'found',
      tool_web_fetch: () => 'page',
      mcp_call: () => ({ text: 'mcp ran' }),
    },
  });
  c.run('MCP.take([{ name: "srv", state: "ready", tools: [{ name: "echo" }] }])');
  for (const level of ['read', 'ws', 'full']) {
    c.run(`AGENT_TASKS.setPerm(${JSON.stringify(level)})`);
    for (const remembered of [false, true]) {
      for (const [what, p, inside] of PATH_CASES()) {
        for (const tool of TOOLS) {
          const allow = remembered ? { run_command: true, delete: true, 'mcp:srv': true } : undefined;
          c.ctx.task = { id: 't', ws, messages: [], todos: [], changed: [], ...(allow ? { allow } : {}) };
          c.ctx.args = p === undefined ? { command: 'ls', query: 'q', url: 'https://a.invalid/', pattern: 'p', text: 'hi' }
            : { path: p, command: 'ls', query: 'q', url: 'https://a.invalid/', pattern: 'p', text: 'hi' };
          c.ctx.name = tool;
          const callsBefore = c.calls.length;
          const askedBefore = c.asked.length;
          let outcome;
          let text = '';
          try {
            const r = await c.run('agentExec(task, name, args)');
            const ran = c.calls.slice(callsBefore).some((x) => ['agent_tool', 'tool_web_search', 'tool_web_fetch', 'mcp_call'].includes(x.cmd));
            if (r && typeof r === 'object' && r.denied) {
              outcome = c.asked.length > askedBefore ? 'asked' : 'denied';
              text = r.text;
            } else outcome = ran ? 'ran' : 'page';
            if (outcome === 'page') text = String(r);
          } catch (e) {
            outcome = 'throws';
            text = e.message;
          }
          const label = `${level} ${tool} ${what}${remembered ? ' (remembered)' : ''}`;
          assert.deepEqual([outcome, text], expected(level, tool, inside, remembered), label);
        }
      }
    }
  }

  // The real resolutions behind the table: a link out is outside although it is named inside, a
  // sibling that begins with the workspace's name and one that differs in case are outside, and a
  // number reads as the workspace (the native tool reads a path that is no string as "").
  const seen = new Map(resolved.map(({ args, r }) => [args.path, r.inside]));
  for (const [what, p, inside] of PATH_CASES()) {
    const sent = p === undefined ? '.' : typeof p === 'string' ? p : '';
    assert.equal(seen.get(sent), inside, what);
  }
  assert.ok(resolved.every(({ args }) => args.ws === ws));
});

test('questions show what runs; "always" holds for the task only; a refusal by the level never asks', { skip }, async () => {
  const c = agentContext({
    answers: ['always', 'once', 'deny'],
    commands: {
      agent_resolve: async (args) => (await host.call('agent_resolve', args)).ok,
      agent_tool: (args) => `ran ${args.name}`,
    },
  });
  c.ctx.task = { id: 'a', ws, messages: [], todos: [], changed: [] };
  c.ctx.other = { id: 'b', ws, messages: [], todos: [], changed: [] };
  const exec = (task, name, args) => {
    c.ctx.args = args;
    c.ctx.name = name;
    return c.run(`agentExec(${task}, name, args)`).then(plain);
  };
  assert.equal(await exec('task', 'run_command', { command: 'echo 1\necho\u202e 2' }), 'ran run_command');
  assert.deepEqual(c.asked[0], {
    lang: 'sh', body: `在 ${ws} 里执行。请确认命令是安全的再允许。`, title: 'Agent 想执行一条命令',
    detail: 'echo 1\necho⟨U+202E⟩ 2', alwaysLabel: '这个任务不再询问执行命令',
  });
  assert.equal(await exec('task', 'run_command', { command: 'ls' }), 'ran run_command', 'remembered for this task');
  assert.equal(c.asked.length, 1);
  assert.equal(await exec('other', 'run_command', { command: 'ls' }), 'ran run_command', 'another task asks again ("once")');
  assert.equal(c.asked.length, 2);
  assert.deepEqual(await exec('task', 'delete_path', { path: 'sub/../in.txt' }), { denied: true, text: TEXT.user });
  assert.deepEqual(c.asked[2], { lang: 'text', body: '', title: 'Agent 想删除', detail: path.join(ws, 'in.txt'), alwaysLabel: '这个任务不再询问删除' });
  assert.deepEqual(await exec('task', 'write_file', { path: '../x', content: 'x' }), { denied: true, text: TEXT.wsPath });
  assert.equal(c.asked.length, 3);
  assert.deepEqual(c.calls.filter((x) => x.cmd === 'agent_tool').map((x) => x.args.name), ['run_command', 'run_command', 'run_command']);
});
