// Language choice and the translation of single texts (ui/i18n.js), with the real dictionary, small
// fixture dictionaries that isolate one rule each, and OpenCC for Traditional Chinese.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { i18n, evaluate, UI, load, loadServed, pageContext } from './harness.mjs';
import { LANG_CASES, TR_CASES_EN } from './cases.mjs';

test('the language follows the browser list, a valid stored choice wins', () => {
  for (const [languages, stored, lang, pref, docLang] of LANG_CASES) {
    const page = i18n({ languages, stored: stored === undefined ? {} : { lang: stored }, withData: false });
    const label = `${languages} / ${stored}`;
    assert.equal(evaluate(page.ctx, 'LANG'), lang, label);
    assert.equal(evaluate(page.ctx, 'LANG_PREF'), pref, label);
    assert.equal(page.attrs.lang, docLang, label);
  }
});

test('an empty browser list falls back to the single language, then to Simplified Chinese', () => {
  assert.equal(evaluate(i18n({ languages: [], language: 'ko-KR', withData: false }).ctx, 'LANG'), 'ko');
  assert.equal(evaluate(i18n({ languages: [], withData: false }).ctx, 'LANG'), 'zh');
});

test('unreadable storage follows the system', () => {
  const page = i18n({ languages: ['ja'], brokenStorage: true, withData: false });
  assert.equal(evaluate(page.ctx, 'LANG'), 'ja');
  assert.equal(evaluate(page.ctx, 'LANG_PREF'), 'auto');
});

test('the language data are written into the document only for the languages that need them', () => {
  assert.deepEqual(i18n({ languages: ['zh-CN'], withData: false }).written, []);
  assert.deepEqual(i18n({ languages: ['en'], withData: false }).written, ['<script src="i18n-en.js"></script>']);
  assert.deepEqual(i18n({ languages: ['ko-KR'], withData: false }).written, ['<script src="i18n-ko.js"></script>']);
  assert.deepEqual(i18n({ languages: ['zh-TW'], withData: false }).written, ['<script src="opencc-cn2t.js"></script>']);
});

test('setLang stores the code, or removes it for auto, and reloads', () => {
  const page = i18n({ languages: ['en'], stored: { lang: 'ja' }, withData: false });
  page.ctx.setLang('ko');
  assert.equal(page.ctx.localStorage.dump().lang, 'ko');
  page.ctx.setLang('auto');
  assert.equal(page.ctx.localStorage.dump().lang, undefined);
  assert.equal(page.ctx.location.reloads, 2);
});

test('the language selector is kept from translation and names the system language', () => {
  const html = i18n({ languages: ['en-US'], stored: { lang: 'zh' } }).ctx.langSelectHtml();
  assert.match(html, /^<select id="st-lang" class="input" style="max-width:260px" data-noi18n>/);
  assert.match(html, /<option value="auto">跟随系统（English）<\/option>/);
  assert.match(html, /<option value="zh" selected>简体中文<\/option>/);
  assert.equal((html.match(/<option /g) || []).length, 6);
  const en = i18n({ languages: ['ja'], stored: { lang: 'en' } }).ctx.langSelectHtml();
  assert.match(en, /<option value="auto">Follow system（日本語）<\/option>/);
});

test('the cases of the translation rules with the real dictionary', () => {
  const en = i18n({ languages: ['en'] });
  for (const [zh, want] of TR_CASES_EN) assert.equal(en.tr(zh), want, zh);
  assert.equal(en.tr(null), null);
  assert.equal(en.tr(undefined), undefined);
  assert.equal(en.tr(42), 42);
  const ja = i18n({ languages: ['ja'] });
  assert.equal(ja.tr('允许拒绝'), '許可拒否'); // no spaces outside English
  assert.equal(ja.tr('约 12 tok/s'), '約 12 tok/s');
  assert.equal(i18n({ languages: ['zh-CN'] }).tr('允许'), '允许');
});

test('the rules, each on a fixture dictionary', () => {
  const rows = [
    ['共{0}{1}个', 'total {0}|{1}'], // adjacent placeholders share one run
    ['保存', 'Save'],
    ['保存', 'Store'], // exact: first row wins; phrase: last row wins
    ['文件', 'file'],
    ['文件夹', 'folder'], // phrases longest first
    ['{0}已下载', '{0} done'],
    ['模型{0}已下载', 'model {0} downloaded'], // longer literal text is tried first
    ['大小 [{0}] (*.gguf)', 'size [{0}] (*.gguf)'], // regular-expression characters in keys
    ['选择 (*.gguf) 文件', 'pick a GGUF file'],
    ['{0} {1}', 'dropped'], // a pattern of blanks only is dropped
    ['空', '  '], // no translation: ignored
    ['层{0}', 'layer {0}'],
    ['A', 'a'], // no Chinese: ignored
    ['(', 'x'],
  ];
  const en = i18n({ languages: ['en'], rows });
  const cases = [
    ['共ab个', 'total ab|'],
    ['保存', 'Save'],
    ['保存文件夹', 'Store folder'],
    ['打开文件夹。', '打开 folder.'], // unmatched Chinese stays; the full stop is English, with no space before it
    ['（文件）', '(file)'], // full-width brackets around translated phrases become English ones
    ['文件，文件夹；文件、文件夹！', 'file, folder; file, folder!'],
    ['模型甲已下载', 'model 甲 downloaded'],
    ['甲乙已下载', '甲乙 done'],
    ['大小 [7.4 GB] (*.gguf)', 'size [7.4 GB] (*.gguf)'],
    ['请选择 (*.gguf) 文件', '请 pick a GGUF file'],
    ['空', '空'],
    ['层层层层层层', 'layer layer layer layer 层层'], // patterns at depths 0 to 3 only
    ['x 保存 y', 'x Store y'],
  ];
  for (const [zh, want] of cases) assert.equal(en.tr(zh), want, zh);
});

test('a text given a context takes its context row, else the plain row; context rows key nothing else', () => {
  const rows = [
    ['模型', 'Models'],
    ['field\u0004模型', 'Model'],
    ['field\u0004模型', 'Model (second)'], // first row wins
    ['change\u0004删除', 'Deleted'],
    ['删除', 'Delete'],
    ['new\u0004文件', 'new file'], // a context row without a plain row
  ];
  const en = i18n({ languages: ['en'], rows });
  const cases = [
    // [text, context, want]
    ['模型', 'field', 'Model'],
    [' 模型\n', 'field', ' Model\n'], // white space around the text is kept
    ['模型', undefined, 'Models'],
    ['模型', 'change', 'Models'], // no row in that context: the plain row
    ['删除', 'change', 'Deleted'],
    ['删除', null, 'Delete'],
    ['删除', '', 'Delete'],
    ['删除模型', 'field', 'Delete Models'], // the context keys the whole text, not its phrases
    ['文件', 'new', 'new file'],
    ['文件', undefined, '文件'], // a context row is no plain row and no phrase
  ];
  for (const [text, context, want] of cases) assert.equal(en.tr(text, context), want, `${JSON.stringify(text)} in ${context}`);
  // The context first, then the plain text's cache: neither answers for the other.
  assert.equal(en.tr('模型'), 'Models');
  assert.equal(en.tr('模型', 'field'), 'Model');
  // Simplified Chinese stays itself; Traditional Chinese is the conversion, in any context.
  assert.equal(i18n({ languages: ['zh-CN'], rows }).tr('删除', 'change'), '删除');
  assert.equal(i18n({ languages: ['zh-TW'] }).tr('删除', 'change'), '刪除');
});

test('the served language files carry the context rows of the image form and the agent\'s changed files', () => {
  const want = { en: ['Model', 'Models', 'Deleted', 'Delete'], ja: ['モデル', 'モデル', '削除', '削除'], ko: ['모델', '모델', '삭제됨', '삭제'] };
  for (const [lang, row] of Object.entries(want)) {
    const page = i18n({ languages: [lang] });
    assert.deepEqual([page.tr('模型', 'field'), page.tr('模型'), page.tr('删除', 'change'), page.tr('删除')], row, lang);
  }
});

test('before the data arrive texts stay as written and nothing is cached', () => {
  const page = i18n({ languages: ['en'], withData: false });
  assert.equal(page.tr('允许'), '允许');
  loadServed(page.ctx, 'i18n-en.js');
  assert.equal(page.tr('允许'), 'Allow');
});

test('the browser boxes translate their message, not the default value of a prompt', () => {
  const page = i18n({ languages: ['en'] });
  assert.equal(page.ctx.confirm('允许'), 'Allow');
  assert.equal(page.ctx.alert('拒绝'), 'Deny');
  assert.deepEqual(Array.from(page.ctx.prompt('允许', '允许')), ['Allow', '允许']);
  const zh = pageContext({ languages: ['zh-CN'] });
  const native = zh.ctx.confirm;
  load(zh.ctx, path.join(UI, 'i18n.js'));
  assert.equal(zh.ctx.confirm, native); // Simplified Chinese changes nothing
});

test('Traditional Chinese is the OpenCC conversion (cn to twp) and matches Debian opencc', (t) => {
  const tw = i18n({ languages: ['zh-TW'] });
  assert.equal(tw.tr('松开鼠标，把文件发给模型'), '鬆開滑鼠，把檔案發給模型');
  assert.equal(tw.tr('收起侧边栏'), '收起側邊欄');
  const cli = spawnSync('opencc', ['-c', 's2twp.json'], { input: 'x\n', encoding: 'utf8' });
  if (cli.error) {
    t.skip('Debian opencc is not installed (scripts/install-deps installs it)');
    return;
  }
  // Every key of the dictionary, one per line, through both converters.
  const keys = evaluate(i18n({ languages: ['en'] }).ctx, 'I18N_DICT.k').filter((k) => !k.includes('\n'));
  const debian = spawnSync('opencc', ['-c', 's2twp.json'], { input: keys.join('\n') + '\n', encoding: 'utf8' });
  assert.equal(debian.status, 0, debian.stderr);
  const want = debian.stdout.replace(/\n$/, '').split('\n');
  const got = keys.map((k) => tw.tr(k));
  // Phrases whose Taiwan wording the two converters' dictionaries give differently: [key, embedded, Debian];
  // and 文本, which opencc-js keeps and Debian's turns into 文字.
  // A longer key that holds such a phrase differs by that phrase alone.
  const known = [['高级设置', '進階設定', '高階設定']];
  const byPhrase = (k, g, w) => !known.some(([key]) => key === k) && known.some(([, ours, theirs]) => g.replaceAll(ours, theirs) === w);
  const differ = Array.from(keys).map((k, i) => [k, got[i], want[i]])
    .filter(([k, g, w]) => g !== w && g.replaceAll('文本', '文字') !== w && !byPhrase(k, g, w));
  assert.deepEqual(differ, known.filter(([k]) => keys.includes(k)));
});

test('a failing OpenCC leaves the texts in Simplified Chinese', () => {
  const page = i18n({ languages: ['zh-TW'], withData: false });
  evaluate(page.ctx, 'globalThis.OpenCC = { Converter() { throw new Error("broken"); } };');
  assert.equal(page.tr('收起侧边栏'), '收起侧边栏');
});

test('each language file holds the keys and that language\'s rows of the whole dictionary, and nothing more', () => {
  const whole = pageContext({ languages: ['zh-CN'] });
  loadServed(whole.ctx, 'i18n-dict.js');
  for (const lang of ['en', 'ja', 'ko']) {
    const one = pageContext({ languages: ['zh-CN'] });
    loadServed(one.ctx, `i18n-${lang}.js`);
    assert.equal(evaluate(one.ctx, 'JSON.stringify(Object.keys(I18N_DICT))'), JSON.stringify(['k', lang]));
    for (const list of ['k', lang]) {
      assert.equal(evaluate(one.ctx, `JSON.stringify(I18N_DICT[${JSON.stringify(list)}])`),
        evaluate(whole.ctx, `JSON.stringify(I18N_DICT[${JSON.stringify(list)}])`), `${lang}: ${list}`);
    }
  }
});
