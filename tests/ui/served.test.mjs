// The served-files check (served_files.mjs): the real page files pass; a script that index.html loads
// but the build does not embed, a global declared by two scripts, and each rule of the rooms (a
// handler added twice, a name no file provides, a bare call into a later file, a file over its budget)
// fail it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { NAME_BUDGET, servedFaults, servedFiles, topLevelNames } from './served_files.mjs';
import { UI, OPENCC, PURIFY } from './harness.mjs';

const page = (scripts) => `<!doctype html><link rel="stylesheet" href="styles.css">${scripts.map((s) => `<script src="${s}"></script>`).join('')}`;

test('the page files as the build embeds them pass', () => {
  const faults = [];
  const units = {};
  const joins = {};
  const files = servedFiles(UI, [`opencc-cn2t.js=${OPENCC}`, `purify.js=${PURIFY}`], faults, units, joins);
  assert.deepEqual([...faults, ...servedFaults(files, units, joins)], []);
  assert.ok(Object.hasOwn(units, 'app/shell/state.js') && !Object.hasOwn(units, 'app.js'), 'joined files are checked source by source');
  assert.ok(files['app.js'].includes('const PAGES = {};'), 'app.js is joined from its sources');
});

test('joined files: sources in the listed order, each ended by a line break; a missing or unlisted source is a fault', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-served-'));
  fs.mkdirSync(path.join(dir, 'app'));
  fs.writeFileSync(path.join(dir, 'index.html'), page(['app.js']));
  fs.writeFileSync(path.join(dir, 'app', 'b.js'), 'const b = 2;');
  fs.writeFileSync(path.join(dir, 'app', 'a.js'), 'const a = 1;\n');
  fs.writeFileSync(path.join(dir, 'bundles.json'), JSON.stringify({ 'app.js': ['app/b.js', 'app/a.js'] }));
  const files = servedFiles(dir);
  assert.deepEqual(Object.keys(files).sort(), ['app.js', 'index.html']);
  assert.equal(files['app.js'], 'const b = 2;\nconst a = 1;\n');

  // Two sources of one joined file declaring one function: the later one would silently win.
  fs.writeFileSync(path.join(dir, 'app', 'a.js'), 'function card() {}\n');
  fs.writeFileSync(path.join(dir, 'app', 'b.js'), 'function card(x) {}\n');
  const units = {};
  const joined = servedFiles(dir, [], null, units);
  const declared = (faults) => faults.filter((f) => f.startsWith('global '));
  assert.deepEqual(declared(servedFaults(joined, units)), ['global card is declared by both app/a.js and app/b.js']);
  assert.deepEqual(declared(servedFaults(joined)), [], 'the joined file alone cannot show it');

  fs.writeFileSync(path.join(dir, 'app', 'stray.js'), 'const s = 3;');
  fs.writeFileSync(path.join(dir, 'bundles.json'), JSON.stringify({ 'app.js': ['app/b.js', 'app/gone.js', 'app/a.js'] }));
  const faults = [];
  servedFiles(dir, [], faults);
  assert.deepEqual(faults, ['bundles.json joins app/gone.js into app.js, but there is no such file',
    'app/stray.js is joined into no served file (add it to bundles.json)']);
  assert.throws(() => servedFiles(dir), /app\/gone\.js/);
});

test('planted faults are each reported', () => {
  const cases = [
    [{ 'index.html': page(['app.js', 'missing.js']), 'styles.css': '', 'app.js': '' },
      ['index.html loads missing.js, which is not embedded']],
    [{ 'index.html': page(['app.js']), 'app.js': '' }, ['index.html loads styles.css, which is not embedded']],
    [{ 'index.html': page(['a.js', 'b.js']), 'styles.css': '', 'a.js': 'const S = {};', 'b.js': 'let x = 1;\nconst S = 2;' },
      ['global S is declared by both a.js and b.js']],
    [{ 'index.html': page(['a.js', 'b.js']), 'styles.css': '', 'a.js': 'function go() {}', 'b.js': 'function go(page) {}' },
      ['global go is declared by both a.js and b.js']],
    // A script written in by another (the dictionary) shares the scope too.
    [{ 'index.html': page(['a.js']), 'styles.css': '', 'a.js': 'var { k, list: [first] } = {};', 'dict.js': 'class first {}' },
      ['global first is declared by both a.js and dict.js']],
    [{ 'index.html': page(['a.js']), 'styles.css': '', 'a.js': 'const = 1;' }, [/^a\.js does not parse/]],
  ];
  for (const [files, want] of cases) {
    const got = servedFaults(files);
    assert.equal(got.length, want.length, JSON.stringify(got));
    want.forEach((w, i) => (w instanceof RegExp ? assert.match(got[i], w) : assert.equal(got[i], w)));
  }
});

test('only top-level declarations count', () => {
  assert.deepEqual(topLevelNames('const a = 1, { b, c: [d] } = {};\nfunction e() { const f = 1; }\nclass G {}\nif (1) { let h; }'),
    ['a', 'b', 'd', 'e', 'G']);
});

test('the rules of the rooms: each planted fault is reported, the sound form of each passes', () => {
  const frame = 'const actions = { go() {} };\nconst changeHandlers = {};\nconst modalSteps = {};\nfunction provides() {}\nfunction later() {}\n';
  const names = (n) => Array.from({ length: n }, (_, i) => `function f${i}() {}`).join('\n');
  const cases = [
    // [what, scripts in load order {name: source}, faults]
    ['an action added twice', { 'a.js': frame, 'b.js': 'Object.assign(actions, { open() {} });', 'c.js': '(() => { actions.open = () => {}; })();' },
      ['action open is added by both b.js and c.js']],
    ['a shell action replaced', { 'a.js': frame, 'b.js': 'Object.assign(actions, { go() {} });' }, ['action go is added by both a.js and b.js']],
    ['a change handler and a dialog step added twice', { 'a.js': frame,
      'b.js': 'Object.assign(changeHandlers, { pick() {} });\nmodalSteps.ask = () => "";', 'c.js': 'changeHandlers.pick = () => {};\nmodalSteps.ask = {};' },
    ['change handler pick is added by both b.js and c.js', 'dialog step ask is added by both b.js and c.js']],
    ['handlers that cannot be read', { 'a.js': frame, 'b.js': 'const more = {};\nObject.assign(actions, { ...more });' },
      ['b.js: cannot read an Object.assign of actions (write the names out)']],
    ['a name provided twice', { 'a.js': frame, 'b.js': "(() => { provides('b', { draw() {} }); })();", 'c.js': "(() => { const draw = 1; provides('c', { draw }); })();" },
      ['global draw is declared by both b.js and c.js']],
    ['a call to a name its file keeps inside', { 'a.js': frame, 'b.js': "(() => { function inner() {} provides('b', { outer: inner }); })();", 'c.js': 'inner();\nouter();' },
      ['c.js calls inner, which no file provides']],
    ['a misspelt name and an unknown global', { 'a.js': frame, 'b.js': 'function draw() {}', 'c.js': 'drwa();\nconst x = pageState.y;\nconst ok = typeof nowhere;' },
      ['c.js calls drwa, which no file provides', 'c.js uses pageState, which no file provides']],
    ['a bare call into a file loaded later', { 'a.js': frame, 'b.js': 'function run() { draw(); later("draw"); }', 'c.js': "(() => { provides('c', { draw() {} }); })();" },
      ['b.js calls draw of c.js, which loads later: call it through later()']],
    ['the browser, the language and a vendor script', { 'a.js': frame, 'purify.js': '!function(e){e.DOMPurify={}}(this);',
      'b.js': 'document.title = String(Math.PI) + JSON.stringify(DOMPurify) + fetch;' }, []],
    [`a file of ${NAME_BUDGET + 1} names`, { 'a.js': frame, 'b.js': names(NAME_BUDGET + 1) },
      [`b.js puts ${NAME_BUDGET + 1} names into the global scope (budget ${NAME_BUDGET}): ${Array.from({ length: NAME_BUDGET + 1 }, (_, i) => `f${i}`).join(', ')}`]],
    [`a file of ${NAME_BUDGET} names, declared and provided`, { 'a.js': frame,
      'b.js': `${names(NAME_BUDGET - 2)}\nprovides('b', { p1: 1 });\nwindow.p2 = 2;\nwindow.confirm = () => true;` }, []],
  ];
  for (const [what, scripts, want] of cases) {
    const files = { 'index.html': page(Object.keys(scripts)), 'styles.css': '', ...scripts };
    assert.deepEqual(servedFaults(files), want, what);
  }
});

test('provides puts the names into the global scope and refuses a name provided already', () => {
  const ctx = vm.createContext({});
  vm.runInContext(servedFiles(UI)['app.js'].match(/const PROVIDED[\s\S]*?\n}\n/)[0], ctx);
  vm.runInContext("(() => { provides('one', { draw: () => 'one', size: 2 }); })();", ctx);
  assert.equal(vm.runInContext('draw() + size', ctx), 'one2');
  assert.throws(() => vm.runInContext("provides('two', { draw: () => 'two' })", ctx), /two provides draw, which one has already/);
  assert.throws(() => vm.runInContext("provides('two', { Math: 1 })", ctx), /two provides Math, which the page has already/);
  assert.equal(vm.runInContext('draw()', ctx), 'one');
});
