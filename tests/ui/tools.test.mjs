// The chat tools' rules as tables, in the served scripts loaded into one node context: tool-call
// assembly from stream deltas, which calls may run, the calculator, screenshot pruning, the steps'
// markup, step labels and consent questions, and the MCP registry (names, schemas, results, the
// window's configuration edits). The rounds themselves run in Chromium against the real native side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { scriptsContext } from './scripts_context.mjs';

const TOOL_FILES = ['app.js', 'pages.js', 'agent.js', 'mcp.js'];

// The scripts on a page without its frame; `invoke` answers from `commands` (name → function).
function toolsContext(options = {}) {
  return scriptsContext(TOOL_FILES, options);
}

const plain = (v) => JSON.parse(JSON.stringify(v));

test('tool calls are assembled from the stream deltas', () => {
  const c = toolsContext();
  const fn = (name, args) => ({ ...(name !== undefined ? { name } : {}), ...(args !== undefined ? { arguments: args } : {}) });
  const cases = [
    ['one call in pieces, name and arguments split',
      [{ index: 0, id: 'c1', function: fn('get_cur', '') }, { index: 0, function: fn('rent_time', '{"a"') }, { index: 0, function: fn(undefined, ':1}') }],
      [{ id: 'c1', name: 'get_current_time', args: '{"a":1}' }]],
    ['two calls with interleaved argument pieces',
      [{ index: 0, id: 'a', function: fn('read_file', '') }, { index: 1, id: 'b', function: fn('list_dir', '') },
        { index: 1, function: fn(undefined, '{"path":') }, { index: 0, function: fn(undefined, '{"path":"/a"}') },
        { index: 1, function: fn(undefined, '"/b"}') }],
      [{ id: 'a', name: 'read_file', args: '{"path":"/a"}' }, { id: 'b', name: 'list_dir', args: '{"path":"/b"}' }]],
    ['deltas without index go after the highest slot used',
      [{ index: 2, function: fn('x', '') }, { function: fn('y', '1') }, { function: fn('z', '2') }],
      [{ id: '', name: 'x', args: '' }, { id: '', name: 'y', args: '1' }, { id: '', name: 'z', args: '2' }]],
    ['indexes out of order come back in index order',
      [{ index: 5, function: fn('late', '') }, { index: 1, function: fn('early', '') }],
      [{ id: '', name: 'early', args: '' }, { id: '', name: 'late', args: '' }]],
    ['a call that never gets a name is dropped; an empty id keeps the earlier one',
      [{ index: 0, id: 'k', function: fn(undefined, '{}') }, { index: 1, id: 'm', function: fn('named', '') }, { index: 1, id: '', function: {} }],
      [{ id: 'm', name: 'named', args: '' }]],
    ['no id at all stays empty (the round gives it one)', [{ index: 0, function: fn('calculator', '{"expression":"1+1"}') }],
      [{ id: '', name: 'calculator', args: '{"expression":"1+1"}' }]],
    ['a hostile index costs one slot', [{ index: 1e15, function: fn('far', '') }, { index: -3, function: fn('neg', '') }, null, 7],
      [{ id: '', name: 'neg', args: '' }, { id: '', name: 'far', args: '' }]],
  ];
  for (const [what, deltas, want] of cases) {
    c.ctx.__deltas = deltas;
    assert.deepEqual(plain(c.run('(() => { const s = ROUNDS.toolCallSlots(); for (const d of __deltas) s.add(d); return s.calls(); })()')), want, what);
  }
});

test('a call assembled from a byte stream keeps characters split between chunks', async () => {
  const c = toolsContext();
  const events = [
    { tool_calls: [{ index: 0, id: 'w', function: { name: 'write_', arguments: '' } }] },
    { tool_calls: [{ index: 0, function: { name: 'file', arguments: '{"path":"/home/u/笔记' } }] },
    { tool_calls: [{ index: 0, function: { arguments: '.txt","content":"中文🙂"}' } }] },
  ];
  const text = events.map((d) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: d }] })}\n\n`).join('') + 'data: [DONE]\n\n';
  const bytes = Buffer.from(text, 'utf8');
  // Cut inside every multi-byte character.
  const cuts = [];
  for (let i = 1; i < bytes.length; i++) if ((bytes[i] & 0xc0) === 0x80 && (bytes[i - 1] & 0xc0) !== 0x80) cuts.push(i);
  c.ctx.__chunks = cuts.map((at, k) => bytes.subarray(k ? cuts[k - 1] : 0, at)).concat([bytes.subarray(cuts.at(-1))]);
  const calls = await c.run(`(async () => {
    const body = new ReadableStream({ start(ctl) { for (const b of __chunks) ctl.enqueue(new Uint8Array(b)); ctl.close(); } });
    const slots = ROUNDS.toolCallSlots();
    await SEND.readEventLines(body, (data) => { for (const tc of data.choices[0].delta.tool_calls || []) slots.add(tc); });
    return slots.calls();
  })()`);
  assert.ok(c.ctx.__chunks.length > 4);
  assert.deepEqual(plain(calls), [{ id: 'w', name: 'write_file', args: '{"path":"/home/u/笔记.txt","content":"中文🙂"}' }]);
});

test('which calls may run: switches, computer control fixed per reply, MCP servers on and ready', () => {
  const c = toolsContext();
  c.run(`MCP.take([
    {name: 'S', state: 'ready', tools: [{name: 'echo', description: 'e', input_schema: {}}]},
    {name: 'Off', state: 'ready', tools: [{name: 'echo', input_schema: {}}]},
    {name: 'Slow', state: 'starting', tools: [{name: 'echo', input_schema: {}}]},
    {name: 'Bad', state: 'error', tools: [{name: 'echo', input_schema: {}}]},
  ]); MCP.off = new Set(['Off']);`);
  const cases = [
    // [name, useTools, toolOff, useComputer, available]
    ['calculator', true, [], false, true],
    ['calculator', false, [], false, false],
    ['calculator', true, ['calculator'], false, false],
    ['run_command', true, ['read_file'], false, true],
    ['computer_action', true, [], false, false],
    ['computer_action', false, [], true, true],
    ['computer_screenshot', true, [], true, true],
    ['mcp_S__echo', true, [], false, true],
    ['mcp_S__echo', false, [], true, false],
    ['mcp_Off__echo', true, [], false, false],
    ['mcp_Slow__echo', true, [], false, false],
    ['mcp_Bad__echo', true, [], false, false],
    ['constructor', true, [], true, false],
    ['__proto__', true, [], true, false],
    ['toString', true, [], true, false],
    ['hasOwnProperty', true, [], true, false],
    ['tool_run_command', true, [], true, false],
    ['mcp_call', true, [], true, false],
    ['', true, [], true, false],
  ];
  for (const [name, useTools, off, computer, want] of cases) {
    c.ctx.__case = { name, useTools, off, computer };
    const got = c.run('S.useTools = __case.useTools; S.toolOff = __case.off; TOOLS.toolAvailable(__case.name, __case.computer)');
    assert.equal(got, want, `${name} tools=${useTools} off=${off} computer=${computer}`);
  }
  // An unknown name is answered without running anything.
  c.run("S.useTools = true; S.toolOff = []; globalThis.__out = null; TOOLS.execTool('constructor', {}).catch((e) => { globalThis.__out = e.message; })");
  return new Promise((r) => setImmediate(r)).then(() => {
    assert.equal(c.ctx.__out, '没有这个工具：constructor');
    assert.deepEqual(c.calls.filter((x) => /^(tool_|mcp_call|computer_)/.test(x.cmd)), []);
  });
});

test('the tool list: switched-on built-ins, then computer tools, then MCP tools only with the master switch', () => {
  const c = toolsContext();
  c.run("MCP.take([{name: 'S', state: 'ready', tools: [{name: 'echo', input_schema: {type: 'object'}}]}])");
  const names = (useTools, computer) => plain(c.run(`TOOLS.toolSchemas(${useTools}, ${computer}).map((t) => t.function.name)`));
  c.run("S.toolOff = ['web_fetch', 'write_file']");
  assert.deepEqual(names(true, true), ['get_current_time', 'calculator', 'web_search', 'read_file', 'list_dir', 'run_command',
    'computer_screenshot', 'computer_action', 'mcp_S__echo']);
  assert.deepEqual(names(false, true), ['computer_screenshot', 'computer_action']);
  assert.deepEqual(names(false, false), []);
  const run = plain(c.run("TOOLS.toolSchemas(true, false).find((t) => t.function.name === 'run_command')"));
  assert.deepEqual(run.function.parameters, { type: 'object', properties: { command: { type: 'string', description: 'shell 命令' } }, required: ['command'] });
  assert.match(run.function.description, /^在用户电脑上执行一条 Linux 终端（sh）命令/);
  assert.match(plain(c.run("TOOLS.toolSchemas(true, false).find((t) => t.function.name === 'read_file')")).function.parameters.properties.path.description, /\/home\//);
});

test('calculator: precedence, functions, refusals, and a depth bound instead of a crash', () => {
  const c = toolsContext();
  const cases = [
    ['2^10', '2^10 = 1024'],
    ['sqrt(2)*sqrt(2)', 'sqrt(2)*sqrt(2) = 2'],
    ['0.1+0.2', '0.1+0.2 = 0.3'],
    ['3×4÷2', '3×4÷2 = 6'],
    ['2^3^2', '2^3^2 = 512'],
    ['-2^2', '-2^2 = -4'],
    ['(-2)^2', '(-2)^2 = 4'],
    ['2^-1', '2^-1 = 0.5'],
    ['7%-3', '7%-3 = 1'],
    ['-7%3', '-7%3 = -1'],
    ['round(-2.5)', 'round(-2.5) = -2'],
    ['round(2.5)', 'round(2.5) = 3'],
    ['max(1, 5, 3) + min(4,2)', 'max(1, 5, 3) + min(4,2) = 7'],
    ['log(E) + cos(PI)', 'log(E) + cos(PI) = 0'],
    [' 1 + 2 * 3 ', ' 1 + 2 * 3  = 7'],
    ['.5 + 3.', '.5 + 3. = 3.5'],
    ['2**3', '2**3 = 8'],
    ['1e3', '不支持 e3'],
    ['0x10', '不支持 x10'],
    ['alert(1)', '不支持 alert'],
    ['constructor', '不支持 constructor'],
    ['__proto__', '不支持 __proto__'],
    ['2 & 3', '表达式里有不支持的符号'],
    ['π', '表达式里有不支持的符号'],
    ['1/0', '结果不是有效数字'],
    ['sqrt(-1)', '结果不是有效数字'],
    ['max()', '结果不是有效数字'],
    ['1+', '表达式写得不对（第 3 个字符附近）'],
    ['(1', '表达式写得不对（第 3 个字符附近）'],
    ['1.2.3', '表达式写得不对（第 4 个字符附近）'],
    ['2(3)', '表达式写得不对（第 2 个字符附近）'],
    ['sqrt', '表达式写得不对（第 5 个字符附近）'],
    ['', '表达式写得不对（第 1 个字符附近）'],
    [`${'('.repeat(10000)}1${')'.repeat(10000)}`, '表达式嵌套太深'],
    [`${'-'.repeat(10000)}1`, '表达式嵌套太深'],
    [`${'2^'.repeat(10000)}1`, '表达式嵌套太深'],
    [`${'sqrt('.repeat(10000)}1`, '表达式嵌套太深'],
  ];
  for (const [expr, want] of cases) {
    c.ctx.__e = expr;
    const got = c.run('(() => { try { return TOOLS.calc(__e); } catch (e) { return e.message; } })()');
    assert.equal(got, want, expr.slice(0, 40));
  }
  // A long flat expression is not nesting.
  c.ctx.__e = Array(20000).fill('1').join('+');
  assert.match(c.run('TOOLS.calc(__e)'), / = 20000$/);
});

test('screenshot pruning keeps the pictures of the two newest screenshot messages', () => {
  const c = toolsContext();
  const shot = (n) => ({ role: 'user', screenshot: true, content: [{ type: 'text', text: '（这是当前的屏幕截图）' },
    ...Array.from({ length: n }, (_, i) => ({ type: 'image_url', image_url: { url: `data:image/jpeg;base64,${i}` } }))] });
  c.ctx.__convo = [{ role: 'system', content: 's' }, { role: 'user', content: [{ type: 'text', text: 'own picture' }] }, shot(1),
    { role: 'tool', content: 'x' }, shot(3), shot(1), { role: 'assistant', content: 'a' }, shot(2)];
  const out = plain(c.run('ROUNDS.pruneScreenshots(__convo)'));
  assert.equal(out[1].content[0].text, 'own picture');
  assert.equal(out[2].content, '（更早的截图已省略）');
  assert.equal(out[2].screenshot, undefined);
  assert.equal(out[4].content, '（更早的截图已省略）');
  assert.equal(out[5].content.length, 2);
  assert.equal(out[5].screenshot, true);
  assert.equal(out[7].content.length, 3);
  // Pruning again changes nothing.
  assert.deepEqual(plain(c.run('ROUNDS.pruneScreenshots(__convo)')), out);
});

test('steps: marks, words, results cut at 1,500, escaped texts, folding past 12 steps', () => {
  const c = toolsContext();
  const step = (i, status = 'done', extra = {}) => ({ name: 'calculator', label: `计算 ${i}`, status, result: `r${i}`, ...extra });
  // Steps as the user opened them: only an open step carries its result and picture.
  const html = (steps, opened = true) => {
    c.ctx.__steps = steps;
    c.ctx.__opened = opened;
    return c.run('if (__opened) { for (const s of __steps) ROUNDS.stepsOpened.add(s); ROUNDS.stepsOpened.add(__steps); } ROUNDS.stepsHtml({steps: __steps}, 3)');
  };
  assert.equal(html([]), '');
  const closed = html([step(1, 'done', { result: 'secret-result', thumb: 'data:image/jpeg;base64,AA' })], false);
  assert.ok(!closed.includes('secret-result') && !closed.includes('<img') && !closed.includes(' open'));
  assert.ok(closed.includes('计算 1'));
  const one = html([
    step(1, 'running'), step(2, 'done', { result: 'x'.repeat(1501) }), step(3, 'error'), step(4, 'denied'),
    { name: '_note', label: '<b>note</b>' },
    { name: 'mcp_s__t', label: 's · t「<img src=x onerror=alert(1)>」', status: 'done', result: '</pre><script>alert(1)</script>', thumb: 'data:image/jpeg;base64,AA"x' },
  ]);
  for (const word of ['进行中', '完成', '出错', '已拒绝', '✓', '!', '×', 'class="spin"']) assert.ok(one.includes(word), word);
  assert.ok(one.includes(`${'x'.repeat(1500)}\n……</pre>`));
  assert.ok(!one.includes('x'.repeat(1501)));
  assert.ok(!/<img src=x|<script>|<b>note/.test(one));
  assert.ok(one.includes('&lt;/pre&gt;&lt;script&gt;'));
  assert.ok(one.includes('src="data:image/jpeg;base64,AA&quot;x"'));
  assert.ok(one.includes('data-act="viewShot" data-mi="3" data-si="5"'));
  assert.ok(one.includes('<details class="st st-done" data-mi="3" data-si="1" open>'));
  // The model's and the server's labels stay as written; the program's own labels are translated.
  assert.match(one, /<span class="st-label" data-noi18n>s · t/);
  assert.match(one, /<span class="st-label">计算 1/);
  assert.ok(!html(Array.from({ length: 12 }, (_, i) => step(i))).includes('前面'));
  const folded = [...Array.from({ length: 5 }, (_, i) => step(i, i % 2 ? 'error' : 'denied')), { name: '_note', label: 'n' }, step(6), ...Array.from({ length: 6 }, (_, i) => step(10 + i))];
  const thirteen = html(folded);
  assert.ok(thirteen.includes('前面 6 步'));
  assert.ok(thirteen.includes('（5 步出错或被拒绝）'));
  assert.ok(thirteen.includes('展开'));
  const tail = thirteen.slice(thirteen.indexOf('</details></div>') >= 0 ? thirteen.lastIndexOf('展开') : 0);
  assert.ok(tail.includes('计算 10') && tail.includes('计算 15'));
  assert.ok(!html(Array.from({ length: 13 }, (_, i) => step(i))).includes('步出错'));
  assert.ok(html(Array.from({ length: 13 }, (_, i) => step(i))).includes('前面 7 步'));
});

test('step labels, with hidden characters shown', () => {
  const c = toolsContext();
  c.run("MCP.take([{name: 'srv', state: 'ready', tools: [{name: 'echo', input_schema: {}}]}])");
  const cases = [
    ['get_current_time', {}, '查看当前时间'],
    ['calculator', { expression: '1+1' }, '计算 1+1'],
    ['web_search', { query: 'q'.repeat(41) }, `联网搜索「${'q'.repeat(40)}…」`],
    ['web_fetch', { url: 'https://a.test/' }, '打开网页 https://a.test/'],
    ['read_file', {}, '读取文件 '],
    ['run_command', { command: 'echo a\nrm -rf ~' }, '执行命令 echo a␊rm -rf ~'],
    ['write_file', { path: '/home/u/‮txt.exe' }, '写入文件 /home/u/⟨U+202E⟩txt.exe'],
    ['computer_action', { action: 'click', x: 100.6, y: 200.4 }, '点击（101, 200）'],
    ['computer_action', { action: 'double_click', x: 1 }, '双击'],
    ['computer_action', { action: 'right_click', x: 0, y: 0 }, '右键点击（0, 0）'],
    ['computer_action', { action: 'move', x: 5, y: 6 }, '移动鼠标（5, 6）'],
    ['computer_action', { action: 'type', text: '一'.repeat(31) }, `输入「${'一'.repeat(30)}…」`],
    ['computer_action', { action: 'key', keys: 'ctrl+c' }, '按键 ctrl+c'],
    ['computer_action', { action: 'key' }, '按键 '],
    ['computer_action', { action: 'scroll' }, '滚动 3 格'],
    ['computer_action', { action: 'scroll', amount: -2 }, '滚动 -2 格'],
    ['computer_action', { action: 'wait' }, '等待界面加载'],
    ['computer_action', { action: 'fly' }, '操作电脑：fly'],
    ['computer_screenshot', {}, '查看屏幕'],
    ['mcp_srv__echo', { n: 3, message: '  ', text: 'hello' }, 'srv · echo「hello」'],
    ['mcp_srv__echo', {}, 'srv · echo'],
    ['mystery', {}, 'mystery'],
  ];
  for (const [name, args, want] of cases) {
    c.ctx.__a = args;
    assert.equal(c.run(`TOOLS.stepLabel(${JSON.stringify(name)}, __a)`), want, name);
  }
});

test('consent questions show what runs: cut content, the whole typed text, hidden characters, the last duplicate key', () => {
  const c = toolsContext();
  const q = (name, argsText) => {
    c.ctx.__t = argsText;
    return plain(c.run(`(() => { const r = TOOLS.toolArgs(__t); return r.ok ? CONSENT.consentQuestion(${JSON.stringify(name)}, r.args) : 'not json'; })()`));
  };
  for (const name of ['get_current_time', 'calculator', 'web_search', 'web_fetch', 'computer_screenshot']) assert.equal(q(name, '{}'), null, name);
  const content = 'a'.repeat(2000);
  const write = q('write_file', JSON.stringify({ path: '/home/u/x.txt', content }));
  assert.equal(write.title, '模型想在你电脑上写入文件');
  assert.equal(write.detail, `/home/u/x.txt\n\n${'a'.repeat(1500)}\n……`);
  assert.equal(write.alwaysLabel, '本次对话不再询问这类操作');
  const run = q('run_command', '{"command":"ls","command":"rm -rf /tmp/x"}');
  assert.deepEqual(run, { group: 'run_command', title: '模型想在你电脑上执行命令', body: '请确认命令是安全的再允许。', detail: 'rm -rf /tmp/x', lang: 'sh', alwaysLabel: '本次对话不再询问这类操作' });
  assert.equal(q('run_command', 'echo hi'), 'not json');
  assert.equal(q('run_command', '["rm -rf ~"]').detail, '');
  assert.equal(q('read_file', '{"path":"/home/u/\\u202egpj.sh"}').detail, '/home/u/⟨U+202E⟩gpj.sh');
  assert.equal(q('list_dir', '{"path":"/a\\r/b\\u0000"}').detail, '/a␍/b⟨U+0000⟩');
  assert.equal(q('run_command', '{"command":"echo a\\n\\u001b[2Kecho b"}').detail, 'echo a\n⟨U+001B⟩[2Kecho b');
  const long = 'x'.repeat(500);
  const typed = q('computer_action', JSON.stringify({ action: 'type', text: `${long}\nrm -rf ~\n` }));
  assert.equal(typed.group, 'computer');
  assert.equal(typed.detail, `输入「${long}\nrm -rf ~\n」`);
  assert.equal(typed.alwaysLabel, '本次对话自动执行后续的电脑操作');
  assert.equal(q('computer_action', '{"action":"click","x":3,"y":4}').detail, '点击（3, 4）');
  // What the dialog reads is what the command gets.
  c.ctx.__a = JSON.parse('{"command":"ls","command":"id"}');
  assert.equal(c.run("TOOLS.argText(__a, 'command')"), 'id');
  assert.equal(c.run("TOOLS.argText({path: 7}, 'path')"), '7');
  assert.equal(c.run("TOOLS.argText(JSON.parse('{\"__proto__\": {\"path\": \"/etc\"}}'), 'path')"), '');
});

test('MCP tool names: cleaned, at most 64 characters, hashed when long or taken', () => {
  const c = toolsContext();
  const name = (s, t, taken = []) => {
    c.ctx.__n = { s, t, taken };
    return c.run('MCP.toolName(__n.s, __n.t, new Map(__n.taken.map((k) => [k, 1])))');
  };
  assert.equal(c.run("MCP.hash('abc')"), '22ci');
  assert.equal(name('my server', 'do.it'), 'mcp_my_server__do_it');
  assert.equal(name('a', 'b-c_d'), 'mcp_a__b-c_d');
  assert.equal(name('x  y', 'a...b'), 'mcp_x_y__a_b');
  const s = 'srv';
  const exact = 't'.repeat(64 - 'mcp_srv__'.length);
  assert.equal(name(s, exact), `mcp_srv__${exact}`);
  const over = `${exact}u`;
  const hashed = name(s, over);
  assert.equal(hashed, `${`mcp_srv__${over}`.slice(0, 57)}_${c.run(`MCP.hash('srv/${over}')`)}`);
  assert.ok(hashed.length <= 64);
  assert.equal(name('s', 'a b', ['mcp_s__a_b']), `mcp_s__a_b_${c.run("MCP.hash('s/a b')")}`);
  // Hostile names: only the allowed characters reach the model, whatever the server calls itself.
  for (const [srv, tool] of [['</script>', '<img onerror=x>'], ['__proto__', 'constructor'], ['😀', '工具'], ['a\u202eb', 'x\ny'], ['', '']]) {
    assert.match(name(srv, tool), /^[A-Za-z0-9_-]{1,64}$/, `${srv}/${tool}`);
  }
  // Two tools cleaning to one name in one listing: the second is hashed.
  c.run("MCP.take([{name: 's', state: 'ready', tools: [{name: 'a.b', input_schema: {}}, {name: 'a b', input_schema: {}}]}])");
  assert.deepEqual(plain(c.run('[...MCP.map.keys()]')), ['mcp_s__a_b', `mcp_s__a_b_${c.run("MCP.hash('s/a b')")}`]);
  assert.equal(c.run("MCP.map.get('__proto__')"), undefined);
  assert.equal(c.run("MCP.def('constructor')"), null);
});

test('MCP schemas are copies: wrong types replaced, $schema removed, a parsed __proto__ stays a plain member', () => {
  const c = toolsContext();
  c.ctx.__list = JSON.parse(`[{"name": "s", "state": "ready", "tools": [
    {"name": "good", "description": "d", "input_schema": {"$schema": "http://json-schema.org/draft-07/schema#", "type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"]}},
    {"name": "notype", "input_schema": {"properties": {"a": {}}}},
    {"name": "array", "input_schema": {"type": "array"}},
    {"name": "noprops", "input_schema": {"type": "object"}},
    {"name": "proto", "description": "${'y'.repeat(2000)}", "input_schema": {"type": "object", "__proto__": {"polluted": true}, "properties": {}}},
    {"name": "odd", "input_schema": [1, 2]}
  ]}]`);
  c.run('MCP.take(__list)');
  const schemas = c.run('MCP.schemas()');
  const params = Object.fromEntries(schemas.map((s) => [s.function.name, s.function.parameters]));
  assert.deepEqual(plain(params.mcp_s__good), { type: 'object', properties: { a: { type: 'string' } }, required: ['a'] });
  assert.deepEqual(plain(params.mcp_s__notype), { type: 'object', properties: {} });
  assert.deepEqual(plain(params.mcp_s__array), { type: 'object', properties: {} });
  assert.deepEqual(plain(params.mcp_s__noprops), { type: 'object', properties: {} });
  assert.deepEqual(plain(params.mcp_s__odd), { type: 'object', properties: {} });
  const proto = params.mcp_s__proto;
  assert.equal(Object.getPrototypeOf(proto), c.run('Object.prototype'));
  assert.equal(proto.polluted, undefined);
  assert.ok(Object.hasOwn(proto, '__proto__'));
  assert.equal(c.run('({}).polluted'), undefined);
  // The map keeps the server's schema untouched.
  assert.equal(c.run("MCP.map.get('mcp_s__good').schema.$schema"), 'http://json-schema.org/draft-07/schema#');
  const desc = schemas.find((s) => s.function.name === 'mcp_s__proto').function.description;
  assert.equal([...desc].length, 1024);
  assert.ok(desc.startsWith('[MCP · s] yyy'));
  assert.equal(schemas.find((s) => s.function.name === 'mcp_s__good').function.description, '[MCP · s] d');
  c.run("MCP.setOn('s', false)");
  assert.equal(c.run('MCP.schemas().length'), 0);
  assert.equal(c.run('MCP.count()'), 0);
  assert.equal(c.run("JSON.parse(localStorage.getItem('mcpOff'))[0]"), 's');
});

test('MCP call: the tool-side error prefix, the 60,000-character limit, pictures only of picture types', async () => {
  let answer = null;
  const c = toolsContext({ commands: { mcp_call: () => answer } });
  c.run("MCP.take([{name: 'S', state: 'ready', tools: [{name: 'echo', input_schema: {}}]}])");
  const call = async (a, args = { m: 1 }) => {
    answer = a;
    c.ctx.__args = args;
    return plain(await c.run("MCP.call('mcp_S__echo', __args)"));
  };
  const exact = 'a'.repeat(60000);
  assert.deepEqual(await call({ text: exact, images: [], is_error: false }), { text: exact, images: [] });
  assert.deepEqual(await call({ text: `${exact}b`, images: [], is_error: false }), { text: `${exact}\n……（内容太长，后面的省略了）`, images: [] });
  assert.deepEqual(await call({ text: 'bad', is_error: true }), { text: '工具报错：bad', images: [] });
  assert.deepEqual(await call({}), { text: '', images: [] });
  const png = 'data:image/png;base64,iVBORw0KGgo=';
  const got = await call({ text: 't', images: [png, 'data:text/html;base64,PHNjcmlwdD4=', 'data:image/png" onerror="x;base64,AA', 'javascript:alert(1)', 7] });
  assert.deepEqual(got.images, [png]);
  await call({ text: 't' }, ['not', 'an', 'object']);
  assert.deepEqual(c.calls.at(-1), { cmd: 'mcp_call', args: { server: 'S', tool: 'echo', args: {} } });
  await assert.rejects(c.run("MCP.call('mcp_nope', {})"), /没有这个工具：mcp_nope/);
});

test('MCP window edits: templates with free names, servers moved under mcpServers, switches, text that does not parse', () => {
  const c = toolsContext();
  const add = (text, key) => {
    c.ctx.__t = text;
    return plain(c.run(`MCP.addTemplate(__t, ${JSON.stringify(key)})`));
  };
  const parse = (r) => JSON.parse(r.text);
  assert.equal(c.run('MCP.DEFAULT_CONFIG').length, 25);
  const one = add(c.run('MCP.DEFAULT_CONFIG'), 'blender');
  assert.equal(one.name, 'blender');
  const two = add(one.text, 'blender');
  assert.equal(two.name, 'blender2');
  assert.deepEqual(parse(two), { mcpServers: { blender: { command: 'uvx', args: ['blender-mcp'] }, blender2: { command: 'uvx', args: ['blender-mcp'] } } });
  assert.equal(add(two.text, 'blender').name, 'blender3');
  assert.deepEqual(parse(add('', 'files')).mcpServers.files.args, ['-y', '@modelcontextprotocol/server-filesystem', '/home/你的用户名/Documents']);
  const remote = parse(add('{}', 'remote')).mcpServers.remote;
  assert.match(remote.url, /^https:\/\/[^/]+\/mcp$/);
  assert.match(remote.headers.Authorization, /^Bearer /);
  assert.deepEqual(parse(add('{"servers": {"mine": {"command": "x"}}}', 'browser')),
    { mcpServers: { mine: { command: 'x' }, browser: { command: 'npx', args: ['-y', '@playwright/mcp@latest'] } } });
  assert.deepEqual(Object.keys(parse(add('{"mine": {"command": "x"}, "other": {"url": "https://a.test/mcp"}}', 'blender')).mcpServers), ['mine', 'other', 'blender']);
  for (const bad of ['{', '[1]', '"text"', '{"mcpServers": [1]}']) assert.deepEqual(add(bad, 'blender'), { err: '配置不是合法的 JSON，先改好再添加模板' }, bad);
  // The templates' entries are copies: changing one added entry leaves the template alone.
  const again = parse(add('', 'blender'));
  assert.deepEqual(again.mcpServers.blender.args, ['blender-mcp']);

  const patch = (text, name, how) => plain(c.run(`MCP.patchText(${JSON.stringify(text)}, ${JSON.stringify(name)}, ${how})`));
  const cfg = '{"mcpServers": {"a": {"command": "x", "autoApprove": true}}, "keep": 1}';
  assert.deepEqual(JSON.parse(patch(cfg, 'a', '(e) => { e.disabled = true; }').text), { mcpServers: { a: { command: 'x', autoApprove: true, disabled: true } }, keep: 1 });
  assert.deepEqual(JSON.parse(patch(cfg, 'a', '(e) => { delete e.autoApprove; }').text).mcpServers.a, { command: 'x' });
  assert.deepEqual(JSON.parse(patch('{"servers": {"a": {"url": "u"}}}', 'a', '(e) => { e.disabled = true; }').text), { servers: { a: { url: 'u', disabled: true } } });
  assert.deepEqual(JSON.parse(patch('{"a": {"url": "u"}}', 'a', '(e) => { e.autoApprove = true; }').text), { a: { url: 'u', autoApprove: true } });
  assert.deepEqual(patch(cfg, 'zzz', '() => {}'), { same: true });
  assert.deepEqual(patch(cfg, 'constructor', '() => {}'), { same: true });
  assert.deepEqual(patch('{"mcpServers": {', 'a', '() => {}'), { err: '配置不是合法的 JSON，先改好再操作' });
});
