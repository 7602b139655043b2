// The dictionary coverage check (i18n_coverage.mjs): what it counts as an interface text, that the
// page files pass it, and that it fails when a row is taken out of the dictionary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { jsLiterals, fileTexts, dictionaryFaults, loadDictionary } from './i18n_coverage.mjs';
import { UI } from './harness.mjs';

const CHECK = path.join(path.dirname(new URL(import.meta.url).pathname), 'i18n_coverage.mjs');

function tempUi(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-ui-'));
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  return dir;
}

test('literals: strings, templates with holes as placeholders, regular expressions and comments', () => {
  const src = [
    "const a = '单引号' + \"双引号\";",
    'const b = `共 ${n} 个 ${esc(`内层${x}`)}`;',
    "const r = s.replace(/[\"'`]/g, '');  // 注释里的中文 '不算'",
    '/* 块注释 "也不算" */ const c = x / 2 / y, d = \'除号之后\';',
    'return /引号\'/.test(s);',
  ].join('\n');
  const texts = jsLiterals(src).map((l) => l.text).filter((t) => /[\u3400-\u9fff]/.test(t));
  assert.deepEqual(texts, ['单引号', '双引号', '内层{0}', '共 {0} 个 {1}', '除号之后']);
});

test('markup inside literals is split into texts and attribute values', () => {
  const dir = tempUi({
    'page.js': [
      'const h = `<button title="全屏（F11）" data-act="x"><b>${name}</b> 已下载 ${size}</button>`;',
      "const skip = ['繁體中文']; // i18n-ignore",
    ].join('\n'),
    'index.html': '<nav aria-label="主导航"><span class="lbl">概览</span></nav>\n<script>const x = "脚本";</script>',
  });
  assert.deepEqual(fileTexts(path.join(dir, 'page.js')).map((t) => t.text), ['全屏（F11）', '已下载 {0}']);
  assert.deepEqual(fileTexts(path.join(dir, 'index.html')).map((t) => [t.text, t.line]), [['主导航', 1], ['概览', 1]]);
});

test('the check fails when a text is removed from the dictionary', () => {
  const dictFile = path.join('dict', 'shell.js');
  const dictText = fs.readFileSync(path.join(UI, dictFile), 'utf8');
  const row = "  ['收起侧边栏', 'Collapse sidebar', 'サイドバーを折りたたむ', '사이드바 접기'],\n";
  assert.ok(dictText.includes(row), 'the row under test exists');
  const dir = tempUi({});
  fs.cpSync(UI, dir, { recursive: true });
  fs.writeFileSync(path.join(dir, dictFile), dictText.replace(row, ''));
  const run = spawnSync(process.execPath, [CHECK, dir], { encoding: 'utf8' });
  assert.equal(run.status, 1);
  assert.match(run.stdout, /missing: app\/shell\/start\.js:\d+: 收起侧边栏/);
  assert.match(run.stdout, /^1 texts missing from the dictionary, 0 faulty rows$/m);
});

test('rows without a translation or with lists of different lengths are faults', () => {
  const dir = tempUi({
    'd.js': "const I18N_DICT = { k: ['允许', 'Allow'], en: ['Allow', 'x'], ja: [''], ko: ['허용', 'x'] };",
  });
  const faults = dictionaryFaults(loadDictionary(fs.readFileSync(path.join(dir, 'd.js'), 'utf8')));
  assert.ok(faults.includes('list ja does not match k in length'));
  assert.ok(faults.includes('row 0 (允许): no ja text'));
  assert.ok(faults.includes('row 1: key without Chinese characters: Allow'));
});
