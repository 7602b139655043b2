// The agent page's rules as tables, in the served scripts loaded into one node context: the plan of an
// `update_plan` call, the labels of a call (finished and while its arguments stream), the tool list per
// level, the shortening, summary and budget of a long conversation, the history of a turn, the stored
// form of tasks and the reading of stored tasks, and the changed files' relative paths. The decisions
// on real paths are tests/ui/agent/decisions.test.mjs; the turns run in Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { agentContext, plain } from './scripts_context.mjs';

test('update_plan: items from text, content or step; states; no list clears the plan', async () => {
  const c = agentContext();
  const cases = [
    ['items not a list', { items: 'x' }, []],
    ['no items', {}, []],
    ['text, content and step; "completed" is done; unknown states pending; empty text dropped',
      { items: [{ text: 'a', status: 'done' }, { content: 'b', status: 'completed' }, { step: 'c', status: 'later' },
        { text: '', status: 'done' }, {}, null, 'plain', { text: 5, status: 'in_progress' }] },
      [{ text: 'a', status: 'done' }, { text: 'b', status: 'done' }, { text: 'c', status: 'pending' }, { text: '5', status: 'in_progress' }]],
  ];
  c.ctx.task = { id: 't', ws: '/ws', messages: [], todos: [{ text: 'old', status: 'done' }], changed: [] };
  for (const [what, args, want] of cases) {
    c.ctx.args = args;
    const answer = await c.run('agentExec(task, "update_plan", args)');
    assert.deepEqual(plain(c.ctx.task.todos), want, what);
    const done = want.filter((p) => p.status === 'done').length;
    assert.equal(answer, `计划已更新（${done}/${want.length} 完成）`, what);
  }
  assert.deepEqual(c.calls.filter((x) => /^(agent_|tool_)/.test(x.cmd)), [], 'the plan is kept in the page');
});

test('step labels: values cut with "…", missing values empty, MCP and unknown names', () => {
  const c = agentContext();
  c.run('MCP.take([{ name: "srv", state: "ready", tools: [{ name: "echo" }] }])');
  const long = 'x'.repeat(60);
  const cases = [
    ['update_plan', {}, '更新计划'],
    ['list_files', {}, '查看文件夹 .'],
    ['list_files', { path: 'src' }, '查看文件夹 src'],
    ['read_file', { path: long }, `读取 ${'x'.repeat(50)}…`],
    ['write_file', {}, '写入 '],
    ['edit_file', { path: 'a.js' }, '修改 a.js'],
    ['make_dir', { path: 'd' }, '新建文件夹 d'],
    ['delete_path', { path: 'd' }, '删除 d'],
    ['search_files', { pattern: long }, `搜索「${'x'.repeat(30)}…」`],
    ['run_command', { command: 'ls\u202e' }, '执行 ls⟨U+202E⟩'],
    ['web_search', { query: 'q' }, '联网搜索「q」'],
    ['web_fetch', { url: `https://a/${long}` }, `打开网页 ${`https://a/${long}`.slice(0, 60)}…`],
    ['generate_image', { prompt: 'cat' }, '画图「cat」'],
    ['generate_image', { prompt: 'cat', ref_image: 'a.png' }, '改图「cat」'],
    ['generate_video', { prompt: 'sea' }, '生成视频「sea」'],
    ['mcp_srv__echo', { text: 'hi' }, 'srv · echo「hi」'],
    ['__proto__', {}, '__proto__'],
    ['nothing', {}, 'nothing'],
  ];
  for (const [name, args, want] of cases) {
    c.ctx.args = args;
    c.ctx.name = name;
    assert.equal(c.run('AGENT_RULES.agentStepLabel(name, args, AGENT_TASKS.mcpLabel)'), want, name);
  }
});

test('the label while a call streams: the path once closed, escapes as written, sizes in 字 and KB', () => {
  const c = agentContext();
  const label = (name, text) => {
    c.ctx.name = name;
    c.ctx.text = text;
    return c.run('AGENT_RULES.callingLabel(name, text)');
  };
  const k = 'y'.repeat(1024);
  const cases = [
    ['write_file', '{"pa', '正在准备写文件（{n} 字）'],
    ['write_file', '{"path": "a/b.txt', '正在准备写文件（{n} 字）'],
    ['write_file', '{"path" :  "a\\"b.txt", "content": "', '正在写 a\\"b.txt（已生成 {n} 字）'],
    ['write_file', '{"content": "say \\"path\\": \\"no\\"", "path": "late.txt"}', '正在写 late.txt（已生成 {n} 字）'],
    ['write_file', `{"path": "p", "content": "${k.slice(0, 1024 - 28)}"}`, '正在写 p（已生成 1.0 KB）'],
    ['write_file', `{"path": "p", "content": "${k.slice(0, 1023 - 28)}"}`, '正在写 p（已生成 1023 字）'],
    ['edit_file', '{"old_text": "a"', '正在准备修改文件'],
    ['edit_file', '{"path": "x.py", "old_text": "a"', '正在准备修改 x.py（{n} 字）'],
    ['run_command', '{"command": "ls"}', '正在准备要执行的命令…'],
    ['update_plan', '{"items": [', '正在更新计划…'],
    ['read_file', '{"path": "a.md"}', '准备读取 a.md…'],
    ['list_files', '', '准备查看文件夹 .…'],
    ['web_search', '{"query": "x"}', '准备联网搜索「」…'],
  ];
  for (const [name, text, want] of cases) assert.equal(label(name, text), want.replace('{n}', text.length), text);

  // Read piece by piece with one scan it gives the same labels as read whole, wherever the cuts fall.
  const whole = `{"content": "${'z'.repeat(3000)} \\\\\\" x", "path"  : "dir/\\"q\\".txt", "more": 1}`;
  for (const step of [1, 2, 3, 7, 61]) {
    c.ctx.whole = whole;
    c.ctx.step = step;
    const got = c.run(`(() => {
      const scan = AGENT_RULES.callScan();
      const out = [];
      for (let i = step; i < whole.length + step; i += step) out.push(AGENT_RULES.callingLabel('write_file', whole.slice(0, i), scan));
      return out;
    })()`);
    const want = [];
    for (let i = step; i < whole.length + step; i += step) want.push(label('write_file', whole.slice(0, i)));
    assert.deepEqual(plain(got), want, `pieces of ${step}`);
    assert.equal(got.at(-1), `正在写 dir/\\"q\\".txt（已生成 ${(whole.length / 1024).toFixed(1)} KB）`);
  }
});

test('the tool list per level: read keeps its six and the media tools, MCP only above read', () => {
  const c = agentContext();
  const names = (level, media) => {
    c.ctx.level = level;
    c.ctx.media = media;
    return plain(c.run('AGENT_RULES.toolList(level, media, [{ type: "function", function: { name: "mcp_x__y" } }])').map((t) => t.function.name));
  };
  const all = ['update_plan', 'list_files', 'read_file', 'write_file', 'edit_file', 'make_dir', 'delete_path', 'search_files', 'run_command', 'web_search', 'web_fetch'];
  assert.deepEqual(names('ws', false), [...all, 'mcp_x__y']);
  assert.deepEqual(names('full', true), [...all, 'generate_image', 'generate_video', 'mcp_x__y']);
  assert.deepEqual(names('read', true), ['update_plan', 'list_files', 'read_file', 'search_files', 'web_search', 'web_fetch', 'generate_image', 'generate_video']);
  const plan = c.run('AGENT_RULES.toolList("ws", false, [])[0].function');
  assert.deepEqual(plain(plan.parameters.properties.items.items), {
    type: 'object',
    properties: { text: { type: 'string', description: '这一步做什么' }, status: { type: 'string', enum: ['pending', 'in_progress', 'done'] } },
    required: ['text', 'status'],
  });
  assert.deepEqual(plain(c.run('AGENT_RULES.toolList("ws", false, [])[2].function.parameters')), {
    type: 'object',
    properties: { path: { type: 'string' }, start_line: { type: 'integer', description: '从第几行开始，默认 1' }, max_lines: { type: 'integer', description: '最多读多少行，默认 2000' } },
    required: ['path'],
  });
  // The media tools are built and offered only once their maker is on the page.
  assert.equal(c.run('localStorage.setItem("agMedia", "1"); S.ag.media = undefined; agMedia()'), false);
  assert.equal(c.run('globalThis.agentMakeMedia = () => ({ text: "made" }); agMedia()'), true);
});

const tool = (content) => ({ role: 'tool', tool_call_id: 'c', content });
const callMsg = (args) => ({ role: 'assistant', content: '', tool_calls: [{ id: 'c', type: 'function', function: { name: 'write_file', arguments: args } }] });

test('shortening: old long results cut, the last 8 and short ones kept, large old arguments noted', () => {
  const c = agentContext();
  const shorten = (convo, budget) => {
    c.ctx.convo = convo;
    c.ctx.budget = budget;
    return plain(c.run('AGENT_RULES.compactConvo(convo, budget)'));
  };
  const long = (i) => `${i}`.padEnd(401, 'r');
  const cut = (text) => `${text.slice(0, 300)}\n……（较早的工具结果已省略，需要时重新读取）`;

  // Below the budget nothing changes.
  const small = [{ role: 'system', content: 's' }, tool(long(0))];
  assert.deepEqual(shorten(small, 1e9), small);

  // Nine long results, a 400-character one among them: only the oldest long one is cut.
  const nine = [{ role: 'system', content: 's' }, tool('x'.repeat(400)), ...Array.from({ length: 9 }, (_, i) => tool(long(i)))];
  const got = shorten(nine, 10);
  assert.equal(got[1].content, 'x'.repeat(400));
  assert.equal(got[2].content, cut(long(0)));
  for (let i = 3; i < got.length; i++) assert.equal(got[i].content, long(i - 2));
  // Eight long results: none cut.
  const eight = [{ role: 'system', content: 's' }, ...Array.from({ length: 8 }, (_, i) => tool(long(i)))];
  assert.deepEqual(shorten(eight, 10), eight);

  // Arguments over 800 characters outside the first message and the last 10 become a note with the path.
  const args801 = JSON.stringify({ path: 'a/b.txt', content: 'c'.repeat(801 - 31) });
  assert.equal(args801.length, 801);
  const args800 = JSON.stringify({ path: 'a/b.txt', content: 'c'.repeat(800 - 31) });
  const noPath = JSON.stringify({ content: 'c'.repeat(900) });
  const broken = `{"path": "x", "content": "${'c'.repeat(900)}`;
  const tail = Array.from({ length: 10 }, () => ({ role: 'user', content: 'u' }));
  const convo = [callMsg(args801), callMsg(args801), callMsg(args800), callMsg(noPath), callMsg(broken), ...tail.slice(0, 9), callMsg(args801)];
  const before = plain(convo);
  const originals = [...convo];
  const after = shorten(convo, 10);
  const argsOf = (m) => m.tool_calls[0].function.arguments;
  assert.equal(argsOf(after[0]), args801, 'the first message is kept');
  assert.deepEqual(JSON.parse(argsOf(after[1])), { note: '（内容已省略）', path: 'a/b.txt' });
  assert.equal(argsOf(after[2]), args800);
  assert.deepEqual(JSON.parse(argsOf(after[3])), { note: '（内容已省略）' });
  assert.deepEqual(JSON.parse(argsOf(after[4])), { note: '（内容已省略）', path: '' });
  assert.equal(argsOf(after.at(-1)), args801, 'the last 10 are kept');
  // The messages handed in are not changed: only the conversation's slots are replaced.
  assert.deepEqual(plain(originals), before);
});

test('summary: 16 messages and 85 % of the budget; the cut moves back over tool results; short answers ignored', async () => {
  const c = agentContext();
  const requests = [];
  let answer = '';
  c.ctx.llmComplete = async (messages, opts) => {
    requests.push({ messages: plain(messages), maxTokens: opts.maxTokens, temperature: opts.temperature });
    if (answer === null) throw new Error('down');
    return answer;
  };
  const convoOf = (n, toolsAt = []) => [{ role: 'system', content: 'sys' },
    ...Array.from({ length: n - 1 }, (_, i) => (toolsAt.includes(i + 1) ? tool(`result ${i + 1}`) : { role: i % 2 ? 'assistant' : 'user', content: `m${i + 1}` }))];
  const summarize = async (convo, budget) => {
    c.ctx.convo = convo;
    c.ctx.budget = budget;
    c.ctx.reply = { live: null };
    await c.run('AGENT_TURN.summarizeConvo(convo, budget, reply, undefined, () => {})');
    return plain(c.ctx.convo);
  };
  answer = 'a summary that is long enough';
  assert.deepEqual(await summarize(convoOf(15), 1), convoOf(15), '15 messages are never summarised');
  assert.deepEqual(await summarize(convoOf(16), 1e9), convoOf(16), 'far below the budget');
  assert.equal(requests.length, 0);

  // The message 10 from the end is a tool result, and the two before it too: the cut moves to their call.
  const convo = convoOf(20, [8, 9, 10]);
  const got = await summarize(convo, 10);
  assert.equal(requests.length, 1);
  assert.equal(requests[0].maxTokens, 1800);
  assert.equal(requests[0].temperature, 0.2);
  assert.match(requests[0].messages[0].content, /^你是任务记录整理助手/);
  assert.equal(requests[0].messages[1].content, '：m5\n\n助手：m6', 'the last 10 (the budget) characters of messages 1 to 6');
  assert.deepEqual(got.slice(0, 3), [
    { role: 'system', content: 'sys' },
    { role: 'user', content: '（较早的工作过程已压缩成下面的摘要，原文不再提供，需要时重新读取文件）\na summary that is long enough' },
    { role: 'assistant', content: '好的，我按这份进度继续。' },
  ]);
  assert.deepEqual(got.slice(3), convoOf(20, [8, 9, 10]).slice(7), 'the call before the tool results stays with them');

  // The text handed over: labelled messages, tool results and calls, the last `budget` characters.
  c.ctx.sample = [{ role: 'system', content: 's' }, { role: 'user', content: 'do it' }, callMsg('{"path":"a"}'), tool('ok'),
    { role: 'user', content: [{ type: 'image_url' }] }];
  assert.equal(c.run('AGENT_RULES.summaryInput(sample, 5, 1000)'), '用户：do it\n\n助手：\n【调用 write_file】{"path":"a"}\n\n【工具结果】ok\n\n用户：[图片]');
  assert.equal(c.run('AGENT_RULES.summaryInput(sample, 5, 5)'), '：[图片]');

  for (const [what, a] of [['19 characters', 's'.repeat(19)], ['blank', '   '], ['a failed request', null]]) {
    answer = a;
    const same = convoOf(20);
    assert.deepEqual(await summarize(same, 10), convoOf(20), what);
  }
});

test('the budget: providers 240,000; the local model 2.2 characters per token of its context, at least 24,000', () => {
  const c = agentContext();
  const cases = [
    [{ remote: true, ctx: 4096 }, 240000],
    [{ remote: false, ctx: 65536, chosen: 8192 }, 144179],
    [{ remote: false, ctx: 0, chosen: 20000 }, 44000],
    [{ remote: false, ctx: 4096 }, 24000],
    [{ remote: false }, 72089],
  ];
  for (const [input, want] of cases) {
    c.ctx.input = input;
    assert.equal(c.run('AGENT_RULES.budgetOf(input)'), want, JSON.stringify(input));
  }
});

test('the history of a turn: answers with their operations, tool results left out, files of the last message only', () => {
  const c = agentContext();
  const steps = [{ name: 'update_plan', label: '更新计划', status: 'done' }, { name: '_note', label: '先看看', status: 'done' },
    ...Array.from({ length: 41 }, (_, i) => ({ name: 'read_file', label: `读取 f${i}`, status: i === 40 ? 'error' : 'done', result: 'secret' })),
    { name: 'run_command', label: '执行 rm', status: 'denied' }];
  c.ctx.task = {
    ws: '/ws',
    messages: [
      { role: 'user', content: 'first', attachments: [{ kind: 'doc', name: 'a.txt', path: '/home/u/a.txt', data: 'DOC' }] },
      { role: 'assistant', content: ' done \n', steps },
      { role: 'assistant', content: '', steps: [] },
      { role: 'user', content: 'second', attachments: [{ kind: 'doc', name: 'b.txt', path: '/home/u/b.txt', data: 'BDOC' }, { kind: 'doc', name: 'c.txt', data: 'C' }] },
      { role: 'assistant', content: 'live' },
    ],
  };
  const got = plain(c.run('AGENT_TURN.taskHistory(task, 4)'));
  assert.equal(got.length, 3);
  assert.equal(got[0].role, 'user');
  assert.equal(got[0].content, '（用户上传的文件，原文件位置：\n- a.txt：/home/u/a.txt）\n\n【之前上传过的文件：a.txt】\n\nfirst');
  const lines = Array.from({ length: 38 }, (_, i) => `- 读取 f${i + 2}`);
  assert.equal(got[1].content, `（本轮做过的操作：\n${[...lines, '- 读取 f40（出错）', '- 执行 rm（被拒绝）'].join('\n')}）\n\n done`);
  assert.ok(!got[1].content.includes('secret'));
  assert.equal(got[2].content, '（用户上传的文件，原文件位置：\n- b.txt：/home/u/b.txt）\n\n【附件：b.txt】\nBDOC\n【附件结束】\n\n【附件：c.txt】\nC\n【附件结束】\n\nsecond');
});

test('stored form: 60 tasks, results of 1,500, pictures emptied, no consent; unreadable tasks set aside', () => {
  const c = agentContext();
  const task = (i) => ({
    id: `t${i}`, title: `T${i}`, ws: '/ws', todos: [], changed: [], status: 'done', created: i, allow: { run_command: true },
    messages: [
      { role: 'user', content: 'u', attachments: [{ kind: 'image', name: 'p.png', data: 'data:image/png;base64,AAAA', thumb: 'th' }, { kind: 'doc', name: 'd', data: 'd'.repeat(30010) }] },
      { role: 'assistant', content: 'a', done: true, steps: [{ name: 'read_file', label: 'l', status: 'done', result: 'r'.repeat(2000), thumb: 'T' }] },
    ],
  });
  c.ctx.tasks = Array.from({ length: 61 }, (_, i) => task(i));
  c.run('S.ag.tasks = tasks; saveTasks()');
  const stored = JSON.parse(c.ctx.localStorage.getItem('agentTasks'));
  assert.equal(stored.length, 60);
  assert.equal(stored[59].id, 't59');
  assert.ok(stored.every((t) => !('allow' in t)));
  assert.equal(stored[0].messages[0].attachments[0].data, '');
  assert.equal(stored[0].messages[0].attachments[0].thumb, 'th');
  assert.equal(stored[0].messages[0].attachments[1].data.length, 30000);
  assert.equal(stored[0].messages[1].steps[0].result.length, 1500);
  assert.equal(stored[0].messages[1].steps[0].thumb, 'T');
  assert.equal(c.ctx.tasks[0].messages[1].steps[0].result.length, 2000, 'the tasks in memory keep everything');
  assert.equal(c.ctx.tasks[0].allow.run_command, true);

  // Read back: a reply cut off by closing shows as finished; records that are not tasks are skipped.
  const again = agentContext({ stored: { agentTasks: JSON.stringify([{ ...task(1), messages: [{ role: 'assistant', content: 'x', done: false, live: { label: 'l' } }] }, { id: 5 }, null]) } });
  assert.deepEqual(plain(again.run('S.ag.tasks.map((t) => [t.id, t.messages[0].done, t.messages[0].live])')), [['t1', true, null]]);

  // Unreadable text is set aside before any save, and the page says so; a later save keeps it.
  const broken = agentContext({ stored: { agentTasks: '[{"id": "x", broken' } });
  const keys = Object.keys(broken.ctx.localStorage.dump()).filter((k) => k.startsWith('agentTasks.unreadable.'));
  assert.equal(keys.length, 1);
  assert.equal(broken.ctx.localStorage.getItem(keys[0]), '[{"id": "x", broken');
  assert.equal(broken.run('S.ag.notice'), `之前保存的 Agent 任务读不出来，原文已另存为「${keys[0]}」，新的任务照常保存。`);
  broken.run('saveTasks()');
  assert.equal(broken.ctx.localStorage.getItem(keys[0]), '[{"id": "x", broken');

  // A full storage: told once until a save succeeds again.
  const full = agentContext();
  let fail = true;
  const setItem = full.ctx.localStorage.setItem;
  full.ctx.localStorage.setItem = (k, v) => {
    if (fail) throw new Error('QuotaExceededError');
    return setItem(k, v);
  };
  full.run('saveTasks(); saveTasks()');
  assert.equal(full.toasts.length, 1);
  fail = false;
  full.run('saveTasks()');
  fail = true;
  full.run('saveTasks()');
  assert.equal(full.toasts.length, 2);
});

test('stored levels: anything but "read" and "full" reads as "ws"', () => {
  for (const [stored, want] of [[null, 'ws'], ['read', 'read'], ['full', 'full'], ['FULL', 'ws'], ['"full"', 'ws'], ['full ', 'ws'], ['__proto__', 'ws']]) {
    const c = agentContext({ stored: stored === null ? {} : { agPerm: stored } });
    assert.equal(c.run('agPerm()'), want, String(stored));
  }
});

test('changed files are shown relative to the workspace by whole path components, case-sensitively', () => {
  const c = agentContext();
  const cases = [
    ['/ws/a/b.txt', '/ws', 'a/b.txt'],
    ['/ws/a', '/ws/', 'a'],
    ['/ws', '/ws', '.'],
    ['/ws2/x', '/ws', '/ws2/x'],
    ['/WS/x', '/ws', '/WS/x'],
    ['/other/x', '/ws', '/other/x'],
    ['/ws\\x', '/ws', '/ws\\x'],
  ];
  for (const [path, ws, want] of cases) {
    c.ctx.p = path;
    c.ctx.w = ws;
    assert.equal(c.run('AGENT_RULES.relPath(p, w)'), want, `${path} in ${ws}`);
  }
});
