// The served-files check (served_files.mjs): the real page files pass; a script that index.html loads
// but the build does not embed, and a global declared by two scripts, each fail it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { servedFaults, servedFiles, topLevelNames } from './served_files.mjs';
import { UI, OPENCC, PURIFY } from './harness.mjs';

const page = (scripts) => `<!doctype html><link rel="stylesheet" href="styles.css">${scripts.map((s) => `<script src="${s}"></script>`).join('')}`;

test('the page files as the build embeds them pass', () => {
  const faults = [];
  const units = {};
  const files = servedFiles(UI, [`opencc-cn2t.js=${OPENCC}`, `purify.js=${PURIFY}`], faults, units);
  assert.deepEqual([...faults, ...servedFaults(files, units)], []);
  assert.ok(Object.hasOwn(units, 'app/shell.js') && !Object.hasOwn(units, 'app.js'), 'joined files are checked source by source');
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
